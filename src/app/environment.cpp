#include "app/environment.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "app/file.hpp"

namespace tovik::agent {

// The value is copied because a later setenv or unsetenv may invalidate getenv's pointer. A
// variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> real_env(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> real_env_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

void remove_env(const char* name) { ::unsetenv(name); }

namespace {
bool is_name(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      // The last index is the closing quote, so a backslash just before it escapes nothing and is
      // kept. In "a\"b", six characters long, the backslash at 2 is dropped and the quote at 3
      // added.
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}
}  // namespace

std::vector<std::pair<std::string, std::string>> read_environment_file(const std::string& path) {
  // Bounded: an environment file is a few KiB; a FIFO or a device is refused unread.
  const std::optional<std::string> read = read_regular_file_if_exists(path, 1024 * 1024);
  if (!read) throw std::system_error(ENOENT, std::generic_category(), path);
  return detail::environment_assignments(*read);
}

std::vector<std::pair<std::string, std::string>> detail::environment_assignments(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view part(text.data() + at, end - at);
    at = end + 1;
    if (!part.empty() && part.back() == '\\') {  // continued on the next line
      line += part.substr(0, part.size() - 1);
      continue;
    }
    line += part;
    const std::string_view l = trimmed(line);
    if (!l.empty() && l[0] != '#' && l[0] != ';') {
      const std::size_t eq = l.find('=');
      if (eq != std::string_view::npos && is_name(trimmed(l.substr(0, eq)))) {
        out.emplace_back(std::string(trimmed(l.substr(0, eq))),
                         unquoted(trimmed(l.substr(eq + 1))));
      }
    }
    line.clear();
  }
  return out;
}

void apply_environment(const std::vector<std::pair<std::string, std::string>>& assignments) {
  for (const auto& [name, value] : assignments) ::setenv(name.c_str(), value.c_str(), 0);
}

std::string system_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw errno_error("gethostname");
  return buf;
}

}  // namespace tovik::agent
