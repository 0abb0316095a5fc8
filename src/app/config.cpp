#include "app/config.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "app/ascii.hpp"
#include "app/file.hpp"
#include "app/integer.hpp"
#include "app/state.hpp"
#include "app/version.hpp"

namespace tovik::agent {

namespace detail {

std::string resolve_hostname(const ConfigSources& sources) {
  // An empty AGENT_HOSTNAME counts as unset. The value is taken as it stands, without the trimming
  // other settings get.
  if (auto name = sources.env("AGENT_HOSTNAME"); name && !name->empty()) return *name;
  return sources.system_hostname ? sources.system_hostname() : system_hostname();
}

void check_hostname_component(const std::string& hostname) {
  // An empty name would put node.json straight under the state root.
  if (hostname.empty()) throw ConfigError("Host name must not be empty");
  // The name becomes a directory under the state root and under health/. A '/' or ".." would lead
  // the paths elsewhere, "." would make the state directory the root itself, and a NUL would cut
  // the path short at the system call.
  if (hostname.find('/') != std::string::npos || hostname.find('\0') != std::string::npos ||
      hostname == "." || hostname == "..") {
    throw ConfigError("Host name must be a single path component (no '/' or NUL, not '.' or '..')");
  }
  // The per-host state directory would then be the health root, where checkers write.
  if (hostname == "health") throw ConfigError("Host name must not be 'health' (the health root)");
}

namespace {

// The scheme of "<letters>://...", or nothing.
std::optional<std::string_view> scheme_of(std::string_view url) {
  const auto end = url.find("://");
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  for (const char c : url.substr(0, end)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  return url.substr(0, end);
}

// The host of "http(s)://[userinfo@]host[:port][/...]": empty when there is none.
std::string_view host_of(std::string_view url) {
  // `url` must contain "://". With npos the sum would wrap to 2 and cut in the wrong place, so
  // normalise_master_endpoint adds a missing scheme before it calls this.
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own, so it ends at ']' and keeps its brackets. Without a ']'
  // npos + 1 wraps to 0, and the host comes out empty, which the caller refuses.
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

}  // namespace detail

namespace {
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
CurlUrl new_curl_url() {
  CurlUrl url(curl_url(), curl_url_cleanup);
  // curl_url gives null when it cannot allocate the handle.
  if (!url) throw std::bad_alloc();
  return url;
}
// One part of a URL libcurl has read; empty when it has none.
std::string url_part(CURLU* url, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  // curl_url_get reports an absent part as an error code, which is why a failure reads as an empty
  // part. The string it does give belongs to libcurl's allocator and goes back through curl_free.
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string s(value);
  curl_free(value);
  return s;
}
}  // namespace

EndpointParts parse_endpoint(std::string_view endpoint, std::string_view name) {
  const std::string n(name);
  const auto scheme_end = endpoint.find("://");
  const std::string_view rest =
      scheme_end == std::string_view::npos ? endpoint : endpoint.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::size_t at = rest.find('@');
  if (at != std::string_view::npos &&
      (at > authority_end || rest.find('@', at + 1) != std::string_view::npos)) {
    throw ConfigError(n +
                      " has an '@' that does not end its user name and password; "
                      "percent-encode '@' as %40 and '/' as %2F in them");
  }
  const CurlUrl url = new_curl_url();
  const std::string text(endpoint);
  // With no flags set libcurl does not guess a scheme, so text without one is refused here.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
      rc != CURLUE_OK) {
    throw ConfigError(n + " is not a URL: " + std::string(curl_url_strerror(rc)));
  }
  const auto part = [&](CURLUPart which, unsigned flags) {
    return url_part(url.get(), which, flags);
  };
  // A missing port becomes the scheme's own, 443 for https. The password is taken twice, decoded
  // and as written: "p%40w" gives "p@w" and "p%40w".
  EndpointParts parts{part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT),
                      part(CURLUPART_PASSWORD, CURLU_URLDECODE), part(CURLUPART_PASSWORD, 0)};
  // The host as the resolver takes it: an IPv6 literal without its brackets.
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    // "[::1]" has 5 characters, so the 3 from index 1 are kept: "::1".
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

namespace detail {

std::string normalise_master_endpoint(std::string_view value, std::string_view name) {
  const std::string n(name);
  std::string endpoint(trim_spaces(value));
  if (endpoint.empty()) throw ConfigError(n + " environment variable is required");
  // No URL holds one, and libcurl would read a NUL as the URL's end: what the log shows and what
  // is asked for would differ.
  if (std::any_of(endpoint.begin(), endpoint.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
      })) {
    throw ConfigError(n + " holds a control character");
  }
  // Made "http://ftp://..." by the rule below, another scheme would never work: refused. A
  // scheme of http or https in another case is taken as a host name, as it always was (with a
  // warning at start).
  if (const auto scheme = scheme_of(endpoint)) {
    const std::string lower = ascii_lower(*scheme);
    if (lower != "http" && lower != "https") {
      throw ConfigError(n + " must be an http:// or https:// URL, not " + std::string(*scheme) +
                        "://");
    }
  }
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    endpoint.insert(0, "http://");
  }
  if (host_of(endpoint).empty()) throw ConfigError(n + " names no host");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  parse_endpoint(endpoint,
                 name);  // what libcurl cannot read, or reads otherwise than the log shows
  return endpoint;
}

std::string endpoint_identity(std::string_view endpoint) {
  const CurlUrl url = new_curl_url();
  const std::string text(endpoint);
  // libcurl removes the dot segments of the path as it reads it.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return text;
  const auto part = [&](CURLUPart which, unsigned flags) {
    return url_part(url.get(), which, flags);
  };
  std::string id = ascii_lower(part(CURLUPART_SCHEME, 0)) + "://";
  // User name, password, path and query keep their case, because a server may tell them apart by
  // it; scheme and host are lower-cased.
  if (const std::string user = part(CURLUPART_USER, 0); !user.empty()) {
    id += user;
    if (const std::string password = part(CURLUPART_PASSWORD, 0); !password.empty()) {
      id += ':' + password;
    }
    id += '@';
  }
  id += ascii_lower(part(CURLUPART_HOST, 0));
  // CURLU_NO_DEFAULT_PORT leaves out a port equal to the scheme's own: ":443" disappears from an
  // https endpoint, ":8443" stays.
  if (const std::string port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT); !port.empty()) {
    id += ':' + port;
  }
  std::string path = part(CURLUPART_PATH, 0);
  while (!path.empty() && path.back() == '/') path.pop_back();
  id += path;
  if (const std::string query = part(CURLUPART_QUERY, 0); !query.empty()) id += '?' + query;
  return id;
}

std::vector<std::string> read_fallback_endpoints(const std::optional<std::string>& raw_value,
                                                 const std::string& master_endpoint) {
  std::vector<std::string> endpoints;
  if (!raw_value || trim_spaces(*raw_value).empty()) return endpoints;
  const std::string_view raw = *raw_value;
  // Starting with the master's identity means that a fallback repeating MASTER_ENDPOINT is refused
  // like a repeated fallback.
  std::vector<std::string> seen{endpoint_identity(master_endpoint)};
  for (std::size_t start = 0; start <= raw.size();) {
    const std::size_t comma = std::min(raw.find(',', start), raw.size());
    const std::string_view entry = trim_spaces(raw.substr(start, comma - start));
    const std::string place =
        "AGENT_MASTER_FALLBACK_ENDPOINTS entry " + std::to_string(endpoints.size() + 1);
    if (entry.empty()) throw ConfigError(place + " is empty");
    // Without a scheme it would become http://, as MASTER_ENDPOINT does; a fallback is a URL.
    if (!entry.starts_with("http://") && !entry.starts_with("https://")) {
      throw ConfigError(place + " must be an http:// or https:// URL");
    }
    // The master takes one of the MAX_MASTER_ENDPOINTS places, so the entry that would exceed the
    // rest is refused before it is parsed.
    if (endpoints.size() + 1 >= MAX_MASTER_ENDPOINTS) {
      throw ConfigError("AGENT_MASTER_FALLBACK_ENDPOINTS lists more than " +
                        std::to_string(MAX_MASTER_ENDPOINTS - 1) + " endpoints");
    }
    std::string endpoint = normalise_master_endpoint(entry, place);
    // The same endpoint however written: host case, the default port, dot segments.
    std::string identity = endpoint_identity(endpoint);
    if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
      throw ConfigError(place + " names an endpoint listed before it");
    }
    seen.push_back(std::move(identity));
    endpoints.push_back(std::move(endpoint));
    start = comma + 1;
  }
  return endpoints;
}

