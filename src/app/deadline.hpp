// Calls with a deadline: work that may never return (a read from storage that stopped
// answering, which no signal interrupts) runs on a worker thread, and the caller waits for it
// at most a set time. A call still running past its deadline is remembered by its key, so that
// it is never started twice, and is told when it returns at last.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovik::agent {

// Thrown out of a wait for a call when a stop was requested meanwhile: the caller's work ends
// at once, the call itself goes on where it is.
class StopRequested : public std::runtime_error {
 public:
  StopRequested() : std::runtime_error("stop requested") {}
};

// What became of a call given to DeadlineCalls::run.
enum class CallOutcome {
  done,       // it returned within the deadline
  timed_out,  // it did not; it goes on, and the key stays stuck until it returns
  stuck,      // an earlier call with this key is still running: not started
  too_many,   // as many calls as the caller allows are stuck: not started
};

struct DeadlineOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Called at least every TICK_INTERVAL while waiting (liveness reports go on).
  std::function<void()> tick{};
  // Asked at least every TICK_INTERVAL while waiting; true ends the wait with StopRequested.
  std::function<bool()> stopping{};
};

// Runs calls on at most MAX_STUCK_CALLS worker threads: one that answers is used again, one that
// is stuck holds only itself. Workers block every signal, so that signals reach the caller's
// thread. Not thread-safe: one caller thread. A call must own everything it touches (it may
// outlive this object): capture by value or shared pointer.
class DeadlineCalls {
 public:
  static constexpr std::size_t MAX_STUCK_CALLS = 16;
  static constexpr std::chrono::milliseconds TICK_INTERVAL{200};

  explicit DeadlineCalls(DeadlineOptions options) : options_(std::move(options)) {}
  // Idle workers are ended and joined; stuck ones are left to end when their call returns.
  ~DeadlineCalls();
  DeadlineCalls(const DeadlineCalls&) = delete;
  DeadlineCalls& operator=(const DeadlineCalls&) = delete;

  // Runs `call` and waits for it up to the timeout, unless the call's key is stuck already or
  // `most_stuck` calls (at most MAX_STUCK_CALLS) are: a caller keeps a worker for its most
  // important call by allowing the others fewer. `key` names what the call is doing, asked
  // before it starts and again when it times out (a call that works through several things is
  // stuck on the one it is at). A call that does several things tells each one done through
  // `progress`: the deadline then starts again with each. An exception the call throws comes
  // out of run() when it returns within the deadline. Throws StopRequested when a stop is
  // requested while waiting (the call then counts as stuck), std::system_error when no worker
  // thread can be started.
  CallOutcome run(const std::function<std::string()>& key, std::function<void()> call,
                  std::size_t most_stuck = MAX_STUCK_CALLS,
                  const std::atomic<std::size_t>* progress = nullptr);

  // The keys whose stuck call has returned since the last look, in the order they returned;
  // each may be run again.
  std::vector<std::string> take_answered();
  bool is_stuck(const std::string& key) const { return !stuck_.empty() && stuck_.contains(key); }
  std::size_t stuck_count() const { return stuck_.size(); }
  std::chrono::milliseconds timeout() const { return options_.timeout; }

  struct Worker;  // a thread and the one call it is given at a time

 private:
  void collect_answered();

  DeadlineOptions options_;
  std::shared_ptr<Worker> idle_;  // at most one kept between calls
  std::map<std::string, std::shared_ptr<Worker>> stuck_;
  std::vector<std::string> answered_;
};

}  // namespace tovik::agent
