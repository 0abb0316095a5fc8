// The version's detection chain (package record, override, pyproject.toml files), apart from
// version.cpp so that an agent built with its package record links neither it nor the TOML
// library it reads with.
#include <toml++/toml.h>

#include <system_error>

#include "app/environment.hpp"
#include "app/file.hpp"
#include "app/version.hpp"

namespace tovik::agent {
namespace detail {

VersionSources real_version_sources() {
  VersionSources sources;
  sources.package_record = package_version();
  sources.override_value = real_env("AGENT_VERSION_OVERRIDE");
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) sources.executable_dir = exe.parent_path();
  // A working directory that no longer exists gives an empty path: that candidate is skipped.
  sources.current_dir = [] {
    std::error_code error;
    auto dir = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : dir;
  };
  return sources;
}

std::optional<std::string> read_pyproject_version(const std::filesystem::path& file) {
  std::optional<std::string> bytes;
  try {
    bytes = read_file_if_exists(file.string());
  } catch (const std::system_error&) {
  }
  if (!bytes) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(*bytes, file.string());
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  if (const auto* v = doc["project"]["version"].as_string()) return v->get();
  if (const auto* v = doc["tool"]["tovik"]["version"].as_string()) return v->get();
  return std::nullopt;
}

std::string detect_version(const VersionSources& sources) {
  if (sources.package_record) return *sources.package_record;
  if (sources.override_value && !sources.override_value->empty()) return *sources.override_value;
  std::vector<std::filesystem::path> candidates;
  if (!sources.executable_dir.empty()) {
    candidates.push_back(sources.executable_dir.parent_path() / "pyproject.toml");
    candidates.push_back(sources.executable_dir / "pyproject.toml");
  }
  if (sources.current_dir) {
    if (const auto dir = sources.current_dir(); !dir.empty()) {
      candidates.push_back(dir / "pyproject.toml");
    }
  }
  for (const auto& candidate : candidates) {
    // A candidate that cannot even be examined (no search permission) does not apply either:
    // the version is never a reason for the agent to end.
    std::error_code error;
    if (!std::filesystem::exists(candidate, error)) continue;
    if (auto version = read_pyproject_version(candidate)) {
      return version->empty() ? "0.0.0" : *version;
    }
  }
  return "0.0.0";
}

}  // namespace detail

}  // namespace tovik::agent
