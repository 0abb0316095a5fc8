// The process environment and the system host name: the one place that reads them, so that
// every other module takes an EnvLookup it can be given in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// The assignments of an environment file as systemd's EnvironmentFile= reads it: KEY=VALUE
// lines, blanks around them ignored, lines starting with '#' or ';' and blank lines skipped, a
// value in single or double quotes taken without them (a backslash escapes the next character
// in double quotes), a line ending in a backslash continued on the next; a line that assigns no
// valid name is skipped. std::system_error when the file cannot be read.
std::vector<std::pair<std::string, std::string>> read_environment_file(const std::string& path);
namespace detail {
// The assignments of an environment file's text, by read_environment_file's rules.
std::vector<std::pair<std::string, std::string>> environment_assignments(std::string_view text);
}  // namespace detail
// Sets each assignment in the process environment, but for names already set there.
void apply_environment(const std::vector<std::pair<std::string, std::string>>& assignments);

// The system's own host name (gethostname); std::system_error when it cannot be read.
std::string system_hostname();

}  // namespace tovik::agent
