// Measures the built agent as a whole process against a master on 127.0.0.1, beside one curl
// PUT of the same body and cat reading the same health files:
//   1. peak resident memory through registration and 100 status cycles with 100 health files
//      of 1 KiB, and whether it stays flat across the cycles;
//   2. on-CPU time per status cycle (from /proc/PID/schedstat);
//   3. one cycle over 10,000 health files of 1 KiB: on-CPU time and peak resident memory;
//   4. ("floor") the same cycles beside the floor of the agent's stack (../shared/bench/floor.cpp,
//      built as tovik_floor when it is there): 100 files and 10,000 files, against a master that
//      answers with a small node object and one that echoes the report, CPU and peak RSS;
//   5. ("big") twenty health files of 16 MiB (also with gzip bodies), and one of 13.7 MiB
//      holding 400,000 small findings: peak RSS and what was shipped;
//   6. ("gzip") the bytes on the wire per report and the CPU per cycle, with and without
//      AGENT_REQUEST_COMPRESSION=gzip, for 100 and 10,000 files of 1 KiB;
//   7. ("instructions", only when asked: about fifteen minutes) user-space instructions per
//      status cycle under valgrind's callgrind, agent against the floor, as a table with the
//      ratios: the bench's own file and a checker's as json.dump writes it compact, with its
//      defaults and indented (a second argument keeps only the rows that name it).
// Needs to write under /private/tovik/agent (run as root). Takes about two minutes.
// TOVIK_BENCH_LOG_FORMAT sets the agent's log format (text by default).
// TOVIK_BENCH_TLS=1 makes the master speak https with certificates made by
// tools/make-test-certs.sh, trusted by the agent through AGENT_TLS_CA_FILE and by curl.
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/json.hpp"
#include "app/process.hpp"
#include "health_corpus.hpp"
#include "health_files.hpp"

namespace {

using namespace tovik::agent;
using bench::health_file_text;
using namespace std::chrono_literals;

std::int64_t schedstat_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  std::int64_t ns = 0;
  in >> ns;
  return ns;
}

// VmRSS and VmHWM in KiB.
std::pair<long, long> rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

struct Sample {
  std::int64_t cpu_ns;
  long rss_kib, hwm_kib;
};

// A master that answers like the demo master and samples the agent on every request.
class BenchMaster {
 public:
  // With a certificate directory, the master speaks https.
  explicit BenchMaster(const std::string& cert_dir = "", bool echo = true)
      : tls_(!cert_dir.empty()), echo_(echo) {
    if (tls_) {
      server_ = std::make_unique<httplib::SSLServer>((cert_dir + "/server.pem").c_str(),
                                                     (cert_dir + "/server.key").c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Post("/api/v1/master/nodes",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    JsonValue node = parse_json(req.body);
                    node.as_object().set("id", "node-1");
                    res.set_content(write_json(node, NonFinite::as_null), "application/json");
                    sample();
                  });
    server_->Put(R"(/api/v1/master/nodes/([^/]+)/status)", [this](const httplib::Request& req,
                                                                  httplib::Response& res) {
      if (!reply_.empty()) {
        res.set_content(reply_, "application/json");
        std::lock_guard lock(mutex_);
        last_body_ = req.body;
        sample_locked();
        return;
      }
      JsonObject node{{"id", "node-1"}, {"name", "bench"}, {"type", "agent"}};
      if (echo_) {  // as masters that keep the last report answer
        node.set("last_report", parse_json(req.body, std::numeric_limits<std::size_t>::max()));
      }
      res.set_content(write_json(node, NonFinite::as_null), "application/json");
      std::lock_guard lock(mutex_);
      last_body_ = req.body;
      // What came over the wire: the body as sent (compressed or not), not as decoded.
      const std::string length = req.get_header_value("Content-Length");
      last_wire_bytes_ = length.empty() ? 0 : std::stol(length);
      sample_locked();
      // Before the reply: the program finishes this cycle (or dies in it) and starts no other.
      if (stop_after_ > 0 && ++puts_ == stop_after_) ::kill(pid_, SIGTERM);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // Every status report is answered with this text (set before the agent starts).
  void answer_reports_with(std::string text) { reply_ = std::move(text); }
  ~BenchMaster() {
    server_->stop();
    thread_.join();
  }
  std::string url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  void watch(pid_t pid) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    samples_.clear();
  }
  // Waits until `n` requests have been sampled.
  std::vector<Sample> wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return samples_.size() >= n; });
    return samples_;
  }
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return last_body_;
  }
  long last_wire_bytes() {
    std::lock_guard lock(mutex_);
    return last_wire_bytes_;
  }
  // SIGTERM to the watched program when its `puts`-th status report arrives.
  void stop_after(std::size_t puts) {
    std::lock_guard lock(mutex_);
    stop_after_ = puts;
    puts_ = 0;
  }

 private:
  void sample() {
    std::lock_guard lock(mutex_);
    sample_locked();
  }
  void sample_locked() {
    const auto [rss, hwm] = rss_kib(pid_);
    samples_.push_back({schedstat_ns(pid_), rss, hwm});
    changed_.notify_all();
  }
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool tls_;
  std::string reply_;
  bool echo_;  // whether a status reply holds the report, as masters that keep it answer
  int port_ = 0;
  pid_t pid_ = 0;
  std::vector<Sample> samples_;
  std::string last_body_;
  long last_wire_bytes_ = 0;
  std::size_t stop_after_ = 0;
  std::size_t puts_ = 0;
};

