#include "app/log.hpp"

#include <system_error>

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/ascii.hpp"
#include "app/environment.hpp"
#include "app/json.hpp"
#include "app/secrets.hpp"

namespace tovik::agent {
namespace {

// The defaults hold only until setup_logging() runs. Until then the sink is empty, and Logger::log
// drops records for want of one.
struct LoggingState {
  bool configured = false;
  Level threshold = Level::INFO;
  LogFormat format = LogFormat::text;
  bool journal = false;
  bool terminal = false;  // standard error is a terminal: the text layout shows the fields
  LogSink sink;
};

// A function-local static is built on first use. Loggers are fetched by namespace-scope
// initialisers in other source files, whose order across files is not fixed, so a plain global
// here might be used before its constructor had run.
LoggingState& state() {
  static LoggingState instance;
  return instance;
}

void write_all_stderr(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write() may take only part of the text, so the loop moves on by what was taken and offers
    // the rest. A signal that interrupts it before any byte is written just means another try.
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken standard error.
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Reads the layout from the state for each record, so this sink has no settings of its own and
// setup_logging() must have filled them in before it is installed.
void stderr_sink(const LogRecord& record) {
  write_all_stderr(format_record(record, state().format, state().journal, state().terminal));
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence free as the deleter. When it fails, the
  // mangled name is returned, so the caller still gets a type name of some kind.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::NOTSET:
      return "NOTSET";
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
    case Level::CRITICAL:
      return "CRITICAL";
  }
  // Reached only by a value outside the enumerators, which a cast to Level can produce.
  return "NOTSET";
}

namespace detail {
std::optional<Level> parse_level(std::string_view name) {
  const std::string value = ascii_upper(name);
  // WARN and FATAL are accepted as aliases and do not survive parsing: a threshold given as FATAL
  // is CRITICAL from here on, and level_name() prints it so.
  static constexpr std::pair<std::string_view, Level> table[] = {
      {"DEBUG", Level::DEBUG},    {"INFO", Level::INFO},     {"WARNING", Level::WARNING},
      {"WARN", Level::WARNING},   {"ERROR", Level::ERROR},   {"CRITICAL", Level::CRITICAL},
      {"FATAL", Level::CRITICAL}, {"NOTSET", Level::NOTSET},
  };
  for (const auto& [known, level] : table) {
    if (value == known) return level;
  }
  return std::nullopt;
}
}  // namespace detail

std::optional<LogFormat> detail::parse_format(std::string_view value) {
  const std::string name = ascii_lower(trim_spaces(value));
  if (name == "text") return LogFormat::text;
  if (name == "logfmt") return LogFormat::logfmt;
  if (name == "json") return LogFormat::json;
  return std::nullopt;
}

bool detail::is_journal_stream(const std::optional<std::string>& journal_stream, int fd) {
  if (!journal_stream) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // A process can inherit the variable and still have its standard error redirected to a file.
  // Comparing device and inode tells the two apart, so priority prefixes do not end up in that
  // file.
  return *journal_stream == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void setup_logging() {
  LoggingState& s = state();
  if (s.configured) return;
  // Set before anything else because the warnings below call get_logger(), which calls this
  // function again. The nested call must return at once instead of recursing.
  s.configured = true;
  const EnvLookup env = real_env;
  const std::optional<std::string> level_value = env("AGENT_LOG_LEVEL");
  const std::optional<Level> level = detail::parse_level(level_value.value_or("INFO"));
  s.threshold = level.value_or(Level::INFO);
  const std::optional<std::string> format_value = env("AGENT_LOG_FORMAT");
  const std::optional<LogFormat> format = detail::parse_format(format_value.value_or("text"));
  s.format = format.value_or(LogFormat::text);
  s.journal = detail::is_journal_stream(env("JOURNAL_STREAM"), STDERR_FILENO);
  // A person at a terminal sees no record's fields otherwise, and so no reason for a failure.
  s.terminal = !s.journal && ::isatty(STDERR_FILENO) == 1;
  // The sink goes in before the warnings below, which would otherwise be dropped by Logger::log.
  s.sink = stderr_sink;
  // Logging comes before the configuration, so a typo here is a warning, not a failure.
  if (!level) {
    // Dereferencing level_value is sound here: an unset variable was parsed as "INFO", which is
    // always known, so a failed parse means that the variable was set. The same holds for
    // format_value below.
    get_logger("tovik.agent")
        .warning("AGENT_LOG_LEVEL is not a known level; using INFO", {{"value", *level_value}});
  }
  if (!format) {
    get_logger("tovik.agent")
        .warning("AGENT_LOG_FORMAT is not text, logfmt or json; using text",
                 {{"value", *format_value}});
  }
}

const Logger& get_logger(std::string_view name) {
  setup_logging();
  // Loggers live for the whole process, at addresses that never move. A handful of names, each
  // looked up once (modules keep theirs): a list searched in order, and no tree code kept
  // resident for it.
  static std::vector<std::unique_ptr<Logger>> loggers;
  for (const auto& logger : loggers) {
    if (logger->name() == name) return *logger;
  }
  return *loggers.emplace_back(std::make_unique<Logger>(std::string(name)));
}

// Unlike log_format(), this does not run the setup, so a call before the first logger exists sees
// the default INFO.
Level threshold() { return state().threshold; }

LogFormat log_format() {
  setup_logging();
  return state().format;
}

std::string_view log_format_name(LogFormat format) {
  switch (format) {
    case LogFormat::logfmt:
      return "logfmt";
    case LogFormat::json:
      return "json";
    case LogFormat::text:
      break;
  }
  return "text";
}

Level detail::set_threshold(Level level) {
  // Setup has to come first. If it ran later, it would overwrite the level put in here with the
  // one from the environment.
  setup_logging();
  return std::exchange(state().threshold, level);
}

LogSink set_log_sink(LogSink sink) {
  // Runs the setup now for the same reason as set_threshold(): a later first call would replace
  // the new sink with the standard-error one. After the swap the parameter holds the previous
  // sink, which is returned.
  setup_logging();
  std::swap(state().sink, sink);
  return sink;
}

namespace {

// The record's local time, split as every format needs it.
struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime local_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  // duration_cast truncates towards zero, so a time 250 ms before the epoch gives secs 0 and
  // millis -250. The correction makes that second -1 and 750 ms, which keeps millis within 0 to
  // 999.
  if (millis < 0) {  // Before 1970: keep the truncation towards the earlier second.
    millis += 1000;
    t -= 1;
  }
  LocalTime local;
  ::localtime_r(&t, &local.tm);
  local.millis = static_cast<int>(millis);
  return local;
}

// 2025-03-01 14:05:09,042
std::string text_time(const LocalTime& local) {
  char stamp[64];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local.tm);
  // strftime returns the length without the terminating NUL, so the milliseconds overwrite that
  // NUL and continue the same string.
  std::snprintf(stamp + n, sizeof stamp - n, ",%03d", local.millis);
  return stamp;
}

// 2025-03-01T14:05:09.042+01:00
std::string iso_time(const LocalTime& local) {
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local.tm);
  n += static_cast<std::size_t>(std::snprintf(stamp + n, sizeof stamp - n, ".%03d", local.millis));
  char offset[8];
  std::strftime(offset, sizeof offset, "%z", &local.tm);  // +0100
  // strftime has no colon in its offset, so the text is taken apart: from "+0100", the first three
  // characters give "+01" and the two after them "00", joined as "+01:00".
  std::snprintf(stamp + n, sizeof stamp - n, "%.3s:%.2s", offset, offset + 3);
  return stamp;
}

// The syslog priority the journal reads from the start of a line (sd-daemon(3)).
int syslog_priority(Level level) {
  switch (level) {
    case Level::NOTSET:
    case Level::DEBUG:
      return 7;
    case Level::INFO:
      return 6;
    case Level::WARNING:
      return 4;
    case Level::ERROR:
      return 3;
    case Level::CRITICAL:
      return 2;
  }
  return 6;
}

// A field keeps its name unless the format's own keys use it.
std::string field_key(const std::string& name) {
  // The list covers the keys of both structured formats, so a field called "msg" becomes
  // "field.msg" in JSON too, and a field has the same name whichever format is chosen.
  static constexpr std::string_view RESERVED[] = {"time",    "level", "logger",
                                                  "message", "msg",   "error_type"};
  for (std::string_view reserved : RESERVED) {
    if (name == reserved) return "field." + name;
  }
  return name;
}

// `text` with every control character escaped (\n, \t, the rest as \u00XX), and with
// `quoting` the quote and the backslash too: what stays of it is one line.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (quoting && (c == '"' || c == '\\')) {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
}

