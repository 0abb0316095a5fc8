// Process-level tests of the transport at fleet scale: connections that follow a master that
// moves, TLS sessions resumed, gzip bodies, Retry-After, the address the master sees and a
// state directory carried to another machine.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "agent_process_fixture.hpp"
#include "app/gzip.hpp"
#include "app/json.hpp"
#include "http_test_server.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::answering;
using fixtures::HttpTestServer;
using fixtures::SeenRequest;
using fixtures::slurp;
using fixtures::TempDir;
using fixtures::write_file;

// Keeps every connection as long as the agent does: what ends one is the agent's own rule.
void keep_connections(HttpTestServer& server) {
  server.server().set_keep_alive_max_count(1000000);
  server.server().set_keep_alive_timeout(600);
}

std::vector<SeenRequest> of_method(const std::vector<SeenRequest>& seen, const char* method) {
  std::vector<SeenRequest> out;
  for (const auto& r : seen) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A master whose name, master.tovik.test, moves from 127.0.0.2 to 127.0.0.3 while both serve (on
// one port): the agent runs in a mount namespace of its own, where /etc/hosts is a file of
// this test's, bound over the real one.
struct MovingMaster {
  HttpTestServer old_master{answering("{\"id\":\"n-1\"}"), nullptr, "127.0.0.2"};
  HttpTestServer new_master{answering("{\"id\":\"n-1\"}"), nullptr, "127.0.0.3", old_master.port()};
  TempDir dir;
  std::string hosts = dir / "hosts";
  MovingMaster() {
    keep_connections(old_master);
    keep_connections(new_master);
    write_file(hosts, "127.0.0.2 master.tovik.test\n");
  }
  bool serving() const { return old_master.port() > 0 && new_master.port() > 0; }
  std::string endpoint() const {
    return "http://master.tovik.test:" + std::to_string(old_master.port());
  }
  std::vector<std::string> wrapper() const {
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "/bin/mount --bind \"$0\" /etc/hosts && exec \"$1\"",
            hosts};
  }
  // Written in place: the bind mount shows the new content.
  void move() { std::ofstream(hosts, std::ios::trunc) << "127.0.0.3 master.tovik.test\n"; }
};

// The master's name moves from 127.0.0.2 to 127.0.0.3 while both serve: with a maximum age the
// reports follow it within that age and an interval; without one they never do. The agent
// runs in a mount namespace of its own, where /etc/hosts is a file of the test's.
TEST_F(AgentProcess, ConnectionsFollowAMasterThatMoves) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a mount namespace";
  }
  for (const int max_age : {3, 0}) {
    MovingMaster m;
    ASSERT_TRUE(m.serving());
    std::vector<std::string> vars =
        env(m.endpoint(), {"AGENT_CONNECTION_MAX_AGE_SECONDS=" + std::to_string(max_age)});
    vars.push_back("no_proxy=*");
    Running a = wrapped_agent(m.wrapper(), vars);
    ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2)) << a.err.text();
    m.move();
    const bool moved =
        wait_until([&] { return !m.new_master.seen().empty(); }, max_age > 0 ? 8s : 10s);
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    EXPECT_EQ(moved, max_age > 0) << max_age << "\n" << a.err.text();
    if (max_age == 0) {  // one connection for the whole run
      std::set<int> ports;
      for (const auto& r : m.old_master.seen()) ports.insert(r.remote_port);
      EXPECT_EQ(ports.size(), 1u);
    }
  }
}