struct Usage {
  double cpu_ms;
  long maxrss_kib;
};

// Runs a command to its end and returns its CPU time and peak resident memory.
Usage run_measured(const std::vector<std::string>& argv) {
  std::fflush(stdout);  // the child must not inherit unwritten output
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::freopen("/dev/null", "w", stdout);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double cpu = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                     usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
  return {cpu, usage.ru_maxrss};
}

Usage best_of(int runs, const std::vector<std::string>& argv) {
  Usage best{1e18, 0};
  for (int i = 0; i < runs; ++i) {
    const Usage u = run_measured(argv);
    best.cpu_ms = std::min(best.cpu_ms, u.cpu_ms);
    best.maxrss_kib = std::max(best.maxrss_kib, u.maxrss_kib);
  }
  return best;
}

struct Host {
  std::string name;
  std::string health_dir;
  std::vector<std::string> files;
  // The bench's own file, or (with a shape) a checker's as json.dump writes it.
  Host(const std::string& n, int file_count, std::optional<bench::Shape> shape = std::nullopt)
      : Host(n, file_count, [shape](int i) {
          return shape ? bench::checker_file_text(*shape) : health_file_text(i);
        }) {}
  // File i holds text_of(i).
  Host(const std::string& n, int file_count, const std::function<std::string(int)>& text_of)
      : name(n) {
    health_dir = std::string(STATE_ROOT) + "/health/" + name + "/";
    std::filesystem::create_directories(health_dir);
    for (int i = 0; i < file_count; ++i) {
      files.push_back(health_dir + "check-" + std::to_string(i) + ".json");
      std::ofstream(files.back()) << text_of(i);
    }
  }
  ~Host() {
    std::filesystem::remove_all(health_dir);
    std::filesystem::remove_all(std::string(STATE_ROOT) + "/" + name);
  }
};

// TOVIK_BENCH_LOG_FORMAT is handed to the agent as AGENT_LOG_FORMAT.
std::string log_format_setting() {
  const char* format = std::getenv("TOVIK_BENCH_LOG_FORMAT");
  return std::string("AGENT_LOG_FORMAT=") + (format ? format : "text");
}

// The agent under measurement: started, sampled by the master on every request, its log pipes
// kept drained, and stopped with SIGTERM.
class WatchedAgent {
 public:
  WatchedAgent(BenchMaster& master, const Host& host, int interval, const std::string& ca_file,
               const std::string& binary = TOVIK_AGENT_BINARY,
               const std::vector<std::string>& extra_env = {})
      : child_(ChildProcess::start({binary},
                                   environment(master, host, interval, ca_file, extra_env))) {
    master.watch(child_.pid());
    for (Fd* fd : {&child_.stdout_pipe(), &child_.stderr_pipe()}) {
      drains_.emplace_back([fd] {
        char buf[4096];
        while (::read(fd->get(), buf, sizeof buf) > 0) {
        }
      });
    }
  }
  ~WatchedAgent() {
    ::kill(child_.pid(), SIGTERM);
    if (!child_.wait_until(std::chrono::steady_clock::now() + 10s)) child_.kill_and_reap();
    for (auto& t : drains_) t.join();
  }
  pid_t pid() const { return child_.pid(); }

