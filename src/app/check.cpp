#include "app/check.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

#include "app/certificate.hpp"
#include "app/client.hpp"
#include "app/collector.hpp"
#include "app/config.hpp"
#include "app/health_reader.hpp"
#include "app/lifecycle.hpp"
#include "app/log.hpp"
#include "app/machine_id.hpp"
#include "app/state.hpp"
#include "app/version.hpp"

namespace tovik::agent {
namespace {

constexpr const char* USAGE =
    "usage: tovik-agent-check [--body] [--connect] [--json] [--version] [--help]\n"
    "Shows what tovik-agent would do on this node now, from the same environment and files,\n"
    "without registering, writing or locking anything.\n"
    "  (no option)  the settings, the per-host paths, node.json, the host lock, the metadata\n"
    "               and every health file with its verdict\n"
    "  --body       only the status body the next cycle would send, byte for byte\n"
    "  --connect    also resolve and connect to the master, show its TLS certificate and\n"
    "               the verification result, and send one HEAD of the base URL\n"
    "  --json       the report as one JSON document\n"
    "Exit status: 0 the agent would start and use every health file; 1 it would refuse to\n"
    "start; 2 it would start with warnings (a skipped health file, a client certificate near\n"
    "its end, --connect failing); 64 an unknown option.\n";

struct Options {
  bool body = false, connect = false, json = false, help = false, version = false;
  std::string unknown;
};

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (const std::string& a : args) {
    if (a == "--body") {
      o.body = true;
    } else if (a == "--connect") {
      o.connect = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (o.unknown.empty()) {
      o.unknown = a;
    }
  }
  return o;
}

// The report as it is built: the JSON document, and its text lines beside it.
class Report {
 public:
  void line(const std::string& text) { lines_ += text + "\n"; }
  JsonObject& json() { return json_; }
  void print(std::ostream& out, bool as_json) const {
    if (as_json) {
      out << write_json(json_, NonFinite::as_null) << "\n";
    } else {
      out << lines_;
    }
  }

