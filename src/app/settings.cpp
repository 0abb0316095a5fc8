#include "app/settings.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace tovik::agent {
namespace {

SettingValue text(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

SettingValue credential(const AgentConfig& c, Credentials::Kind kind) {
  return text(c.transport.path(kind));
}

constexpr auto NO_FIELD = [](const AgentConfig&) -> SettingValue { return nullptr; };

const KnownSetting SETTINGS[] = {
    {"AGENT_HOSTNAME", "hostname", [](const AgentConfig& c) { return text(c.hostname); }},
    {"MASTER_ENDPOINT", "master_endpoint",
     [](const AgentConfig& c) { return text(c.master_endpoint); }},
    {"AGENT_MASTER_FALLBACK_ENDPOINTS", "master_fallback_endpoints",
     [](const AgentConfig& c) {
       std::string listed;
       for (const std::string& e : c.network.fallback_endpoints) {
         listed += (listed.empty() ? "" : ",") + e;
       }
       return text(listed);
     }},
    {"AGENT_MASTER_ORDER", "master_order",
     [](const AgentConfig& c) -> SettingValue {
       return std::string(master_order_name(c.network.master_order));
     }},
    {"AGENT_MASTER_FAILBACK_SECONDS", "master_failback_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.network.failback_seconds; }},
    {"REPORT_INTERVAL_SECONDS", "report_interval_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.report_interval_seconds; }},
    {"AGENT_TLS_CA_FILE", "tls_ca_file",
     [](const AgentConfig& c) { return credential(c, Credentials::ca); }},
    {"AGENT_TLS_CERT_FILE", "tls_cert_file",
     [](const AgentConfig& c) { return credential(c, Credentials::cert); }},
    {"AGENT_TLS_KEY_FILE", "tls_key_file",
     [](const AgentConfig& c) { return credential(c, Credentials::key); }},
    {"AGENT_TOKEN_FILE", "token_file",
     [](const AgentConfig& c) { return credential(c, Credentials::token); }},
    {"AGENT_START_SPLAY_SECONDS", "start_splay_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.fleet.start_splay_seconds; }},
    {"AGENT_JITTER_SECONDS", "jitter_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.fleet.jitter_seconds; }},
    {"AGENT_REREGISTER_AFTER_NOT_FOUND", "reregister_after_not_found",
     [](const AgentConfig& c) -> SettingValue { return c.fleet.reregister_after_not_found; }},
    {"AGENT_HEALTH_MAX_AGE_SECONDS", "health_max_age_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.fleet.health_max_age_seconds; }},
    {"AGENT_HEALTH_READ_TIMEOUT_SECONDS", "health_read_timeout_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.fleet.health_read_timeout_seconds; }},
    {"AGENT_MEMORY_SOURCE", "memory_source",
     [](const AgentConfig& c) -> SettingValue {
       return std::string(memory_source_name(c.fleet.memory_source));
     }},
    {"AGENT_HEARTBEAT_FILE", "heartbeat_file",
     [](const AgentConfig& c) { return text(c.fleet.heartbeat_file); }},
    {"AGENT_REPORT_ON_CHANGE", "report_on_change",
     [](const AgentConfig& c) -> SettingValue {
       return std::string(c.fleet.report_on_change ? "true" : "false");
     }},
    {"AGENT_REPORT_MIN_GAP_SECONDS", "report_min_gap_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.fleet.report_min_gap_seconds; }},
    {"AGENT_CONNECTION_MAX_AGE_SECONDS", "connection_max_age_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.network.connection_max_age_seconds; }},
    {"AGENT_REQUEST_COMPRESSION", "request_compression",
     [](const AgentConfig& c) -> SettingValue {
       return std::string(compression_name(c.network.compression));
     }},
    {"AGENT_RETRY_AFTER_MAX_SECONDS", "retry_after_max_seconds",
     [](const AgentConfig& c) -> SettingValue { return c.network.retry_after_max_seconds; }},
    {"AGENT_IP_SOURCE", "ip_source",
     [](const AgentConfig& c) -> SettingValue {
       return std::string(ip_source_name(c.network.ip_source));
     }},
    {"AGENT_MACHINE_ID_FILE", "machine_id_file",
     [](const AgentConfig& c) { return text(c.network.machine_id_file); }},
    {"AGENT_METRICS_FILE", "metrics_file",
     [](const AgentConfig& c) { return text(c.observe.metrics_file); }},
    {"AGENT_TLS_CERT_EXPIRY_WARN_DAYS", "tls_cert_expiry_warn_days",
     [](const AgentConfig& c) -> SettingValue { return c.observe.cert_expiry_warn_days; }},
    {"AGENT_VERSION_OVERRIDE", "", NO_FIELD},
    {"AGENT_LOG_LEVEL", "", NO_FIELD},
    {"AGENT_LOG_FORMAT", "", NO_FIELD},
};

constexpr std::string_view OURS = "AGENT_";
// The specified settings' families: a name of theirs that is no setting is one a user meant.
constexpr std::string_view FAMILIES[] = {"AGENT_", "MASTER_", "REPORT_"};
constexpr std::size_t NEAR = 2;

std::string_view family_of(std::string_view name) {
  for (const std::string_view f : FAMILIES) {
    if (name.starts_with(f)) return f;
  }
  return {};
}
// The one setting of a family other than AGENT_ (MASTER_ENDPOINT, REPORT_INTERVAL_SECONDS).
std::optional<std::string> only_setting_of(std::string_view family) {
  if (family.empty() || family == OURS) return std::nullopt;
  std::optional<std::string> only;
  for (const KnownSetting& s : SETTINGS) {
    if (!s.variable.starts_with(family)) continue;
    if (only) return std::nullopt;
    only = std::string(s.variable);
  }
  return only;
}

}  // namespace

std::span<const KnownSetting> known_settings() { return SETTINGS; }

std::vector<std::pair<std::string_view, SettingValue>> setting_values(const AgentConfig& config) {
  std::vector<std::pair<std::string_view, SettingValue>> values;
  for (const KnownSetting& s : SETTINGS) {
    if (!s.field.empty()) values.emplace_back(s.field, s.value(config));
  }
  return values;
}

namespace detail {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace detail

std::vector<UnknownSetting> unknown_settings(const std::vector<std::string>& names) {
  std::vector<UnknownSetting> unknown;
  for (const std::string& name : names) {
    std::string_view nearest;
    std::size_t distance = static_cast<std::size_t>(-1);
    for (const KnownSetting& s : SETTINGS) {
      // The distance is at least the difference in length: no nearer name to be found here.
      const std::size_t gap = name.size() > s.variable.size() ? name.size() - s.variable.size()
                                                              : s.variable.size() - name.size();
      if (gap >= distance) continue;
      const std::size_t d = detail::edit_distance(name, s.variable);
      if (d < distance) distance = d, nearest = s.variable;
    }
    if (distance == 0) continue;
    const std::string_view family = family_of(name);
    if (distance > NEAR && family.empty()) continue;  // HOME, LANG, KUBERNETES_*
    // An AGENT_* name far from every setting is told without a guess; MASTER_URL and
    // REPORT_INTERVAL are guessed as their family's one setting.
    const bool near = distance <= std::max(NEAR, name.size() / 3);
    unknown.push_back({name, near ? std::optional<std::string>(nearest) : only_setting_of(family)});
  }
  return unknown;
}

}  // namespace tovik::agent
