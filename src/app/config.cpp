#include "app/config.hpp"

#include <sys/stat.h>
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

// The file's content; a failure names the variable and the system's reason.
std::string read_setting_file(const char* variable, const std::string& path) {
  try {
    if (auto content = read_file_if_exists(path)) return *content;
    throw errno_error(ENOENT, path);
  } catch (const std::system_error& e) {
    throw ConfigError(std::string(variable) + ": " + e.what());
  }
}

void require_pem(const char* variable, const std::string& path, const std::string& content,
                 std::string_view block) {
  if (content.find("-----BEGIN " + std::string(block)) == std::string::npos) {
    throw ConfigError(std::string(variable) + ": " + path + " holds no PEM " + std::string(block) +
                      " block");
  }
}

// Like ssh: a private key that others can read is not used at all.
void require_private_mode(const char* variable, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw ConfigError(std::string(variable) + ": " + errno_error(path).what());
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw ConfigError(std::string(variable) + ": " + path +
                      " can be read by group or others (mode " + mode + "); make it 0600 or 0400");
  }
}

}  // namespace

TransportSettings read_transport_settings(const EnvLookup& env) {
  TransportSettings t;
  t.ca_file = setting(env, "AGENT_TLS_CA_FILE");
  if (!t.ca_file.empty()) {
    require_pem("AGENT_TLS_CA_FILE", t.ca_file, read_setting_file("AGENT_TLS_CA_FILE", t.ca_file),
                "CERTIFICATE");
  }
  t.cert_file = setting(env, "AGENT_TLS_CERT_FILE");
  t.key_file = setting(env, "AGENT_TLS_KEY_FILE");
  if (t.cert_file.empty() != t.key_file.empty()) {
    throw ConfigError("AGENT_TLS_CERT_FILE and AGENT_TLS_KEY_FILE must be set together");
  }
  if (!t.cert_file.empty()) {
    require_pem("AGENT_TLS_CERT_FILE", t.cert_file,
                read_setting_file("AGENT_TLS_CERT_FILE", t.cert_file), "CERTIFICATE");
    require_private_mode("AGENT_TLS_KEY_FILE", t.key_file);
    const std::string key = read_setting_file("AGENT_TLS_KEY_FILE", t.key_file);
    if (key.find("-----BEGIN ") == std::string::npos ||
        key.find("PRIVATE KEY-----") == std::string::npos) {
      throw ConfigError("AGENT_TLS_KEY_FILE: " + t.key_file + " holds no PEM private key block");
    }
  }
  t.token_file = setting(env, "AGENT_TOKEN_FILE");
  if (!t.token_file.empty()) {
    std::string token = read_setting_file("AGENT_TOKEN_FILE", t.token_file);
    if (token.ends_with('\n')) token.pop_back();
    if (token.ends_with('\r')) token.pop_back();
    if (token.empty()) throw ConfigError("AGENT_TOKEN_FILE: " + t.token_file + " is empty");
    for (const char ch : token) {
      const auto c = static_cast<unsigned char>(ch);
      // Also keeps the header from being split: no CR, LF or NUL can reach it.
      if (c < 0x20 || c == 0x7F) {
        throw ConfigError("AGENT_TOKEN_FILE: " + t.token_file + " holds a control character");
      }
    }
    t.token = std::move(token);
  }
  return t;
}

}  // namespace detail

AgentConfig load_config(const ConfigSources& sources) {
  AgentConfig config;
  config.hostname = detail::resolve_hostname(sources);
  detail::check_hostname_component(config.hostname);
  const std::string state_dir = sources.state_root + "/" + config.hostname;
  config.node_file = state_dir + "/node.json";
  config.health_dir = sources.state_root + "/health/" + config.hostname + "/";

  const auto endpoint = sources.env("MASTER_ENDPOINT");
  if (!endpoint) throw ConfigError("MASTER_ENDPOINT environment variable is not set");
  config.master_endpoint = detail::normalise_master_endpoint(*endpoint);
  config.report_interval_seconds =
      detail::read_report_interval(sources.env("REPORT_INTERVAL_SECONDS"));
  config.transport = detail::read_transport_settings(sources.env);

  make_directories(state_dir);
  make_directories(config.health_dir);

  config.version = get_version();
  config.request_timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  return config;
}

}  // namespace tovik::agent
