#include "app/lifecycle.hpp"

#include <time.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "app/deadline.hpp"
#include "app/file.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/state.hpp"
#include "app/time_math.hpp"

// The agent's failure rule, in this one place.
//
// Four failures end the process, and nothing else does:
//  - the configuration cannot be loaded: "Failed to load configuration", exit 1;
//  - another agent holds the host lock in the per-host state directory: exit 1, before anything in
//    it is touched, so that two agents never register twice nor overwrite each other's
//    node.json (a lock that cannot be taken for another reason is only a warning);
//  - the master's registration reply carries no node id: exit 1, so that a supervisor shows it
//    (a proxy's page in place of the master, say) instead of the agent running without an id;
//  - a node.json that exists but cannot be read: exit 2. Registering without the id it holds
//    would give the node a new identity.
// Every registration attempt (metadata included) and every status cycle (the health reading
// included) is contained: a failure in it is logged with its reason in the record's fields and
// the loop goes on with its normal waits. The probes of the collector and the health reader
// absorb their own failures into neutral values. SIGPIPE and SIGXFSZ are ignored, so a closed
// standard error or a file size limit comes back as a failed write like any other.
// The entry point turns anything that escapes main regardless into EXIT_START_FAILURE (2); only
// start-up can get there: a refused sigaction, a client that cannot be created (a libcurl that
// cannot be initialised or refuses an option, which the text names), an allocation failure.
// Later, a libcurl refusal fails only the request it was for.

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent");

FieldValue id_field(const JsonValue* id) {
  if (id == nullptr || id->is_null()) return nullptr;
  return detail::node_id_text(*id);
}
FieldValue id_field(const std::optional<JsonValue>& id) { return id_field(id ? &*id : nullptr); }

const JsonValue* reply_id(const NodeReply& reply) { return reply.id ? &*reply.id : nullptr; }

// Only a node object with an id (the reply's `id`) replaces node.json: anything else (a proxy's
// page that happens to be JSON, say) would cost the node its identity at the next start.
// With `told`, the warning is said once for a run of replies of the same text (a master that
// answers every report with {} is one cause, not one a cycle); the repeats go to DEBUG.
template <class Save>
void save_if_node_object(const NodeReply& reply, const Save& save, const LoopEnvironment& env,
                         std::optional<std::size_t>* told = nullptr) {
  if (!detail::holds_id(reply_id(reply))) {
    const std::size_t text = std::hash<std::string>()(reply.text);
    if (told && *told == text) {
      LOG.debug("Master reply carries no node id; node.json left unchanged");
      return;
    }
    if (told) *told = text;
    LOG.warning("Master reply carries no node id; node.json left unchanged");
    return;
  }
  if (told) told->reset();
  save();
  if (env.saved) env.saved();
}

// A 404 means "the master does not know this id" only when the master says so, with its JSON
// error reply; a 404 page from something in front of it says nothing about the id.
bool is_unknown_id_reply(const MasterAPIError& e) {
  return e.status_code() == 404 && e.payload().contains("error");
}

}  // namespace

