// The agent's version string: determined once, when it is first asked for.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovik::agent {

// The version this build records for the installed package, if it was built with one.
std::optional<std::string> package_version();

const std::string& get_version();

namespace detail {

struct VersionSources {
  std::optional<std::string> package_record;
  std::optional<std::string> override_value;  // AGENT_VERSION_OVERRIDE
  std::filesystem::path executable_dir;       // the directory holding the agent's own code
  std::function<std::filesystem::path()> current_dir;
};

VersionSources real_version_sources();

// The detection chain: package record, override, pyproject.toml candidates, "0.0.0".
std::string detect_version(const VersionSources& sources);

// The version a pyproject.toml names, or nothing when it cannot be read or parsed or has none.
std::optional<std::string> read_pyproject_version(const std::filesystem::path& file);

}  // namespace detail
}  // namespace tovik::agent
