// The fixture of the process-level tests: the built agent started with an environment of its
// own (a unique host name each), its standard streams read on threads, and a service
// manager's notification socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/process.hpp"
#include "test_support.hpp"

namespace tovik::agent {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads one pipe on a thread of its own, so the test can wait for a line to appear.
class PipeReader {
 public:
  explicit PipeReader(Fd& fd) : fd_(fd), thread_([this] { run(); }) {}
  ~PipeReader() { thread_.join(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t count(const std::string& needle) {
    std::lock_guard lock(mutex_);
    return count_in(text_, needle);
  }
  // Waits until the writer has closed the pipe and everything has been read.
  void wait_closed(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return closed_; });
  }
  // Waits until `needle` has appeared `times` times, or the time is up.
  bool wait_for(const std::string& needle, std::size_t times = 1,
                std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return count_in(text_, needle) >= times || closed_; });
    return count_in(text_, needle) >= times;
  }

 private:
  static std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
      ++n;
    }
    return n;
  }
  void run() {
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (got <= 0) {
        closed_ = true;
        changed_.notify_all();
        return;
      }
      text_.append(buf, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  }
  Fd& fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
  std::thread thread_;
};

// A started program with its output being read.
struct Running {
  ChildProcess child;
  PipeReader out{child.stdout_pipe()};
  PipeReader err{child.stderr_pipe()};

  Running(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : child(ChildProcess::start(argv, env)) {}
  // Ends the program before the readers are joined, so that its pipes close.
  ~Running() { child.kill_and_reap(); }

  void signal(int sig) { ::kill(child.pid(), sig); }
  // The exit status, or -1000 when it did not end in time (it is then killed).
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    const auto status = child.wait_until(Clock::now() + limit);
    if (!status) {
      child.kill_and_reap();
      return -1000;
    }
    out.wait_closed();
    err.wait_closed();
    return *status;
  }
};

inline std::string state_root() { return std::string(STATE_ROOT); }

class AgentProcess : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    hostname_ = "ptest-p" + std::to_string(::getpid()) + "-n" + std::to_string(++counter) + "-0";
    std::error_code ec;
    std::filesystem::create_directories(state_root(), ec);
    if (ec || ::access(state_root().c_str(), W_OK) != 0) {
      GTEST_SKIP() << state_root() << " cannot be written here; run the suite as root";
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(state_dir(), ec);
    // Without the final '/': a test may have made the directory a link, which goes itself.
    std::filesystem::remove_all(state_root() + "/health/" + hostname_, ec);
  }

  std::string state_dir() const { return state_root() + "/" + hostname_; }
  std::string health_dir() const { return state_root() + "/health/" + hostname_ + "/"; }
  std::string node_file() const { return state_dir() + "/node.json"; }

  std::vector<std::string> env(const std::string& endpoint,
                               std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"AGENT_HOSTNAME=" + hostname_, "REPORT_INTERVAL_SECONDS=1",
                                  "PATH=/nonexistent-tovik-path", "no_proxy=127.0.0.1"};
    if (!endpoint.empty()) e.push_back("MASTER_ENDPOINT=" + endpoint);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Starts the demo master on a free port and returns its endpoint.
  std::string start_master() {
    master_.emplace(std::vector<std::string>{TOVIK_DEMO_MASTER_BINARY, "0"},
                    std::vector<std::string>{});
    EXPECT_TRUE(master_->out.wait_for("\n", 1, 10s));
    const std::string first = master_->out.text();
    const auto colon = first.rfind(':');
    return "http://127.0.0.1:" + first.substr(colon + 1, first.find('\n') - colon - 1);
  }

  static std::string closed_endpoint() {
    return "http://127.0.0.1:" + std::to_string(fixtures::unused_port());
  }

  Running agent(std::vector<std::string> env_vars, std::vector<std::string> args = {}) {
    args.insert(args.begin(), TOVIK_AGENT_BINARY);
    return Running(args, env_vars);
  }
  // The agent started through a wrapper program (setpriv, prlimit) that then runs it.
  Running wrapped_agent(std::vector<std::string> wrapper, std::vector<std::string> env_vars) {
    wrapper.push_back(TOVIK_AGENT_BINARY);
    return Running(wrapper, env_vars);
  }
  std::vector<std::string> files_in_state_dir() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(state_dir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string hostname_;
  std::optional<Running> master_;
};

// The service manager's side of NOTIFY_SOCKET: every datagram, with the time it came.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~NotifyListener() {
    done_ = true;
    thread_.join();
  }
  std::vector<std::pair<Clock::time_point, std::string>> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Takes in every datagram queued now; one sent before a request is there when it arrives.
  void drain() {
    std::lock_guard lock(mutex_);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      messages_.emplace_back(Clock::now(), std::string(buf, static_cast<std::size_t>(n)));
    }
  }

 private:
  void run() {
    while (!done_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) drain();
    }
  }
  Fd fd_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> messages_;
  std::thread thread_;
};

}  // namespace tovik::agent