namespace detail {

// a + b for waits, which are never negative: at most the largest wait there is, never wrapped
// round to a short one (settings and Retry-After may each be near 2^63).
namespace {
std::int64_t add_waits(std::int64_t a, std::int64_t b) {
  return b > std::numeric_limits<std::int64_t>::max() - a ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}
}  // namespace

Wait wait_after(std::int64_t specified, std::int64_t asked, std::int64_t jitter,
                const AgentConfig& config, const Draw& draw) {
  const std::int64_t cap = config.network.retry_after_max_seconds;
  if (cap <= 0 || asked <= 0) return {add_waits(specified, jitter), false};
  const std::int64_t granted = std::min(asked, cap);
  std::int64_t seconds = add_waits(std::max(specified, granted), jitter);
  if (granted > specified) {
    seconds = add_waits(seconds, draw(std::max<std::int64_t>(1, granted / 5)));
  }
  LOG.info("Master asked to retry later", {{"seconds", seconds}});
  return {seconds, true};
}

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

void wait_start_splay(const AgentConfig& config, const StopSignal& stop_signal,
                      const LoopEnvironment& env) {
  const std::int64_t splay = config.fleet.start_splay_seconds;
  if (splay <= 0) return;
  const std::int64_t seconds = env.draw(splay);
  if (seconds == 0) return;
  LOG.info("Waiting before first registration", {{"seconds", seconds}});
  if (env.status) env.status("Waiting " + std::to_string(seconds) + " s before registering");
  for (std::int64_t i = 0; i < seconds && !stop_signal.is_set(); ++i) {
    env.sleep(std::chrono::seconds(1));
  }
}

namespace {
std::int64_t jitter(const AgentConfig& config, const LoopEnvironment& env) {
  return config.fleet.jitter_seconds > 0 ? env.draw(config.fleet.jitter_seconds) : 0;
}
std::string with_status(const std::string& what, long status_code) {
  return what + ", status " + std::to_string(status_code);
}

// What an unexpected failure was, in the words `systemctl status` shows: the log record has
// the specified message, the service manager's status line the reason.
std::string plain_reason(const std::exception& e, const std::string& record) {
  if (dynamic_cast<const TransportError*>(&e) != nullptr) {
    return "cannot reach the master: " + std::string(e.what());
  }
  return record + ": " + e.what();
}
}  // namespace

std::optional<NodeReply> register_with_retry(MasterAPI& client, const AgentConfig& config,
                                             std::optional<JsonValue> node_id,
                                             const StopSignal& stop_signal,
                                             const LoopEnvironment& env) {
  std::int64_t backoff = INITIAL_BACKOFF_SECONDS;
  std::int64_t attempt = 0;
  std::string failure;     // what the attempt's log record said
  std::int64_t asked = 0;  // the attempt's Retry-After
  const auto wait = [&] {
    const std::int64_t specified = std::min(backoff, MAX_BACKOFF_SECONDS);
    const Wait w = wait_after(specified, asked, jitter(config, env), config, env.draw);
    if (env.status) {
      env.status("Registering: attempt " + std::to_string(attempt) + " failed (" + failure +
                 "); next in " + std::to_string(w.seconds) + " s");
    }
    if (w.retry_after) {
      for (std::int64_t i = 0; i < w.seconds && !stop_signal.is_set(); ++i) {
        env.sleep(std::chrono::seconds(1));
      }
    } else {
      env.sleep(std::chrono::seconds(w.seconds));
    }
    backoff = std::min(backoff * 2, MAX_BACKOFF_SECONDS);
  };
  while (!stop_signal.is_set()) {
    ++attempt;
    asked = 0;
    if (env.status) env.status("Registering: attempt " + std::to_string(attempt));
    try {
      const JsonValue metadata = env.collect(config);
      NodeReply reply = client.register_node(registration_body(config, metadata, node_id));
      if (!reply.is_object()) {
        throw std::runtime_error("Master returned a registration reply that is not an object");
      }
      LOG.info("Registration successful", {{"node_id", id_field(reply_id(reply))}});
      if (holds_id(reply_id(reply))) {
        // Presented by the next attempt even when the save below fails, so that the master
        // does not assign yet another id.
        node_id = *reply.id;
      }
      save_if_node_object(
          reply, [&] { save_node_text(config.node_file, reply.text); }, env);
      if (env.attempted) env.attempted({.registration = true, .success = true});
      return reply;
    } catch (const MasterAPIError& e) {
      asked = e.retry_after_seconds();
      if (node_id && is_unknown_id_reply(e)) {
        LOG.warning("Master does not recognise node id; clearing local node state",
                    {{"node_id", id_field(node_id)}});
        clear_node_state(config.node_file);
        node_id.reset();
        failure = with_status("Master does not recognise node id", e.status_code());
      } else if (e.status_code() == 500 && node_id) {
        LOG.error("Master rejected node due to id/name mismatch; will retry",
                  {{"node_id", id_field(node_id)}});
        failure = with_status("Master rejected node due to id/name mismatch", e.status_code());
      } else {
        LOG.error("Registration failed",
                  {{"status_code", static_cast<std::int64_t>(e.status_code())},
                   {"error", std::string(e.what())}});
        failure = with_status("Registration failed", e.status_code());
      }
    } catch (const std::exception& e) {
      LOG.error_with_failure("Unexpected error during registration", std::current_exception(),
                             {{"error", std::string(e.what())}});
      failure = plain_reason(e, "Unexpected error during registration");
    }
    if (env.attempted) env.attempted({.registration = true, .success = false});
    wait();
  }
  return std::nullopt;
}

std::string current_timestamp(const Clock& clock) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(clock()));
  std::tm utc{};
  // A time past the year 2147485547 cannot be broken down: no time stamp rather than a wrong one.
  if (::gmtime_r(&t, &utc) == nullptr) throw errno_error(EOVERFLOW, "gmtime_r");
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::chrono::milliseconds health_read_timeout(const AgentConfig& config) {
  return std::chrono::seconds(config.fleet.health_read_timeout_seconds);
}

std::chrono::milliseconds health_cycle_time(const AgentConfig& config) {
  // A slow store must not stretch the gap between reports without end, and a cycle must have
  // time for a few files that each take nearly the whole timeout. In seconds first: an
  // interval near 2^63 s has no millisecond count (it is as long as there is).
  const std::int64_t seconds =
      std::max(config.report_interval_seconds, 3 * config.fleet.health_read_timeout_seconds);
  constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::chrono::milliseconds(std::min(seconds, MOST) * 1000);
}

