// The agent's lifecycle after start-up: registration with retry, the status-report loop, the
// waits between them, the status body of a cycle, and the exit statuses they end with.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/client.hpp"
#include "app/config.hpp"
#include "app/health_reader.hpp"
#include "app/health_watch.hpp"
#include "app/json.hpp"
#include "app/liveness.hpp"
#include "app/random.hpp"
#include "app/signals.hpp"

namespace tovik::agent {

// Exit statuses; the failure rule atop lifecycle.cpp says which failure leads to which.
inline constexpr int EXIT_STOPPED = 0;
inline constexpr int EXIT_CONFIGURATION = 1;
inline constexpr int EXIT_NO_NODE_ID = 1;
inline constexpr int EXIT_ANOTHER_AGENT = 1;
inline constexpr int EXIT_UNREADABLE_STATE = 2;
// What the entry point returns for a failure that escapes main (at start-up only).
inline constexpr int EXIT_START_FAILURE = 2;

// Sleeps for whole seconds; a real one resumes after a signal for the time that remains.
using Sleeper = std::function<void(std::chrono::seconds)>;

using Clock = std::function<std::chrono::system_clock::time_point()>;
using MetadataCollector = std::function<JsonValue(const AgentConfig&)>;

// A uniformly random whole number in [0, n]; the real one is random_draw.
using Draw = std::function<std::int64_t(std::int64_t n)>;

// One registration attempt or status cycle, as the metrics file counts it.
struct Attempt {
  bool registration = false;
  bool success = false;
  // Status cycles only: the body's size (uncompressed), the health files, the time it took.
  std::size_t body_bytes = 0;
  HealthCounts health{};
  double seconds = 0;
  bool on_change = false;  // a status cycle started early by a change in the health directory
};

// What the loops are given of the world, all in one place: how they sleep, read the clock, draw
// and collect the node's metadata (each required), and whom they tell what they do (each may
// be empty). main gives the real ones; tests give their own.
struct LoopEnvironment {
  Sleeper sleep;
  Clock clock;
  Draw draw;
  MetadataCollector collect;
  // A line for the service manager saying what the agent is doing.
  std::function<void(const std::string&)> status{};
  // Called between the health files of a cycle, so that a long one keeps liveness reports going.
  std::function<void()> tick{};
  // Called after every save of node.json.
  std::function<void()> saved{};
  // Called after every registration attempt and every status cycle.
  std::function<void(const Attempt&)> attempted{};
  // Reports on change: waits at most the time given (never more than a second) for a change in
  // the health directory and says whether one came. Empty: reports at the interval only.
  std::function<bool(std::chrono::milliseconds)> wait_for_change{};
  // The clock early reports are timed by.
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
};

// How the status phase ended.
enum class StatusOutcome {
  stopped,     // a stop request
  reregister,  // the master no longer knows the node id (AGENT_REREGISTER_AFTER_NOT_FOUND)
};

namespace detail {

// The wait after a reply.
struct Wait {
  std::int64_t seconds = 0;
  bool retry_after = false;  // a Retry-After had a say in it: a stop must not wait for all of it
};

// The specified wait, or longer when an overloaded master asked for more with Retry-After (up to
// AGENT_RETRY_AFTER_MAX_SECONDS), then the jitter on top. A wait the asked time set gets a
// further 0 to a fifth of it (at least a second's range): a fleet told the same time would
// otherwise come back in the same second. Every sum saturates at the longest wait there is.
Wait wait_after(std::int64_t specified, std::int64_t asked, std::int64_t jitter,
                const AgentConfig& config, const Draw& draw);

// Whether a node object's "id" counts as held (present and not empty, 0, false or null).
bool holds_id(const JsonValue* id);
std::optional<JsonValue> held_id_of(const JsonValue& node_object);

JsonValue registration_body(const AgentConfig& config, const JsonValue& metadata,
                            const std::optional<JsonValue>& node_id);

// Before the first registration: a random wait of 0 to AGENT_START_SPLAY_SECONDS, in one-second
// steps that each look at the stop flag.
void wait_start_splay(const AgentConfig& config, const StopSignal& stop_signal,
                      const LoopEnvironment& env);

// The node object of the first successful registration, or nothing when stopped. Each back-off
// wait gets a random 0 to AGENT_JITTER_SECONDS added.
std::optional<NodeReply> register_with_retry(MasterAPI& client, const AgentConfig& config,
                                             std::optional<JsonValue> node_id,
                                             const StopSignal& stop_signal,
                                             const LoopEnvironment& env);

// Reports until stopped, or (with AGENT_REREGISTER_AFTER_NOT_FOUND) until that many reports in
// a row got the master's JSON 404. Each interval gets a random 0 to AGENT_JITTER_SECONDS added.
// With `env.wait_for_change`, a change after a successful report makes the next one come early,
// when ChangeSchedule says (AGENT_REPORT_MIN_GAP_SECONDS, the jitter in milliseconds); after a
// failed report, or while a Retry-After holds, only the interval's end does. Either way the
// interval starts again with each report.
StatusOutcome status_loop(MasterAPI& client, const AgentConfig& config, const JsonValue& node_id,
                          const StopSignal& stop_signal, const LoopEnvironment& env);

// The registration phase, then the status phase, and registration again (with the id held)
// whenever the status phase ends for re-registration. Returns the exit status: stopped, or no
// node id in a registration reply.
int register_and_report(MasterAPI& client, const AgentConfig& config,
                        std::optional<JsonValue> node_id, const StopSignal& stop_signal,
                        const LoopEnvironment& env);

// The agent's waits: whole seconds in one-second steps (so a back-off stays one wait for the
// stop flag), each step reaping the orphans handed to the agent, feeding the watchdog and the
// heartbeat, and acting on a reload request.
// `each_step`, when given, runs at every step too (the daily certificate check).
Sleeper agent_sleeper(MasterAPI& client, Liveness& liveness, ReloadSignal& reload,
                      std::function<void()> each_step = {});

// agent_sleeper's steps for reports on change: waits of at most a second that end early on a
// change in `watch` or a signal, with the same chores.
std::function<bool(std::chrono::milliseconds)> agent_change_waiter(
    MasterAPI& client, Liveness& liveness, ReloadSignal& reload, HealthWatch& watch,
    std::function<void()> each_step = {});

// The status body of a cycle at `now`: {"timestamp":…,"health":{…}}, the health object written
// by `health` in one pass; `keys` gets its member names. What the agent sends and what the check
// tool shows, byte for byte.
JsonPieces status_body(const AgentConfig& config, HealthReader& health,
                       std::chrono::system_clock::time_point now, std::vector<std::string>& keys);

// AGENT_HEALTH_READ_TIMEOUT_SECONDS as the health reader takes it.
std::chrono::milliseconds health_read_timeout(const AgentConfig& config);
// The longest a cycle's health reading takes: the larger of the interval and three timeouts.
std::chrono::milliseconds health_cycle_time(const AgentConfig& config);

// UTC, whole seconds: 2025-03-01T06:05:09Z.
std::string current_timestamp(const Clock& clock = std::chrono::system_clock::now);

inline constexpr std::int64_t INITIAL_BACKOFF_SECONDS = 5;
inline constexpr std::int64_t MAX_BACKOFF_SECONDS = 60;

}  // namespace detail
}  // namespace tovik::agent
