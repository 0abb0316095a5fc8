#include "app/collector.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;
using fixtures::LogCapture;
using fixtures::TempDir;
using fixtures::write_file;

TEST(Hostname, PatternFields) {
  const std::pair<std::string, detail::HostnameFields> cases[] = {
      {"prod-alice-gpu01-0", {"prod", "alice", "gpu01"}},
      {"a-b-c-", {"a", "b", "c"}},
      {"dc1.prod-bob-x7-12", {"dc1.prod", "bob", "x7"}},
      {"a-b-c-d-e-f", {"a", "b", "c"}},
  };
  for (const auto& [name, fields] : cases) {
    LogCapture capture;
    EXPECT_EQ(detail::parse_hostname(name), fields) << name;
    EXPECT_TRUE(capture.records.empty()) << name;
  }
  for (const std::string name : {"a-b-c", "a--b-c-d", "", "-a-b-c-", "plainhost"}) {
    LogCapture capture;
    EXPECT_EQ(detail::parse_hostname(name), detail::HostnameFields{}) << name;
    ASSERT_EQ(capture.records.size(), 1u) << name;
    EXPECT_EQ(capture.records[0].message, "Hostname does not match expected pattern");
    EXPECT_EQ(fixtures::text_field(capture.records[0], "hostname"), name);
  }
}

// The hand-written reading is the pattern's: the same fields, or the same refusal.
TEST(Hostname, ReadsAsThePatternDoes) {
  const std::regex pattern{std::string(HOSTNAME_PATTERN)};
  for (const std::string& name : std::vector<std::string>{
           "prod-alice-gpu01-0", "a-b-c-", "a-b-c", "a--b-c-d", "", "-a-b-c-", "a-b-c-d\n",
           "a\n-b-c-d", "a-b-c-\rx", "a-b-c-x y", std::string("a-b\0-c-d", 8), "---", "a-b--c-"}) {
    LogCapture capture;
    std::smatch match;
    const detail::HostnameFields expected =
        std::regex_match(name, match, pattern)
            ? detail::HostnameFields{match[1].str(), match[2].str(), match[3].str()}
            : detail::HostnameFields{};
    EXPECT_EQ(detail::parse_hostname(name), expected) << name;
  }
}

class MemoryProbe : public testing::Test {
 protected:
  SystemSources sources() const {
    SystemSources s;
    s.memory_max_path = dir / "memory.max";
    s.meminfo_path = dir / "meminfo";
    return s;
  }
  TempDir dir;
};