 private:
  static std::vector<std::string> environment(BenchMaster& master, const Host& host, int interval,
                                              const std::string& ca_file,
                                              const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"MASTER_ENDPOINT=" + master.url(),
                                    "AGENT_HOSTNAME=" + host.name,
                                    "REPORT_INTERVAL_SECONDS=" + std::to_string(interval),
                                    "AGENT_TLS_CA_FILE=" + ca_file,
                                    "PATH=/usr/bin:/bin",
                                    "no_proxy=127.0.0.1",
                                    log_format_setting()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  ChildProcess child_;
  std::vector<std::thread> drains_;
};

}  // namespace

// With "cycles" or "many" as argument, only that part runs; TOVIK_BENCH_CYCLES (default 100)
// sets how many status cycles part 1 measures.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const char* cycles_setting = std::getenv("TOVIK_BENCH_CYCLES");
  const std::size_t cycles = cycles_setting ? std::stoul(cycles_setting) : 100;
  const std::string prefix = "bench-p" + std::to_string(::getpid());
  std::string cert_dir;
  if (const char* tls = std::getenv("TOVIK_BENCH_TLS"); tls && std::string(tls) == "1") {
    cert_dir = std::filesystem::temp_directory_path() / (prefix + "-certs");
    std::filesystem::create_directories(cert_dir);
    const std::string make = std::string(TOVIK_MAKE_TEST_CERTS) + " " + cert_dir + " 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
      std::printf("cannot make certificates\n");
      return 1;
    }
    std::printf("master speaks https\n");
  }
  const std::string ca_file = cert_dir.empty() ? "" : cert_dir + "/ca.pem";
  BenchMaster master(cert_dir);
  const std::string status_url = master.url() + "/api/v1/master/nodes/node-1/status";

  // 1 and 2: 100 files, registration and 100 status cycles.
  if (only.empty() || only == "cycles") {
    std::printf("== 100 health files of 1 KiB, registration and %zu status cycles ==\n", cycles);
    Host host(prefix + "-a-b-0", 100);
    std::vector<Sample> samples;
    std::pair<long, long> after;
    {
      WatchedAgent agent(master, host, 1, ca_file);
      samples = master.wait_for(cycles + 2, std::chrono::seconds(2 * cycles + 20));
      after = rss_kib(agent.pid());
    }
    if (samples.size() < cycles + 2) {  // registration + cycles + 1 status calls
      std::printf("only %zu requests seen\n", samples.size());
      return 1;
    }
    const double per_cycle_ms =
        (samples[cycles + 1].cpu_ns - samples[1].cpu_ns) / static_cast<double>(cycles) / 1e6;
    std::printf(
        "agent peak RSS (VmHWM): %ld KiB; RSS at cycle 1: %ld KiB, %zu: %ld KiB, %zu: %ld KiB\n",
        after.second, samples[2].rss_kib, cycles / 2, samples[cycles / 2 + 1].rss_kib, cycles,
        samples[cycles + 1].rss_kib);
    std::printf("agent on-CPU per status cycle: %.3f ms\n", per_cycle_ms);

    const std::string body_file = host.health_dir + "../" + prefix + "-body.json";
    std::ofstream(body_file) << master.last_body();
    std::vector<std::string> curl_command = {"curl",
                                             "-s",
                                             "-o",
                                             "/dev/null",
                                             "-X",
                                             "PUT",
                                             "-H",
                                             "Content-Type: application/json",
                                             "--data-binary",
                                             "@" + body_file,
                                             status_url};
    if (!ca_file.empty()) curl_command.insert(curl_command.begin() + 1, {"--cacert", ca_file});
    const Usage curl = best_of(5, curl_command);
    std::filesystem::remove(body_file);
    std::printf("curl PUT of the same %zu-byte body: CPU %.3f ms (best of 5), peak RSS %ld KiB\n",
                master.last_body().size(), curl.cpu_ms, curl.maxrss_kib);
    std::printf(
        "ratios: agent peak RSS / curl peak RSS = %.2f (target <= 0.50); "
        "agent cycle CPU / curl CPU = %.1f%% (target <= 3%%)\n",
        static_cast<double>(after.second) / curl.maxrss_kib, 100.0 * per_cycle_ms / curl.cpu_ms);
  }

  // 3: one cycle over 10,000 files.
  if (only.empty() || only == "many") {
    std::printf("\n== one status cycle over 10,000 health files of 1 KiB ==\n");
    Host host(prefix + "-c-d-0", 10000);
    std::vector<Sample> samples;
    std::int64_t cycle_ns = 0;
    std::pair<long, long> memory;
    {
      WatchedAgent agent(master, host, 3600, ca_file);
      samples = master.wait_for(2, 60s);
      if (samples.size() < 2) {
        std::printf("the status report did not arrive\n");
        return 1;
      }
      std::this_thread::sleep_for(1500ms);  // the reply is stored; the agent is now waiting
      cycle_ns = schedstat_ns(agent.pid()) - samples[0].cpu_ns;
      memory = rss_kib(agent.pid());
    }
    std::vector<std::string> cat = {"cat"};
    cat.insert(cat.end(), host.files.begin(), host.files.end());
    const Usage cat_usage = best_of(3, cat);
    const double total_kib = 10000.0;
    std::printf("agent on-CPU for the cycle: %.2f ms; cat of the same files: %.2f ms (best of 3)\n",
                cycle_ns / 1e6, cat_usage.cpu_ms);
    std::printf("agent peak RSS when the report arrived: %ld KiB (RSS %ld KiB)\n",
                samples[1].hwm_kib, samples[1].rss_kib);
    std::printf("agent peak RSS: %ld KiB = %.2f x the files' %.0f KiB (target <= 2.6)\n",
                memory.second, memory.second / total_kib, total_kib);
    std::printf("agent RSS while waiting after the cycle: %ld KiB\n", memory.first);
  }
  // 4: beside the floor, in the same run.
