#include "app/main.hpp"

#include <malloc.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <ctime>

#include "app/collector.hpp"
#include "app/file.hpp"
#include "app/health_reader.hpp"
#include "app/log.hpp"
#include "app/state.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent");

std::atomic<StopSignal*> installed_stop{nullptr};

extern "C" void on_stop_signal(int) {
  if (StopSignal* stop = installed_stop.load()) stop->set();
}

FieldValue id_field(const std::optional<JsonValue>& id) {
  if (!id || id->is_null()) return nullptr;
  return detail::node_id_text(*id);
}

}  // namespace

void install_stop_handlers(StopSignal& stop) {
  installed_stop.store(&stop);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) throw errno_error("sigaction");
  }
}

void real_sleep(std::chrono::seconds duration) {
  timespec left{static_cast<time_t>(duration.count()), 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

namespace detail {

bool holds_id(const JsonValue* id) {
  if (id == nullptr) return false;
  switch (id->type()) {
    case JsonValue::Type::null:
      return false;
    case JsonValue::Type::boolean:
      return id->as_bool();
    case JsonValue::Type::integer:
      return id->as_integer() != 0;
    case JsonValue::Type::big_integer:
      return true;
    case JsonValue::Type::number:
      return id->as_number() != 0.0;
    case JsonValue::Type::string:
      return !id->as_string().empty();
    case JsonValue::Type::array:
      return !id->as_array().empty();
    case JsonValue::Type::object:
      return !id->as_object().empty();
  }
  return false;
}

std::optional<JsonValue> held_id_of(const JsonValue& node_object) {
  if (!node_object.is_object()) return std::nullopt;
  const JsonValue* id = node_object.as_object().find("id");
  if (!holds_id(id)) return std::nullopt;
  return *id;
}

JsonValue registration_body(const AgentConfig& config, const JsonValue& metadata,
                            const std::optional<JsonValue>& node_id) {
  JsonObject body;
  body.set("name", config.hostname);
  body.set("type", "agent");
  body.set("meta_data", metadata);
  body.set("version", config.version);
  if (node_id) body.set("id", *node_id);
  return body;
}

std::optional<JsonValue> register_with_retry(MasterApi& client, const AgentConfig& config,
                                             std::optional<JsonValue> node_id,
                                             const StopSignal& stop_signal, const Sleeper& sleep,
                                             const MetadataCollector& collect) {
  std::int64_t backoff = INITIAL_BACKOFF_SECONDS;
  const auto wait = [&] {
    sleep(std::chrono::seconds(std::min(backoff, MAX_BACKOFF_SECONDS)));
    backoff = std::min(backoff * 2, MAX_BACKOFF_SECONDS);
  };
  while (!stop_signal.is_set()) {
    // The body is built outside the attempt's handling: a collector failure ends the agent.
    const JsonValue metadata = collect ? collect(config) : collect_metadata(config);
    JsonValue body = registration_body(config, metadata, node_id);
    try {
      JsonValue reply = client.register_node(std::move(body));
      if (!reply.is_object()) {
        throw std::runtime_error("Master returned a registration reply that is not an object");
      }
      const JsonValue* id = reply.as_object().find("id");
      LOG.info("Registration successful",
               {{"node_id", id_field(id ? std::optional<JsonValue>(*id) : std::nullopt)}});
      save_node_state(config.node_file, reply);
      return reply;
    } catch (const MasterAPIError& e) {
      if (e.status_code() == 404 && node_id) {
        LOG.warning("Master does not recognise node id; clearing local node state",
                    {{"node_id", id_field(node_id)}});
        clear_node_state(config.node_file);
        node_id.reset();
      } else if (e.status_code() == 500 && node_id) {
        LOG.error("Master rejected node due to id/name mismatch; will retry",
                  {{"node_id", id_field(node_id)}});
      } else {
        LOG.error("Registration failed",
                  {{"status_code", static_cast<std::int64_t>(e.status_code())},
                   {"error", std::string(e.what())}});
      }
    } catch (const std::exception& e) {
      LOG.error_with_failure("Unexpected error during registration", std::current_exception(),
                             {{"error", std::string(e.what())}});
    }
    wait();
  }
  return std::nullopt;
}

std::string current_timestamp(const Clock& clock) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(clock()));
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

void status_loop(MasterApi& client, const AgentConfig& config, const JsonValue& node_id,
                 const StopSignal& stop_signal, const Sleeper& sleep, const Clock& clock) {
  LOG.info("Entering status report loop", {{"node_id", id_field(node_id)}});
  while (!stop_signal.is_set()) {
    const std::string timestamp = current_timestamp(clock);
    JsonValue health = read_health_directory(config.health_dir);
    std::vector<std::string> keys;
    keys.reserve(health.as_object().size());
    for (const auto& member : health.as_object()) keys.push_back(member.first);
    JsonObject body;
    body.set("timestamp", timestamp);
    body.set("health", std::move(health));
    try {
      const JsonValue reply = client.update_status(node_id, std::move(body));
      LOG.info("Status report succeeded", {{"node_id", id_field(node_id)}, {"health_keys", keys}});
      save_node_state(config.node_file, reply);
    } catch (const MasterAPIError& e) {
      LOG.error("Failed to report status",
                {{"status_code", static_cast<std::int64_t>(e.status_code())},
                 {"error", std::string(e.what())}});
    } catch (const std::exception& e) {
      LOG.error_with_failure("Unexpected error during status report", std::current_exception(),
                             {{"error", std::string(e.what())}});
    }
    for (std::int64_t i = 0; i < config.report_interval_seconds; ++i) {
      if (stop_signal.is_set()) break;
      sleep(std::chrono::seconds(1));
    }
  }
  LOG.info("Stop signal received; exiting status loop");
}

}  // namespace detail

int main(const std::vector<std::string>& /*argv*/) {
  // Buffers of a huge report or reply (megabytes) get their own mapping and go back to the
  // system when freed, instead of raising the heap's high-water mark for good; the buffers of
  // an ordinary cycle stay below the threshold and are reused from the heap without new faults.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  setup_logging();
  static StopSignal stop_signal;  // the handlers may run until the process ends
  install_stop_handlers(stop_signal);

  AgentConfig config;
  try {
    config = load_config();
  } catch (const std::exception& e) {
    LOG.error("Failed to load configuration", {{"error", std::string(e.what())}});
    return 1;
  }
  LOG.info("Agent starting", {{"hostname", config.hostname},
                              {"master_endpoint", redact_endpoint(config.master_endpoint)},
                              {"node_file", config.node_file}});

  AgentClient client(config.master_endpoint, std::chrono::seconds(config.request_timeout_seconds));
  std::optional<JsonValue> node_id;
  if (auto state = load_node_state(config.node_file)) node_id = detail::held_id_of(*state);

  const auto node = detail::register_with_retry(client, config, node_id, stop_signal);
  if (!node) {
    LOG.info("Registration aborted due to shutdown signal");
    return 0;
  }
  const auto id = detail::held_id_of(*node);
  if (!id) {
    LOG.error("Master did not return node id; aborting");
    return 1;
  }
  detail::status_loop(client, config, *id, stop_signal);
  return 0;
}

}  // namespace tovik::agent
