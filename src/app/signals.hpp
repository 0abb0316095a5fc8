// The signals the agent acts on: SIGTERM and SIGINT raise the stop flag, SIGHUP the reload
// flag; SIGPIPE and SIGXFSZ are ignored. The flags are the only data shared with a handler.
#pragma once

#include <atomic>

namespace tovik::agent {

// Raised by SIGTERM and SIGINT, read by the loops; never reset. Safe to set from a handler.
class StopSignal {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> flag_{false};
};

// Raised by SIGHUP; taken (read and lowered) by whoever acts on it. Safe to set from a handler.
class ReloadSignal {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool take() noexcept { return flag_.exchange(false, std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> flag_{false};
};

// Makes SIGTERM, then SIGINT, do nothing but raise `stop`, and SIGHUP nothing but raise
// `reload` (both must outlive the process); ignores SIGPIPE and SIGXFSZ so that those failures
// come back as errors of the write. Throws std::system_error when sigaction refuses.
void install_signal_handlers(StopSignal& stop, ReloadSignal& reload);

}  // namespace tovik::agent