// No name is cached longer than the shortest age a connection may be drawn (max age 10: from
// 7.5 s): after the name moves, the first new connection goes to the new address, none to the old.
TEST_F(AgentProcess, TheFirstNewConnectionAfterAMoveGoesToTheNewAddress) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a mount namespace";
  }
  MovingMaster m;
  ASSERT_TRUE(m.serving());
  std::vector<std::string> vars = env(m.endpoint(), {"AGENT_CONNECTION_MAX_AGE_SECONDS=10"});
  vars.push_back("no_proxy=*");
  Running a = wrapped_agent(m.wrapper(), vars);
  // Moved while the first connection (and its cached name) is young: the next connection,
  // drawn 7.5 to 10 s after it, must not take the old address from the cache.
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 1)) << a.err.text();
  m.move();
  const auto moved_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return !m.new_master.seen().empty(); }, 14s)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  std::set<int> before;
  std::vector<int> after;
  for (const auto& r : m.old_master.seen()) {
    if (r.at < moved_at) {
      before.insert(r.remote_port);
    } else {
      after.push_back(r.remote_port);
    }
  }
  for (const int port : after)
    EXPECT_TRUE(before.contains(port)) << "a new connection to the old address";
}

// Each new connection resumes the TLS session of the one before: the master does one full
// handshake, not one per connection.
TEST_F(AgentProcess, ConnectionsRenewedForTheirAgeResumeTheTlsSession) {
  fixtures::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  const fixtures::TlsServerFiles files = certs.server();
  HttpTestServer server(answering("{\"id\":\"n-1\"}"), &files);
  keep_connections(server);
  Running a = agent(env(server.url(), {"AGENT_TLS_CA_FILE=" + (certs / "ca.pem"),
                                       "AGENT_CONNECTION_MAX_AGE_SECONDS=1"}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 5)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  std::map<int, bool> connections;  // by client port: whether it resumed
  for (const auto& r : server.seen()) connections[r.remote_port] = r.session_reused;
  ASSERT_GE(connections.size(), 3u);
  std::size_t full = 0;
  for (const auto& [port, resumed] : connections) full += resumed ? 0 : 1;
  EXPECT_EQ(full, 1u);
}

// The wire bytes: what the master receives decompresses to exactly the body the agent would
// send without compression; a small body goes as it is; a 415 turns compression off for good.
TEST_F(AgentProcess, GzipBodiesDecompressToTheUncompressedOnesUntilTheMasterRefusesThem) {
  std::filesystem::create_directories(health_dir());
  write_file(health_dir() + "disk-smart.json",
             "{\"findings\":[" + std::string(2000, ' ') + "\"" + std::string(1500, 'a') + "\"]}");
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> wire;  // Content-Encoding, raw body
  int refused = 0;
  HttpTestServer server([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    wire.emplace_back(req.get_header_value("Content-Encoding"), req.body);
    if (req.method == "PUT" && refused == 0 && wire.size() >= 3) {
      ++refused;
      res.status = 415;
      res.set_content("{\"error\":\"gzip unsupported\"}", "application/json");
      return;
    }
    res.set_content("{\"id\":\"n-1\"}", "application/json");
  });
  Running a = agent(env(server.url(), {"AGENT_REQUEST_COMPRESSION=gzip"}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 3)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  std::lock_guard lock(mutex);
  ASSERT_GE(wire.size(), 5u);
  // The registration body is short: plain. The reports are compressed until the 415.
  EXPECT_EQ(wire[0].first, "");
  EXPECT_EQ(parse_json(wire[0].second).as_object().find("name")->as_string(), hostname_);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(wire[i].first, "gzip") << i;
    // Whether the server decompressed it or not, the bytes are today's body.
    const std::string body =
        wire[i].second.starts_with("\x1f\x8b") ? gunzip(wire[i].second) : wire[i].second;
    const std::string timestamp(parse_json(body).as_object().find("timestamp")->as_string());
    EXPECT_EQ(body, "{\"timestamp\":\"" + timestamp +
                        "\",\"health\":{\"disk-smart\":{\"findings\":[\"" + std::string(1500, 'a') +
                        "\"]}}}");
  }
  for (std::size_t i = 3; i < wire.size(); ++i) EXPECT_EQ(wire[i].first, "") << i;
  EXPECT_EQ(a.err.count("Master does not accept compressed requests; sending them uncompressed"),
            1u);
}

// 503 with Retry-After, in seconds at registration and as an HTTP date when reporting: the
// next request comes no sooner; above the cap the cap; unset, the specified waits.
TEST_F(AgentProcess, RetryAfterIsHonouredUpToTheCap) {
  struct Case {
    const char* cap;       // AGENT_RETRY_AFTER_MAX_SECONDS, nullptr: unset
    bool at_registration;  // where the 503 comes
    double least, most;    // seconds between the 503 and the next request
  };
  const Case cases[] = {
      {"30", true, 6.9, 9.5},   // 7 s asked; the back-off would be 5
      {"30", false, 5.9, 9.5},  // a date 7 s ahead (whole seconds: at least 6 s)
      {"3", false, 2.9, 4.5},   // 7 s asked, 3 allowed; the interval would be 1
      {nullptr, false, 0.9, 2.5},
  };
  for (const Case& c : cases) {
    std::mutex mutex;
    bool answered_busy = false;
    HttpTestServer server([&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      const bool here = (req.method == "POST") == c.at_registration;
      if (here && !answered_busy) {
        answered_busy = true;
        res.status = 503;
        if (c.at_registration) {
          res.set_header("Retry-After", "7");
        } else {
          char date[64];
          const std::time_t t = std::time(nullptr) + 7;
          std::tm tm{};
          ::gmtime_r(&t, &tm);
          std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
          res.set_header("Retry-After", date);
        }
        res.set_content("{\"error\":\"overloaded\"}", "application/json");
        return;
      }
      res.set_content("{\"id\":\"n-1\"}", "application/json");
    });
    std::vector<std::string> extra;
    if (c.cap) extra.push_back(std::string("AGENT_RETRY_AFTER_MAX_SECONDS=") + c.cap);
    Running a = agent(env(server.url(), extra));
    ASSERT_TRUE(a.err.wait_for("Status report succeeded", 1, 30s)) << a.err.text();
    if (!c.at_registration) {
      ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2, 30s));
    }
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    const auto requests = of_method(server.seen(), c.at_registration ? "POST" : "PUT");
    ASSERT_GE(requests.size(), 2u);
    const double gap = std::chrono::duration<double>(requests[1].at - requests[0].at).count();
    EXPECT_GE(gap, c.least) << (c.cap ? c.cap : "unset") << " " << c.at_registration;
    EXPECT_LE(gap, c.most) << (c.cap ? c.cap : "unset") << " " << c.at_registration;
    EXPECT_EQ(a.err.count("Master asked to retry later"), c.cap ? 1u : 0u) << a.err.text();
  }
}

