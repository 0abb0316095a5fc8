#include "app/environment.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>

#include "app/file.hpp"

namespace tovik::agent {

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

std::string system_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw errno_error("gethostname");
  return buf;
}

}  // namespace tovik::agent