void append_logfmt_value(std::string& out, std::string_view value) {
  const bool quoted = value.empty() || std::any_of(value.begin(), value.end(), [](char ch) {
                        const auto c = static_cast<unsigned char>(ch);
                        return c <= ' ' || c == '=' || c == '"' || c == 0x7F;
                      });
  if (!quoted) {
    out += value;
    return;
  }
  out += '"';
  append_escaped(out, value, true);
  out += '"';
}

// Lists as [a,b], null as null: written plainly, then quoted by the usual rule if need be.
std::string logfmt_text(const FieldValue& value) {
  // One overload per alternative of FieldValue: a new alternative fails to compile here and in
  // json_of() until each visitor handles it.
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::vector<std::string>& items) const {
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

JsonValue json_of(const FieldValue& value) {
  struct Visitor {
    JsonValue operator()(std::nullptr_t) const { return nullptr; }
    JsonValue operator()(const std::string& s) const { return JsonValue(s); }
    JsonValue operator()(std::int64_t i) const { return JsonValue(static_cast<long long>(i)); }
    JsonValue operator()(const std::vector<std::string>& items) const {
      JsonArray out;
      out.reserve(items.size());
      for (const auto& item : items) out.emplace_back(item);
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

// Every field as " key=value", as logfmt writes them.
void append_logfmt_fields(std::string& line, const LogRecord& record) {
  for (const auto& [name, value] : record.fields) {
    line += ' ';
    line += field_key(name);
    line += '=';
    // The list or number is flattened to text first and quoted as a whole, so the items "a b" and
    // "c" come out as "[a b,c]" inside one pair of quotes.
    append_logfmt_value(line, to_valid_utf8(logfmt_text(value)));
  }
}

std::string text_lines(const LogRecord& record, const LocalTime& local, bool with_fields) {
  std::string line = text_time(local);
  line += ' ';
  line += level_name(record.level);
  line += ' ';
  line += record.logger;
  line += " - ";
  line += record.message;
  if (with_fields) append_logfmt_fields(line, record);
  line += '\n';
  if (record.failure) {
    // A failure's text may carry a master's words or a system's, line breaks included; the
    // rest of it stays as it is, for a person to read.
    append_escaped(line, record.failure->kind, false);
    line += ": ";
    append_escaped(line, record.failure->text, false);
    line += '\n';
  }
  return line;
}

std::string logfmt_line(const LogRecord& record, const LocalTime& local) {
  std::string line =
      "time=" + iso_time(local) + " level=" + ascii_lower(level_name(record.level)) + " logger=";
  append_logfmt_value(line, record.logger);
  line += " msg=";
  append_logfmt_value(line, record.message);
  append_logfmt_fields(line, record);
  // Only the failure's type is written here and in json_line(); its text appears in the text
  // layout alone.
  if (record.failure) {
    line += " error_type=";
    append_logfmt_value(line, record.failure->kind);
  }
  return line + '\n';
}

std::string json_line(const LogRecord& record, const LocalTime& local) {
  JsonObject out;
  // Four fixed members and the optional error_type make the five extra places.
  out.reserve(record.fields.size() + 5);
  out.set("time", iso_time(local));
  out.set("level", ascii_lower(level_name(record.level)));
  out.set("logger", record.logger);
  out.set("message", record.message);
  for (const auto& [name, value] : record.fields) out.set(field_key(name), json_of(value));
  if (record.failure) out.set("error_type", record.failure->kind);
  return write_json(JsonValue(std::move(out)), NonFinite::as_null) + '\n';
}

// Puts "<N>" in front of every line of `text`.
std::string with_priority(std::string_view text, Level level) {
  char prefix[8];
  const int prefix_size = std::snprintf(prefix, sizeof prefix, "<%d>", syslog_priority(level));
  std::string out;
  out.reserve(text.size() + 2 * sizeof prefix);
  // Each pass takes one line with its line feed, or the remainder when none is left. An ERROR text
  // "a\nb\n" becomes "<3>a\n<3>b\n", so the second line of a failure record keeps its priority in
  // the journal.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t line = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix, static_cast<std::size_t>(prefix_size));
    out.append(text.substr(0, line));
    text.remove_prefix(line);
  }
  return out;
}

}  // namespace

std::string format_record(const LogRecord& record, LogFormat format, bool journal,
                          bool text_fields) {
  // The time is split once, here, and handed to whichever layout is chosen.
  const LocalTime local = local_time(record.time);
  std::string text;
  switch (format) {
    case LogFormat::text:
      text = text_lines(record, local, text_fields);
      break;
    case LogFormat::logfmt:
      text = logfmt_line(record, local);
      break;
    case LogFormat::json:
      text = json_line(record, local);
      break;
  }
  return journal ? with_priority(text, record.level) : text;
}

std::string format_line(const LogRecord& record) { return format_record(record, LogFormat::text); }

LogFailure failure_of(const std::exception_ptr& failure) {
  // Rethrowing a null exception_ptr is undefined behaviour, so an empty one is answered before the
  // try.
  if (!failure) return {"unknown", "unknown failure"};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Since e is a reference to a polymorphic type, typeid yields the class actually thrown and
    // not std::exception.
    return {demangle(typeid(e).name()), e.what()};
  } catch (...) {
    return {"unknown", "unknown failure"};
  }
}

std::string describe_failure(const std::exception_ptr& failure) {
  const LogFailure f = failure_of(failure);
  return f.kind + ": " + f.text;
}

void FailureNotice::run(const Logger& log, const std::string& path,
                        const std::function<void()>& attempt) {
  std::string error;
  try {
    attempt();
  } catch (const std::system_error& e) {
    // Only std::system_error is held back. Another exception leaves run() at this point, with
    // last_ still holding the error told before.
    error = to_valid_utf8(e.what());
  }
  // An empty error stands for success. If an attempt fails, fails the same way, succeeds and then
  // fails again, the first and fourth runs warn: the second matches last_, and the third empties
  // it.
  if (!error.empty() && error != last_) log.warning(message_, {{"path", path}, {"error", error}});
  last_ = std::move(error);
}

std::vector<std::string> capped_list(std::vector<std::string> items, std::size_t most) {
  if (items.size() <= most) return items;
  // With 103 items and a limit of 100, more is 3 and the result has 101 entries, the last being
  // "... (3 more)".
  const std::size_t more = items.size() - most;
  items.resize(most);
  items.push_back("... (" + std::to_string(more) + " more)");
  return items;
}

namespace {

// A long text keeps its head, cut at a character boundary, and says how long it was.
void shorten(std::string& text) {
  if (text.size() <= MAX_FIELD_BYTES) return;
  // The byte at cut is the first one dropped. While it is a UTF-8 continuation byte, the cut would
  // split a character, so it moves back to the lead byte. A three-byte character starting at 2047
  // moves the cut from 2048 to 2047 and is dropped whole.
  std::size_t cut = MAX_FIELD_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Taken before the resize, as the note gives the original length. The note comes on top of the
  // kept bytes, so the result can exceed MAX_FIELD_BYTES.
  const std::size_t full = text.size();
  text.resize(cut);
  text += "... (" + std::to_string(full) + " bytes)";
}

void scrub_fields(Fields& fields) {
  for (auto& field : fields) {
    if (auto* text = std::get_if<std::string>(&field.second)) {
      // Masking comes before shortening: a secret cut in two at the limit might no longer be
      // recognised, and its first part would stay in the log.
      scrub_secrets(*text);
      shorten(*text);
    } else if (auto* items = std::get_if<std::vector<std::string>>(&field.second)) {
      scrub_secrets(*items);
    }
  }
}

}  // namespace

void Logger::log(Level level, std::string_view message, Fields fields,
                 std::optional<LogFailure> failure) const {
  LoggingState& s = state();
  // A level equal to the threshold passes. This test comes before the masking and copying, so a
  // record that is not wanted costs little here.
  if (static_cast<int>(level) < static_cast<int>(s.threshold) || !s.sink) return;
  // The fields were passed by value, so masking and shortening change this call's copy and not the
  // caller's data.
  scrub_fields(fields);
  if (failure) {
    scrub_secrets(failure->text);
    shorten(failure->text);
  }
  LogRecord record{std::chrono::system_clock::now(),
                   level,
                   name_,
                   std::string(message),
                   std::move(fields),
                   std::move(failure)};
  s.sink(record);
}

void Logger::debug(std::string_view message, Fields fields) const {
  log(Level::DEBUG, message, std::move(fields));
}
void Logger::info(std::string_view message, Fields fields) const {
  log(Level::INFO, message, std::move(fields));
}
void Logger::warning(std::string_view message, Fields fields) const {
  log(Level::WARNING, message, std::move(fields));
}
void Logger::error(std::string_view message, Fields fields) const {
  log(Level::ERROR, message, std::move(fields));
}
void Logger::error_with_failure(std::string_view message, const std::exception_ptr& failure,
                                Fields fields) const {
  // failure_of() runs before log() tests the threshold, so the exception is rethrown and described
  // even when the record is then dropped.
  log(Level::ERROR, message, std::move(fields), failure_of(failure));
}

}  // namespace tovik::agent
