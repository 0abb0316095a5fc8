#include "app/state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::LogCapture;
using fixtures::slurp;
using fixtures::TempDir;
using fixtures::write_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(NodeStateLoad, MissingFileIsNoStateWithoutLogging) {
  TempDir dir;
  LogCapture capture;
  EXPECT_FALSE(load_node_state(dir / "node.json"));
  EXPECT_FALSE(load_node_state(dir / "no/such/dir/node.json"));
  EXPECT_TRUE(capture.records.empty());
}

TEST(NodeStateLoad, CorruptContentIsNoStateWithOneWarning) {
  const std::string contents[] = {"{", "\xEF\xBB\xBF{\"id\":\"a\"}", "{\"id\":\"\xFF\"}", "",
                                  "{} x"};
  for (const auto& content : contents) {
    TempDir dir;
    write_file(dir / "node.json", content);
    LogCapture capture;
    EXPECT_FALSE(load_node_state(dir / "node.json")) << content;
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].message, "node.json is invalid JSON; ignoring");
    EXPECT_EQ(capture.records[0].level, Level::WARNING);
    EXPECT_NE(fixtures::text_field(capture.records[0], "error").find("at byte"), std::string::npos);
  }
}

// What a reply may hold, node.json loads again: 3.1 MB of empty arrays, which cost the tree
// more than its usual budget, still give the id back at the next start.
TEST(NodeStateLoad, ALargeSavedReplyLoadsAgain) {
  TempDir dir;
  const std::string text = fixtures::repeated("{\"id\":\"big-1\",\"z\":[", "[]", 1048801, "]}");
  ASSERT_GT(json_parse_cost(text), JSON_PARSE_BUDGET_BYTES);
  save_node_text(dir / "node.json", text);
  const auto value = load_node_state(dir / "node.json");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->as_object().find("id")->as_string(), "big-1");
}

TEST(NodeStateLoad, AnyJsonValueIsReturned) {
  TempDir dir;
  for (const std::string content : {"[]", "null", "\"x\"", "{\"id\":\"n1\",\"x\":1}"}) {
    write_file(dir / "node.json", content);
    const auto value = load_node_state(dir / "node.json");
    ASSERT_TRUE(value) << content;
    EXPECT_EQ(write_json(*value), content);
  }
}

TEST(NodeStateLoad, UnreadableFileGoesToTheCaller) {
  TempDir dir;
  std::filesystem::create_directory(dir / "node.json");
  EXPECT_THROW(load_node_state(dir / "node.json"), std::system_error);
}

// Neither a FIFO (which would block the open for ever) nor a file past the limit is read.
TEST(NodeStateLoad, AnythingButABoundedRegularFileGoesToTheCallerWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.json";
  write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), MAX_NODE_FILE_BYTES + 1), 0);
  const std::string at_limit = dir / "limit.json";
  std::string quoted(MAX_NODE_FILE_BYTES, 'x');
  quoted.front() = quoted.back() = '"';
  write_file(at_limit, quoted);
  for (const std::string& path : {fifo, big}) {
    EXPECT_THROW(load_node_state(path), std::system_error) << path;
  }
  EXPECT_TRUE(load_node_state(at_limit));
  // What would not load again is not saved.
  const std::string saved = dir / "node.json";
  save_node_text(saved, "{\"id\":\"n1\"}");
  try {
    save_node_text(saved, std::string(MAX_NODE_FILE_BYTES + 1, ' '));
    ADD_FAILURE() << "saved past the limit";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG);
  }
  EXPECT_EQ(slurp(saved), "{\"id\":\"n1\"}");
}