#ifdef TOVIK_FLOOR_BINARY
  if (only.empty() || only == "floor") {
    std::printf("\n== beside the floor (%s) ==\n", TOVIK_FLOOR_BINARY);
    struct Figures {
      double cpu_ms;
      long hwm_kib;
    };
    // CPU of the status cycles after the first (averaged over `cycles`), or of the first one
    // alone, and the peak RSS, for one program against a master.
    const auto measure = [&](const std::string& binary, int files, std::size_t n, bool echo) {
      BenchMaster m(cert_dir, echo);
      Host host(prefix + "-f-" + std::to_string(files) + (echo ? "-e" : "-s") +
                    (binary == TOVIK_AGENT_BINARY ? "-a" : "-f"),
                files);
      WatchedAgent agent(m, host, n > 1 ? 1 : 3600, ca_file, binary);
      const auto samples = m.wait_for(n + 1, std::chrono::seconds(2 * n + 60));
      if (samples.size() < n + 1) return Figures{-1, -1};
      std::this_thread::sleep_for(1500ms);  // the reply is stored
      const std::int64_t ns = n > 1 ? samples[n].cpu_ns - samples[1].cpu_ns
                                    : schedstat_ns(agent.pid()) - samples[0].cpu_ns;
      return Figures{ns / 1e6 / static_cast<double>(n > 1 ? n - 1 : 1),
                     rss_kib(agent.pid()).second};
    };
    struct Case {
      const char* name;
      int files;
      std::size_t cycles;
      bool echo;
    };
    const Case cases[] = {{"100 files, per cycle", 100, 30, false},
                          {"10,000 files, one cycle", 10000, 1, false},
                          {"10,000 files, one cycle, master echoing the report", 10000, 1, true}};
    for (const Case& c : cases) {
      const Figures floor = measure(TOVIK_FLOOR_BINARY, c.files, c.cycles, c.echo);
      const Figures agent = measure(TOVIK_AGENT_BINARY, c.files, c.cycles, c.echo);
      std::printf(
          "%s: CPU agent %.2f ms, floor %.2f ms (%.2fx); peak RSS agent %ld KiB, floor "
          "%ld KiB (%.2fx)\n",
          c.name, agent.cpu_ms, floor.cpu_ms, agent.cpu_ms / floor.cpu_ms, agent.hwm_kib,
          floor.hwm_kib, static_cast<double>(agent.hwm_kib) / floor.hwm_kib);
    }
  }
