#include "app/main.hpp"

#include <malloc.h>
#include <sys/prctl.h>

#include <cstdio>

#include "app/certificate.hpp"
#include "app/collector.hpp"
#include "app/environment.hpp"
#include "app/file.hpp"
#include "app/lifecycle.hpp"
#include "app/liveness.hpp"
#include "app/log.hpp"
#include "app/machine_id.hpp"
#include "app/metrics.hpp"
#include "app/settings.hpp"
#include "app/signals.hpp"
#include "app/state.hpp"
#include "app/version.hpp"

// Start-up: logging, the signal handlers, the settings, the host lock, liveness, the client,
// node.json, then the lifecycle (lifecycle.hpp, whose failure rule says what ends the agent).

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent");

}  // namespace

namespace {

FieldValue field_of(const SettingValue& value) {
  return std::visit([](const auto& v) -> FieldValue { return v; }, value);
}

// Every setting, and where the agent keeps its files. The log masks the endpoint's password, as
// it does any URL's in any field.
void log_start(const AgentConfig& config, const std::vector<std::string>& endpoints) {
  Fields fields;
  for (const auto& [name, value] : setting_values(config)) {
    fields.emplace_back(std::string(name), field_of(value));
  }
  fields.emplace_back("master_endpoints", endpoints);  // in the order tried
  // The logging settings as they were taken (an unknown value falls back, with a warning).
  fields.emplace_back("log_level", std::string(level_name(threshold())));
  fields.emplace_back("log_format", std::string(log_format_name(log_format())));
  fields.emplace_back("version", config.version);
  fields.emplace_back("state_dir", config.state_dir);
  fields.emplace_back("node_file", config.node_file);
  fields.emplace_back("health_dir", config.health_dir);
  LOG.info("Agent starting", std::move(fields));
  const Credentials& c = config.transport;
  if (detail::scheme_taken_as_host(config.master_endpoint)) {
    LOG.warning("MASTER_ENDPOINT scheme is not lower case; taken as part of the host name",
                {{"master_endpoint", config.master_endpoint}});
  }
  for (const std::string& endpoint : endpoints) {
    if (c.has(Credentials::token) && endpoint.starts_with("http://")) {
      LOG.warning("Bearer token is sent over plain HTTP; it travels in the clear",
                  {{"master_endpoint", endpoint}});
    }
  }
}

// Secrets stay in the process: no core dump holds the token, no other user's process may read
// its memory or its /proc files, and libcurl writes no TLS session secrets to a key log file.
// Before libcurl is initialised, which is when it reads SSLKEYLOGFILE.
void keep_secrets_in() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // cannot fail with these arguments
  if (real_env("SSLKEYLOGFILE")) {
    remove_env("SSLKEYLOGFILE");
    LOG.warning("SSLKEYLOGFILE is set; ignored so that TLS secrets are not written");
  }
}

}  // namespace

