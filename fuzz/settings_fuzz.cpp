// The settings: an environment file's text as the service's EnvironmentFile= and the check
// tool's --env-file read it, then its assignments as the environment the agent loads. A setting
// either loads or is "Failed to load configuration" (a ConfigError), never anything else.
#include <map>

#include "app/config.hpp"
#include "app/environment.hpp"
#include "app/settings.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

TOVIK_FUZZ_TARGET(settings) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> names;
  for (auto& [name, value] : detail::environment_assignments(fuzz::text_of(data, size))) {
    names.push_back(name);
    vars.emplace(std::move(name), std::move(value));  // the first wins, as in the service
  }
  const std::vector<UnknownSetting> unknown = unknown_settings(names);
  fuzz::check(unknown.size() <= names.size(), "at most one word for each name");
  ConfigSources sources;
  sources.env = [&vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  sources.system_hostname = [] { return std::string("fuzz-node-a-0"); };
  sources.state_root = "/nonexistent/tovik-fuzz";
  sources.create_directories = false;
  try {
    const AgentConfig config = load_config(sources);
    fuzz::check(!config.hostname.empty() && config.report_interval_seconds > 0,
                "a loaded configuration has a host name and an interval");
    fuzz::check(master_endpoints(config).size() <= MAX_MASTER_ENDPOINTS, "endpoints bounded");
    for (const auto& [field, value] : setting_values(config)) (void)value;
  } catch (const ConfigError&) {
  } catch (const std::exception& e) {
    fuzz::check(false, std::string("a setting failed with another kind: ") + e.what());
  }
  return 0;
}
