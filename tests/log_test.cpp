#include "app/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

TEST(LogLevel, ThresholdTable) {
  const std::pair<const char*, Level> cases[] = {
      {"DEBUG", Level::DEBUG},       {"debug", Level::DEBUG},     {"INFO", Level::INFO},
      {"Warn", Level::WARNING},      {"warning", Level::WARNING}, {"ERROR", Level::ERROR},
      {"critical", Level::CRITICAL}, {"fatal", Level::CRITICAL},  {"NOTSET", Level::NOTSET},
      {"notset", Level::NOTSET},     {" info", Level::INFO},      {"debug ", Level::INFO},
      {"verbose", Level::INFO},      {"", Level::INFO},
  };
  for (const auto& [value, level] : cases) EXPECT_EQ(detail::parse_level(value), level) << value;
}

class LogLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "XXT-1", 1);  // one hour east of UTC, to show that local time is used
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static std::chrono::system_clock::time_point at(std::int64_t epoch_millis) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(epoch_millis));
  }
  std::optional<std::string> saved_;
};

TEST_F(LogLayout, LineHasLocalTimeTruncatedMillisLevelNameAndMessage) {
  // 2025-03-01 13:05:09.042999 UTC is 14:05:09 local time; the microseconds are dropped.
  LogRecord r{at(1740834309042) + std::chrono::microseconds(999),
              Level::INFO,
              "tovik.agent",
              "Agent starting",
              {{"hostname", std::string("h")}},
              std::nullopt};
  EXPECT_EQ(format_line(r), "2025-03-01 14:05:09,042 INFO tovik.agent - Agent starting\n");
  r.level = Level::WARNING;
  r.time = at(1740834309999);
  r.logger = "tovik.agent.client";
  EXPECT_EQ(format_line(r),
            "2025-03-01 14:05:09,999 WARNING tovik.agent.client - Agent starting\n");
}

TEST_F(LogLayout, FailureDetailFollowsOnTheNextLine) {
  std::exception_ptr failure;
  try {
    throw std::runtime_error("connection refused");
  } catch (...) {
    failure = std::current_exception();
  }
  const LogRecord r{at(0),
                    Level::ERROR,
                    "tovik.agent",
                    "Unexpected error during registration",
                    {},
                    describe_failure(failure)};
  EXPECT_EQ(format_line(r),
            "1970-01-01 01:00:00,000 ERROR tovik.agent - Unexpected error during registration\n"
            "std::runtime_error: connection refused\n");
}

TEST(Logger, RecordsCarryOrderedFields) {
  testing::LogCapture capture;
  const Logger& log = get_logger("tovik.agent.test");
  EXPECT_EQ(&log, &get_logger("tovik.agent.test"));
  log.warning("Something happened", {{"b", std::string("x")},
                                     {"a", std::int64_t{3}},
                                     {"list", std::vector<std::string>{"p", "q"}},
                                     {"none", nullptr}});
  ASSERT_EQ(capture.records.size(), 1u);
  const LogRecord& r = capture.records[0];
  EXPECT_EQ(r.logger, "tovik.agent.test");
  EXPECT_EQ(r.level, Level::WARNING);
  ASSERT_EQ(r.fields.size(), 4u);
  EXPECT_EQ(r.fields[0].first, "b");
  EXPECT_EQ(r.fields[1].first, "a");
  EXPECT_EQ(std::get<std::vector<std::string>>(r.fields[2].second).size(), 2u);
}

}  // namespace
}  // namespace tovik::agent
