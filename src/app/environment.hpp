// The process environment and the system host name: the one place that reads them, so that
// every other module takes an EnvLookup it can be given in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovik::agent {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The real process environment.
std::optional<std::string> real_env(const char* name);
// The names of every variable of the real process environment.
std::vector<std::string> real_env_names();
// Removes a variable from the process environment (and so from every child's).
void remove_env(const char* name);

// The system's own host name (gethostname); std::system_error when it cannot be read.
std::string system_hostname();

}  // namespace tovik::agent