TEST(NodeStateSave, WritesCompactAsciiWithMode0600IntoANewDirectory) {
  TempDir dir;
  const std::string path = dir / "a/b/node.json";
  save_node_state(path, JsonObject{{"id", "\xC3\xA9"}, {"n", JsonValue(NAN)}});
  EXPECT_EQ(fixtures::slurp(path), "{\"id\":\"\\u00e9\",\"n\":NaN}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries_in(dir / "a/b"), 1u);
}

TEST(NodeStateSave, ReplacesAWiderModeFileWith0600) {
  TempDir dir;
  const std::string path = dir / "node.json";
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  save_node_state(path, JsonObject{{"id", "n2"}});
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(fixtures::slurp(path), "{\"id\":\"n2\"}");
}

TEST(NodeStateSave, RoundTripTableSurvivesSaveAndLoad) {
  const std::filesystem::path table =
      std::filesystem::path(TOVIK_TESTDATA_DIR) / "json-roundtrip.tsv";
  if (!std::filesystem::exists(table)) {
    if (std::getenv("CI") != nullptr) FAIL() << "no shared test data at " << table;
    GTEST_SKIP() << "no shared test data at " << table;
  }
  TempDir dir;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::string expected = line.substr(line.find('\t') + 1);
    save_node_state(dir / "node.json", parse_json(expected));
    EXPECT_EQ(fixtures::slurp(dir / "node.json"), expected);
    EXPECT_EQ(write_json(*load_node_state(dir / "node.json")), expected);
  }
}

TEST(NodeStateSave, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "node.json";
  save_node_state(path, JsonObject{{"id", "old"}});
  if (::geteuid() != 0) {  // root ignores directory permissions
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_THROW(save_node_state(path, JsonObject{{"id", "new"}}), std::system_error);
    ::chmod(dir.path().c_str(), 0700);
  }
  // A target that cannot be replaced (a non-empty directory) fails at the rename step, after
  // the temporary has been written and synced.
  const std::string blocked = dir / "blocked.json";
  std::filesystem::create_directories(blocked + "/inside");
  EXPECT_THROW(save_node_state(blocked, JsonObject{{"id", "new"}}), std::system_error);
  EXPECT_EQ(fixtures::slurp(path), "{\"id\":\"old\"}");
  EXPECT_EQ(entries_in(dir.path()), 2u);  // node.json and blocked.json, no temporaries
}

TEST(NodeStateCleanup, StaleTemporariesAreRemovedAndNothingElse) {
  TempDir dir;
  const std::string path = dir / "node.json";
  write_file(path, "{\"id\":\"n1\"}");
  const char* stale[] = {".node.json.0123456789abcdef.tmp", ".node.json.ffffffffffffffff.tmp"};
  const char* kept[] = {".node.json.notours.tmp", "other.json", ".other.json.0123456789abcdef.tmp",
                        ".node.json.0123456789abcdef.tmp.bak"};
  for (const char* name : stale) write_file(dir / name, "{partial");
  for (const char* name : kept) write_file(dir / name, "x");
  remove_stale_temporaries(path);
  for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_EQ(fixtures::slurp(path), "{\"id\":\"n1\"}");
  remove_stale_temporaries(dir / "absent/node.json");  // no directory yet: nothing to do
  // An errno left over from before is not the end of the listing failing.
  fixtures::LogCapture capture;
  errno = EIO;
  remove_stale_temporaries(path);
  EXPECT_TRUE(capture.records.empty()) << capture.messages().front();
}

TEST(NodeStateSave, ConcurrentReaderSeesOnlyWholeContents) {
  TempDir dir;
  const std::string path = dir / "node.json";
  const auto content = [](int i) {
    return JsonObject{{"id", "node"}, {"n", i}, {"pad", std::string(4000, 'x')}};
  };
  save_node_state(path, content(0));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const auto value = load_node_state(path);
      if (!value || !value->is_object() || value->as_object().size() != 3) ++bad;
      ++reads;
    }
  });
  for (int i = 1; i <= 300; ++i) save_node_state(path, content(i));
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(load_node_state(path)->as_object().find("n")->as_integer(), 300);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(NodeStateClear, RemovesQuietlyAndOnlyWarnsOnRealFailures) {
  TempDir dir;
  LogCapture capture;
  clear_node_state(dir / "node.json");  // missing: nothing
  write_file(dir / "node.json", "{}");
  clear_node_state(dir / "node.json");
  EXPECT_FALSE(std::filesystem::exists(dir / "node.json"));
  EXPECT_TRUE(capture.records.empty());
  std::filesystem::create_directories(dir / "node.json/x");  // a directory cannot be unlinked
  clear_node_state(dir / "node.json");
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].message, "Failed to remove node state file");
  EXPECT_EQ(fixtures::text_field(capture.records[0], "path"), dir / "node.json");
}

