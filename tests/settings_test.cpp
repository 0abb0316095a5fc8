#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tovik::agent {
namespace {

TEST(Settings, EditDistance) {
  EXPECT_EQ(detail::edit_distance("", ""), 0u);
  EXPECT_EQ(detail::edit_distance("abc", ""), 3u);
  EXPECT_EQ(detail::edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(detail::edit_distance("MASTER_ENDPOINTS", "MASTER_ENDPOINT"), 1u);
  EXPECT_EQ(detail::edit_distance("AGENT_JITER_SECOND", "AGENT_JITTER_SECONDS"), 2u);
}

TEST(Settings, MisspeltAndUnknownNamesAreFoundOthersLeftAlone) {
  const std::vector<std::string> names = {"MASTER_ENDPOINTS",
                                          "REPORT_INTERVAL_SECOND",
                                          "AGENT_JITER_SECOND",
                                          "AGENT_FOO",
                                          "MASTER_ENDPOINT",
                                          "AGENT_LOG_LEVEL",
                                          "HOME",
                                          "LANG",
                                          "NVIDIA_VISIBLE_DEVICES",
                                          "KUBERNETES_SERVICE_HOST",
                                          "PATH",
                                          "AGENT_HEALTH_READ_TIMEOUT",
                                          "MASTER_URL",
                                          "REPORT_INTERVAL",
                                          "REPORT_INTERVAL_SECNDS",
                                          "MASTR_ENDPOIN"};
  std::vector<std::pair<std::string, std::string>> found;
  for (const UnknownSetting& u : unknown_settings(names)) {
    found.emplace_back(u.name, u.did_you_mean.value_or("(none)"));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"MASTER_ENDPOINTS", "MASTER_ENDPOINT"},
      {"REPORT_INTERVAL_SECOND", "REPORT_INTERVAL_SECONDS"},
      {"AGENT_JITER_SECOND", "AGENT_JITTER_SECONDS"},
      {"AGENT_FOO", "(none)"},
      {"AGENT_HEALTH_READ_TIMEOUT", "AGENT_HEALTH_READ_TIMEOUT_SECONDS"},
      // Far, but of a specified setting's family: guessed as its one setting.
      {"MASTER_URL", "MASTER_ENDPOINT"},
      {"REPORT_INTERVAL", "REPORT_INTERVAL_SECONDS"},
      {"REPORT_INTERVAL_SECNDS", "REPORT_INTERVAL_SECONDS"},
      {"MASTR_ENDPOIN", "MASTER_ENDPOINT"},  // two edits, outside every family
  };
  EXPECT_EQ(found, expected);
}

// One list: every setting the README's tables describe is known, and every known one is there.
TEST(Settings, TheListIsTheReadmesTables) {
  std::ifstream in(TOVIK_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  std::set<std::string> documented;
  const std::regex row(R"(\n\| `((AGENT|MASTER|REPORT)_[A-Z_]+)`(, `((AGENT)_[A-Z_]+)`)?)");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row);
       it != std::sregex_iterator(); ++it) {
    documented.insert((*it)[1]);
    if ((*it)[4].matched) documented.insert((*it)[4]);
  }
  std::set<std::string> known;
  for (const KnownSetting& s : known_settings()) known.insert(std::string(s.variable));
  EXPECT_EQ(known, documented);
}

}  // namespace
}  // namespace tovik::agent
