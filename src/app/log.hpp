// Logging: named loggers, records with ordered context fields, the threshold taken from
// AGENT_LOG_LEVEL, the output format from AGENT_LOG_FORMAT (the standard text layout, logfmt or
// JSON lines), the journal's priority prefix, and the one standard-error sink. Secrets (URL
// passwords, registered tokens) are masked in every field before any format sees them.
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

#include "app/secrets.hpp"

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

// The failure a failure-detail record describes.
struct LogFailure {
  std::string kind;  // the exception's type, e.g. "tovik::agent::TransportError"
  std::string text;
  bool operator==(const LogFailure&) const = default;
};

// A text field or failure text longer than this keeps its first MAX_FIELD_BYTES bytes (cut at a
// character boundary) and then "... (N bytes)", N its full length. List fields stay whole.
inline constexpr std::size_t MAX_FIELD_BYTES = 2048;

// A list field of more than MAX_LIST_ITEMS names (the health keys of a cycle, say) is logged
// through capped_list: its first MAX_LIST_ITEMS items, then a last one "... (N more)".
inline constexpr std::size_t MAX_LIST_ITEMS = 100;
std::vector<std::string> capped_list(std::vector<std::string> items,
                                     std::size_t most = MAX_LIST_ITEMS);

struct LogRecord {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string logger;
  std::string message;
  Fields fields;
  // Set for the failure-detail kind only.
  std::optional<LogFailure> failure;
};

enum class LogFormat { text, logfmt, json };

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
           std::optional<LogFailure> failure = std::nullopt) const;

 private:
  std::string name_;
};

// A lasting failure told once per change: run() runs `attempt`, and a std::system_error it
// throws is one WARNING (the notice's message, with `path` and `error`) unless it is the failure
// told last time. A success clears it, so that a recurrence is told again.
class FailureNotice {
 public:
  explicit FailureNotice(std::string message) : message_(std::move(message)) {}
  void run(const Logger& log, const std::string& path, const std::function<void()>& attempt);

 private:
  std::string message_;
  std::string last_;
};

// Configures logging from the process environment (AGENT_LOG_LEVEL, AGENT_LOG_FORMAT, and
// JOURNAL_STREAM compared with standard error) on its first call only; later calls do nothing.
// The first call happens while the program initialises, when the first module obtains its
// logger, so logging is set up before main runs and before the configuration loads. An
// unknown AGENT_LOG_LEVEL means INFO, an unknown AGENT_LOG_FORMAT text; each gives one WARNING.
void setup_logging();
// Calls setup_logging() and returns the logger of that name (one per name, alive for the process).
const Logger& get_logger(std::string_view name);

Level threshold();
// The format records are written in (AGENT_LOG_FORMAT as it was taken).
LogFormat log_format();
std::string_view log_format_name(LogFormat format);

// Where records go. The default writes format_record() to standard error in one write() call.
using LogSink = std::function<void(const LogRecord&)>;
// Replaces the sink and returns the previous one (tests capture records this way).
LogSink set_log_sink(LogSink sink);

// The record as the configured format writes it, ending with a line feed:
// - text: "%(asctime)s %(levelname)s %(name)s - %(message)s" with local time, plus a line
//   "kind: text" after a failure-detail record (the standard layout; no fields, but with
//   `text_fields`, which the default sink sets when standard error is a terminal, each field
//   after the message as logfmt writes it);
// - logfmt: time= level= logger= msg= and every field as key=value, then error_type=;
// - json: one object: time, level, logger, message, the fields as members, then error_type.
// A field named like one of those keys is written as "field.<name>". With `journal`, every line
// starts with the syslog priority "<N>" that the journal takes off again.
std::string format_record(const LogRecord& record, LogFormat format, bool journal = false,
                          bool text_fields = false);

// The failure being handled, for a failure-detail record.
LogFailure failure_of(const std::exception_ptr& failure);
// "kind: text" for a caught exception.
std::string describe_failure(const std::exception_ptr& failure);

namespace detail {
// The level named by AGENT_LOG_LEVEL (upper-cased, not trimmed), or nothing when unknown.
std::optional<Level> parse_level(std::string_view name);
// The format named by AGENT_LOG_FORMAT (any case, blanks trimmed), or nothing when unknown.
std::optional<LogFormat> parse_format(std::string_view value);
// Whether JOURNAL_STREAM ("<device>:<inode>") names the file that `fd` is open on.
bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd);
// Replaces the threshold and returns the previous one; for tests, which capture every level.
Level set_threshold(Level level);
}  // namespace detail

// ------------------------------------------------------------------------------------------
// End of public API. For tests only:

// The standard text layout without a journal prefix.
std::string format_line(const LogRecord& record);

}  // namespace tovik::agent
