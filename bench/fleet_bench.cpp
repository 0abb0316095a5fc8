// A fleet of real agents (200 by default, TOVIK_FLEET_AGENTS) against master replicas on
// loopback addresses (127.0.0.2 and up, one port), with AGENT_MASTER_ORDER=spread:
//   1. ("spread") five replicas: each replica's share of the agents, then after one replica
//      dies, then after a second;
//   2. ("failback") the first replica dies and comes back at once; AGENT_MASTER_FAILBACK_SECONDS
//      =20: the agents that come back to it per second (peak), each switch's time being drawn;
//   3. ("connections") three replicas, interval 10 s, AGENT_CONNECTION_MAX_AGE_SECONDS=30, the
//      agents started together: new connections per second over 100 s (peak against mean),
//      without jitter, with the README's (a tenth of the interval), and with its splay too.
// Needs root (the agents write under /private/tovik/agent); takes about five minutes. Run by
// hand: build/bench/tovik_fleet_bench [spread|failback|connections]
// The whole fleet connects at once: a backlog of five would drop most of its first handshakes.
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char STATE_ROOT[] = "/private/tovik/agent";

struct Seen {
  Clock::time_point at;
  std::string node;
  int remote_port;
};

// One replica: answers registrations with the node's name as its id and reports with the
// node; remembers every request. Stopped and started again at the same address.
class Replica {
 public:
  Replica(std::string address, int port) : address_(std::move(address)), port_(port) { start(); }
  ~Replica() { stop(); }
  void start() {
    server_ = std::make_unique<httplib::Server>();
    // A thread per kept-alive connection: the fleet's connections all stay open.
    server_->new_task_queue = [] { return new httplib::ThreadPool(256); };
    server_->set_keep_alive_max_count(100000);
    server_->set_keep_alive_timeout(120);
    server_->Post("/api/v1/master/nodes", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
      const auto at = req.body.find("\"name\":\"");
      const std::string name = at == std::string::npos
                                   ? "?"
                                   : req.body.substr(at + 8, req.body.find('"', at + 8) - at - 8);
      record(name, req.remote_port);
      res.set_content("{\"id\":\"" + name + "\"}", "application/json");
    });
    server_->Put(R"(/api/v1/master/nodes/([^/]+)/status)", [this](const httplib::Request& req,
                                                                  httplib::Response& res) {
      record(req.matches[1], req.remote_port);
      res.set_content("{\"id\":\"" + std::string(req.matches[1]) + "\"}", "application/json");
    });
    if (!server_->bind_to_port(address_, port_)) {
      std::fprintf(stderr, "cannot bind %s:%d\n", address_.c_str(), port_);
      std::exit(2);
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void record(const std::string& node, int port) {
    std::lock_guard lock(mutex_);
    seen_.push_back({Clock::now(), node, port});
  }
  std::string address_;
  int port_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A port free on the replicas' first address (closed again before they bind it).
int free_port() {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  socklen_t len = sizeof addr;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("free port");
    std::exit(2);
  }
  ::close(sock);
  return ntohs(addr.sin_port);
}

// The agents: started together, their output to /dev/null, ended by SIGTERM.
class Fleet {
 public:
  Fleet(int count, const std::vector<std::string>& endpoints, std::vector<std::string> extra) {
    std::string fallbacks;
    for (std::size_t i = 1; i < endpoints.size(); ++i) {
      fallbacks += (i > 1 ? "," : "") + endpoints[i];
    }
    for (int n = 0; n < count; ++n) {
      const std::string name = "fleet-" + std::to_string(::getpid()) + "-" + std::to_string(n);
      names_.push_back(name);
      std::vector<std::string> env = {
          "MASTER_ENDPOINT=" + endpoints[0],
          "AGENT_MASTER_FALLBACK_ENDPOINTS=" + fallbacks,
          "AGENT_MASTER_ORDER=spread",
          "AGENT_HOSTNAME=" + name,
          std::getenv("TOVIK_FLEET_LOG_DIR") ? "AGENT_LOG_LEVEL=INFO" : "AGENT_LOG_LEVEL=ERROR",
          "AGENT_LOG_FORMAT=logfmt",
          "PATH=/usr/bin:/bin",
          "no_proxy=*"};
      env.insert(env.end(), extra.begin(), extra.end());
      pids_.push_back(spawn(env, name));
    }
  }
  ~Fleet() {
    for (const pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    for (const std::string& name : names_) {
      std::filesystem::remove_all(std::string(STATE_ROOT) + "/" + name);
      std::filesystem::remove_all(std::string(STATE_ROOT) + "/health/" + name);
    }
  }

 private:
  // posix_spawn: a fork of this process (thousands of server threads) would take a tenth of a
  // second each, and the fleet would not start together.
  static pid_t spawn(const std::vector<std::string>& env, const std::string& name) {
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // TOVIK_FLEET_LOG_DIR keeps each agent's log, as <name>.log there.
    const char* dir = std::getenv("TOVIK_FLEET_LOG_DIR");
    const std::string log = dir ? std::string(dir) + "/" + name + ".log" : "/dev/null";
    ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    char* argv[] = {const_cast<char*>(TOVIK_AGENT_BINARY), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, TOVIK_AGENT_BINARY, &actions, nullptr, argv, envp.data()) != 0) {
      std::perror("posix_spawn");
      std::exit(2);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  std::vector<std::string> names_;
  std::vector<pid_t> pids_;
};

std::vector<std::unique_ptr<Replica>> replicas(int count, int port) {
  std::vector<std::unique_ptr<Replica>> r;
  for (int i = 0; i < count; ++i) {
    r.push_back(std::make_unique<Replica>("127.0.0." + std::to_string(2 + i), port));
  }
  return r;
}

std::vector<std::string> urls(const std::vector<std::unique_ptr<Replica>>& r) {
  std::vector<std::string> u;
  for (const auto& replica : r) u.push_back(replica->url());
  return u;
}

// Until every agent has been heard from (or a minute has passed).
void wait_for_everyone(const std::vector<std::unique_ptr<Replica>>& r, int agents) {
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    std::set<std::string> nodes;
    for (const auto& replica : r) {
      for (const Seen& s : replica->seen()) nodes.insert(s.node);
    }
    if (static_cast<int>(nodes.size()) >= agents) return;
    std::this_thread::sleep_for(200ms);
  }
  std::printf("(not every agent was heard from within a minute)\n");
}

// How many agents each replica heard from since `since`, each agent counted where it was last.
void print_shares(const char* when, const std::vector<std::unique_ptr<Replica>>& r,
                  Clock::time_point since, const std::set<std::size_t>& dead) {
  std::map<std::string, std::pair<Clock::time_point, std::size_t>> last;
  for (std::size_t i = 0; i < r.size(); ++i) {
    for (const Seen& s : r[i]->seen()) {
      if (s.at < since) continue;
      auto& [at, where] = last[s.node];
      if (s.at >= at) {
        at = s.at;
        where = i;
      }
    }
  }
  std::vector<int> count(r.size(), 0);
  for (const auto& [node, where] : last) ++count[where.second];
  std::printf("%-28s", when);
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (dead.contains(i)) {
      std::printf("  r%zu: dead", i);
    } else {
      std::printf("  r%zu: %3d", i, count[i]);
    }
  }
  std::printf("  (%zu agents)\n", last.size());
  std::fflush(stdout);
}

// The busiest second and the mean of events at `times` over [from, to).
void print_per_second(const char* what, const std::vector<Clock::time_point>& times,
                      Clock::time_point from, Clock::time_point to) {
  std::map<long, int> per_second;
  for (const auto& t : times) {
    if (t >= from && t < to)
      ++per_second[std::chrono::duration_cast<std::chrono::seconds>(t - from).count()];
  }
  int peak = 0, total = 0;
  for (const auto& [second, n] : per_second) {
    peak = std::max(peak, n);
    total += n;
  }
  const double seconds = std::chrono::duration<double>(to - from).count();
  std::printf("%-44s %4d in all, peak %3d a second, mean %.1f a second\n", what, total, peak,
              total / seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int agents =
      std::getenv("TOVIK_FLEET_AGENTS") ? std::atoi(std::getenv("TOVIK_FLEET_AGENTS")) : 200;
  const int port = free_port();

  if (only.empty() || only == "spread") {
    std::printf("== spread order, five replicas, %d agents, interval 2 s ==\n", agents);
    auto r = replicas(5, port);
    Fleet fleet(agents, urls(r), {"REPORT_INTERVAL_SECONDS=2"});
    wait_for_everyone(r, agents);
    std::this_thread::sleep_for(4s);
    print_shares("all alive", r, Clock::now() - 4s, {});
    r[1]->stop();
    std::this_thread::sleep_for(8s);
    print_shares("r1 dead", r, Clock::now() - 4s, {1});
    r[3]->stop();
    std::this_thread::sleep_for(8s);
    print_shares("r1 and r3 dead", r, Clock::now() - 4s, {1, 3});
  }

  if (only.empty() || only == "failback") {
    std::printf("\n== failback, five replicas, %d agents, AGENT_MASTER_FAILBACK_SECONDS=20 ==\n",
                agents);
    auto r = replicas(5, port);
    Fleet fleet(agents, urls(r), {"REPORT_INTERVAL_SECONDS=1", "AGENT_MASTER_FAILBACK_SECONDS=20"});
    wait_for_everyone(r, agents);
    std::this_thread::sleep_for(2s);
    // Whoever has r0 as its first choice is on it now; it dies, and is back three seconds on.
    r[0]->stop();
    std::this_thread::sleep_for(3s);
    const auto back = Clock::now();
    r[0]->start();
    std::this_thread::sleep_for(25s);
    std::map<std::string, Clock::time_point> first_back;
    for (const Seen& s : r[0]->seen()) {
      if (s.at >= back && !first_back.contains(s.node)) first_back[s.node] = s.at;
    }
    std::vector<Clock::time_point> times;
    for (const auto& [node, at] : first_back) times.push_back(at);
    print_per_second("agents back on r0, per second", times, back, Clock::now());
  }

  if (only.empty() || only == "connections") {
    std::printf("\n== new connections, three replicas, %d agents, interval 10 s, max age 30 s ==\n",
                agents);
    const std::pair<const char*, const char*> cases[] = {{"0", "0"}, {"1", "0"}, {"1", "10"}};
    for (const auto& [jitter, splay] : cases) {
      auto r = replicas(3, port);
      const auto start = Clock::now();
      Fleet fleet(agents, urls(r),
                  {"REPORT_INTERVAL_SECONDS=10", "AGENT_CONNECTION_MAX_AGE_SECONDS=30",
                   std::string("AGENT_JITTER_SECONDS=") + jitter,
                   std::string("AGENT_START_SPLAY_SECONDS=") + splay});
      std::this_thread::sleep_for(110s);
      // A connection is new at its first request from its port.
      std::vector<Clock::time_point> opened;
      for (const auto& replica : r) {
        std::set<int> ports;
        for (const Seen& s : replica->seen()) {
          if (ports.insert(s.remote_port).second) opened.push_back(s.at);
        }
      }
      const std::string what =
          std::string("new connections after 10 s, jitter ") + jitter + ", splay " + splay;
      print_per_second(what.c_str(), opened, start + 10s, Clock::now());
    }
  }
  return 0;
}
