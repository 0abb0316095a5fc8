// Reports on change, on the built agent with the kernel's real watch: what a checker does in the
// health directory reaches a loopback master long before the interval would bring it.
#include <atomic>
#include <thread>

#include "agent_process_fixture.hpp"
#include "http_test_server.hpp"

namespace tovik::agent {
namespace {

class ReportOnChange : public AgentProcess {
 protected:
  fixtures::HttpTestServer master{fixtures::answering("{\"id\":\"n-1\"}")};

  // The status reports the master has had so far.
  std::vector<fixtures::SeenRequest> reports() {
    std::vector<fixtures::SeenRequest> out;
    for (auto& r : master.seen()) {
      if (r.method == "PUT") out.push_back(std::move(r));
    }
    return out;
  }
  bool wait_for_reports(std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (reports().size() < n && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return reports().size() >= n;
  }
  // A checker's way: a temporary beside the file, renamed into place.
  void publish(const std::string& name, const std::string& content) {
    fixtures::write_file(health_dir() + "." + name + ".tmp", content);
    std::filesystem::rename(health_dir() + "." + name + ".tmp", health_dir() + name);
  }
  // Interval 60 s: every report sooner than that came from a change.
  std::vector<std::string> env_with(std::vector<std::string> extra) {
    std::vector<std::string> e = env(master.url(), std::move(extra));
    std::replace(e.begin(), e.end(), std::string("REPORT_INTERVAL_SECONDS=1"),
                 std::string("REPORT_INTERVAL_SECONDS=60"));
    return e;
  }
};

TEST_F(ReportOnChange, AChangeIsReportedAtOnceOnlyWhenAskedFor) {
  for (const bool on : {false, true}) {
    const std::string metrics = state_root() + "/" + hostname_ + ".prom";
    const std::size_t earlier = reports().size();  // the agent before's
    Running a = agent(env_with({on ? "AGENT_REPORT_ON_CHANGE=true" : "AGENT_REPORT_ON_CHANGE=",
                                "AGENT_METRICS_FILE=" + metrics}));
    ASSERT_TRUE(wait_for_reports(earlier + 1)) << a.err.text();
    std::this_thread::sleep_for(1100ms);  // past the gap
    const std::size_t before = reports().size();
    const auto changed = Clock::now();
    publish("gpu-check.json", "{\"ok\":" + std::string(on ? "true" : "false") + "}");
    EXPECT_EQ(wait_for_reports(before + 1, 3s), on) << a.err.text();
    if (on) {
      const fixtures::SeenRequest r = reports().at(before);
      EXPECT_NE(r.body.find("\"gpu-check\":{\"ok\":true}"), std::string::npos) << r.body;
      EXPECT_LT(r.at - changed, 500ms);
      const std::string counted = "tovik_agent_report_causes_total{cause=\"change\"} 1";
      for (int i = 0; i < 100 && fixtures::slurp(metrics).find(counted) == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);  // written once the reply is in
      }
      EXPECT_NE(fixtures::slurp(metrics).find(counted), std::string::npos)
          << fixtures::slurp(metrics);
      EXPECT_NE(a.err.text().find("Watching the health directory for changes"), std::string::npos);
    }
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    std::filesystem::remove(metrics);
    std::filesystem::remove(health_dir() + "gpu-check.json");
  }
}

// A checker rewriting its file as fast as it can: one report a gap, each with the file.
TEST_F(ReportOnChange, AFloodMakesAtMostOneReportAGap) {
  Running a = agent(env_with({"AGENT_REPORT_ON_CHANGE=true", "AGENT_REPORT_MIN_GAP_SECONDS=2"}));
  ASSERT_TRUE(wait_for_reports(1)) << a.err.text();
  std::atomic<bool> done{false};
  std::thread checker([&] {
    for (int i = 0; !done; ++i) publish("disk-smart.json", "{\"n\":" + std::to_string(i) + "}");
  });
  const auto start = Clock::now();
  std::this_thread::sleep_for(7s);
  done = true;
  checker.join();
  const auto seen = reports();
  std::size_t during = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    during += seen[i].at >= start ? 1 : 0;
    EXPECT_GE(seen[i].at - seen[i - 1].at, 1900ms);  // the gap, from the end of one to the next
  }
  EXPECT_GE(during, 2u);
  EXPECT_LE(during, 4u);
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
}

// Removed and made again: the new directory is watched, and what is in it is reported.
TEST_F(ReportOnChange, ADirectoryMadeAgainIsWatched) {
  Running a = agent(env_with({"AGENT_REPORT_ON_CHANGE=true"}));
  ASSERT_TRUE(wait_for_reports(1)) << a.err.text();
  std::this_thread::sleep_for(1100ms);
  std::filesystem::remove(health_dir());
  ASSERT_TRUE(a.err.wait_for("Health directory was removed or replaced", 1, 5s)) << a.err.text();
  const std::size_t before = reports().size();
  std::filesystem::create_directory(health_dir());
  publish("mem-ecc.json", "[1]");
  ASSERT_TRUE(wait_for_reports(before + 1, 4s)) << a.err.text();
  EXPECT_NE(reports().back().body.find("\"mem-ecc\":[1]"), std::string::npos);
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
}

// A report held back by the gap is not sent when a stop comes: the agent ends at once.
TEST_F(ReportOnChange, AStopDuringTheGapEndsTheAgentAtOnce) {
  Running a = agent(env_with({"AGENT_REPORT_ON_CHANGE=true", "AGENT_REPORT_MIN_GAP_SECONDS=30"}));
  ASSERT_TRUE(wait_for_reports(1)) << a.err.text();
  publish("gpu-check.json", "{}");
  std::this_thread::sleep_for(300ms);
  const auto stopped = Clock::now();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_LT(Clock::now() - stopped, 700ms);
  EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace tovik::agent