namespace {
// FNV-1a, then a finaliser (splitmix64's) so that names alike in all but a digit still land
// apart; written out here so no library's hash can change it.
std::uint64_t mix(std::uint64_t h) {
  // Each step can be undone, a shifted xor or a multiplication by an odd number, so different
  // inputs keep different results. Unsigned arithmetic wraps by definition, so the outcome is the
  // same on all platforms.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}
std::uint64_t host_hash(std::string_view hostname) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : hostname) {
    // Without the cast a byte above 127 would be sign-extended where char is signed, and the same
    // name would hash differently across platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return mix(h);
}
}  // namespace

// The place follows from the name and the count alone, so a host finds it again after a restart
// without asking anyone. A change to the hash or its constants would move hosts to other
// endpoints. The zero test avoids a division by zero.
std::size_t spread_start(std::string_view hostname, std::size_t count) {
  if (count == 0) return 0;
  return static_cast<std::size_t>(host_hash(hostname) % count);
}

std::vector<std::size_t> spread_order(std::string_view hostname, std::size_t count) {
  std::vector<std::size_t> order;
  if (count == 0) return order;
  // The start goes in front and the other indexes follow in rising order, so the result holds each
  // index once; master_endpoints relies on that.
  const std::size_t first = spread_start(hostname, count);
  order.push_back(first);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != first) order.push_back(i);
  }
  // The rest in an order of the host's own (Fisher-Yates on splitmix64, seeded from the same
  // hash): when a replica dies, its agents divide evenly over the others, not onto the next.
  std::uint64_t state = host_hash(hostname) ^ 0x9e3779b97f4a7c15ULL;
  // Position 0 is left out of the shuffle, so spread_start stays first. With count 4 and first 2
  // the order begins as 2, 0, 1, 3; i runs 3, then 2, and j is drawn from 1 to 3, then from 1 to
  // 2. With one or two endpoints nothing is swapped.
  for (std::size_t i = order.size() - 1; i > 1; --i) {
    state += 0x9e3779b97f4a7c15ULL;
    const std::size_t j = 1 + static_cast<std::size_t>(mix(state) % i);  // in [1, i]
    std::swap(order[i], order[j]);
  }
  return order;
}

