// Reports on change (AGENT_REPORT_ON_CHANGE): the kernel's watch on the per-host health
// directory, and the rule that turns the changes it sees into an early report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/file.hpp"

namespace tovik::agent {

// An early report waits this long after the last change of a burst...
inline constexpr std::chrono::milliseconds CHANGE_SETTLE_TIME{100};
// ...but no longer than this after its first change, so a checker that never pauses is reported.
inline constexpr std::chrono::milliseconds CHANGE_LONGEST_SETTLE{1000};

// When the changes seen make a report: CHANGE_SETTLE_TIME after the last change of a burst, or
// CHANGE_LONGEST_SETTLE after its first, whichever comes first; never sooner than `gap` after
// the end of the previous report; then a random delay of 0 to `jitter` (drawn in milliseconds,
// once a burst), so that a cause a whole fleet sees at once does not make it report at once.
class ChangeSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A uniformly random whole number in [0, n].
  using Draw = std::function<std::int64_t(std::int64_t n)>;

  ChangeSchedule(std::chrono::milliseconds gap, std::chrono::milliseconds jitter, Draw draw);

  // A change seen at `now`.
  void changed(TimePoint now);
  // A report ended at `end`: the changes before it are in it.
  void reported(TimePoint end);
  // When the early report is due; nothing when no change is waiting.
  std::optional<TimePoint> due() const;

 private:
  std::chrono::milliseconds gap_, jitter_;
  Draw draw_;
  TimePoint last_report_end_{};
  std::optional<TimePoint> first_change_, last_change_;
  std::chrono::milliseconds delay_{0};  // the burst's draw
};

// The inotify calls the watch makes; tests give failing ones.
struct WatchCalls {
  std::function<int()> make_instance;  // inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
  std::function<int(int instance, const char* path, std::uint32_t mask)> add_watch;
};
WatchCalls real_watch_calls();

class DeadlineCalls;

// The watch on the health directory. Events for a name the health reader would ship (a
// "<prefix>-*.json" file closed after writing, created, removed, or moved in or out) are
// changes; a temporary without the suffix is not. A kernel queue that overflowed counts as a
// change.
//
// Whatever the watch cannot do, the reports still come at the interval, and the reason is said
// once for as long as it lasts: the watch cannot be made (no inotify, the user's limit of
// instances or watches: WARNING "Cannot watch the health directory; reporting at the interval"
// naming the limit); the directory does not exist yet (INFO "Health directory does not exist;
// watching for it to appear"), or was removed or replaced: it is watched once it is there, at
// most a second later, and that counts as a change; a file system that may not tell of changes
// made elsewhere (a network share, a FUSE mount: INFO, the watch is kept for local writes).
// Making the watch looks the path up, and storage that stopped answering would hang that: it runs
// on a worker thread for at most SETUP_TIMEOUT, and is tried again once it returns. A symbolic
// link at the path is watched through only when root owns it, as the health reader reads it.
class HealthWatch {
 public:
  static constexpr std::chrono::milliseconds SETUP_TIMEOUT{200};
  static constexpr const char* MISSING = "does not exist";

  // `quiet`: nothing is logged (the check tool shows reason() its own way).
  explicit HealthWatch(std::string path, WatchCalls calls = real_watch_calls(), bool quiet = false);
  ~HealthWatch();
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // Waits at most `timeout` for a change and says whether one came. Returns early, without one,
  // when a signal arrives (the caller looks at its flags). Tries to make a missing watch first,
  // at most once a second.
  bool wait(std::chrono::milliseconds timeout);
  // Whether the directory is watched now.
  bool watching() const { return watch_ >= 0; }
  // Why it is not, in words; empty while it is.
  const std::string& reason() const { return reason_; }
  // Whether it is not because the directory is not there (yet).
  bool missing() const { return reason_ == MISSING; }

 private:
  void try_watch();
  bool drain();
  void unwatch();
  void tell(const std::string& reason, bool warning, const std::string& limit = "");

  std::string path_;
  WatchCalls calls_;
  bool quiet_;
  std::shared_ptr<const Fd> instance_;  // shared with a setup call that may outlive the watch
  std::unique_ptr<DeadlineCalls> setup_;
  int watch_ = -1;
  bool pending_change_ = false;
  std::chrono::steady_clock::time_point next_try_{};
  std::string reason_;
  std::optional<std::string> told_;  // the reason last said
};

// ------------------------------------------------------------------------------------------
// End of public API. For tests and tools only:

namespace detail {
// The file system's name when it may not tell of every change ("nfs", "fuse", ...), else empty.
std::string remote_file_system_name(long type);
}  // namespace detail

}  // namespace tovik::agent