// A file planted at the temporary's name, here a hard link to another file, is left as it is:
// the save draws another name. When every name drawn is taken, the save fails and writes nothing.
TEST(NodeStateSave, NeverWritesThroughAFileAtTheTemporarysName) {
  TempDir dir;
  const std::string path = dir / "node.json";
  const std::string victim = dir / "victim";
  write_file(victim, "keep");
  ASSERT_EQ(::link(victim.c_str(), (dir / ".node.json.0000000000000001.tmp").c_str()), 0);
  std::uint64_t next = 1;
  DurabilityCalls calls{.draw_suffix = [&] { return next++; }};
  save_node_text(path, "{\"id\":\"n1\"}", calls);
  EXPECT_EQ(slurp(path), "{\"id\":\"n1\"}");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(next, 3u);  // the second name was used
  calls.draw_suffix = [] { return std::uint64_t{1}; };
  try {
    save_node_text(path, "{\"id\":\"n2\"}", calls);
    ADD_FAILURE() << "saved through a taken name";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  EXPECT_EQ(slurp(path), "{\"id\":\"n1\"}");
  EXPECT_EQ(slurp(victim), "keep");
}

// What each call was given: the file an fsync was for, and the rename's two paths.
TEST(NodeState, SaveSyncsTheFileBeforeTheRenameAndTheDirectoryAfterIt) {
  fixtures::TempDir dir;
  const std::string path = dir / "node.json";
  std::vector<std::string> calls;
  const DurabilityCalls watched{
      .fsync =
          [&](int fd) {
            std::error_code ec;
            const auto target =
                std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
            calls.push_back("fsync " + target.filename().string());
            return ::fsync(fd);
          },
      .rename =
          [&](int dir_fd, const char* from, const char* to) {
            calls.push_back("rename " + std::filesystem::path(from).filename().string() + " " +
                            std::filesystem::path(to).filename().string());
            return ::renameat(dir_fd, from, dir_fd, to);
          }};
  for (const bool as_text : {false, true}) {
    calls.clear();
    if (as_text) {
      save_node_text(path, "{\"id\":\"n2\"}", watched);
    } else {
      save_node_state(path, JsonObject{{"id", "n1"}}, watched);
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].starts_with("fsync .node.json.") && calls[0].ends_with(".tmp"))
        << calls[0];
    EXPECT_EQ(calls[1], "rename " + calls[0].substr(6) + " node.json");
    EXPECT_EQ(calls[2], "fsync " + dir.path().filename().string());  // the directory
  }
  EXPECT_EQ(fixtures::slurp(path), "{\"id\":\"n2\"}");
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

// The host lock is never taken through a link, never waits on a FIFO, and is 0600 whatever it
// was: no other user can open it, and so none can hold it.
TEST(HostLock, NeitherALinkNorAFifoNorAWiderModeIsTakenAsItIs) {
  TempDir dir;
  const std::string lock = dir / std::string(HOST_LOCK_FILE);
  write_file(dir / "elsewhere", "");
  ::chmod((dir / "elsewhere").c_str(), 0644);
  std::filesystem::create_symlink(dir / "elsewhere", lock);
  EXPECT_THROW(lock_state_directory(dir.path().string()), std::system_error);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the link's target untouched
  std::filesystem::remove(lock);

  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(lock_state_directory(dir.path().string()), std::system_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  std::filesystem::remove(lock);

  write_file(lock, "");
  ::chmod(lock.c_str(), 0666);
  EXPECT_TRUE(lock_state_directory(dir.path().string()));
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tovik::agent