namespace detail {

std::optional<std::string> information_text(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    if (a == "--version") {
      return "tovik-agent " + get_version() + " (revision " + std::string(build_revision()) + ")\n";
    }
    if (a == "--help") {
      return "usage: tovik-agent [--version | --help]\n"
             "Registers this node with the master and reports its health until SIGTERM or\n"
             "SIGINT. Configured by environment variables only: MASTER_ENDPOINT (the master's\n"
             "base URL) is required. Every setting: tovik-agent(8). What the agent would do on\n"
             "this node, without doing it: tovik-agent-check.\n";
    }
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// ---- The start-up steps, in order. Each says what ends the start, and with which status; the
// rule behind them is atop lifecycle.cpp.

// With glibc's defaults the heap is trimmed at the end of every cycle and faulted in again at
// the next (26 page faults a cycle with 100 health files; none with these settings), and
// buffers from 128 KiB up get a fresh mapping each time. The ordinary cycle's buffers stay
// below 1 MiB and are reused from the heap; only multi-megabyte ones get their own mapping.
void tune_memory() {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

// Arguments are ignored (callers may pass some), but a misspelt option is not silent, nor is a
// misspelt setting.
void warn_about_arguments_and_settings(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    std::optional<std::string> near;
    for (const char* option : {"--version", "--help"}) {
      if (detail::edit_distance(a, option) <= 2) near = option;
    }
    LOG.warning(
        "Ignoring command-line argument",
        {{"argument", a}, {"did_you_mean", near ? FieldValue(*near) : FieldValue(nullptr)}});
  }
  for (const UnknownSetting& u : unknown_settings(real_env_names())) {
    LOG.warning("Unknown setting", {{"name", u.name},
                                    {"did_you_mean", u.did_you_mean ? FieldValue(*u.did_you_mean)
                                                                    : FieldValue(nullptr)}});
  }
}

// Ends the start with EXIT_CONFIGURATION when a setting is bad.
std::optional<AgentConfig> load_configuration() {
  try {
    return load_config();
  } catch (const std::exception& e) {
    LOG.error("Failed to load configuration", {{"error", std::string(e.what())}});
    return std::nullopt;
  }
}

// Ends the start with EXIT_ANOTHER_AGENT when another agent holds the host lock; a lock that
// cannot be taken for another reason is only a warning. The lock, when taken, is held until the
// process ends.
struct HostLock {
  bool another_agent = false;
  std::optional<Fd> held;
};
HostLock lock_host(const AgentConfig& config) {
  HostLock lock;
  try {
    lock.held = lock_state_directory(config.state_dir);
    if (!lock.held) {
      LOG.error("Another agent is running for this host name; exiting",
                {{"hostname", config.hostname}, {"state_dir", config.state_dir}});
      lock.another_agent = true;
    }
  } catch (const std::system_error& e) {
    // Some network file systems cannot lock a directory; that must not stop the agent.
    LOG.warning("Cannot lock the state directory; going on without the lock",
                {{"state_dir", config.state_dir}, {"error", std::string(e.what())}});
  }
  return lock;
}

// The master endpoints in the order tried, their passwords and the token kept out of every log
// record from now on (libcurl's own texts, a resolver's error say, could carry them).
std::vector<std::string> keep_credentials_out_of_logs(const AgentConfig& config) {
  add_log_secret(config.transport.content(Credentials::token));
  std::vector<std::string> endpoints = master_endpoints(config);
  for (const std::string& url : endpoints) {
    const EndpointParts endpoint = parse_endpoint(url);
    add_lasting_log_secret(endpoint.password);
    add_lasting_log_secret(endpoint.password_as_written);
  }
  return endpoints;
}

// Ends the start with EXIT_UNREADABLE_STATE when node.json is there but cannot be read. Stale
// temporaries of earlier saves go first. A node.json made on another machine
// (AGENT_MACHINE_ID_FILE) gives no id: the node registers as new.
struct NodeState {
  bool unreadable = false;
  std::optional<JsonValue> id;
  MachineIdentity machine;
};
NodeState load_node(const AgentConfig& config) {
  NodeState state;
  const std::string kept_machine_id = config.state_dir + "/" + KEPT_MACHINE_ID_FILE;
  remove_stale_temporaries(config.node_file);
  remove_stale_temporaries(kept_machine_id);
  if (!config.observe.metrics_file.empty()) remove_stale_temporaries(config.observe.metrics_file);
  try {
    if (auto saved = load_node_state(config.node_file)) state.id = detail::held_id_of(*saved);
  } catch (const std::system_error& e) {
    LOG.error("node.json cannot be read; exiting",
              {{"path", config.node_file}, {"error", std::string(e.what())}});
    state.unreadable = true;
    return state;
  }
  if (!config.network.machine_id_file.empty()) {
    state.machine = MachineIdentity(config.network.machine_id_file, kept_machine_id);
    // node.json stays until the new node's reply replaces it.
    if (state.machine.state_from_another_machine()) state.id.reset();
  }
  return state;
}

// What the agent tells the node's monitoring (AGENT_METRICS_FILE, the client certificate's
// expiry), fed by the client and the loops.
struct Observation {
  AgentMetrics metrics;
  MetricsFile file;
  CertificateWatch certificate;

  explicit Observation(const AgentConfig& config)
      : file(config.observe.metrics_file), certificate(config.observe.cert_expiry_warn_days) {
    metrics.version = config.version;
    metrics.revision = std::string(build_revision());
    metrics.start_time = std::chrono::system_clock::now();
  }
  void check_certificate(const Credentials& c) {
    if (!c.has(Credentials::cert)) return;
    metrics.client_certificate_expiry = certificate.check(
        c.path(Credentials::cert), c.content(Credentials::cert), std::chrono::system_clock::now());
  }
  void attempted(const Attempt& attempt) {
    if (!file.enabled()) return;
    if (attempt.registration) {
      metrics.registration(attempt.success);
    } else {
      metrics.report(attempt.success, std::chrono::system_clock::now(), attempt.on_change);
      metrics.health_files_shipped = attempt.health.shipped;
      metrics.health_files_skipped = attempt.health.skipped;
      metrics.health_files_stuck = attempt.health.stuck;
      metrics.report_body_bytes = static_cast<std::int64_t>(attempt.body_bytes);
      metrics.cycle_duration_seconds = attempt.seconds;
    }
    file.write(metrics);
  }
};

// The client for the endpoints, its calls ticking liveness and feeding the observation. Throws
// when libcurl cannot be set up (the entry point's EXIT_START_FAILURE).
AgentClient make_client(const AgentConfig& config, const std::vector<std::string>& endpoints,
                        Liveness& liveness, Observation& observe, const StopSignal& stop_signal,
                        ReloadSignal& reload_signal, AgentClient*& self) {
  observe.metrics.master_endpoint = redact_url_passwords(endpoints.front());
  return AgentClient(
      endpoints,
      {.timeout = std::chrono::seconds(config.request_timeout_seconds),
       .user_agent = "tovik-agent/" + config.version,
       .credentials = config.transport,
       .reload_requested = [&reload_signal] { return reload_signal.take(); },
       .during_call = [&liveness] { liveness.tick(); },
       .stopping = [&stop_signal] { return stop_signal.is_set(); },
       .connection_max_age = std::chrono::seconds(config.network.connection_max_age_seconds),
       .gzip_requests = config.network.compression == RequestCompression::gzip,
       .credentials_reloaded =
           [&observe, &self] {
             // Only ever called from a request, once the client exists.
             ++observe.metrics.credential_reloads;
             observe.check_certificate(self->credentials());
           },
       .failback = std::chrono::seconds(config.network.failback_seconds),
       .retry_after_max = std::chrono::seconds(config.network.retry_after_max_seconds),
       .endpoint_switched =
           [&observe](const std::string& endpoint) {
             observe.metrics.master_endpoint = redact_url_passwords(endpoint);
             ++observe.metrics.master_endpoint_switches;
           }});
}

// The loops' world: the agent's waits (reaping, liveness, reloads, the daily certificate check),
// its clock and draws, the metadata as the current endpoint sees it, the service manager's
// status line, the metrics, and with AGENT_REPORT_ON_CHANGE the health directory's watch.
LoopEnvironment loop_environment(const AgentConfig& config, AgentClient& client, Liveness& liveness,
                                 Observation& observe, NodeState& node, ReloadSignal& reload_signal,
                                 std::optional<HealthWatch>& watch) {
  const auto each_step = [&client, &observe] {
    if (observe.certificate.due(std::chrono::system_clock::now())) {
      observe.check_certificate(client.credentials());
    }
  };
  LoopEnvironment env{.sleep = detail::agent_sleeper(client, liveness, reload_signal, each_step),
                      .clock = std::chrono::system_clock::now,
                      .draw = random_draw,
                      // The address the master sees is the current endpoint's.
                      .collect =
                          [&client](const AgentConfig& c) {
                            if (c.master_endpoint == client.base_url()) return collect_metadata(c);
                            AgentConfig current = c;
                            current.master_endpoint = client.base_url();
                            return collect_metadata(current);
                          },
                      .status =
                          [&liveness](const std::string& line) {
                            liveness.status(line);
                            liveness.tick();
                          },
                      .tick = [&liveness] { liveness.tick(); },
                      .saved = [&node] { node.machine.after_save(); },
                      .attempted = [&observe](const Attempt& a) { observe.attempted(a); }};
  // Watched from before the first report, so that no change after it goes unseen.
  if (config.fleet.report_on_change) {
    watch.emplace(config.health_dir);
    env.wait_for_change =
        detail::agent_change_waiter(client, liveness, reload_signal, *watch, each_step);
  }
  return env;
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  // An agent started to show its version was never meant to register: nothing read, made or sent.
  if (const auto text = detail::information_text(argv)) {
    std::fputs(text->c_str(), stdout);
    return std::fflush(stdout) == 0 ? EXIT_STOPPED : EXIT_START_FAILURE;
  }
  tune_memory();
  setup_logging();
  keep_secrets_in();
  // The handlers may run until the process ends.
  static StopSignal stop_signal;
  static ReloadSignal reload_signal;
  install_signal_handlers(stop_signal, reload_signal);
  warn_about_arguments_and_settings(argv);

  const std::optional<AgentConfig> loaded = load_configuration();
  if (!loaded) return EXIT_CONFIGURATION;
  const AgentConfig& config = *loaded;
  const HostLock host_lock = lock_host(config);
  if (host_lock.another_agent) return EXIT_ANOTHER_AGENT;
  const std::vector<std::string> endpoints = keep_credentials_out_of_logs(config);
  log_start(config, endpoints);
  Liveness liveness(real_env, config.fleet.heartbeat_file);
  liveness.ready();  // before registration: starting the service does not wait for the master
  liveness.tick();

  Observation observe(config);
  observe.check_certificate(config.transport);
  AgentClient* self = nullptr;
  AgentClient client =
      make_client(config, endpoints, liveness, observe, stop_signal, reload_signal, self);
  self = &client;
  NodeState node = load_node(config);
  if (node.unreadable) return EXIT_UNREADABLE_STATE;
  std::optional<HealthWatch> watch;
  const LoopEnvironment env =
      loop_environment(config, client, liveness, observe, node, reload_signal, watch);

  detail::wait_start_splay(config, stop_signal, env);
  const int status = detail::register_and_report(client, config, node.id, stop_signal, env);
  if (status == EXIT_STOPPED) liveness.stopping();
  return status;
}

}  // namespace tovik::agent
