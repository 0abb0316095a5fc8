#include "app/config.hpp"

#include <unistd.h>

#include <climits>

#include "app/file.hpp"
#include "app/integer.hpp"
#include "app/version.hpp"

namespace tovik::agent {

std::string system_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw errno_error("gethostname");
  return buf;
}

namespace detail {

std::string resolve_hostname(const ConfigSources& sources) {
  if (auto name = sources.env("AGENT_HOSTNAME"); name && !name->empty()) return *name;
  return sources.system_hostname ? sources.system_hostname() : system_hostname();
}

void check_hostname_component(const std::string& hostname) {
  // An empty name would put node.json straight under the state root.
  if (hostname.empty()) throw ConfigError("Host name must not be empty");
  if (hostname.find('/') != std::string::npos || hostname.find('\0') != std::string::npos ||
      hostname == "." || hostname == "..") {
    throw ConfigError("Host name must be a single path component (no '/' or NUL, not '.' or '..')");
  }
}

std::string normalise_master_endpoint(std::string_view value) {
  std::string endpoint(trim_spaces(value));
  if (endpoint.empty()) throw ConfigError("MASTER_ENDPOINT environment variable is required");
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    endpoint.insert(0, "http://");
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::int64_t read_report_interval(const std::optional<std::string>& raw_value) {
  if (!raw_value || trim_spaces(*raw_value).empty()) return DEFAULT_REPORT_INTERVAL_SECONDS;
  const ParsedInteger parsed = parse_decimal_integer(*raw_value);
  switch (parsed.status) {
    case ParsedInteger::Status::invalid:
      throw ConfigError("REPORT_INTERVAL_SECONDS must be an integer");
    case ParsedInteger::Status::out_of_range:
      if (parsed.negative) throw ConfigError("REPORT_INTERVAL_SECONDS must be positive");
      throw ConfigError("REPORT_INTERVAL_SECONDS is too large (at most 9223372036854775807)");
    case ParsedInteger::Status::ok:
      break;
  }
  if (parsed.value <= 0) throw ConfigError("REPORT_INTERVAL_SECONDS must be positive");
  return parsed.value;
}

namespace {
std::string setting(const EnvLookup& env, const char* name) {
  return std::string(trim_spaces(env(name).value_or("")));
}
}  // namespace

Credentials read_transport_settings(const EnvLookup& env) {
  try {
    return Credentials::load({.ca_file = setting(env, "AGENT_TLS_CA_FILE"),
                              .cert_file = setting(env, "AGENT_TLS_CERT_FILE"),
                              .key_file = setting(env, "AGENT_TLS_KEY_FILE"),
                              .token_file = setting(env, "AGENT_TOKEN_FILE")});
  } catch (const CredentialError& e) {
    throw ConfigError(e.what());
  }
}

}  // namespace detail

AgentConfig load_config(const ConfigSources& sources) {
  AgentConfig config;
  config.hostname = detail::resolve_hostname(sources);
  detail::check_hostname_component(config.hostname);
  config.state_dir = sources.state_root + "/" + config.hostname;
  config.node_file = config.state_dir + "/node.json";
  config.health_dir = sources.state_root + "/health/" + config.hostname + "/";

  const auto endpoint = sources.env("MASTER_ENDPOINT");
  if (!endpoint) throw ConfigError("MASTER_ENDPOINT environment variable is not set");
  config.master_endpoint = detail::normalise_master_endpoint(*endpoint);
  config.report_interval_seconds =
      detail::read_report_interval(sources.env("REPORT_INTERVAL_SECONDS"));
  config.transport = detail::read_transport_settings(sources.env);

  make_directories(config.state_dir);
  make_directories(config.health_dir);

  config.version = get_version();
  config.request_timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  return config;
}

}  // namespace tovik::agent
