// Reports on change, measured on real agents against a loopback master:
//   latency: 8 agents (AGENT_REPORT_ON_CHANGE=true, interval 60 s, default gap, no jitter), each
//            a checker that renames a new file into place 125 times at random moments (1.2 to
//            2.2 s apart, past the gap): the time from the rename to the report's arrival,
//            p50 / p99 / max over the 1,000 changes;
//   flood:   one agent and a checker that rewrites its file as fast as it can for 60 s: the
//            reports sent, against one a gap (plus the interval's);
//   idle:    one agent with no change for 60 s, the option on and off: its CPU time and its
//            wake-ups (voluntary context switches of all its threads).
// Needs root (the agents write under /private/tovik/agent). Run by hand:
//   build/bench/tovik_change_bench [latency|flood|idle]
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char STATE_ROOT[] = "/private/tovik/agent";

// Remembers when each node's report with each sequence number first arrived.
class Master {
 public:
  Master() {
    server_.Post("/api/v1/master/nodes", [](const httplib::Request& req, httplib::Response& res) {
      const auto at = req.body.find("\"name\":\"");
      const std::string name = req.body.substr(at + 8, req.body.find('"', at + 8) - at - 8);
      res.set_content("{\"id\":\"" + name + "\"}", "application/json");
    });
    server_.Put(R"(/api/v1/master/nodes/([^/]+)/status)", [this](const httplib::Request& req,
                                                                 httplib::Response& res) {
      record(req.matches[1], req.body);
      res.set_content("{\"id\":\"" + std::string(req.matches[1]) + "\"}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Master() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::optional<Clock::time_point> arrival(const std::string& node, long seq) {
    std::lock_guard lock(mutex_);
    const auto it = first_.find({node, seq});
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t reports(const std::string& node) {
    std::lock_guard lock(mutex_);
    return reports_[node];
  }

 private:
  void record(const std::string& node, const std::string& body) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    ++reports_[node];
    const auto at = body.find("\"seq\":");
    if (at == std::string::npos) return;
    const long seq = std::strtol(body.c_str() + at + 6, nullptr, 10);
    first_.emplace(std::make_pair(node, seq), now);
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::pair<std::string, long>, Clock::time_point> first_;
  std::map<std::string, std::size_t> reports_;
};

struct Agent {
  std::string name;
  pid_t pid = -1;
  std::string health() const { return std::string(STATE_ROOT) + "/health/" + name + "/"; }
};

Agent start_agent(const Master& master, int n, std::vector<std::string> extra) {
  Agent a{"change-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n)};
  std::vector<std::string> env = {
      "MASTER_ENDPOINT=" + master.url(), "AGENT_HOSTNAME=" + a.name, "REPORT_INTERVAL_SECONDS=60",
      "AGENT_LOG_LEVEL=ERROR",           "PATH=/usr/bin:/bin",       "no_proxy=*"};
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(TOVIK_AGENT_BINARY), nullptr};
  if (::posix_spawn(&a.pid, TOVIK_AGENT_BINARY, &actions, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  return a;
}

void stop_agent(const Agent& a) {
  ::kill(a.pid, SIGTERM);
  ::waitpid(a.pid, nullptr, 0);
  std::filesystem::remove_all(std::string(STATE_ROOT) + "/" + a.name);
  std::filesystem::remove_all(std::string(STATE_ROOT) + "/health/" + a.name);
}

void wait_first_report(Master& master, const Agent& a) {
  const auto end = Clock::now() + 20s;
  while (master.reports(a.name) == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
}

// A checker's way: a temporary beside the file, renamed into place.
void publish(const Agent& a, long seq) {
  const std::string tmp = a.health() + ".bench-check.json.tmp";
  {
    std::ofstream out(tmp);
    out << "{\"seq\":" << seq << ",\"ok\":true}";
  }
  std::filesystem::rename(tmp, a.health() + "bench-check.json");
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void latency() {
  Master master;
  constexpr int AGENTS = 8, CHANGES = 125;
  std::vector<Agent> agents;
  for (int n = 0; n < AGENTS; ++n)
    agents.push_back(start_agent(master, n, {"AGENT_REPORT_ON_CHANGE=true"}));
  for (const Agent& a : agents) wait_first_report(master, a);
  std::vector<double> latencies;
  std::mutex mutex;
  std::vector<std::thread> checkers;
  for (const Agent& a : agents) {
    checkers.emplace_back([&, a] {
      std::mt19937_64 random(std::random_device{}());
      std::uniform_int_distribution<int> pause(1200, 2200);
      for (long seq = 1; seq <= CHANGES; ++seq) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const auto changed = Clock::now();
        publish(a, seq);
        std::optional<Clock::time_point> arrived;
        for (int i = 0; i < 1000 && !(arrived = master.arrival(a.name, seq)); ++i) {
          std::this_thread::sleep_for(1ms);
        }
        std::lock_guard lock(mutex);
        latencies.push_back(arrived ? ms(*arrived - changed) : 1e9);
      }
    });
  }
  for (auto& t : checkers) t.join();
  for (const Agent& a : agents) stop_agent(a);
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * latencies.size()))];
  };
  std::printf("latency over %zu changes: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", latencies.size(),
              at(0.5), at(0.99), latencies.back());
}

void flood() {
  Master master;
  const Agent a = start_agent(master, 0, {"AGENT_REPORT_ON_CHANGE=true"});
  wait_first_report(master, a);
  const std::size_t before = master.reports(a.name);
  std::atomic<bool> done{false};
  long writes = 0;
  std::thread checker([&] {
    for (long seq = 1; !done; ++seq, ++writes) publish(a, seq);
  });
  std::this_thread::sleep_for(60s);
  done = true;
  checker.join();
  std::this_thread::sleep_for(2s);
  const std::size_t sent = master.reports(a.name) - before;
  stop_agent(a);
  std::printf(
      "flood: %ld rewrites in 60 s, %zu reports (at most 60 at one a gap of 1 s, plus "
      "the interval's 1)\n",
      writes, sent);
}

// CPU seconds and voluntary context switches of every thread of `pid`.
std::pair<double, long> usage(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  long switches = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) switches += std::stol(line.substr(24));
    }
  }
  return {static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK)),
          switches};
}

void idle() {
  Master master;
  for (const bool on : {false, true}) {
    const Agent a = start_agent(master, on ? 1 : 0, {on ? "AGENT_REPORT_ON_CHANGE=true" : "X=1"});
    wait_first_report(master, a);
    std::this_thread::sleep_for(2s);
    const auto [cpu0, sw0] = usage(a.pid);
    std::this_thread::sleep_for(60s);
    const auto [cpu1, sw1] = usage(a.pid);
    stop_agent(a);
    std::printf("idle, reports on change %s: %.2f s CPU, %ld wake-ups in 60 s\n",
                on ? "on " : "off", cpu1 - cpu0, sw1 - sw0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  if (what == "latency" || what == "all") latency();
  if (what == "flood" || what == "all") flood();
  if (what == "idle" || what == "all") idle();
  return 0;
}