 private:
  std::string lines_;
  JsonObject json_;
};

JsonValue or_null(const std::string& text) { return text.empty() ? JsonValue() : JsonValue(text); }

std::string shown(const std::string& text) { return text.empty() ? "(unset)" : text; }

// The settings as the agent loaded them; the endpoint's password masked, never a secret's content.
void report_settings(const AgentConfig& c, Report& r) {
  const Credentials& t = c.transport;
  const std::pair<const char*, std::string> settings[] = {
      {"hostname", c.hostname},
      {"master_endpoint", redact_url_passwords(c.master_endpoint)},
      {"version", c.version},
      {"report_interval_seconds", std::to_string(c.report_interval_seconds)},
      {"tls_ca_file", t.path(Credentials::ca)},
      {"tls_cert_file", t.path(Credentials::cert)},
      {"tls_key_file", t.path(Credentials::key)},
      {"token_file", t.path(Credentials::token)},
      {"start_splay_seconds", std::to_string(c.fleet.start_splay_seconds)},
      {"jitter_seconds", std::to_string(c.fleet.jitter_seconds)},
      {"reregister_after_not_found", std::to_string(c.fleet.reregister_after_not_found)},
      {"health_max_age_seconds", std::to_string(c.fleet.health_max_age_seconds)},
      {"health_read_timeout_seconds", std::to_string(c.fleet.health_read_timeout_seconds)},
      {"memory_source", std::string(memory_source_name(c.fleet.memory_source))},
      {"heartbeat_file", c.fleet.heartbeat_file},
      {"connection_max_age_seconds", std::to_string(c.network.connection_max_age_seconds)},
      {"request_compression", std::string(compression_name(c.network.compression))},
      {"retry_after_max_seconds", std::to_string(c.network.retry_after_max_seconds)},
      {"ip_source", std::string(ip_source_name(c.network.ip_source))},
      {"machine_id_file", c.network.machine_id_file},
      {"metrics_file", c.observe.metrics_file},
      {"tls_cert_expiry_warn_days", std::to_string(c.observe.cert_expiry_warn_days)},
  };
  JsonObject json;
  r.line("settings:");
  for (const auto& [name, value] : settings) {
    json.set(name, or_null(value));
    r.line(std::string("  ") + name + ": " + shown(value));
  }
  r.json().set("settings", std::move(json));
  r.line("paths:");
  r.line("  state_dir: " + c.state_dir);
  r.line("  node_file: " + c.node_file);
  r.line("  health_dir: " + c.health_dir);
  r.json().set("paths", JsonObject{{"state_dir", c.state_dir},
                                   {"node_file", c.node_file},
                                   {"health_dir", c.health_dir}});
}

// node.json as the agent would find it; false when the agent would refuse to start over it.
bool report_node_state(const AgentConfig& c, Report& r) {
  JsonObject json{{"path", c.node_file}};
  struct stat st {};
  if (::stat(c.node_file.c_str(), &st) != 0) {
    json.set("exists", false);
    r.line("node.json: none (the agent registers as a new node)");
    r.json().set("node_json", std::move(json));
    return true;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  json.set("exists", true);
  json.set("mode", std::string(mode));
  json.set("bytes", static_cast<std::int64_t>(st.st_size));
  std::string text =
      std::string("node.json: mode ") + mode + ", " + std::to_string(st.st_size) + " bytes";
  bool starts = true;
  try {
    std::optional<JsonValue> id;
    if (auto state = load_node_state(c.node_file)) id = detail::held_id_of(*state);
    bool used = id.has_value();
    if (used && !c.network.machine_id_file.empty()) {
      const MachineIdentity machine(c.network.machine_id_file,
                                    c.state_dir + "/" + KEPT_MACHINE_ID_FILE);
      used = !machine.state_from_another_machine();
    }
    json.set("id", id ? *id : JsonValue());
    json.set("used", used);
    text += id ? ", id " + write_json(*id) : ", no id";
    text += used ? ", would be used" : ", would not be used (the agent registers as a new node)";
  } catch (const std::system_error& e) {
    json.set("error", std::string(e.what()));
    text += ", cannot be read: " + std::string(e.what()) + " (the agent would exit with 2)";
    starts = false;
  }
  r.line(text);
  r.json().set("node_json", std::move(json));
  return starts;
}

// Who holds the flock on the state directory, found in /proc/locks by the directory's device
// and inode, without taking it.
void report_host_lock(const AgentConfig& c, Report& r) {
  struct stat st {};
  std::optional<std::int64_t> holder;
  if (::stat(c.state_dir.c_str(), &st) == 0) {
    std::ifstream locks("/proc/locks");
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, kind, advisory, access, pid, where;
      fields >> number >> kind;
      if (kind == "->") continue;  // a waiter, not the holder
      fields >> advisory >> access >> pid >> where;
      if (kind == "FLOCK" && where == wanted) holder = std::stoll(pid);
    }
  }
  if (holder) {
    r.line("host lock: held by pid " + std::to_string(*holder));
    r.json().set("host_lock", JsonObject{{"held", true}, {"pid", *holder}});
  } else {
    r.line("host lock: free");
    r.json().set("host_lock", JsonObject{{"held", false}});
  }
}

// Whether every health file (a file without a prefix is none) is shipped.
bool all_shipped(const std::vector<HealthFileVerdict>& verdicts) {
  for (const HealthFileVerdict& v : verdicts) {
    if (!v.shipped && v.health_file) return false;
  }
  return true;
}

// Every health file's verdict and the body's size; true when every health file is shipped.
bool report_health(const std::vector<HealthFileVerdict>& verdicts, std::size_t body_bytes,
                   Report& r) {
  JsonArray files;
  r.line("health files:");
  for (const HealthFileVerdict& v : verdicts) {
    files.push_back(JsonObject{{"file", v.file},
                               {"verdict", v.shipped ? "shipped" : "skipped"},
                               {"reason", v.reason},
                               {"bytes", static_cast<std::int64_t>(v.bytes)}});
    r.line("  " + v.file + ": " +
           (v.shipped ? "shipped, " + std::to_string(v.bytes) + " bytes" : "skipped: " + v.reason));
  }
  if (verdicts.empty()) r.line("  (none)");
  r.line("status body: " + std::to_string(body_bytes) + " bytes");
  r.json().set("health", JsonObject{{"files", std::move(files)},
                                    {"body_bytes", static_cast<std::int64_t>(body_bytes)}});
  return all_shipped(verdicts);
}

// The client certificate's end; false when it is within its warning period or past.
bool report_client_certificate(const AgentConfig& c, Report& r) {
  const Credentials& t = c.transport;
  if (!t.has(Credentials::cert)) return true;
  const auto now = std::chrono::system_clock::now();
  CertificateWatch watch(c.observe.cert_expiry_warn_days);
  const auto not_after = watch.check(t.path(Credentials::cert), t.content(Credentials::cert), now);
  if (!not_after) return true;
  const std::int64_t days = *watch.days_left();
  const bool fine = *not_after > now + std::chrono::days(c.observe.cert_expiry_warn_days);
  r.line("client certificate: expires " + iso8601_utc(*not_after) + " (" + std::to_string(days) +
         " days left" + (fine ? ")" : ", within the warning period)"));
  r.json().set("client_certificate", JsonObject{{"path", t.path(Credentials::cert)},
                                                {"not_after", iso8601_utc(*not_after)},
                                                {"days_left", days},
                                                {"warning", !fine}});
  return fine;
}

// --connect: false when the master cannot be reached or its certificate is refused.
bool report_connection(const AgentConfig& c, Report& r) {
  AgentClient client(c.master_endpoint, {.timeout = std::chrono::seconds(c.request_timeout_seconds),
                                         .user_agent = "tovik-agent-check/" + c.version,
                                         .credentials = c.transport});
  const ConnectionProbe p = client.probe();
  JsonObject json{{"address", or_null(p.address)}};
  r.line("connect:");
  r.line("  address: " + (p.address.empty() ? "(not connected)" : p.address));
  if (p.tls) {
    if (!p.server_subject.empty()) {
      r.line("  server certificate: subject " + p.server_subject + "; issuer " + p.server_issuer +
             "; expires " + p.server_expiry);
      json.set("server_certificate", JsonObject{{"subject", p.server_subject},
                                                {"issuer", p.server_issuer},
                                                {"expires", p.server_expiry}});
    }
    if (p.verified) {
      r.line("  verification: ok");
      json.set("verification", "ok");
    } else if (p.verification_failed) {
      r.line("  verification: failed (" + p.error + ")");
      json.set("verification", "failed (" + p.error + ")");
    }
  }
  const std::string target = "HEAD " + redact_url_passwords(client.base_url());
  if (p.status != 0) {
    r.line("  " + target + ": status " + std::to_string(p.status));
    json.set("head_status", static_cast<std::int64_t>(p.status));
  } else {
    r.line("  " + target + ": failed (" + p.error + ")");
    json.set("error", p.error);
  }
  r.json().set("connect", std::move(json));
  return p.status != 0;
}

}  // namespace

int check_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Options options = parse_options(args);
  if (options.help) {
    out << USAGE;
    return CHECK_CLEAN;
  }
  if (options.version) {
    out << "tovik-agent-check " << get_version() << " (revision " << build_revision() << ")\n";
    return CHECK_CLEAN;
  }
  if (!options.unknown.empty()) {
    err << "tovik-agent-check: unknown option " << options.unknown << "\n" << USAGE;
    return CHECK_USAGE;
  }
  Report r;
  AgentConfig config;
  try {
    ConfigSources sources;
    sources.create_directories = false;  // the check writes nothing
    config = load_config(sources);
  } catch (const std::exception& e) {
    r.line("configuration: the agent would exit with 1: Failed to load configuration: " +
           std::string(e.what()));
    r.json().set("configuration", JsonObject{{"error", std::string(e.what())}});
    r.json().set("exit_status", CHECK_REFUSED);
    r.print(options.body ? err : out, options.json);
    return CHECK_REFUSED;
  }
  const auto now = std::chrono::system_clock::now();
  std::vector<HealthFileVerdict> verdicts;
  HealthReader reader({.non_finite = NonFinite::as_null,
                       .max_age_seconds = config.fleet.health_max_age_seconds,
                       .read_timeout = detail::health_read_timeout(config),
                       .on_file = [&](const HealthFileVerdict& v) { verdicts.push_back(v); }});
  std::vector<std::string> keys;
  const JsonPieces body = detail::status_body(config, reader, now, keys);
  if (options.body) {
    for (const std::string& piece : body.pieces()) out << piece;
    return all_shipped(verdicts) ? CHECK_CLEAN : CHECK_WARNINGS;
  }
  r.line("tovik-agent-check " + config.version);
  r.json().set("version", config.version);
  report_settings(config, r);
  const bool starts = report_node_state(config, r);
  report_host_lock(config, r);
  const JsonValue metadata = collect_metadata(config);
  r.line("metadata: " + write_json(metadata, NonFinite::as_null));
  r.json().set("metadata", metadata);
  bool clean = report_health(verdicts, body.size(), r);
  clean = report_client_certificate(config, r) && clean;
  if (options.connect) clean = report_connection(config, r) && clean;
  const int status = !starts ? CHECK_REFUSED : clean ? CHECK_CLEAN : CHECK_WARNINGS;
  r.line(status == CHECK_CLEAN     ? "verdict: the agent would start and use every health file"
         : status == CHECK_REFUSED ? "verdict: the agent would refuse to start"
                                   : "verdict: the agent would start, with warnings");
  r.json().set("exit_status", status);
  r.print(out, options.json);
  return status;
}

}  // namespace tovik::agent