#endif

  // 5: the memory bound of a cycle.
  if (only.empty() || only == "big") {
    std::printf("\n== twenty health files of 16 MiB; one of 400,000 small findings ==\n");
    const auto run = [&](const std::string& name, const std::vector<std::string>& texts,
                         const std::vector<std::string>& extra_env = {},
                         const std::string& reply = "") {
      BenchMaster m(cert_dir, true);
      m.answer_reports_with(reply);
      Host host(prefix + "-" + name, 0);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        std::ofstream(host.health_dir + "big-" + std::to_string(i) + ".json") << texts[i];
      }
      WatchedAgent agent(m, host, 3600, ca_file, TOVIK_AGENT_BINARY, extra_env);
      const auto samples = m.wait_for(2, 120s);
      std::this_thread::sleep_for(2s);
      const std::size_t shipped = m.last_body().size();
      std::printf("%s: peak RSS %ld KiB (target < 196608); body %zu bytes\n", name.c_str(),
                  rss_kib(agent.pid()).second, samples.size() < 2 ? 0 : shipped);
    };
    const std::string big = "{\"log\":\"" + std::string(16 * 1024 * 1024 - 12, 'x') + "\"}";
    run("twenty-16mib", std::vector<std::string>(20, big));
    run("twenty-16mib-gzip", std::vector<std::string>(20, big), {"AGENT_REQUEST_COMPRESSION=gzip"});
    std::string findings = "[";
    for (int i = 0; i < 400000; ++i) {
      findings += (i ? ",{" : "{") + std::string("\"ok\":true,\"v\":12345,\"dev\":\"sda\"}");
    }
    run("findings-13.7mib", {findings + "]"});
    // Repeated member names, the tree's case: one name over and over, and distinct names with
    // one repeat at the end (what the tree keeps), in files and in a reply.
    std::string repeated = "{\"\":{}";
    while (repeated.size() < 16 * 1024 * 1024 - 8) repeated += ",\"\":{}";
    repeated += "}";
    std::string distinct = "{\"a\":0";
    for (int i = 0; distinct.size() < 16 * 1024 * 1024 - 16; ++i) {
      distinct += ",\"" + std::to_string(i) + "\":" + std::to_string(i);
    }
    run("repeated-16mib", {repeated});
    run("twenty-repeated-16mib", std::vector<std::string>(20, repeated));
    run("twenty-distinct-then-repeated-16mib",
        std::vector<std::string>(20, distinct + ",\"a\":1}"));
    run("twenty-distinct-16mib", std::vector<std::string>(20, distinct + "}"));
    run("reply-repeated-16mib", {"1"}, {}, "{\"id\":\"node-1\"," + repeated.substr(1));
  }
  // 7: user-space instructions per status cycle under callgrind, agent against the floor: the
  // difference between a run of W cycles and one of W + K, divided by K, so that start-up and
  // registration cancel out. Deterministic to a few parts in a thousand, unlike CPU time.
