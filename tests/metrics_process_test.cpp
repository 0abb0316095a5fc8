// The metrics file as the node's monitoring sees it: written by the built agent, scraped by
// the real node exporter's textfile collector.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "agent_process_fixture.hpp"
#include "app/version.hpp"
#include "http_test_server.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::HttpTestServer;
using fixtures::TempDir;

constexpr const char* NODE_EXPORTER = "/usr/bin/prometheus-node-exporter";

// The value of the sample `series` in an exposition text, or nothing.
std::optional<double> sample(const std::string& text, const std::string& series) {
  // The trailing space makes the match end at the full series name, so looking for `x` does not
  // stop at `x_total 1`. Labels are part of the name and must be given exactly as printed.
  for (std::size_t at = text.find(series + " "); at != std::string::npos;
       at = text.find(series + " ", at + 1)) {
    // A hit counts only at the start of a line, which passes over `# TYPE name gauge`, where the
    // name is also followed by a space. For a 5-character series found at 10, the number is read
    // from 16, and std::stod stops at the line's end.
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  }
  return std::nullopt;
}

TEST_F(AgentProcess, MetricsFileIsReadByTheNodeExporter) {
  if (::access(NODE_EXPORTER, X_OK) != 0) {
    // Under CI a missing exporter fails the test, so the check cannot drop out unnoticed;
    // elsewhere it is skipped.
    if (std::getenv("CI")) FAIL() << NODE_EXPORTER << " is not installed";
    GTEST_SKIP() << NODE_EXPORTER << " is not installed (scripts/install-deps.sh installs it)";
  }
  TempDir textfiles;
  // The server runs the handler on its own threads, so the count of PUTs is changed under a lock.
  std::mutex mutex;
  int puts = 0;
  HttpTestServer master([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // The method is tested first, so requests other than PUT neither raise the count nor get the
    // 500.
    if (req.method == "PUT" && ++puts == 1) {  // the first report fails, the rest succeed
      res.status = 500;
      res.set_content("{\"error\":\"down\"}", "application/json");
      return;
    }
    res.set_content("{\"id\":\"n-1\"}", "application/json");
  });
  std::filesystem::create_directories(health_dir());
  // `1` is a complete JSON value and `{` is cut short, which gives one shipped and one skipped
  // health file below.
  fixtures::write_file(health_dir() + "a-1.json", "1");
  fixtures::write_file(health_dir() + "b-2.json", "{");
  Running a = agent(env(master.url(), {"AGENT_METRICS_FILE=" + (textfiles / "tovik-agent.prom")}));
  // The second success comes after the failed first PUT, so by then both report counters have
  // moved and the run of failures has ended.
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((textfiles / "tovik-agent.prom").c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0644 lets an exporter running as another user read the
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const int port = fixtures::unused_port();
  Running exporter({NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + textfiles.path().string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                   {});
  httplib::Client client("127.0.0.1", port);
  std::string text;
  // The exporter needs time to start listening, and until then Get yields no response. A hundred
  // tries with 100 ms pauses allow about 10 seconds of waiting.
  for (int i = 0; i < 100 && text.empty(); ++i) {
    if (auto scraped = client.Get("/metrics"); scraped && scraped->status == 200) {
      text = scraped->body;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(text.empty()) << exporter.err.text();
  // An absent sample is an empty optional, which never equals 0.0, so the zero checks also prove
  // that the series is there.
  EXPECT_EQ(sample(text, "node_textfile_scrape_error"), 0.0) << text;
  // The exporter orders the labels by name.
  EXPECT_EQ(sample(text, "tovik_agent_build_info{revision=\"" + std::string(build_revision()) +
                             "\",version=\"1.2.0\"}"),
            1.0)
      << text;
  EXPECT_EQ(sample(text, "tovik_agent_registrations_total{result=\"success\"}"), 1.0);
  EXPECT_EQ(sample(text, "tovik_agent_registrations_total{result=\"failure\"}"), 0.0);
  EXPECT_EQ(sample(text, "tovik_agent_reports_total{result=\"failure\"}"), 1.0);
  // This is a lower bound because the agent may report again between the second success and
  // SIGTERM.
  EXPECT_GE(sample(text, "tovik_agent_reports_total{result=\"success\"}").value_or(0), 2.0);
  EXPECT_EQ(sample(text, "tovik_agent_consecutive_failures"), 0.0);
  EXPECT_EQ(sample(text, "tovik_agent_health_files{state=\"shipped\"}"), 1.0);
  EXPECT_EQ(sample(text, "tovik_agent_health_files{state=\"skipped\"}"), 1.0);
  EXPECT_EQ(sample(text, "tovik_agent_health_files{state=\"stuck\"}"), 0.0);
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_NEAR(sample(text, "tovik_agent_last_report_success_timestamp_seconds").value_or(0), now,
              30);
  EXPECT_NEAR(sample(text, "tovik_agent_start_time_seconds").value_or(0), now, 60);
  EXPECT_GT(sample(text, "tovik_agent_report_body_bytes").value_or(0), 40);
  // The duration varies from run to run, so only its presence is checked.
  EXPECT_TRUE(sample(text, "tovik_agent_cycle_duration_seconds"));
  EXPECT_EQ(sample(text, "tovik_agent_credential_reloads_total"), 0.0);
  EXPECT_NE(text.find("# TYPE tovik_agent_reports_total counter"), std::string::npos);
  EXPECT_NE(text.find("# TYPE tovik_agent_consecutive_failures gauge"), std::string::npos);
}

// A reload request (SIGHUP) is counted, and the next write says so.
TEST_F(AgentProcess, MetricsFileCountsCredentialReloads) {
  TempDir textfiles;
  HttpTestServer master([](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"id\":\"n-1\"}", "application/json");
  });
  const std::string file = textfiles / "tovik-agent.prom";
  Running a = agent(env(master.url(), {"AGENT_METRICS_FILE=" + file}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  a.signal(SIGHUP);
  ASSERT_TRUE(a.err.wait_for("Reload requested; credentials re-read")) << a.err.text();
  // Counting after the reload message means that the extra success awaited next was logged after
  // the reload.
  const std::size_t reports = a.err.count("Status report succeeded");
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", reports + 1)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(sample(fixtures::slurp(file), "tovik_agent_credential_reloads_total"), 1.0);
}

// The warning period is the setting's, and a rotated certificate is checked again: 60 days set,
// a certificate 30 days from its end warns at start; rotated to one 3 days from its end and a
// SIGHUP, it warns again and the metric follows the new certificate.
TEST_F(AgentProcess, ClientCertificateIsCheckedAtStartAndAfterARotation) {
  TempDir dir;
  HttpTestServer master(fixtures::answering("{\"id\":\"n-1\"}"));
  const auto day = std::chrono::seconds(std::chrono::days(1));
  const auto install = [&](std::chrono::seconds left) {
    const fixtures::CertificatePair p = fixtures::self_signed(-day, left);
    fixtures::write_file(dir / "node.pem.new", p.cert);
    fixtures::write_file(dir / "node.key.new", p.key);
    ::chmod((dir / "node.key.new").c_str(), 0600);
    // Both files are written in full under other names and then renamed within one directory, so
    // neither final name ever holds a half-written file. The key gets its mode before it is moved.
    std::filesystem::rename(dir / "node.pem.new", dir / "node.pem");
    std::filesystem::rename(dir / "node.key.new", dir / "node.key");
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch() + left)
        .count();
  };
  const std::int64_t first_end = install(30 * day);
  const std::string file = dir / "tovik-agent.prom";
  Running a = agent(env(master.url(), {"AGENT_TLS_CERT_FILE=" + (dir / "node.pem"),
                                       "AGENT_TLS_KEY_FILE=" + (dir / "node.key"),
                                       "AGENT_TLS_CERT_EXPIRY_WARN_DAYS=60",
                                       "AGENT_METRICS_FILE=" + file, "AGENT_LOG_FORMAT=logfmt"}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  EXPECT_EQ(a.err.count("Client certificate expires soon"), 1u) << a.err.text();
  // Two neighbouring values are accepted because time passes after the certificate is made: 30
  // days less a few seconds is 29 whole days. The newline in the searched text keeps `days_left=2`
  // from matching the earlier `days_left=29`.
  const auto told = [&](const char* a_day, const char* next_day) {
    const std::string text = a.err.text();
    return text.find(a_day) != std::string::npos || text.find(next_day) != std::string::npos;
  };
  EXPECT_TRUE(told("days_left=29\n", "days_left=30\n")) << a.err.text();
  // The file is read anew at each call, and a missing series becomes 0, far from any real end
  // time.
  const auto expiry = [&] {
    return sample(fixtures::slurp(file), "tovik_agent_client_certificate_expiry_timestamp_seconds")
        .value_or(0);
  };
  EXPECT_NEAR(expiry(), static_cast<double>(first_end), 5);
  const std::int64_t second_end = install(3 * day);
  a.signal(SIGHUP);
  // The count includes the warning from the start, so the second one can only come after the
  // rotation.
  ASSERT_TRUE(a.err.wait_for("Client certificate expires soon", 2)) << a.err.text();
  EXPECT_TRUE(told("days_left=2\n", "days_left=3\n")) << a.err.text();
  const std::size_t reports = a.err.count("Status report succeeded");
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", reports + 1)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  // The two ends lie 27 days apart, or 2332800 seconds, so a value left from the first certificate
  // cannot pass within 5 seconds.
  EXPECT_NEAR(expiry(), static_cast<double>(second_end), 5);
}

}  // namespace
}  // namespace tovik::agent
