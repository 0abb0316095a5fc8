// Shared test fixtures: temporary directories, captured log records, small file helpers.
#pragma once

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "app/log.hpp"

namespace tovik::agent::fixtures {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovik-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The environment of a table of variables.
inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// "<prefix><n>.json", the name of one of many health files.
inline std::string numbered_json(std::string prefix, int n) {
  prefix += std::to_string(n);
  prefix += ".json";
  return prefix;
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects every record, at every level, while it lives; only one logger's with `logger`.
class LogCapture {
 public:
  explicit LogCapture(std::string logger = "") {
    previous_ = set_log_sink([this, logger](const LogRecord& r) {
      if (logger.empty() || r.logger == logger) records.push_back(r);
    });
    previous_threshold_ = detail::set_threshold(Level::DEBUG);
  }
  ~LogCapture() {
    set_log_sink(previous_);
    detail::set_threshold(previous_threshold_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }
  const LogRecord* find(const std::string& message) const {
    for (const auto& r : records) {
      if (r.message == message) return &r;
    }
    return nullptr;
  }
  std::size_t count(const std::string& message) const {
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const LogRecord& r) { return r.message == message; }));
  }
  std::vector<LogRecord> records;

 private:
  LogSink previous_;
  Level previous_threshold_;
};

inline const FieldValue* field(const LogRecord& record, const std::string& name) {
  for (const auto& [n, v] : record.fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

inline std::string text_field(const LogRecord& record, const std::string& name) {
  const FieldValue* v = field(record, name);
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<none>";
}

inline std::int64_t int_field(const LogRecord& record, const std::string& name) {
  const FieldValue* v = field(record, name);
  return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
}

// Runs `check` in a forked child that has no privileges (as root: the nobody user, which has no
// capabilities, so file modes apply) and returns its result, or -1 when it did not return.
inline int run_unprivileged(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback TCP port that was free a moment ago: nothing listens there.
// `open`, then `item` `count` times with commas between, then `close`: the long documents of the
// tests ({"":0,"":0,...}, [[],[],...]).
inline std::string repeated(const std::string& open, const std::string& item, int count,
                            const std::string& close) {
  std::string text = open;
  for (int i = 0; i < count; ++i) (text += i == 0 ? "" : ",") += item;
  return text + close;
}

inline int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tovik::agent::fixtures
