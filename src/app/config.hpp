// The configuration record: settings from the environment, the per-host paths derived from the
// host name, and the creation of the directories those paths need.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/credentials.hpp"
#include "app/environment.hpp"

namespace tovik::agent {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t DEFAULT_REPORT_INTERVAL_SECONDS = 60;
inline constexpr std::int64_t REQUEST_TIMEOUT_SECONDS = 10;
inline constexpr std::int64_t DEFAULT_HEALTH_READ_TIMEOUT_SECONDS = 10;
inline constexpr std::int64_t MAX_HEALTH_READ_TIMEOUT_SECONDS = 24 * 60 * 60;
inline constexpr std::int64_t DEFAULT_REPORT_MIN_GAP_SECONDS = 1;
inline constexpr std::string_view STATE_ROOT = "/private/tovik/agent";

// Where the node's memory size comes from.
enum class MemorySource {
  cgroup,   // the cgroup v2 limit when there is one, else the machine's total
  machine,  // the machine's total (MemTotal), whatever limit the agent itself runs under
};

// How request bodies travel.
enum class RequestCompression {
  none,  // as they are
  gzip,  // bodies of at least GZIP_MIN_BODY_BYTES with Content-Encoding: gzip
};

// Where the reported `ip` comes from.
enum class IpSource {
  route,   // the source address of the route to a public address, then the host name's
  master,  // the source address of the route to the master (the address the master sees)
};

// The order in which the master's endpoints are tried.
enum class MasterOrder {
  listed,  // as listed: MASTER_ENDPOINT, then the fallbacks
  spread,  // first choices spread by a stable hash of the host name, the rest in an order of its
           // own
};

// The transport at fleet scale; unset, each is what libcurl and the specified agent do, but
// for the connection's age (a kept-alive connection lives five minutes, not for ever).
struct TransportSettings {
  std::int64_t connection_max_age_seconds = 300;  // AGENT_CONNECTION_MAX_AGE_SECONDS, 0: none
  RequestCompression compression = RequestCompression::none;  // AGENT_REQUEST_COMPRESSION
  std::int64_t retry_after_max_seconds = 0;  // AGENT_RETRY_AFTER_MAX_SECONDS, 0: ignored
  IpSource ip_source = IpSource::route;      // AGENT_IP_SOURCE
  std::string machine_id_file;               // AGENT_MACHINE_ID_FILE, empty: no check
  // AGENT_MASTER_FALLBACK_ENDPOINTS: other base URLs of the same master, normalised as
  // MASTER_ENDPOINT is; empty: MASTER_ENDPOINT alone.
  std::vector<std::string> fallback_endpoints;
  MasterOrder master_order = MasterOrder::listed;  // AGENT_MASTER_ORDER
  std::int64_t failback_seconds = 0;               // AGENT_MASTER_FAILBACK_SECONDS, 0: never
};

// The opt-in fleet behaviour; 0 (and unset) everywhere means the specified behaviour.
struct FleetSettings {
  std::int64_t start_splay_seconds = 0;         // AGENT_START_SPLAY_SECONDS
  std::int64_t jitter_seconds = 0;              // AGENT_JITTER_SECONDS
  std::int64_t reregister_after_not_found = 0;  // AGENT_REREGISTER_AFTER_NOT_FOUND
  std::int64_t health_max_age_seconds = 0;      // AGENT_HEALTH_MAX_AGE_SECONDS
  // AGENT_HEALTH_READ_TIMEOUT_SECONDS: how long the health directory's listing, or one file,
  // may take (positive, at most MAX_HEALTH_READ_TIMEOUT_SECONDS).
  std::int64_t health_read_timeout_seconds = DEFAULT_HEALTH_READ_TIMEOUT_SECONDS;
  MemorySource memory_source = MemorySource::cgroup;  // AGENT_MEMORY_SOURCE
  std::string heartbeat_file;                         // AGENT_HEARTBEAT_FILE, empty: none
  bool report_on_change = false;                      // AGENT_REPORT_ON_CHANGE
  // AGENT_REPORT_MIN_GAP_SECONDS: the shortest time from a report's end to an early report's
  // start (positive).
  std::int64_t report_min_gap_seconds = DEFAULT_REPORT_MIN_GAP_SECONDS;
};

// What the agent tells the node's monitoring.
struct ObservabilitySettings {
  std::string metrics_file;                 // AGENT_METRICS_FILE, empty: none
  std::int64_t cert_expiry_warn_days = 14;  // AGENT_TLS_CERT_EXPIRY_WARN_DAYS
};

struct AgentConfig {
  std::string hostname;
  std::string state_dir;  // the per-host directory that holds node.json
  std::string node_file;
  std::string version;
  std::string master_endpoint;
  std::int64_t report_interval_seconds = DEFAULT_REPORT_INTERVAL_SECONDS;
  std::string health_dir;
  std::int64_t request_timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  // How the agent authenticates the master and itself, read and checked at start.
  Credentials transport;
  FleetSettings fleet;
  TransportSettings network;
  ObservabilitySettings observe;
};

// What load_config reads from outside; the defaults are the real process and file system.
struct ConfigSources {
  EnvLookup env = real_env;
  std::function<std::string()> system_hostname;  // empty means gethostname()
  std::string state_root = std::string(STATE_ROOT);
  // The agent creates its per-host directories; the check tool, which writes nothing, does not.
  bool create_directories = true;
};

// Reads and checks every setting, in this order: the host name, MASTER_ENDPOINT,
// REPORT_INTERVAL_SECONDS, the credential files, the fleet settings; then creates the per-host
// state directory and the health directory (with their parents) and determines the version.
// Throws ConfigError for a bad setting (then no directory has been created) and
// std::system_error when a directory cannot be created.
AgentConfig load_config(const ConfigSources& sources = {});

// A normalised endpoint as libcurl reads it, the one parser the requests, the log's masking, the
// check tool and AGENT_IP_SOURCE=master all go by. The port is the scheme's when none is given;
// the password is decoded (empty when there is none).
// MASTER_ENDPOINT and its fallbacks, at most: each costs a session, and a request may try each.
inline constexpr std::size_t MAX_MASTER_ENDPOINTS = 16;

struct EndpointParts {
  std::string host, port, password;
  std::string password_as_written;  // percent-encoded, as it stands in the URL
};
// Throws ConfigError when libcurl cannot read it, or when an '@' stands anywhere but at the end
// of the user name and password (the masking, and anyone reading it, would see another host
// than the requests go to).
EndpointParts parse_endpoint(std::string_view endpoint, std::string_view name = "MASTER_ENDPOINT");

std::string_view memory_source_name(MemorySource source);
std::string_view compression_name(RequestCompression compression);
std::string_view ip_source_name(IpSource source);
std::string_view master_order_name(MasterOrder order);

// MASTER_ENDPOINT and the fallbacks, in the order a request tries them (AGENT_MASTER_ORDER).
std::vector<std::string> master_endpoints(const AgentConfig& config);

namespace detail {
std::string resolve_hostname(const ConfigSources& sources);
// `name` is the setting the endpoint comes from, for the error texts.
std::string normalise_master_endpoint(std::string_view value,
                                      std::string_view name = "MASTER_ENDPOINT");
// The form two endpoints are compared in: scheme and host in lower case, no default port, the
// path without dot segments or a final '/'.
std::string endpoint_identity(std::string_view endpoint);
// AGENT_MASTER_FALLBACK_ENDPOINTS: comma-separated, blanks around entries trimmed, each
// normalised; an empty entry, a bad one, one listed twice (MASTER_ENDPOINT included, compared by
// endpoint_identity) or more than MAX_MASTER_ENDPOINTS in all fails.
std::vector<std::string> read_fallback_endpoints(const std::optional<std::string>& raw_value,
                                                 const std::string& master_endpoint);
// Where `spread` starts a list of `count` endpoints for this host name: a stable hash, the same
// at every start and on every build, that spreads host names evenly.
std::size_t spread_start(std::string_view hostname, std::size_t count);
// The whole `spread` order: spread_start first, then the others in an order drawn from the same
// hash, so that the agents of a replica that dies divide evenly over the rest.
std::vector<std::size_t> spread_order(std::string_view hostname, std::size_t count);
// Whether a normalised endpoint came from a scheme in another case ("HTTP://master"): only the
// lower-case schemes are recognised, so that one became part of the host name.
bool scheme_taken_as_host(std::string_view endpoint);
std::int64_t read_report_interval(const std::optional<std::string>& raw_value);
// A whole number of seconds (or a count) by the rules of REPORT_INTERVAL_SECONDS, but 0 allowed;
// unset or blank means 0.
std::int64_t read_count_setting(const char* name, const std::optional<std::string>& raw_value);
// "cgroup" or "machine", any case, blanks trimmed; unset or blank means cgroup.
MemorySource read_memory_source(const std::optional<std::string>& raw_value);
FleetSettings read_fleet_settings(const EnvLookup& env);
// The transport settings; counts by read_count_setting's rules, the connection's age 300 when
// unset or blank, names any case with blanks trimmed.
TransportSettings read_transport_network_settings(const EnvLookup& env);
ObservabilitySettings read_observability_settings(const EnvLookup& env);
// "name (uid N)", or "uid N" for a user without a name.
std::string user_text(uid_t uid);
// Why `path` cannot be written, with this process's user and the owner of the nearest entry
// there is: "<path> cannot be written by user nobody (uid 65534): Permission denied;
// /private/tovik/agent is owned by root (uid 0)".
std::string not_writable(const std::string& path, int error);
// make_directories, with a ConfigError from not_writable when permissions refuse it.
void make_agent_directory(const std::string& path, mode_t mode);
// A ConfigError unless this process may write in the per-host state directory and open its
// host lock.
void check_state_writable(const std::string& state_dir);
// Fails unless the name stays a single path component.
void check_hostname_component(const std::string& hostname);
// The TLS and token settings (blanks around the paths trimmed), read and checked by the rules of
// Credentials::load; a failure is a ConfigError.
Credentials read_transport_settings(const EnvLookup& env);
}  // namespace detail

}  // namespace tovik::agent
