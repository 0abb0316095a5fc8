#include "app/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <typeinfo>
#include <utility>

namespace tovik::agent {
namespace {

struct LoggingState {
  bool configured = false;
  Level threshold = Level::INFO;
  LogSink sink;
};

LoggingState& state() {
  static LoggingState instance;
  return instance;
}

void write_all_stderr(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken standard error.
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void stderr_sink(const LogRecord& record) { write_all_stderr(format_line(record)); }

std::string demangle(const char* name) {
  int status = 0;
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
  return "NOTSET";
}

std::optional<std::string> real_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace detail {
Level parse_level(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  static const std::map<std::string, Level, std::less<>> table = {
      {"DEBUG", Level::DEBUG},    {"INFO", Level::INFO},     {"WARNING", Level::WARNING},
      {"WARN", Level::WARNING},   {"ERROR", Level::ERROR},   {"CRITICAL", Level::CRITICAL},
      {"FATAL", Level::CRITICAL}, {"NOTSET", Level::NOTSET},
  };
  auto it = table.find(value);
  return it == table.end() ? Level::INFO : it->second;
}
}  // namespace detail

void setup_logging(const EnvLookup& env) {
  LoggingState& s = state();
  if (s.configured) return;
  s.configured = true;
  s.threshold = detail::parse_level(env("AGENT_LOG_LEVEL").value_or("INFO"));
  s.sink = stderr_sink;
}

const Logger& get_logger(std::string_view name) {
  setup_logging();
  // Loggers live for the whole process; std::map never moves its nodes.
  static std::map<std::string, Logger, std::less<>> loggers;
  auto it = loggers.find(name);
  if (it == loggers.end()) it = loggers.emplace(std::string(name), Logger(std::string(name))).first;
  return it->second;
}

Level threshold() { return state().threshold; }

Level detail::set_threshold(Level level) {
  setup_logging();
  return std::exchange(state().threshold, level);
}

LogSink set_log_sink(LogSink sink) {
  setup_logging();
  std::swap(state().sink, sink);
  return sink;
}

std::string format_line(const LogRecord& record) {
  using namespace std::chrono;
  const auto since_epoch = record.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  if (millis < 0) {  // Before 1970: keep the truncation towards the earlier second.
    millis += 1000;
    t -= 1;
  }
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ",%03d", static_cast<int>(millis));

  std::string line;
  line.reserve(64 + record.logger.size() + record.message.size());
  line += stamp;
  line += ' ';
  line += level_name(record.level);
  line += ' ';
  line += record.logger;
  line += " - ";
  line += record.message;
  line += '\n';
  if (record.failure) {
    line += *record.failure;
    line += '\n';
  }
  return line;
}

std::string describe_failure(const std::exception_ptr& failure) {
  if (!failure) return "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void Logger::log(Level level, std::string_view message, Fields fields,
                 std::optional<std::string> failure) const {
  LoggingState& s = state();
  if (static_cast<int>(level) < static_cast<int>(s.threshold) || !s.sink) return;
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
  log(Level::ERROR, message, std::move(fields), describe_failure(failure));
}

}  // namespace tovik::agent