#ifdef TOVIK_FLOOR_BINARY
  if (only == "instructions") {
    std::printf("\n== user-space instructions per status cycle (callgrind) ==\n");
    using bench::Shape;
    struct Case {
      std::string name;
      int files;
      bool echo;
      std::optional<Shape> shape;               // none: the bench's own file
      std::function<std::string(int)> texts{};  // the corpus's files, when set
      std::string tag = "b";                    // in the host name, so each row's profile is kept
    };
    const auto run = [&](const std::string& binary, const Case& c, std::size_t cycles) {
      BenchMaster m(cert_dir, c.echo);
      const std::string host_name =
          prefix + "-i-" + std::to_string(c.files) + (c.echo ? "e" : "s") +
          (c.shape ? bench::shape_name(*c.shape) : c.tag) +
          (binary == TOVIK_AGENT_BINARY ? "a" : "f") + std::to_string(cycles);
      Host host = c.texts ? Host(host_name, c.files, c.texts) : Host(host_name, c.files, c.shape);
      // TOVIK_BENCH_PROFILE_DIR keeps every run's profile there, for callgrind_annotate.
      const char* keep = std::getenv("TOVIK_BENCH_PROFILE_DIR");
      const std::string out = (keep ? std::string(keep) : "/tmp") + "/" + host.name + ".callgrind";
      m.stop_after(cycles);
      ChildProcess child = ChildProcess::start(
          {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary},
          std::vector<std::string>{"MASTER_ENDPOINT=" + m.url(), "AGENT_HOSTNAME=" + host.name,
                                   "REPORT_INTERVAL_SECONDS=1", "AGENT_TLS_CA_FILE=" + ca_file,
                                   "PATH=/usr/bin:/bin", "no_proxy=127.0.0.1",
                                   log_format_setting()});
      m.watch(child.pid());
      std::thread drain_out([&] {
        char buf[4096];
        while (::read(child.stdout_pipe().get(), buf, sizeof buf) > 0) {
        }
      });
      std::thread drain_err([&] {
        char buf[4096];
        while (::read(child.stderr_pipe().get(), buf, sizeof buf) > 0) {
        }
      });
      const bool ended = child.wait_until(std::chrono::steady_clock::now() + 900s).has_value();
      if (!ended) child.kill_and_reap();
      drain_out.join();
      drain_err.join();
      std::ifstream in(out);
      double total = -1;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
          total = std::stod(line.substr(line.find(':') + 1));
        }
      }
      if (!keep) std::filesystem::remove(out);
      return ended ? total : -1;
    };
    const auto per_cycle = [&](const std::string& binary, const Case& c) {
      const std::size_t warm = 2, measured = c.files > 1000 ? 1 : 5;
      return (run(binary, c, warm + measured) - run(binary, c, warm)) /
             static_cast<double>(measured);
    };
    std::vector<Case> cases = {
        {"100 files of 1 KiB, the bench's own", 100, false, std::nullopt},
        {"100 files, compact", 100, false, Shape::compact},
        {"100 files, json.dump defaults", 100, false, Shape::spaced},
        {"100 files, json.dump(indent=2)", 100, false, Shape::indented},
        {"10,000 files, json.dump defaults", 10000, false, Shape::spaced},
        {"100 files, json.dump defaults, master echoing the report", 100, true, Shape::spaced}};
    // The corpus of bench/health_corpus.hpp: each kind in the three layouts and sizes from 200
    // bytes to 64 KiB, then all kinds in equal parts ("corpus" as the second argument: these
    // rows alone).
    for (const bench::Kind kind : bench::KINDS) {
      cases.push_back({std::string("corpus: 100 files, ") + bench::kind_name(kind), 100, false,
                       std::nullopt, [kind](int i) { return bench::corpus_file(kind, i); },
                       "k" + std::to_string(static_cast<int>(kind))});
    }
    cases.push_back(
        {"corpus: 100 files, mixed", 100, false, std::nullopt, bench::mixed_corpus_file, "m"});
    cases.push_back(
        {"corpus: 10,000 files, mixed", 10000, false, std::nullopt, bench::mixed_corpus_file, "m"});
    cases.push_back({"corpus: 100 files, mixed, master echoing the report", 100, true, std::nullopt,
                     bench::mixed_corpus_file, "m"});
    // A second argument keeps the rows whose name holds it ("indent", "10,000").
    const std::string row = argc > 2 ? argv[2] : "";
    std::printf("| cycle | agent | floor | ratio |\n|---|---|---|---|\n");
    for (const Case& c : cases) {
      if (!row.empty() && c.name.find(row) == std::string::npos) continue;
      const double agent = per_cycle(TOVIK_AGENT_BINARY, c);
      const double floor = per_cycle(TOVIK_FLOOR_BINARY, c);
      std::printf("| %s | %.3f M | %.3f M | %.2fx |\n", c.name.c_str(), agent / 1e6, floor / 1e6,
                  agent / floor);
      std::fflush(stdout);
    }
  }
#endif

  // 6: what gzip saves on the wire, and what it costs.
  if (only.empty() || only == "gzip") {
    std::printf("\n== the wire with and without gzip ==\n");
    for (const int files : {100, 10000}) {
      for (const bool gzip : {false, true}) {
        BenchMaster m(cert_dir, false);
        Host host(prefix + "-z-" + std::to_string(files) + (gzip ? "-g" : "-p"), files);
        const std::size_t n = files == 100 ? 30 : 1;
        std::vector<std::string> extra;
        if (gzip) extra.push_back("AGENT_REQUEST_COMPRESSION=gzip");
        WatchedAgent agent(m, host, n > 1 ? 1 : 3600, ca_file, TOVIK_AGENT_BINARY, extra);
        const auto samples = m.wait_for(n + 1, std::chrono::seconds(2 * n + 60));
        if (samples.size() < n + 1) {
          std::printf("the status reports did not arrive\n");
          return 1;
        }
        std::this_thread::sleep_for(1500ms);
        const std::int64_t ns = n > 1 ? samples[n].cpu_ns - samples[1].cpu_ns
                                      : schedstat_ns(agent.pid()) - samples[0].cpu_ns;
        std::printf(
            "%d files, %s: %ld bytes on the wire per report (body %zu bytes), CPU %.2f ms "
            "per cycle\n",
            files, gzip ? "gzip" : "plain", m.last_wire_bytes(), m.last_body().size(),
            ns / 1e6 / static_cast<double>(n > 1 ? n - 1 : 1));
      }
    }
  }
  if (!cert_dir.empty()) std::filesystem::remove_all(cert_dir);
  return 0;
}