bool scheme_taken_as_host(std::string_view endpoint) {
  if (!endpoint.starts_with("http://")) return false;
  const std::string_view rest = endpoint.substr(7);
  const std::string lower = ascii_lower(rest.substr(0, 8));
  const bool looks_like_scheme = lower.starts_with("http://") || lower.starts_with("https://");
  return looks_like_scheme && !rest.starts_with("http://") && !rest.starts_with("https://");
}

namespace {

// A decimal setting by the rules of REPORT_INTERVAL_SECONDS; `least` is 1 or 0.
std::int64_t read_integer_setting(const char* name, const std::string& raw, std::int64_t least) {
  const std::string n(name);
  const char* const positive = least > 0 ? " must be positive" : " must not be negative";
  const ParsedInteger parsed = parse_decimal_integer(raw);
  switch (parsed.status) {
    case ParsedInteger::Status::invalid:
      throw ConfigError(n + " must be an integer");
    case ParsedInteger::Status::out_of_range:
      // A number beyond the range still has a sign: one far below zero gets the message for values
      // under `least`, the other the one about size.
      if (parsed.negative) throw ConfigError(n + positive);
      throw ConfigError(n + " is too large (at most 9223372036854775807)");
    case ParsedInteger::Status::ok:
      break;
  }
  if (parsed.value < least) throw ConfigError(n + positive);
  return parsed.value;
}

}  // namespace

std::int64_t read_report_interval(const std::optional<std::string>& raw_value) {
  // Unset or blank gives the default, but an explicit 0 is an error, since the least value allowed
  // is 1.
  if (!raw_value || trim_spaces(*raw_value).empty()) return DEFAULT_REPORT_INTERVAL_SECONDS;
  return read_integer_setting("REPORT_INTERVAL_SECONDS", *raw_value, 1);
}

std::int64_t read_count_setting(const char* name, const std::optional<std::string>& raw_value) {
  // Unset and blank both read as 0. A setting with another default must therefore be tested for a
  // value before this is called, as for the connection age and the certificate warning days.
  if (!raw_value || trim_spaces(*raw_value).empty()) return 0;
  return read_integer_setting(name, *raw_value, 0);
}

