// The agent's version string: determined once, when it is first asked for. The detection chain
// (version_detect.cpp) is linked only into a build without a package record.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::agent {

// The version this build records for the installed package, if it was built with one.
std::optional<std::string> package_version();

// The commit this build was made from, or "unknown".
std::string_view build_revision();

// The agent's version, determined on the first call and then kept for the process: the
// package record; else AGENT_VERSION_OVERRIDE when not empty; else the [project] (or
// [tool.tovik]) version of the first readable pyproject.toml in the parent of the executable's
// directory, that directory, and the current directory; else "0.0.0". Never throws for a
// missing or unreadable file: that one is passed over.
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
