#include "app/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

TEST(ReadAll, SizeLimitIsFoundBeforeTheFileIsHeldAndNeverReadPast) {
  fixtures::TempDir dir;
  const std::string path = dir / "data";
  fixtures::write_file(path, std::string(100, 'x'));
  // Opens the file afresh on each call, so every read starts at offset 0.
  const auto read_with_limit = [&](std::size_t limit, bool with_stat) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ::fstat(fd.get(), &st);
    return read_all(fd.get(), path, with_stat ? &st : nullptr, limit);
  };
  for (const bool with_stat : {true, false}) {
    EXPECT_EQ(read_with_limit(100, with_stat).size(), 100u);
    try {
      read_with_limit(99, with_stat);
      ADD_FAILURE() << "a file over the limit was read";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EFBIG);
      EXPECT_EQ(std::string(e.what()), path + ": larger than 99 bytes: File too large");
    }
  }
  // A pipe has no size to look at: it is refused once one byte past the limit has come.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "0123456789", 10), 10);
  // With the write end closed, the pipe reports end of file after its 10 bytes, so a reader that
  // missed the limit would return instead of blocking.
  write_end.reset();
  EXPECT_THROW(read_all(read_end.get(), "pipe", nullptr, 5), std::system_error);
}

TEST(ReadFileIfExists, MissingIsNothingAndOtherFailuresAreThrown) {
  fixtures::TempDir dir;
  EXPECT_FALSE(read_file_if_exists(dir / "absent"));
  EXPECT_THROW(read_file_if_exists(dir.path().string()), std::system_error);  // a directory
  fixtures::write_file(dir / "present", "text");
  EXPECT_EQ(read_file_if_exists(dir / "present"), "text");
}

// Directories get their modes whatever the umask (000 included); an existing one keeps its own.
TEST(MakeDirectories, ModesAreExactWhateverTheUmask) {
  fixtures::TempDir dir;
  const mode_t old = ::umask(0);
  // The mode goes to the last directory only: host ends up 0700, while root, made on the way, gets
  // 0755.
  make_directories(dir / "root/host", STATE_DIRECTORY_MODE);
  make_directories(dir / "root/health/host");
  ::umask(077);
  // Under umask 077 a plain mkdir asking for 0755 would leave 0700.
  make_directories(dir / "narrow", SHARED_DIRECTORY_MODE);
  std::filesystem::create_directory(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0750);
  ::umask(0);
  make_directories(dir / "kept", SHARED_DIRECTORY_MODE);
  ::umask(old);
  const auto mode = [&](const std::string& name) {
    struct stat st {};
    ::stat((dir / name).c_str(), &st);
    // Drops the file type but keeps the setuid, setgid and sticky bits, so a stray one fails the
    // comparison.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("root"), 0755u);
  EXPECT_EQ(mode("root/host"), 0700u);
  EXPECT_EQ(mode("root/health"), 0755u);
  EXPECT_EQ(mode("root/health/host"), 0755u);
  EXPECT_EQ(mode("narrow"), 0755u);
  EXPECT_EQ(mode("kept"), 0750u);
}

// A directory another process makes between the look and the mkdir is theirs: its mode stays.
TEST(MakeDirectories, ADirectoryMadeMeanwhileKeepsItsOwnMode) {
  fixtures::TempDir dir;
  make_directories(dir / "theirs", STATE_DIRECTORY_MODE, [&](const std::string& path) {
    ::mkdir(path.c_str(), 0);
    ::chmod(path.c_str(), 0751);
  });
  struct stat st {};
  ASSERT_EQ(::stat((dir / "theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

}  // namespace
}  // namespace tovik::agent