JsonPieces status_body(const AgentConfig& config, HealthReader& health,
                       std::chrono::system_clock::time_point now, std::vector<std::string>& keys) {
  JsonPieces body;
  body.tail() += "{\"timestamp\":";
  append_json_string(body.tail(), current_timestamp([now] { return now; }));
  body.tail() += ",\"health\":";
  keys = health.write(config.health_dir, body, now);
  body.tail() += '}';
  return body;
}

namespace {
// A status reply whose id is not the node's is stored as any other, but said: once for each
// other id in a row, naming both and the endpoint (a replica that would rename the node at the
// next start is not silent).
void tell_other_id(const JsonValue& node_id, const JsonValue* id, const MasterAPI& client,
                   std::optional<JsonValue>& told) {
  if (!detail::holds_id(id) || *id == node_id) {
    told.reset();
    return;
  }
  if (told && *told == *id) return;
  told = *id;
  LOG.warning("Master reply carries another node id; stored as it is",
              {{"node_id", id_field(&node_id)},
               {"reply_id", id_field(id)},
               {"endpoint", client.current_endpoint()}});
}

// One cycle: read the health directory, send it, store the reply. `attempt` gets the body's
// size and the health files as soon as they are known.
// What the status loop has said about its replies, so that each cause is said once.
struct ReplyNotices {
  std::optional<std::size_t> no_id;   // the text of the id-less reply last warned about
  std::optional<JsonValue> other_id;  // the other id last warned about
};

void report_once(MasterAPI& client, const AgentConfig& config, const JsonValue& node_id,
                 std::chrono::system_clock::time_point now, HealthReader& health,
                 EmptyHealthNotice& empty_notice, ReplyNotices& notices, const LoopEnvironment& env,
                 Attempt& attempt) {
  std::vector<std::string> keys;
  JsonPieces body = status_body(config, health, now, keys);
  attempt.body_bytes = body.size();
  attempt.health = health.last_counts();
  empty_notice.observe(keys.empty(), config.health_dir);
  const NodeReply reply = client.update_status(node_id, std::move(body));
  // The keys are moved into the record: a braced list would copy every one.
  Fields fields;
  fields.reserve(2);
  fields.emplace_back("node_id", id_field(&node_id));
  fields.emplace_back("health_keys", capped_list(std::move(keys)));
  LOG.info("Status report succeeded", std::move(fields));
  save_if_node_object(
      reply, [&] { save_node_text(config.node_file, reply.text); }, env, &notices.no_id);
  tell_other_id(node_id, reply_id(reply), client, notices.other_id);
}
}  // namespace

namespace {
// The wait after a report with reports on change: until the interval ends or, when `early`, until
// the changes seen since the report are due; true for the latter. A change during the wait for
// a failed report or a Retry-After is in the next report, but does not bring it forward.
bool wait_for_interval_or_change(std::int64_t interval, bool early, ChangeSchedule& changes,
                                 const StopSignal& stop_signal, const LoopEnvironment& env) {
  const auto start = env.monotonic();
  changes.reported(start);
  const auto interval_end = later_by(start, std::chrono::seconds(interval));
  while (!stop_signal.is_set()) {
    const auto now = env.monotonic();
    auto end = interval_end;
    if (const auto due = changes.due(); early && due) end = std::min(end, *due);
    if (now >= end) return now < interval_end;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (env.wait_for_change(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)))) {
      changes.changed(env.monotonic());
    }
  }
  return false;
}
}  // namespace

