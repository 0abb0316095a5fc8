// Process-level tests of several master replicas: fake masters on loopback that share a node
// id, taken away and brought back while the agent reports.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include "agent_process_fixture.hpp"
#include "app/config.hpp"
#include "http_test_server.hpp"

namespace tovik::agent {
namespace {

using fixtures::HttpTestServer;
using fixtures::SeenRequest;

std::size_t count_of(const std::vector<SeenRequest>& seen, const std::string& method) {
  return static_cast<std::size_t>(std::count_if(
      seen.begin(), seen.end(), [&](const SeenRequest& r) { return r.method == method; }));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A replica of the master on a fixed loopback port, which can go away and come back.
class Replica {
 public:
  Replica() : port_(fixtures::unused_port()) {}
  void start() {
    server_ = std::make_unique<HttpTestServer>(answer(), nullptr, "127.0.0.1", port_);
    // A connection per request, closed with the reply: its end is not held up by an idle
    // connection, and no report meets a connection the replica is just closing.
    server_->server().set_keep_alive_max_count(1);
  }
  void stop() {
    if (!server_) return;
    const auto seen = server_->seen();
    puts_ += count_of(seen, "PUT");
    posts_ += count_of(seen, "POST");
    server_.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Over every life of the replica.
  std::size_t puts() { return puts_ + (server_ ? count_of(server_->seen(), "PUT") : 0); }
  std::size_t posts() { return posts_ + (server_ ? count_of(server_->seen(), "POST") : 0); }

 private:
  static HttpTestServer::Handler answer() {
    return fixtures::answering("{\"id\":\"n-1\",\"name\":\"x\"}");
  }
  int port_;
  std::unique_ptr<HttpTestServer> server_;
  std::size_t puts_ = 0, posts_ = 0;
};

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Taking the current replica away costs no more than the cycle that noticed: the next report
// lands on the other within it, with no registration; the agent stays there when the first
// comes back (nothing flaps), and moves again when the second goes.
TEST_F(AgentProcess, ReportsFollowTheReplicaThatAnswersWithoutRegisteringAgain) {
  for (const char* order : {"listed", "spread"}) {
    Replica a, b;
    a.start();
    b.start();
    const std::string metrics = state_dir() + "-metrics.prom";
    Running agent_run = agent(env(
        a.url(), {"AGENT_MASTER_FALLBACK_ENDPOINTS=" + b.url(),
                  std::string("AGENT_MASTER_ORDER=") + order, "AGENT_METRICS_FILE=" + metrics}));
    ASSERT_TRUE(agent_run.err.wait_for("Status report succeeded", 2)) << agent_run.err.text();
    // The first choice: MASTER_ENDPOINT when listed, the host name's when spread.
    AgentConfig config;
    config.hostname = hostname_;
    config.master_endpoint = a.url();
    config.network.fallback_endpoints = {b.url()};
    config.network.master_order =
        std::string(order) == "spread" ? MasterOrder::spread : MasterOrder::listed;
    const bool a_first = master_endpoints(config).front() == a.url();
    Replica& first = a_first ? a : b;
    Replica& second = a_first ? b : a;
    EXPECT_EQ(second.puts() + second.posts(), 0u) << order;

    const std::size_t before = second.puts();
    const std::size_t at_first = first.puts();
    first.stop();
    const auto gone = Clock::now();
    ASSERT_TRUE(wait_until([&] { return second.puts() > before; }, 3s)) << agent_run.err.text();
    std::cout << "[ measured ] " << order << ": the first replica's end to a report at the "
              << "second: " << since(gone).count() << " ms (interval 1 s)\n";
    first.start();
    const std::size_t on_second = second.puts();
    ASSERT_TRUE(wait_until([&] { return second.puts() >= on_second + 3; }, 6s));
    EXPECT_EQ(first.puts(), at_first) << order;  // none since it went away: it stays
    const std::string switched = fixtures::slurp(metrics);
    EXPECT_NE(
        switched.find("tovik_agent_master_endpoint_info{endpoint=\"" + second.url() + "\"} 1\n"),
        std::string::npos)
        << switched;
    EXPECT_NE(switched.find("tovik_agent_master_endpoint_switches_total 1\n"), std::string::npos);

    const std::size_t back = first.puts();
    second.stop();
    ASSERT_TRUE(wait_until([&] { return first.puts() > back; }, 3s)) << agent_run.err.text();
    agent_run.signal(SIGTERM);
    EXPECT_EQ(agent_run.wait_exit(), 0);
    EXPECT_EQ(a.posts() + b.posts(), 1u) << order;  // a switch is never a registration
    const std::string log = agent_run.err.text();
    EXPECT_EQ(agent_run.err.count("Using master endpoint"), 2u) << log;
    EXPECT_EQ(agent_run.err.count("Failed to report status"), 0u) << log;
    std::filesystem::remove(metrics);
    std::filesystem::remove_all(state_dir());
  }
}

// A first choice that is down at start costs nothing but its refusal: the first registration
// attempt lands on the second; after the failback time, the reports go back to the first.
TEST_F(AgentProcess, RegistrationFailsOverInItsFirstAttemptAndFailbackReturnsAfterTheSetTime) {
  Replica first, second;
  second.start();
  Running a = agent(env(first.url(), {"AGENT_MASTER_FALLBACK_ENDPOINTS= " + second.url() + " ",
                                      "AGENT_MASTER_FAILBACK_SECONDS=2"}));
  ASSERT_TRUE(a.err.wait_for("Registration successful")) << a.err.text();
  EXPECT_EQ(a.err.count("Registration failed"), 0u);
  EXPECT_EQ(second.posts(), 1u);
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2)) << a.err.text();
  first.start();
  const auto started = Clock::now();
  ASSERT_TRUE(wait_until([&] { return first.puts() > 0; }, 6s)) << a.err.text();
  EXPECT_GE(since(started), 500ms);  // not before the failback time was over
  const std::size_t on_second = second.puts();
  ASSERT_TRUE(wait_until([&] { return first.puts() >= 3; }, 6s));
  EXPECT_EQ(second.puts(), on_second);  // it stays there
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(first.posts(), 0u);
}

// Unset, MASTER_ENDPOINT is all there is: a master that is down is retried, never another.
TEST_F(AgentProcess, WithoutFallbacksOnlyMasterEndpointIsContacted) {
  HttpTestServer busy([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") return res.set_content("{\"id\":\"n-1\"}", "application/json");
    res.status = 503;
  });
  Running a = agent(env(busy.url(), {"AGENT_LOG_FORMAT=json"}));
  ASSERT_TRUE(a.err.wait_for("Failed to report status", 2)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(a.err.count("Master endpoint failed"), 0u);
  EXPECT_EQ(a.err.count("Using master endpoint"), 0u);
  EXPECT_NE(a.err.text().find("\"master_endpoints\":[\"" + busy.url() + "\"]"), std::string::npos)
      << a.err.text();
}

TEST_F(AgentProcess, BadEndpointListsAndFailoverSettingsAreRefusedAtStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"AGENT_MASTER_FALLBACK_ENDPOINTS=http://127.0.0.2:1,", "entry 2 is empty"},
      {"AGENT_MASTER_FALLBACK_ENDPOINTS=ftp://127.0.0.2:1", "must be an http:// or https:// URL"},
      {"AGENT_MASTER_ORDER=random", "AGENT_MASTER_ORDER must be listed or spread"},
      {"AGENT_MASTER_FAILBACK_SECONDS=-1", "AGENT_MASTER_FAILBACK_SECONDS must not be negative"},
  };
  for (const auto& [setting, reason] : cases) {
    Running a = agent(env(closed_endpoint(), {setting, "AGENT_LOG_FORMAT=logfmt"}));
    EXPECT_EQ(a.wait_exit(), 1) << setting;
    EXPECT_NE(a.err.text().find("Failed to load configuration"), std::string::npos);
    EXPECT_NE(a.err.text().find(reason), std::string::npos) << a.err.text();
  }
}

}  // namespace
}  // namespace tovik::agent