TEST_F(MemoryProbe, MemoryMaxThenMeminfo) {
  struct Case {
    std::optional<std::string> memory_max;  // nothing: the file is absent
    std::optional<std::string> meminfo;
    std::int64_t bytes;
    std::string log;  // the one expected message, or empty
  };
  const std::string meminfo = "MemFree: 5 kB\nMemTotal:       16384 kB\nMemTotal: 1 kB\n";
  const Case cases[] = {
      {"1073741824\n", meminfo, 1073741824, ""},
      {"  2_000 ", meminfo, 2000, ""},
      {"max\n", meminfo, 16384 * 1024, ""},
      {"", meminfo, 16384 * 1024, ""},
      {"lots", meminfo, 16384 * 1024, "Failed to parse memory.max, falling back"},
      {"99999999999999999999", meminfo, 16384 * 1024, "Failed to parse memory.max, falling back"},
      {"-4096", meminfo, 16384 * 1024, "Failed to parse memory.max, falling back"},
      {std::nullopt, meminfo, 16384 * 1024,
       "cgroup memory.max not found, falling back to /proc/meminfo"},
      {"max", "MemTotal:\nMemTotal: 7 kB\n", 7 * 1024, ""},
      {"max", "MemFree: 5 kB\n", 0, ""},
      {"max", std::nullopt, 0, "/proc/meminfo not found; defaulting memory to 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory_max.value_or("<absent>") + " | " + c.meminfo.value_or("<absent>"));
    std::filesystem::remove(dir / "memory.max");
    std::filesystem::remove(dir / "meminfo");
    if (c.memory_max) write_file(dir / "memory.max", *c.memory_max);
    if (c.meminfo) write_file(dir / "meminfo", *c.meminfo);
    LogCapture capture;
    EXPECT_EQ(detail::detect_memory_bytes(sources()), c.bytes);
    if (c.log.empty()) {
      EXPECT_TRUE(capture.records.empty());
    } else {
      ASSERT_EQ(capture.records.size(), 1u);
      EXPECT_EQ(capture.records[0].message, c.log);
    }
  }
}

TEST_F(MemoryProbe, MachineSourceIgnoresTheCgroupLimit) {
  write_file(dir / "memory.max", "201326592\n");  // a DaemonSet pod's 192 MiB
  write_file(dir / "meminfo", "MemTotal: 24576000 kB\n");
  EXPECT_EQ(detail::detect_memory_bytes(sources()), 201326592);
  EXPECT_EQ(detail::detect_memory_bytes(sources(), MemorySource::machine), 24576000LL * 1024);
  AgentConfig config;
  config.hostname = "prod-alice-gpu01-0";
  config.fleet.memory_source = MemorySource::machine;
  SystemSources s = sources();
  s.gpu_tool = "tovik-no-such-gpu-tool";
  EXPECT_EQ(collect_metadata(config, s).as_object().find("memory_in_bytes")->as_integer(),
            24576000LL * 1024);
}

TEST_F(MemoryProbe, UnreadableLimitFallsBackButMeminfoFailuresGoToTheCaller) {
  std::filesystem::create_directory(dir / "memory.max");  // exists but cannot be read
  write_file(dir / "meminfo", "MemTotal: 2 kB\n");
  LogCapture capture;
  EXPECT_EQ(detail::detect_memory_bytes(sources()), 2048);
  ASSERT_EQ(capture.messages(),
            std::vector<std::string>{"Failed to read memory.max, falling back"});
  EXPECT_EQ(capture.records[0].level, Level::WARNING);
  EXPECT_NE(fixtures::text_field(capture.records[0], "error").find("Is a directory"),
            std::string::npos);
  // What no probe can absorb fails the attempt that asked (the registration retries it).
  for (const char* bad :
       {"MemTotal: lots kB\n", "MemTotal: -16384 kB\n", "MemTotal: 9007199254740992 kB\n"}) {
    write_file(dir / "meminfo", bad);
    EXPECT_THROW(detail::detect_memory_bytes(sources()), std::runtime_error) << bad;
  }
  std::filesystem::remove(dir / "meminfo");
  std::filesystem::create_directory(dir / "meminfo");
  EXPECT_THROW(detail::detect_memory_bytes(sources()), std::system_error);
}

TEST(LineCount, CountsNonBlankLinesWithEveryLineBreak) {
  EXPECT_EQ(detail::count_nonblank_lines(""), 0);
  EXPECT_EQ(detail::count_nonblank_lines("GPU 0: A\nGPU 1: B\n\n"), 2);
  EXPECT_EQ(detail::count_nonblank_lines("GPU 0\r\nGPU 1\r\n  \r\n"), 2);
  EXPECT_EQ(detail::count_nonblank_lines("a\rb\rc"), 3);
  EXPECT_EQ(detail::count_nonblank_lines(" \t \n"), 0);
}

// Fake GPU tools in a directory of their own, found through PATH.
class GpuProbe : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (tools.path().string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  void tool(const std::string& script) {
    write_file(tools / "nvidia-smi", "#!/bin/sh\n" + script + "\n");
    ::chmod((tools / "nvidia-smi").c_str(), 0755);
  }
  static SystemSources sources(std::chrono::milliseconds limit = 5s) {
    SystemSources s;
    s.gpu_tool_limit = limit;
    return s;
  }
  TempDir tools;
  std::string saved_path_;
};

TEST_F(GpuProbe, CountsListedGpus) {
  tool("[ \"$1\" = -L ] || exit 9\nprintf 'GPU 0: A (UUID: x)\\n\\nGPU 1: B (UUID: y)\\n'");
  LogCapture capture;
  EXPECT_EQ(detail::detect_gpu_count(sources()), 2);
  EXPECT_TRUE(capture.records.empty());
}

TEST_F(GpuProbe, NonZeroExitGivesZeroWithDebugLine) {
  tool("echo '  no devices  ' >&2; exit 6");
  LogCapture capture;
  EXPECT_EQ(detail::detect_gpu_count(sources()), 0);
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].message, "nvidia-smi returned non-zero");
  EXPECT_EQ(capture.records[0].level, Level::DEBUG);
  EXPECT_EQ(fixtures::text_field(capture.records[0], "stderr"), "no devices");
}

