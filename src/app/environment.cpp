#include "app/environment.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/file.hpp"

namespace tovik::agent {

std::optional<std::string> real_env(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void remove_env(const char* name) { ::unsetenv(name); }

std::string system_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw errno_error("gethostname");
  return buf;
}

}  // namespace tovik::agent
