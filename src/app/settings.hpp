// The settings the agent knows, in one list: their environment variables, the fields that show
// their values in "Agent starting" and the check tool's report, and the names in the
// environment that look like settings but are none (a misspelt one is otherwise ignored in
// silence).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/config.hpp"

namespace tovik::agent {

// A setting's value in a configuration record: null when unset.
using SettingValue = std::variant<std::nullptr_t, std::string, std::int64_t>;

struct KnownSetting {
  std::string_view variable;
  // Its field in "Agent starting" and the check tool's report; empty for the settings that are
  // not part of the configuration record (logging, the version override).
  std::string_view field;
  SettingValue (*value)(const AgentConfig&);
};

// Every setting, in the order the start record and the check tool show them.
std::span<const KnownSetting> known_settings();

// Each setting that has a field, with its value in `config`.
std::vector<std::pair<std::string_view, SettingValue>> setting_values(const AgentConfig& config);

// A name in the environment that looks like a setting but is none: every AGENT_* name the agent
// does not know, and any name within two edits of a known one (MASTER_ENDPOINTS).
struct UnknownSetting {
  std::string name;
  std::optional<std::string> did_you_mean;  // the nearest known name, when one is near
};
std::vector<UnknownSetting> unknown_settings(const std::vector<std::string>& names);

namespace detail {
// Edits (insertions, deletions, substitutions) between two names.
std::size_t edit_distance(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace tovik::agent