MemorySource read_memory_source(const std::optional<std::string>& raw_value) {
  const std::string name = ascii_lower(trim_spaces(raw_value.value_or("")));
  if (name.empty() || name == "cgroup") return MemorySource::cgroup;
  if (name == "machine") return MemorySource::machine;
  throw ConfigError("AGENT_MEMORY_SOURCE must be cgroup or machine");
}

namespace {
// Unset and blank both become an empty string, so the callers cannot tell them apart.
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
    // Passed on as a ConfigError, so a problem with the credential files reaches the caller of
    // load_config like other bad settings.
    throw ConfigError(e.what());
  }
}

namespace {
// One of `names` (any case, blanks trimmed; unset or blank is the first), as its index.
std::size_t read_choice(const char* name, const std::optional<std::string>& raw,
                        std::initializer_list<std::string_view> names) {
  const std::string value = ascii_lower(trim_spaces(raw.value_or("")));
  // Index 0 is also what the first name gives, so the order of `names` decides the default.
  if (value.empty()) return 0;
  std::size_t index = 0;
  for (std::string_view choice : names) {
    if (value == choice) return index;
    ++index;
  }
  std::string listed;
  for (std::string_view choice : names)
    listed += (listed.empty() ? "" : " or ") + std::string(choice);
  throw ConfigError(std::string(name) + " must be " + listed);
}
}  // namespace

FleetSettings read_fleet_settings(const EnvLookup& env) {
  FleetSettings f;
  const auto count = [&](const char* name) { return read_count_setting(name, env(name)); };
  f.start_splay_seconds = count("AGENT_START_SPLAY_SECONDS");
  f.jitter_seconds = count("AGENT_JITTER_SECONDS");
  f.reregister_after_not_found = count("AGENT_REREGISTER_AFTER_NOT_FOUND");
  f.health_max_age_seconds = count("AGENT_HEALTH_MAX_AGE_SECONDS");
  if (const auto t = env("AGENT_HEALTH_READ_TIMEOUT_SECONDS"); t && !trim_spaces(*t).empty()) {
    f.health_read_timeout_seconds =
        read_integer_setting("AGENT_HEALTH_READ_TIMEOUT_SECONDS", *t, 1);
    // A wait is a deadline on the steady clock: a day is more than any storage deserves.
    if (f.health_read_timeout_seconds > MAX_HEALTH_READ_TIMEOUT_SECONDS) {
      throw ConfigError("AGENT_HEALTH_READ_TIMEOUT_SECONDS is too large (at most 86400)");
    }
  }
  f.memory_source = read_memory_source(env("AGENT_MEMORY_SOURCE"));
  f.heartbeat_file = setting(env, "AGENT_HEARTBEAT_FILE");
  f.report_on_change =
      read_choice("AGENT_REPORT_ON_CHANGE", env("AGENT_REPORT_ON_CHANGE"), {"false", "true"}) == 1;
  if (const auto g = env("AGENT_REPORT_MIN_GAP_SECONDS"); g && !trim_spaces(*g).empty()) {
    f.report_min_gap_seconds = read_integer_setting("AGENT_REPORT_MIN_GAP_SECONDS", *g, 1);
  }
  return f;
}

TransportSettings read_transport_network_settings(const EnvLookup& env) {
  TransportSettings t;
  if (const auto age = env("AGENT_CONNECTION_MAX_AGE_SECONDS"); age && !trim_spaces(*age).empty()) {
    t.connection_max_age_seconds = read_count_setting("AGENT_CONNECTION_MAX_AGE_SECONDS", age);
  }
  // The index is cast straight to the enumeration, so the names must be listed in the order of its
  // values. The same holds for the address source and the master order below.
  t.compression = static_cast<RequestCompression>(
      read_choice("AGENT_REQUEST_COMPRESSION", env("AGENT_REQUEST_COMPRESSION"), {"none", "gzip"}));
  t.retry_after_max_seconds =
      read_count_setting("AGENT_RETRY_AFTER_MAX_SECONDS", env("AGENT_RETRY_AFTER_MAX_SECONDS"));
  t.ip_source = static_cast<IpSource>(
      read_choice("AGENT_IP_SOURCE", env("AGENT_IP_SOURCE"), {"route", "master"}));
  t.machine_id_file = setting(env, "AGENT_MACHINE_ID_FILE");
  t.master_order = static_cast<MasterOrder>(
      read_choice("AGENT_MASTER_ORDER", env("AGENT_MASTER_ORDER"), {"listed", "spread"}));
  t.failback_seconds =
      read_count_setting("AGENT_MASTER_FAILBACK_SECONDS", env("AGENT_MASTER_FAILBACK_SECONDS"));
  return t;
}

