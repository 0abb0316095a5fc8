#include "app/metrics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/state.hpp"
#include "test_support.hpp"

namespace tovik::agent {
namespace {

// Label values escape the backslash, the double quote and the line feed, exactly as the text
// format asks; nothing else.
TEST(MetricsText, LabelValuesAreEscapedExactly) {
  AgentMetrics m;
  m.version = "a\\b\"c\nd";
  m.revision = "r/1";
  m.master_endpoint = "http://127.0.0.1:1";
  const std::string text = metrics_text(m);
  EXPECT_NE(text.find("\ntovik_agent_build_info{version=\"a\\\\b\\\"c\\nd\",revision=\"r/1\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\ntovik_agent_master_endpoint_info{endpoint=\"http://127.0.0.1:1\"} 1\n"),
            std::string::npos);
}

// Failed registrations count as failures in a row as failed reports do; a success of either
// ends the row.
TEST(MetricsText, ConsecutiveFailuresCountRegistrationsAndReports) {
  AgentMetrics m;
  const auto row = [&] {
    const std::string text = metrics_text(m);
    const std::string name = "\ntovik_agent_consecutive_failures ";
    const std::size_t at = text.find(name) + name.size();
    return text.substr(at, text.find('\n', at) - at);
  };
  m.registration(false);
  m.registration(false);
  EXPECT_EQ(row(), "2");
  m.registration(true);
  EXPECT_EQ(row(), "0");
  m.report(false, std::chrono::system_clock::now());
  m.registration(false);
  EXPECT_EQ(row(), "2");
  m.report(true, std::chrono::system_clock::now());
  EXPECT_EQ(row(), "0");
}

// A lasting failure is told once, however the temporary file of each try is named.
TEST(MetricsFile, LastingFailureIsWarnedOnce) {
  fixtures::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the temporary's creation is what fails
  std::filesystem::create_directory(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0555);
  const std::string path = dir / "closed/agent.prom";
  const int warnings = fixtures::run_unprivileged([&] {
    fixtures::LogCapture capture;
    MetricsFile file(path);
    for (int i = 0; i < 3; ++i) file.write({});
    return static_cast<int>(capture.records.size());
  });
  EXPECT_EQ(warnings, 1);
}

// The file's directory is the exporter's: not made when missing, and not reached through a link
// that someone but root could point elsewhere (root's own links are followed).
TEST(MetricsFile, DirectoryIsNotMadeNorReachedThroughAForeignLink) {
  fixtures::TempDir dir;
  fixtures::LogCapture capture;
  MetricsFile missing(dir / "missing/agent.prom");
  missing.write({});
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  ASSERT_EQ(capture.messages(), std::vector<std::string>{"Metrics file cannot be written"});

  std::filesystem::create_directory(dir / "root-only");
  std::filesystem::create_directory_symlink(dir / "root-only", dir / "link");
  ASSERT_EQ(::lchown((dir / "link").c_str(), 65534, 65534), 0);
  MetricsFile foreign(dir / "link/agent.prom");
  foreign.write({});
  EXPECT_FALSE(std::filesystem::exists(dir / "root-only/agent.prom"));
  ASSERT_EQ(capture.records.size(), 2u);
  EXPECT_NE(fixtures::text_field(capture.records[1], "error").find("not owned by root"),
            std::string::npos);

  ASSERT_EQ(::lchown((dir / "link").c_str(), 0, 0), 0);
  foreign.write({});
  EXPECT_TRUE(std::filesystem::exists(dir / "root-only/agent.prom"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "root-only/agent.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A temporary left by a kill goes at the next start, like node.json's.
TEST(MetricsFile, TemporaryLeftByAKillIsRemovedAtStart) {
  fixtures::TempDir dir;
  const std::string stale = dir / ".agent.prom.0123456789abcdef.tmp";
  fixtures::write_file(stale, "half");
  fixtures::write_file(dir / "other.prom", "1");
  remove_stale_temporaries(dir / "agent.prom");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.prom"));
}

}  // namespace
}  // namespace tovik::agent