std::string reported_ip(HttpTestServer& server) {
  const auto posts = of_method(server.seen(), "POST");
  if (posts.empty()) return "";
  const JsonValue body = parse_json(posts[0].body);
  return std::string(body.as_object().find("meta_data")->as_object().find("ip")->as_string());
}

TEST_F(AgentProcess, AddressTheMasterSeesOnLoopback) {
  HttpTestServer server(answering("{\"id\":\"n-1\"}"), nullptr, "127.0.0.2");
  Running a = agent(env(server.url(), {"AGENT_IP_SOURCE=master"}));
  ASSERT_TRUE(a.err.wait_for("Registration successful")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(reported_ip(server), "127.0.0.1");
}

// Two network namespaces joined by a veth pair that carries IPv6 only: the agent in one, the
// master in the other. The agent reports its own IPv6 address there, the one the master sees.
class Ipv6OnlyNetwork {
 public:
  Ipv6OnlyNetwork() {
    const std::string tag = std::to_string(::getpid());
    agent_ns_ = "tovik-a" + tag;
    master_ns_ = "tovik-m" + tag;
    const std::string a = "tva" + tag, m = "tvm" + tag;
    ok_ = run("ip netns add " + agent_ns_) && run("ip netns add " + master_ns_) &&
          run("ip link add " + a + " type veth peer name " + m) &&
          run("ip link set " + a + " netns " + agent_ns_) &&
          run("ip link set " + m + " netns " + master_ns_) &&
          run(in(agent_ns_, "ip -6 addr add fd00:7::1/64 dev " + a + " nodad")) &&
          run(in(agent_ns_, "ip link set " + a + " up")) &&
          run(in(agent_ns_, "ip link set lo up")) &&
          run(in(master_ns_, "ip -6 addr add fd00:7::2/64 dev " + m + " nodad")) &&
          run(in(master_ns_, "ip link set " + m + " up"));
  }
  ~Ipv6OnlyNetwork() {
    run("ip netns del " + agent_ns_);
    run("ip netns del " + master_ns_);
  }
  bool ok() const { return ok_; }
  const std::string& agent_ns() const { return agent_ns_; }
  // Makes `make` run with the calling thread in the master's namespace.
  template <class Make>
  auto in_master(const Make& make) {
    std::optional<decltype(make())> made;
    std::thread([&] {
      Fd ns(::open(("/run/netns/" + master_ns_).c_str(), O_RDONLY | O_CLOEXEC));
      if (ns && ::setns(ns.get(), CLONE_NEWNET) == 0) made.emplace(make());
    }).join();
    return made;
  }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  static std::string in(const std::string& ns, const std::string& command) {
    return "ip netns exec " + ns + " " + command;
  }
  std::string agent_ns_, master_ns_;
  bool ok_ = false;
};

TEST_F(AgentProcess, AddressTheMasterSeesOverIpv6Only) {
  if (::geteuid() != 0 || ::access("/bin/ip", X_OK) != 0) {
    GTEST_SKIP() << "needs root and iproute2 for network namespaces";
  }
  Ipv6OnlyNetwork net;
  ASSERT_TRUE(net.ok()) << "network namespaces could not be made";
  auto server = net.in_master([] {
    return std::make_unique<HttpTestServer>(answering("{\"id\":\"n-1\"}"), nullptr, "fd00:7::2");
  });
  ASSERT_TRUE(server && *server);
  HttpTestServer& master = **server;
  ASSERT_GT(master.port(), 0);
  Running a = wrapped_agent({"/bin/ip", "netns", "exec", net.agent_ns()},
                            env(master.url(), {"AGENT_IP_SOURCE=master"}));
  ASSERT_TRUE(a.err.wait_for("Registration successful")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(reported_ip(master), "fd00:7::1");
}

// node.json carried to another machine (a cloned disk): the new machine registers without the
// id, and keeps its own line from then on; on the same machine the id is presented.
TEST_F(AgentProcess, StateFromAnotherMachineRegistersAsANewNode) {
  TempDir dir;
  const std::string machine_id = dir / "machine-id";
  write_file(machine_id, "bbbb\n");
  std::filesystem::create_directories(state_dir());
  write_file(node_file(), "{\"id\":\"cloned\"}");
  write_file(state_dir() + "/machine-id", "aaaa\n");
  for (const char* expected_id : {"", "n-new"}) {
    HttpTestServer server(answering("{\"id\":\"n-new\"}"));
    Running a = agent(env(server.url(), {"AGENT_MACHINE_ID_FILE=" + machine_id}));
    ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    const JsonValue body = parse_json(of_method(server.seen(), "POST").at(0).body);
    const JsonValue* id = body.as_object().find("id");
    if (*expected_id == '\0') {
      EXPECT_EQ(id, nullptr);
      EXPECT_EQ(a.err.count("State was made on another machine; registering as a new node"), 1u);
    } else {
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->as_string(), expected_id);
      EXPECT_EQ(a.err.count("State was made on another machine"), 0u);
    }
    EXPECT_EQ(slurp(state_dir() + "/machine-id"), "bbbb\n");
  }
}

}  // namespace
}  // namespace tovik::agent