TEST_F(GpuProbe, HangingToolIsKilledAndReaped) {
  tool("sleep 30");
  LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detail::detect_gpu_count(sources(300ms)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].message, "nvidia-smi invocation failed");
  EXPECT_EQ(capture.records[0].level, Level::WARNING);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

// A tool stuck in the kernel survives SIGKILL and is never reaped; a waiter that never reaps
// stands in for it (the real child does end, and is collected once the test lets it).
TEST_F(GpuProbe, ToolThatIsNeverReapedIsLeftBehindAndNotStartedAgain) {
  tool("echo started >> " + (tools / "starts") + "\nsleep 30");
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  SystemSources s = sources(300ms);
  s.gpu_tool_kill_grace = 100ms;
  s.gpu_tool_waiter = [stuck](pid_t pid, int* status, int options) -> pid_t {
    return *stuck ? 0 : ::waitpid(pid, status, options);
  };
  AgentConfig config;
  config.hostname = "prod-alice-gpu01-0";
  LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 2; ++attempt) {  // two registration attempts' metadata
    EXPECT_EQ(collect_metadata(config, s).as_object().find("gpu_number")->as_integer(), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);    // never blocked on the child
  EXPECT_EQ(fixtures::slurp(tools / "starts"), "started\n");  // no second tool
  const LogRecord* left = capture.find("GPU tool did not end after SIGKILL; left behind");
  ASSERT_NE(left, nullptr);
  const pid_t pid = static_cast<pid_t>(std::get<std::int64_t>(*fixtures::field(*left, "pid")));
  EXPECT_EQ(left_behind_children(), std::vector<pid_t>{pid});
  std::size_t refused = 0;
  for (const auto& r : capture.records) {
    if (r.message == "nvidia-smi invocation failed" &&
        fixtures::text_field(r, "error").find("has not ended") != std::string::npos) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1u);

  *stuck = false;  // it ends at last: collected without blocking, and the probe runs again
  for (int i = 0; i < 200 && !left_behind_children().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(left_behind_children().empty());
}

TEST_F(GpuProbe, MissingToolGivesZeroWithDebugLine) {
  SystemSources s = sources();
  s.gpu_tool = "tovik-no-such-gpu-tool";
  LogCapture capture;
  EXPECT_EQ(detail::detect_gpu_count(s), 0);
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].message, "nvidia-smi not available; assuming 0 GPUs");
  EXPECT_EQ(capture.records[0].level, Level::DEBUG);
}

TEST_F(GpuProbe, BrokenToolGivesZeroWithAWarning) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;  // part of the warning's error text
  };
  const Case cases[] = {
      {"a directory of that name", [&] { std::filesystem::create_directory(tools / "nvidia-smi"); },
       "nvidia-smi"},
      {"not executable",
       [&] {
         write_file(tools / "nvidia-smi", "#!/bin/sh\necho GPU\n");
         ::chmod((tools / "nvidia-smi").c_str(), 0644);
       },
       "Permission denied"},
      {"output that is not UTF-8", [&] { tool("printf 'GPU \\377\\n'"); }, "not valid UTF-8"},
      {"standard error that is not UTF-8", [&] { tool("printf 'GPU 0\\n'; printf '\\300' >&2"); },
       "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tools / "nvidia-smi");
    c.make();
    LogCapture capture;
    EXPECT_EQ(detail::detect_gpu_count(sources()), 0);
    ASSERT_EQ(capture.messages(), std::vector<std::string>{"nvidia-smi invocation failed"});
    EXPECT_EQ(capture.records[0].level, Level::WARNING);
    EXPECT_NE(fixtures::text_field(capture.records[0], "error").find(c.reason), std::string::npos)
        << fixtures::text_field(capture.records[0], "error");
  }
}

