#include "app/machine_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

namespace f = fixtures;

TEST(MachineIdentity, StateFromAnotherMachineIsToldAndTheLineIsKeptAfterASave) {
  struct Case {
    const char* current;  // the machine id file, nullptr: missing
    const char* kept;     // the kept line, nullptr: none yet
    bool other_machine;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"aaaa\n", nullptr, false, {}},     // newly enabled: no check, kept at the save
      {"aaaa\n", " aaaa \n", false, {}},  // the same machine, blanks aside
      {"bbbb\n", "aaaa\n", true, {"State was made on another machine; registering as a new node"}},
      {nullptr, "aaaa\n", false, {"Machine id file cannot be read; state not checked"}},
  };
  for (const Case& c : cases) {
    f::TempDir dir;
    const std::string id_file = dir / "machine-id.source";
    const std::string kept_file = dir / "machine-id";
    if (c.current) f::write_file(id_file, c.current);
    if (c.kept) f::write_file(kept_file, c.kept);
    f::LogCapture capture;
    MachineIdentity machine(id_file, kept_file);
    EXPECT_EQ(machine.state_from_another_machine(), c.other_machine) << c.current;
    EXPECT_EQ(capture.messages(), c.warnings);
    machine.after_save();
    if (c.current) {
      EXPECT_EQ(detail::machine_id_line(f::slurp(kept_file)), detail::machine_id_line(c.current));
      struct stat st {};
      ASSERT_EQ(::stat(kept_file.c_str(), &st), 0);
      if (!c.kept || c.other_machine) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // written anew
      }
    } else {
      EXPECT_EQ(f::slurp(kept_file), c.kept);  // nothing to keep: left as it is
    }
  }
  EXPECT_EQ(detail::machine_id_line(" 0123abc \r\nsecond line"), "0123abc");
}

// The line is written when it changes, not at every save (each of which would cost an fsync).
TEST(MachineIdentity, KeptLineIsWrittenOnlyWhenItChanges) {
  f::TempDir dir;
  f::write_file(dir / "source", "aaaa\n");
  MachineIdentity machine(dir / "source", dir / "machine-id");
  machine.after_save();
  struct stat first {};
  ASSERT_EQ(::stat((dir / "machine-id").c_str(), &first), 0);
  machine.after_save();
  struct stat second {};
  ASSERT_EQ(::stat((dir / "machine-id").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);  // every write renames a new file into place
}

}  // namespace
}  // namespace tovik::agent
