// Logging: named loggers, records with ordered context fields, the threshold taken from
// AGENT_LOG_LEVEL, and the one standard-error sink with its line layout.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovik::agent {

enum class Level : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50
};

std::string_view level_name(Level level);

// A context field value: null, text, an integer or a list of text.
using FieldValue =
    std::variant<std::nullptr_t, std::string, std::int64_t, std::vector<std::string>>;
using Field = std::pair<std::string, FieldValue>;
using Fields = std::vector<Field>;

struct LogRecord {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string logger;
  std::string message;
  Fields fields;
  // Set for the failure-detail kind: the failure's kind and text.
  std::optional<std::string> failure;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void debug(std::string_view message, Fields fields = {}) const;
  void info(std::string_view message, Fields fields = {}) const;
  void warning(std::string_view message, Fields fields = {}) const;
  void error(std::string_view message, Fields fields = {}) const;
  // The failure-detail kind: an ERROR record that also describes the failure being handled.
  void error_with_failure(std::string_view message, const std::exception_ptr& failure,
                          Fields fields = {}) const;
  void log(Level level, std::string_view message, Fields fields = {},
           std::optional<std::string> failure = std::nullopt) const;

 private:
  std::string name_;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The real process environment.
std::optional<std::string> real_env(const char* name);

// Configures logging on its first call only; later calls do nothing.
void setup_logging(const EnvLookup& env = real_env);
// Calls setup_logging() and returns the logger of that name (one per name, alive for the process).
const Logger& get_logger(std::string_view name);

Level threshold();

// Where records go. The default writes format_line() to standard error in one write() call.
using LogSink = std::function<void(const LogRecord&)>;
// Replaces the sink and returns the previous one (tests capture records this way).
LogSink set_log_sink(LogSink sink);

// "%(asctime)s %(levelname)s %(name)s - %(message)s" with local time, plus the failure
// description on the following line for the failure-detail kind. Ends with a line feed.
std::string format_line(const LogRecord& record);

// "kind: text" for a caught exception.
std::string describe_failure(const std::exception_ptr& failure);

namespace detail {
Level parse_level(std::string value);
// Replaces the threshold and returns the previous one; for tests, which capture every level.
Level set_threshold(Level level);
}  // namespace detail

}  // namespace tovik::agent
