// Storage that stops answering, on a real FUSE file system (tools/stuck-fs.py) mounted as the
// per-host health directory: one file's open, read or attributes, or the listing itself, never
// answer until the test releases them. The agent goes on reporting the rest at its interval,
// keeps its heartbeat fresh, logs a stop at once and ends with 0 once the storage answers.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "agent_process_fixture.hpp"
#include "app/json.hpp"
#include "http_test_server.hpp"

namespace tovik::agent {
namespace {

const std::string STUCK_FS = TOVIK_SOURCE_DIR "/tools/stuck-fs.py";

// Why FUSE cannot be used here, or nothing when it can.
std::optional<std::string> fuse_missing() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened";
  const ProcessResult r =
      run_process({"/usr/bin/python3", "-c", "import fusepy"}, std::chrono::seconds(10));
  if (r.not_found || r.timed_out || r.exit_code != 0) return "python3-fusepy is not installed";
  return std::nullopt;
}

int threads_of(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

double age_seconds(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1e9;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return double(now.tv_sec - st.st_mtim.tv_sec);
}

// The file system mounted at `mountpoint` for as long as it lives; release() lets every held
// call answer, and the end unmounts it (which ends its process).
class StuckFs {
 public:
  StuckFs(const std::string& mountpoint, const std::vector<std::string>& args)
      : mountpoint_(mountpoint) {
    std::filesystem::create_directories(mountpoint);
    std::vector<std::string> argv = {"/usr/bin/python3", STUCK_FS, mountpoint, control_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    fs_.emplace(argv, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until && !mounted()) std::this_thread::sleep_for(20ms);
  }
  ~StuckFs() {
    release();
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
    fs_->wait_exit(10s);
  }
  bool mounted() const {
    struct stat here {
    }, parent{};
    return ::stat(mountpoint_.c_str(), &here) == 0 &&
           ::stat((mountpoint_ + "/..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
  }
  void release() { std::ofstream(control_ / "release").put('\n'); }
  bool hung(const std::string& op) const {
    return ::access((control_ / ("hung-" + op)).c_str(), F_OK) == 0;
  }

 private:
  std::string mountpoint_;
  fixtures::TempDir control_;
  std::optional<Running> fs_;
};

// Declared after the program it serves: its calls answer before that program is killed and
// reaped, which could not end while one of them was held.
struct ReleaseAtEnd {
  StuckFs& fs;
  ~ReleaseAtEnd() { fs.release(); }
};

class StuckStorage : public AgentProcess {
 protected:
  void SetUp() override {
    AgentProcess::SetUp();
    if (IsSkipped()) return;
    if (const auto why = fuse_missing()) {
      if (std::getenv("CI")) FAIL() << *why;
      GTEST_SKIP() << *why << "; the stuck-storage tests need FUSE";
    }
  }
};

// The health member of every status report the master got.
std::vector<JsonValue> reported_health(fixtures::HttpTestServer& server) {
  std::vector<JsonValue> health;
  for (const auto& r : server.seen()) {
    if (r.method == "PUT") health.push_back(*parse_json(r.body).as_object().find("health"));
  }
  return health;
}

struct StuckCase {
  const char* name;
  std::vector<std::string> hangs;  // what never answers
  const char* warning;             // said once
  bool healthy_file_shipped;       // false when the listing itself is stuck
  const char* hung_op;             // what the file system sees waiting
  friend void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
};

class StuckCall : public StuckStorage, public testing::WithParamInterface<StuckCase> {};

TEST_P(StuckCall, CostsTheNodeNothingButTheStuckFile) {
  const StuckCase& c = GetParam();
  std::vector<std::string> args = {"--file", "a-ok.json={\"ok\":true}", "--file",
                                   "b-stuck.json={\"ok\":false}"};
  for (const std::string& h : c.hangs) args.insert(args.end(), {"--hang", h});
  StuckFs fs(health_dir(), args);
  ASSERT_TRUE(fs.mounted());
  fixtures::HttpTestServer server(fixtures::answering("{\"id\":\"n-1\"}"));
  fixtures::TempDir dir;
  const std::string heartbeat = dir / "heartbeat";
  Running a = agent(env(
      server.url(), {"AGENT_HEALTH_READ_TIMEOUT_SECONDS=1", "AGENT_HEARTBEAT_FILE=" + heartbeat}));
  const ReleaseAtEnd release{fs};

  int most_threads = 0;
  double oldest_heartbeat = 0;
  const auto until = Clock::now() + 8s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    most_threads = std::max(most_threads, threads_of(a.child.pid()));
    if (a.err.count("Status report succeeded") > 0) {
      oldest_heartbeat = std::max(oldest_heartbeat, age_seconds(heartbeat));
    }
  }
  EXPECT_TRUE(fs.hung(c.hung_op));
  // About one report a second and a bit: the stuck call held up only its first cycle.
  const std::vector<JsonValue> health = reported_health(server);
  EXPECT_GE(health.size(), 4u) << a.err.text();
  for (const JsonValue& h : health) {
    const JsonObject& members = h.as_object();
    EXPECT_EQ(members.find("a-ok") != nullptr, c.healthy_file_shipped)
        << write_json(h) << a.err.text();
    EXPECT_EQ(members.find("b-stuck"), nullptr) << write_json(h);
  }
  EXPECT_EQ(a.err.count(c.warning), 1u) << a.err.text();
  EXPECT_LE(most_threads, 6);
  EXPECT_LT(oldest_heartbeat, 8.0);  // renewed every 5 s

  // The stop is logged at once; the process ends with 0 once the stuck call returns (or, on a
  // kernel that ends the call itself, before).
  a.signal(SIGTERM);
  EXPECT_TRUE(a.err.wait_for("Stop signal received", 1, 2s)) << a.err.text();
  fs.release();
  const auto status = a.child.wait_until(Clock::now() + 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, StuckCall,
    testing::Values(
        StuckCase{"Read", {"read:b-stuck.json"}, "Health file read timed out", true, "read"},
        StuckCase{"Open", {"open:b-stuck.json"}, "Health file read timed out", true, "open"},
        StuckCase{
            "Attributes", {"fstat:b-stuck.json"}, "Health file read timed out", true, "fstat"},
        StuckCase{"Listing", {"readdir:"}, "Health directory read timed out", false, "readdir"}),
    [](const auto& info) { return std::string(info.param.name); });

// Six files stuck among files that answer, before and after them in name order: once the stuck
// ones are known (two a cycle, as the cycle's time allows), the answering ones are shipped in
// every report, and each stuck read holds one thread.
TEST_F(StuckStorage, ManyStuckFilesHoldAFewThreadsAndTheAnsweringOnesAreShipped) {
  std::vector<std::string> args = {"--file", "a-ok.json={\"ok\":true}", "--file", "z-ok.json=2"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = "s-" + std::to_string(i) + ".json";
    args.insert(args.end(), {"--file", name + "=1", "--hang", "read:" + name});
  }
  StuckFs fs(health_dir(), args);
  ASSERT_TRUE(fs.mounted());
  fixtures::HttpTestServer server(fixtures::answering("{\"id\":\"n-1\"}"));
  Running a = agent(env(server.url(), {"AGENT_HEALTH_READ_TIMEOUT_SECONDS=1"}));
  const ReleaseAtEnd release{fs};
  int most_threads = 0;
  const auto until = Clock::now() + 16s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    most_threads = std::max(most_threads, threads_of(a.child.pid()));
  }
  EXPECT_EQ(a.err.count("Health file read timed out"), 6u) << a.err.text();
  EXPECT_EQ(a.err.count("Too many health file reads are stuck; skipping the rest"), 0u);
  EXPECT_LE(most_threads, 2 + 6);
  const std::vector<JsonValue> health = reported_health(server);
  ASSERT_GE(health.size(), 7u) << a.err.text();
  for (std::size_t k = 3; k < health.size(); ++k) {
    EXPECT_EQ(write_json(health[k]), "{\"a-ok\":{\"ok\":true},\"z-ok\":2}") << k << a.err.text();
  }
  a.signal(SIGTERM);
  fs.release();
  EXPECT_EQ(a.wait_exit(10s), 0);
}

// Twelve files that each take over a second to read (timeout 2 s, interval 1 s): a cycle's
// reading ends within three timeouts, the files it had no time for are named in one WARNING and
// come first in the next cycle, and every file is shipped within a few reports.
TEST_F(StuckStorage, ASlowStoreCannotStretchACycleAndEveryFileComesRound) {
  std::vector<std::string> args = {"--delay", "0.6"};
  for (int i = 0; i < 12; ++i) {
    const std::string name = "slow-" + std::string(1, static_cast<char>('a' + i)) + ".json";
    args.insert(args.end(), {"--file", name + "=" + std::to_string(i)});
  }
  StuckFs fs(health_dir(), args);
  ASSERT_TRUE(fs.mounted());
  fixtures::HttpTestServer server(fixtures::answering("{\"id\":\"n-1\"}"));
  Running a = agent(env(server.url(), {"AGENT_HEALTH_READ_TIMEOUT_SECONDS=2"}));
  const ReleaseAtEnd release{fs};
  std::vector<Clock::time_point> reports;
  const auto until = Clock::now() + 40s;
  std::set<std::string> shipped;
  while (Clock::now() < until && reports.size() < 6) {
    std::this_thread::sleep_for(50ms);
    const std::vector<JsonValue> health = reported_health(server);
    while (reports.size() < health.size()) {
      reports.push_back(Clock::now());
      for (const auto& [name, value] : health[reports.size() - 1].as_object()) shipped.insert(name);
    }
  }
  ASSERT_GE(reports.size(), 5u) << a.err.text();
  for (std::size_t k = 1; k < reports.size(); ++k) {
    // Reading within 6 s, then the call and the 1-s wait.
    EXPECT_LT(reports[k] - reports[k - 1], 8s) << k << a.err.text();
  }
  EXPECT_EQ(shipped.size(), 12u) << a.err.text();
  EXPECT_GE(a.err.count("Health files not read within the cycle's time; skipping the rest"), 2u);
  EXPECT_EQ(a.err.count("timed out"), 0u) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(10s), 0);
}

// A store that takes 0.3 s for every open and every read loses nothing: the deadline is per
// file, not per cycle. Once a stuck file answers, it is read again.
TEST_F(StuckStorage, SlowStoreLosesNothingAndAnAnsweringFileComesBack) {
  std::vector<std::string> args = {"--delay", "0.3"};
  for (int i = 0; i < 4; ++i) {
    args.insert(args.end(), {"--file", "slow-" + std::to_string(i) + ".json=" + std::to_string(i)});
  }
  StuckFs fs(health_dir(), args);
  ASSERT_TRUE(fs.mounted());
  fixtures::HttpTestServer server(fixtures::answering("{\"id\":\"n-1\"}"));
  Running a = agent(env(server.url(), {"AGENT_HEALTH_READ_TIMEOUT_SECONDS=1"}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2, 20s)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(10s), 0);
  for (const JsonValue& h : reported_health(server)) {
    EXPECT_EQ(write_json(h), "{\"slow-0\":0,\"slow-1\":1,\"slow-2\":2,\"slow-3\":3}");
  }
  EXPECT_EQ(a.err.count("timed out"), 0u) << a.err.text();
}

TEST_F(StuckStorage, StuckFileAnswersAgainAndIsReadFromTheNextCycle) {
  StuckFs fs(health_dir(),
             {"--file", "a-ok.json=1", "--file", "b-late.json=2", "--hang", "read:b-late.json"});
  ASSERT_TRUE(fs.mounted());
  fixtures::HttpTestServer server(fixtures::answering("{\"id\":\"n-1\"}"));
  Running a = agent(env(server.url(), {"AGENT_HEALTH_READ_TIMEOUT_SECONDS=1"}));
  const ReleaseAtEnd release{fs};
  ASSERT_TRUE(a.err.wait_for("Health file read timed out", 1, 20s)) << a.err.text();
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2, 20s));
  fs.release();
  ASSERT_TRUE(a.err.wait_for("Health file answers again", 1, 10s)) << a.err.text();
  const std::size_t seen = reported_health(server).size();
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", seen + 1, 10s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(10s), 0);
  EXPECT_EQ(write_json(reported_health(server).back()), "{\"a-ok\":1,\"b-late\":2}");
}

// The check tool gives the stuck file its verdict within the timeout and a second, prints the
// report and ends with it, in a pipe too, while the storage still holds the read.
TEST_F(StuckStorage, CheckToolNamesTheStuckFile) {
  // A held open: a process whose thread is held so cannot end, whatever it does.
  StuckFs fs(health_dir(),
             {"--file", "a-ok.json=1", "--file", "b-stuck.json=2", "--hang", "open:b-stuck.json"});
  ASSERT_TRUE(fs.mounted());
  const auto started = Clock::now();
  Running check({TOVIK_CHECK_BINARY},
                env("http://127.0.0.1:1", {"AGENT_HEALTH_READ_TIMEOUT_SECONDS=1"}));
  const ReleaseAtEnd release{fs};
  ASSERT_TRUE(check.out.wait_for("verdict:", 1, 5s)) << check.out.text() << check.err.text();
  EXPECT_LT(Clock::now() - started, 2500ms);
  EXPECT_NE(check.out.text().find("  b-stuck.json: skipped: unreadable: timed out after 1 s\n"),
            std::string::npos)
      << check.out.text();
  EXPECT_EQ(check.wait_exit(3s), 2);  // the open is still held
  EXPECT_TRUE(fs.hung("open"));
  fs.release();
}

}  // namespace
}  // namespace tovik::agent