ObservabilitySettings read_observability_settings(const EnvLookup& env) {
  ObservabilitySettings o;
  o.metrics_file = setting(env, "AGENT_METRICS_FILE");
  if (const auto days = env("AGENT_TLS_CERT_EXPIRY_WARN_DAYS");
      days && !trim_spaces(*days).empty()) {
    o.cert_expiry_warn_days = read_count_setting("AGENT_TLS_CERT_EXPIRY_WARN_DAYS", days);
  }
  return o;
}

}  // namespace detail

std::string_view compression_name(RequestCompression compression) {
  // Gives the word the setting is written with; a value other than gzip reads as "none".
  return compression == RequestCompression::gzip ? "gzip" : "none";
}

std::string_view ip_source_name(IpSource source) {
  return source == IpSource::master ? "master" : "route";
}

std::string_view master_order_name(MasterOrder order) {
  return order == MasterOrder::spread ? "spread" : "listed";
}

std::vector<std::string> master_endpoints(const AgentConfig& config) {
  // The master has index 0 and the fallbacks follow as listed; the indexes from spread_order refer
  // to this list.
  std::vector<std::string> endpoints{config.master_endpoint};
  endpoints.insert(endpoints.end(), config.network.fallback_endpoints.begin(),
                   config.network.fallback_endpoints.end());
  if (config.network.master_order == MasterOrder::spread) {
    std::vector<std::string> spread;
    for (const std::size_t i : detail::spread_order(config.hostname, endpoints.size())) {
      // Moving the strings out works because each index comes up once; a repeated one could find
      // its string already emptied.
      spread.push_back(std::move(endpoints[i]));
    }
    return spread;
  }
  return endpoints;
}

std::string_view memory_source_name(MemorySource source) {
  return source == MemorySource::machine ? "machine" : "cgroup";
}

namespace detail {

std::string user_text(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  if (const passwd* pw = ::getpwuid(uid)) return std::string(pw->pw_name) + " (" + number + ")";
  return number;
}

std::string not_writable(const std::string& path, int error) {
  // The entry itself, or the nearest directory above it that is there: whose it is says who
  // can fix it.
  std::string existing = path;
  while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
  struct stat st {};
  while (::lstat(existing.c_str(), &st) != 0 && existing.find('/') != std::string::npos) {
    existing.erase(std::max<std::size_t>(existing.find_last_of('/'), 1));
  }
  return path + " cannot be written by user " + user_text(::geteuid()) + ": " +
         std::strerror(error) + "; " + existing + " is owned by " + user_text(st.st_uid);
}

void make_agent_directory(const std::string& path, mode_t mode) {
  try {
    make_directories(path, mode);
  } catch (const std::system_error& e) {
    const int error = e.code().value();
    if (error == EACCES || error == EPERM || error == EROFS) {
      throw ConfigError(not_writable(path, error));
    }
    throw;
  }
}

void check_state_writable(const std::string& state_dir) {
  // The agent replaces node.json and the machine-id record in the directory, and opens the
  // host lock; a start that cannot would fail later, at every save, with a less clear word.
  if (::faccessat(AT_FDCWD, state_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw ConfigError(not_writable(state_dir, errno));
  }
  const std::string lock = state_dir + "/" + std::string(HOST_LOCK_FILE);
  if (::faccessat(AT_FDCWD, lock.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != ENOENT) {
    throw ConfigError(not_writable(lock, errno));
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
  config.fleet = detail::read_fleet_settings(sources.env);
  config.network = detail::read_transport_network_settings(sources.env);
  config.network.fallback_endpoints = detail::read_fallback_endpoints(
      sources.env("AGENT_MASTER_FALLBACK_ENDPOINTS"), config.master_endpoint);
  config.observe = detail::read_observability_settings(sources.env);

  if (sources.create_directories) {
    detail::make_agent_directory(config.state_dir, STATE_DIRECTORY_MODE);
    detail::make_agent_directory(config.health_dir, SHARED_DIRECTORY_MODE);
    detail::check_state_writable(config.state_dir);
  }

  config.version = get_version();
  config.request_timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  return config;
}

}  // namespace tovik::agent
