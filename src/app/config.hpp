// The configuration record: settings from the environment, the per-host paths derived from the
// host name, and the creation of the directories those paths need.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/log.hpp"

namespace tovik::agent {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t DEFAULT_REPORT_INTERVAL_SECONDS = 60;
inline constexpr std::int64_t REQUEST_TIMEOUT_SECONDS = 10;
inline constexpr std::string_view STATE_ROOT = "/private/tovik/agent";

// How the agent authenticates the master and itself. Paths are empty when not set; the token's
// content lives only here and in the client's Authorization header.
struct TransportSettings {
  std::string ca_file;    // AGENT_TLS_CA_FILE: the only certificates trusted for the master
  std::string cert_file;  // AGENT_TLS_CERT_FILE and AGENT_TLS_KEY_FILE: the client identity
  std::string key_file;
  std::string token_file;  // AGENT_TOKEN_FILE
  std::string token;
};

struct AgentConfig {
  std::string hostname;
  std::string node_file;
  std::string version;
  std::string master_endpoint;
  std::int64_t report_interval_seconds = DEFAULT_REPORT_INTERVAL_SECONDS;
  std::string health_dir;
  std::int64_t request_timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  TransportSettings transport;
};

// What load_config reads from outside; the defaults are the real process and file system.
struct ConfigSources {
  EnvLookup env = real_env;
  std::function<std::string()> system_hostname;  // empty means gethostname()
  std::string state_root = std::string(STATE_ROOT);
};

AgentConfig load_config(const ConfigSources& sources = {});

// The system's own host name (gethostname).
std::string system_hostname();

namespace detail {
std::string resolve_hostname(const ConfigSources& sources);
std::string normalise_master_endpoint(std::string_view value);
std::int64_t read_report_interval(const std::optional<std::string>& raw_value);
// Fails unless the name stays a single path component.
void check_hostname_component(const std::string& hostname);
// The TLS and token settings, checked: files readable, PEM blocks present, the key not readable
// by group or others, the token without control characters.
TransportSettings read_transport_settings(const EnvLookup& env);
}  // namespace detail

}  // namespace tovik::agent