TEST(GpuToolEnvironment, OnlyThePathLocaleAndDriverSettings) {
  const char* const environment[] = {"PATH=/usr/bin",
                                     "HOME=/root",
                                     "LANG=C.UTF-8",
                                     "LC_ALL=C",
                                     "TZ=UTC",
                                     "LD_LIBRARY_PATH=/usr/lib/nvidia",
                                     "NVIDIA_VISIBLE_DEVICES=all",
                                     "CUDA_VISIBLE_DEVICES=0",
                                     "MASTER_ENDPOINT=http://u:pw@master",
                                     "AGENT_TOKEN_FILE=/run/token",
                                     "NOTIFY_SOCKET=/run/systemd/notify",
                                     "PATHEXT=x",
                                     "LD_PRELOAD=/tmp/x.so",
                                     "NVIDIA",
                                     nullptr};
  EXPECT_EQ(detail::gpu_tool_environment(environment),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "LANG=C.UTF-8", "LC_ALL=C",
                                      "TZ=UTC", "LD_LIBRARY_PATH=/usr/lib/nvidia",
                                      "NVIDIA_VISIBLE_DEVICES=all", "CUDA_VISIBLE_DEVICES=0"}));
}

TEST(IpProbe, EndpointHostAndPort) {
  const std::pair<const char*, detail::EndpointHost> cases[] = {
      {"http://master", {"master", "80"}},
      {"https://master.example:8443/api", {"master.example", "8443"}},
      // An '@' past the password: libcurl and a reader would see two hosts, refused at start.
      {"http://bob:pw@127.0.0.2:81/x@y", {"", ""}},
      {"http://bob:p@ss/x@127.0.0.2:81", {"", ""}},
      {"http://bob:p%40ss@127.0.0.2:81/x", {"127.0.0.2", "81"}},

      {"https://[fd00::2]:8443", {"fd00::2", "8443"}},
      {"https://[::1]/x", {"::1", "443"}},
      {"http://HTTP://master", {"HTTP", "80"}},
      {"master", {"", ""}},
  };
  for (const auto& [endpoint, expected] : cases) {
    EXPECT_EQ(detail::endpoint_host(endpoint), expected) << endpoint;
  }
}

// The address the master sees: on loopback, the route to 127.0.0.2 leaves from 127.0.0.1.
TEST(IpProbe, AddressOnTheRouteToTheMaster) {
  EXPECT_EQ(detail::master_route_address("http://127.0.0.2:9"), "127.0.0.1");
  EXPECT_EQ(detail::master_route_address("http://[::1]:9"), "::1");
  EXPECT_EQ(detail::master_route_address("http://no-such-host.invalid:9"), std::nullopt);
}

TEST(IpProbe, GivesADottedIpv4Address) {
  LogCapture capture;
  const std::string ip = detail::detect_ip_address();
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
}

TEST(IpProbe, ResolverFormOfNames) {
  EXPECT_TRUE(detail::is_resolvable_name("node-1.example."));
  EXPECT_TRUE(detail::is_resolvable_name(std::string(63, 'a')));
  EXPECT_FALSE(detail::is_resolvable_name(std::string(64, 'a')));
  EXPECT_FALSE(detail::is_resolvable_name("a..b"));
  EXPECT_FALSE(detail::is_resolvable_name(".a"));
  EXPECT_FALSE(detail::is_resolvable_name(""));
}

TEST(Metadata, MembersInOrderWithTheirTypes) {
  AgentConfig config;
  config.hostname = "prod-alice-gpu01-0";
  SystemSources s;
  s.gpu_tool = "tovik-no-such-gpu-tool";
  const JsonValue meta = collect_metadata(config, s);
  std::vector<std::string> names;
  for (const auto& m : meta.as_object()) names.push_back(m.first);
  EXPECT_EQ(names, (std::vector<std::string>{"hostname", "ip", "env", "user", "instance",
                                             "cpu_number", "memory_in_bytes", "gpu_number"}));
  const JsonObject& o = meta.as_object();
  EXPECT_EQ(o.find("hostname")->as_string(), "prod-alice-gpu01-0");
  EXPECT_EQ(o.find("env")->as_string(), "prod");
  EXPECT_EQ(o.find("instance")->as_string(), "gpu01");
  EXPECT_GE(o.find("cpu_number")->as_integer(), 1);
  EXPECT_GT(o.find("memory_in_bytes")->as_integer(), 0);
  EXPECT_EQ(o.find("gpu_number")->as_integer(), 0);
}

}  // namespace
}  // namespace tovik::agent
