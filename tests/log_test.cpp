#include "app/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "app/file.hpp"
#include "app/json.hpp"

#include "test_support.hpp"

namespace tovik::agent {
namespace {

TEST(LogLevel, ThresholdTable) {
  // Unknown names (nothing) mean INFO, with a warning at start.
  const std::pair<const char*, std::optional<Level>> cases[] = {
      {"DEBUG", Level::DEBUG},       {"debug", Level::DEBUG},     {"INFO", Level::INFO},
      {"Warn", Level::WARNING},      {"warning", Level::WARNING}, {"ERROR", Level::ERROR},
      {"critical", Level::CRITICAL}, {"fatal", Level::CRITICAL},  {"NOTSET", Level::NOTSET},
      {"notset", Level::NOTSET},     {" info", std::nullopt},     {"debug ", std::nullopt},
      {"verbose", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& [value, level] : cases) EXPECT_EQ(detail::parse_level(value), level) << value;
}

class LogLayout : public testing::Test {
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
  const LogRecord r{
      at(0), Level::ERROR,       "tovik.agent", "Unexpected error during registration",
      {},    failure_of(failure)};
  EXPECT_EQ(
      format_line(r),
      "1970-01-01 01:00:00,000 ERROR tovik.agent - Unexpected error during registration\n"
      "std::runtime_error: connection refused\n");  // A failure's text from outside (a master's
                                                    // error, a system's) stays on its one line.
  const LogRecord forged{at(0),
                         Level::ERROR,
                         "tovik.agent",
                         "Registration failed",
                         {},
                         LogFailure{"tovik::agent::MasterAPIError",
                                    "Failed: busy\r\n1970-01-01 ERROR forged\tline\x1b[2J"}};
  EXPECT_EQ(format_line(forged),
            "1970-01-01 01:00:00,000 ERROR tovik.agent - Registration failed\n"
            "tovik::agent::MasterAPIError: Failed: busy\\u000d\\n1970-01-01 ERROR "
            "forged\\tline\\u001b[2J\n");
}

TEST_F(LogLayout, EveryFormatRendersEveryKindOfRecord) {
  // TZ is one hour east of UTC: 13:05:09.042 UTC is 14:05:09.042+01:00.
  const auto time = at(1740834309042);
  struct Case {
    const char* name;
    LogRecord record;
    std::string text, logfmt, json;
  };
  const Case cases[] = {
      {"plain",
       {time, Level::INFO, "tovik.agent", "Agent starting", {}, std::nullopt},
       "2025-03-01 14:05:09,042 INFO tovik.agent - Agent starting\n",
       "time=2025-03-01T14:05:09.042+01:00 level=info logger=tovik.agent msg=\"Agent starting\"\n",
       "{\"time\":\"2025-03-01T14:05:09.042+01:00\",\"level\":\"info\",\"logger\":\"tovik.agent\","
       "\"message\":\"Agent starting\"}\n"},
      {"fields of every value type",
       {time,
        Level::ERROR,
        "tovik.agent",
        "Failed to report status",
        {{"status_code", std::int64_t{503}},
         {"error", std::string("Failed to update node status: busy")},
         {"health_keys", std::vector<std::string>{"disk-smart", "gpu-check"}},
         {"none", nullptr},
         {"empty", std::string()},
         {"keys", std::vector<std::string>{}}},
        std::nullopt},
       "2025-03-01 14:05:09,042 ERROR tovik.agent - Failed to report status\n",
       "time=2025-03-01T14:05:09.042+01:00 level=error logger=tovik.agent "
       "msg=\"Failed to report status\" status_code=503 error=\"Failed to update node status: "
       "busy\" "
       "health_keys=[disk-smart,gpu-check] none=null empty=\"\" keys=[]\n",
       "{\"time\":\"2025-03-01T14:05:09.042+01:00\",\"level\":\"error\",\"logger\":\"tovik.agent\","
       "\"message\":\"Failed to report status\",\"status_code\":503,"
       "\"error\":\"Failed to update node status: "
       "busy\",\"health_keys\":[\"disk-smart\",\"gpu-check\"],"
       "\"none\":null,\"empty\":\"\",\"keys\":[]}\n"},
      {"a failure",
       {time,
        Level::ERROR,
        "tovik.agent",
        "Unexpected error during registration",
        {{"error", std::string("Couldn't connect to server")}},
        LogFailure{"tovik::agent::TransportError", "Couldn't connect to server"}},
       "2025-03-01 14:05:09,042 ERROR tovik.agent - Unexpected error during registration\n"
       "tovik::agent::TransportError: Couldn't connect to server\n",
       "time=2025-03-01T14:05:09.042+01:00 level=error logger=tovik.agent "
       "msg=\"Unexpected error during registration\" error=\"Couldn't connect to server\" "
       "error_type=tovik::agent::TransportError\n",
       "{\"time\":\"2025-03-01T14:05:09.042+01:00\",\"level\":\"error\",\"logger\":\"tovik.agent\","
       "\"message\":\"Unexpected error during registration\",\"error\":\"Couldn't connect to "
       "server\","
       "\"error_type\":\"tovik::agent::TransportError\"}\n"},
      {"awkward text and colliding names",
       {time,
        Level::WARNING,
        "tovik.agent.health",
        "Failed to parse health file",
        {{"file", std::string("a=b \"q\"\\.json")},
         {"error", std::string("line\nbreak\ttab\x01 \xC3\xA9 \xFF")},
         {"plain", std::string("back\\slash")},
         {"level", std::string("mine")},
         {"message", std::string("also mine")}},
        std::nullopt},
       "2025-03-01 14:05:09,042 WARNING tovik.agent.health - Failed to parse health file\n",
       "time=2025-03-01T14:05:09.042+01:00 level=warning logger=tovik.agent.health "
       "msg=\"Failed to parse health file\" file=\"a=b \\\"q\\\"\\\\.json\" "
       "error=\"line\\nbreak\\ttab\\u0001 \xC3\xA9 \xEF\xBF\xBD\" plain=back\\slash "
       "field.level=mine "
       "field.message=\"also mine\"\n",
       "{\"time\":\"2025-03-01T14:05:09.042+01:00\",\"level\":\"warning\","
       "\"logger\":\"tovik.agent.health\",\"message\":\"Failed to parse health file\","
       "\"file\":\"a=b \\\"q\\\"\\\\.json\",\"error\":\"line\\nbreak\\ttab\\u0001 \\u00e9 "
       "\\ufffd\","
       "\"plain\":\"back\\\\slash\",\"field.level\":\"mine\",\"field.message\":\"also mine\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_record(c.record, LogFormat::text), c.text);
    EXPECT_EQ(format_record(c.record, LogFormat::logfmt), c.logfmt);
    EXPECT_EQ(format_record(c.record, LogFormat::json), c.json);
    // A JSON line is one valid document, whatever the fields held.
    EXPECT_NO_THROW(parse_json(std::string_view(c.json).substr(0, c.json.size() - 1)));
  }
  // In the journal every line starts with its priority, the failure detail's too.
  EXPECT_EQ(format_record(cases[2].record, LogFormat::text, true),
            "<3>2025-03-01 14:05:09,042 ERROR tovik.agent - Unexpected error during registration\n"
            "<3>tovik::agent::TransportError: Couldn't connect to server\n");
  EXPECT_EQ(format_record(cases[0].record, LogFormat::json, true).substr(0, 4), "<6>{");
  EXPECT_EQ(format_record(cases[3].record, LogFormat::logfmt, true).substr(0, 8), "<4>time=");
}

TEST(LogFormatSetting, NamesAnyCaseWithBlanks) {
  EXPECT_EQ(detail::parse_format("text"), LogFormat::text);
  EXPECT_EQ(detail::parse_format(" LogFmt "), LogFormat::logfmt);
  EXPECT_EQ(detail::parse_format("JSON\n"), LogFormat::json);
  EXPECT_EQ(detail::parse_format("jsonl"), std::nullopt);
  EXPECT_EQ(detail::parse_format(""), std::nullopt);
}

TEST(LogJournal, StreamMustNameStandardErrorsDeviceAndInode) {
  fixtures::TempDir dir;
  fixtures::write_file(dir / "stream", "");
  Fd fd(::open((dir / "stream").c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const std::string matching = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(detail::is_journal_stream(matching, fd.get()));
  EXPECT_FALSE(detail::is_journal_stream(
      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), fd.get()));
  EXPECT_FALSE(detail::is_journal_stream("garbage", fd.get()));
  EXPECT_FALSE(detail::is_journal_stream(std::nullopt, fd.get()));
}

TEST(LogSecrets, PasswordsAndRegisteredSecretsNeverReachARecord) {
  const std::pair<const char*, const char*> urls[] = {
      {"https://user:secret@master:8443/api", "https://user:***@master:8443/api"},
      {"http://user@master", "http://***@master"},  // a user name alone may be a token
      {"http://master/a@b:c", "http://master/a@b:c"},
      {"http://u:p:q@m", "http://u:***@m"},
      {"http://master", "http://master"},
      {"proxy http://pu:pp@proxy:3128 and https://a:b@c/x failed",
       "proxy http://pu:***@proxy:3128 and https://a:***@c/x failed"},
      // A password that holds what ends an authority is masked whole.
      {"http://bob:hun/ter2@master/api", "http://bob:***@master/api"},
      {"http://bob:a#b?c d@master:80", "http://bob:***@master:80"},
      {"http://bob:p@ss@master", "http://bob:***@master"},
      {"http://bob:pw@master/x?mail=a@b", "http://bob:***@b"},  // too little, never too much
      {"http://HTTP://bob:pw@master", "http://HTTP://bob:***@master"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(redact_url_passwords(in), out);

  fixtures::LogCapture capture;
  add_log_secret("tok-123-secret");
  get_logger("tovik.agent.test")
      .warning("Something happened",
               {{"error", std::string("Bearer tok-123-secret rejected by http://x:y@h")},
                {"list", std::vector<std::string>{"tok-123-secret"}}});
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(fixtures::text_field(capture.records[0], "error"),
            "Bearer *** rejected by http://x:***@h");
  EXPECT_EQ(std::get<std::vector<std::string>>(capture.records[0].fields[1].second)[0], "***");
}

TEST(Logger, LongTextsAreCutAtACharacterBoundaryAndListsStayWhole) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string long_ascii(60000, 'x');
  const std::string straddling = std::string(2047, 'a') + euro + "tail";  // euro at 2047..2049
  const std::pair<std::string, std::string> cases[] = {
      {std::string(2048, 'y'), std::string(2048, 'y')},
      {long_ascii, std::string(2048, 'x') + "... (60000 bytes)"},
      {straddling, std::string(2047, 'a') + "... (2054 bytes)"},
  };
  fixtures::LogCapture capture;
  const Logger& log = get_logger("tovik.agent.test");
  for (const auto& [in, out] : cases) {
    log.error("Failed to report status", {{"error", in}});
    EXPECT_EQ(fixtures::text_field(capture.records.back(), "error"), out);
  }
  log.error_with_failure("Unexpected error during status report",
                         std::make_exception_ptr(std::runtime_error(long_ascii)),
                         {{"list", std::vector<std::string>{long_ascii}}});
  const LogRecord& r = capture.records.back();
  EXPECT_EQ(r.failure->text, std::string(2048, 'x') + "... (60000 bytes)");
  EXPECT_EQ(std::get<std::vector<std::string>>(r.fields[0].second)[0].size(), 60000u);
}

TEST(LogSecrets, AdjacentCopiesANinthSecretAndASecretAtTheCutAreMasked) {
  std::string twice = "s3cr3ts3cr3t!";
  mask_secret(twice, "s3cr3t");
  EXPECT_EQ(twice, "******!");
  fixtures::LogCapture capture;
  for (int i = 1; i <= 9; ++i) add_log_secret("rotated-token-" + std::to_string(i));
  const Logger& log = get_logger("tovik.agent.test");
  log.warning("w", {{"error", std::string("rotated-token-9 rotated-token-2")}});
  EXPECT_EQ(fixtures::text_field(capture.records.back(), "error"), "*** ***");
  // Masked before the cut: a secret across byte 2048 leaves no part of itself behind.
  add_log_secret("straddling-secret-value");
  log.warning(
      "w", {{"error", std::string(2040, 'a') + "straddling-secret-value" + std::string(100, 'b')}});
  const std::string cut = fixtures::text_field(capture.records.back(), "error");
  EXPECT_EQ(cut.find("straddl"), std::string::npos) << cut.substr(2030);
  EXPECT_NE(cut.find("***"), std::string::npos);
}

TEST(LogSecrets, FailureTextsAreMaskedAndLogfmtQuotesAnEqualsSign) {
  fixtures::LogCapture capture;
  add_log_secret("tok-failure-secret");
  get_logger("tovik.agent.test")
      .error_with_failure("Unexpected error during registration",
                          std::make_exception_ptr(std::runtime_error(
                              "proxy http://u:pw@proxy:3128 refused tok-failure-secret")));
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].failure->text, "proxy http://u:***@proxy:3128 refused ***");

  LogRecord record{std::chrono::system_clock::time_point{},
                   Level::INFO,
                   "tovik.agent",
                   "m",
                   {{"query", std::string("a=b")}, {"plain", std::string("ab")}},
                   std::nullopt};
  const std::string line = format_record(record, LogFormat::logfmt);
  EXPECT_NE(line.find(" query=\"a=b\" plain=ab\n"), std::string::npos) << line;
}

// A module keeps the reference it was given for the process's life: making many more loggers
// moves none, and each name has its own.
TEST(Logger, KeepsItsAddressAsMoreLoggersAreMade) {
  const Logger& first = get_logger("tovik.agent.test.first");
  for (int i = 0; i < 100; ++i) {
    std::string name = "tovik.agent.test.";
    name += std::to_string(i);
    EXPECT_EQ(get_logger(name).name(), name);
  }
  EXPECT_EQ(&first, &get_logger("tovik.agent.test.first"));
  EXPECT_EQ(first.name(), "tovik.agent.test.first");
  EXPECT_NE(&get_logger("tovik.agent.test.7"), &get_logger("tovik.agent.test.8"));
}

TEST(Logger, RecordsCarryOrderedFields) {
  fixtures::LogCapture capture;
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