StatusOutcome status_loop(MasterAPI& client, const AgentConfig& config, const JsonValue& node_id,
                          const StopSignal& stop_signal, const LoopEnvironment& env) {
  LOG.info("Entering status report loop", {{"node_id", id_field(&node_id)}});
  // Request bodies must be valid JSON for any peer: NaN and the infinities go as null.
  HealthReader health({.non_finite = NonFinite::as_null,
                       .max_age_seconds = config.fleet.health_max_age_seconds,
                       .between_files = env.tick,
                       .read_timeout = health_read_timeout(config),
                       .cycle_time = health_cycle_time(config),
                       .stopping = [&stop_signal] { return stop_signal.is_set(); }});
  EmptyHealthNotice empty_notice;
  ReplyNotices notices;
  const std::int64_t reregister_after = config.fleet.reregister_after_not_found;
  std::int64_t not_found = 0;  // reports in a row that the master answered "unknown id"
  std::int64_t asked = 0;      // the last report's Retry-After
  std::optional<ChangeSchedule> changes;
  if (env.wait_for_change) {
    changes.emplace(
        saturating_milliseconds(std::chrono::seconds(config.fleet.report_min_gap_seconds)),
        saturating_milliseconds(std::chrono::seconds(config.fleet.jitter_seconds)), env.draw);
  }
  bool on_change = false;  // what started this report
  while (!stop_signal.is_set()) {
    const auto now = env.clock();  // one time for the time stamp and the health files' age
    const std::string timestamp = current_timestamp([now] { return now; });
    std::string outcome = "succeeded";
    const auto started = std::chrono::steady_clock::now();  // a measure, not a decision
    Attempt attempt{.on_change = on_change};
    try {
      asked = 0;
      report_once(client, config, node_id, now, health, empty_notice, notices, env, attempt);
      attempt.success = true;
      not_found = 0;
    } catch (const StopRequested&) {
      break;  // while a health read is stuck: the cycle ends here, the read goes on
    } catch (const MasterAPIError& e) {
      asked = e.retry_after_seconds();
      LOG.error("Failed to report status",
                {{"status_code", static_cast<std::int64_t>(e.status_code())},
                 {"error", std::string(e.what())}});
      not_found = is_unknown_id_reply(e) ? not_found + 1 : 0;
      outcome = "failed (" + with_status("Failed to report status", e.status_code()) + ")";
    } catch (const std::exception& e) {
      LOG.error_with_failure("Unexpected error during status report", std::current_exception(),
                             {{"error", std::string(e.what())}});
      not_found = 0;
      outcome = "failed (" + plain_reason(e, "Unexpected error during status report") + ")";
    }
    if (env.attempted) {
      attempt.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      env.attempted(attempt);
    }
    if (env.status) {
      env.status("Reporting as " + node_id_text(node_id) + ": last report " +
                 timestamp.substr(11, 8) + " " + outcome);
    }
    if (reregister_after > 0 && not_found >= reregister_after) {
      LOG.warning("Master no longer knows node id; registering again",
                  {{"node_id", id_field(&node_id)}, {"reports", not_found}});
      return StatusOutcome::reregister;
    }
    const std::int64_t interval =
        wait_after(config.report_interval_seconds, asked, jitter(config, env), config, env.draw)
            .seconds;
    if (changes) {
      on_change = wait_for_interval_or_change(interval, attempt.success && asked == 0, *changes,
                                              stop_signal, env);
      continue;
    }
    for (std::int64_t i = 0; i < interval; ++i) {
      if (stop_signal.is_set()) break;
      env.sleep(std::chrono::seconds(1));
    }
  }
  LOG.info("Stop signal received; exiting status loop");
  return StatusOutcome::stopped;
}

int register_and_report(MasterAPI& client, const AgentConfig& config,
                        std::optional<JsonValue> node_id, const StopSignal& stop_signal,
                        const LoopEnvironment& env) {
  for (;;) {
    const auto node = register_with_retry(client, config, node_id, stop_signal, env);
    if (!node) {
      LOG.info("Registration aborted due to shutdown signal");
      return EXIT_STOPPED;
    }
    const auto id = holds_id(reply_id(*node)) ? node->id : std::nullopt;
    if (!id) {
      LOG.error("Master did not return node id; aborting");
      return EXIT_NO_NODE_ID;
    }
    if (status_loop(client, config, *id, stop_signal, env) == StatusOutcome::stopped) {
      return EXIT_STOPPED;
    }
    node_id = *id;  // presented again, so that the master's 404 starts the usual recovery
  }
}

Sleeper agent_sleeper(MasterAPI& client, Liveness& liveness, ReloadSignal& reload,
                      std::function<void()> each_step) {
  return [&client, &liveness, &reload, each_step](std::chrono::seconds duration) {
    for (std::int64_t i = 0; i < duration.count(); ++i) {
      reap_orphans();  // as PID 1, every wait also collects what was handed to the agent
      liveness.sleep(std::chrono::seconds(1));
      if (reload.take()) client.reload_credentials();
      if (each_step) each_step();
    }
  };
}

std::function<bool(std::chrono::milliseconds)> agent_change_waiter(
    MasterAPI& client, Liveness& liveness, ReloadSignal& reload, HealthWatch& watch,
    std::function<void()> each_step) {
  return [&client, &liveness, &reload, &watch, each_step](std::chrono::milliseconds most) {
    reap_orphans();
    // In pieces short enough for the watchdog and the heartbeat; a signal ends the wait.
    bool changed = false;
    const auto end = later_by(std::chrono::steady_clock::now(), most);
    for (auto now = std::chrono::steady_clock::now(); !changed && now < end;
         now = std::chrono::steady_clock::now()) {
      const auto piece = std::min(liveness.until_next_due(now),
                                  std::chrono::ceil<std::chrono::milliseconds>(end - now));
      const auto before = now;
      changed = watch.wait(piece);
      liveness.tick();
      if (!changed && std::chrono::steady_clock::now() - before < piece) break;  // a signal
    }
    if (reload.take()) client.reload_credentials();
    if (each_step) each_step();
    return changed;
  };
}

}  // namespace detail

}  // namespace tovik::agent
