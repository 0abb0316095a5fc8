/*
 * Hands a call to a worker thread and waits on a condition variable, waking at least every tick to
 * look at progress, the deadline and a stop request. Caller and worker share one Worker record,
 * whose flags change only under its mutex. A worker that answers in time becomes the idle one for
 * the next run; one that doesn't moves to the stuck map until a later run or take_answered finds
 * its done flag set.
 */
#include "app/deadline.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tovik::agent {

struct DeadlineCalls::Worker {
  std::mutex mutex;
  std::condition_variable given;     // a call, or the end, for the worker
  std::condition_variable returned;  // the call's return, for the caller
  std::function<void()> call;
  std::exception_ptr error;
  bool has_call = false;
  bool done = false;
  bool quit = false;
  std::thread thread;
};

namespace {

using Worker = DeadlineCalls::Worker;

void serve(const std::shared_ptr<Worker>& w) {
  std::unique_lock lock(w->mutex);
  for (;;) {
    w->given.wait(lock, [&] { return w->has_call || w->quit; });
    // A call already handed over is still run when quit is set too; the worker ends only after it.
    if (!w->has_call) return;
    std::function<void()> call = std::move(w->call);
    lock.unlock();
    std::exception_ptr error;
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    call = nullptr;  // what it captured goes here, not under the lock
    lock.lock();
    w->error = error;
    w->has_call = false;
    w->done = true;
    w->returned.notify_all();
    if (w->quit) return;
  }
}

// A worker thread with every signal blocked: a SIGTERM must reach the thread that acts on it.
std::shared_ptr<Worker> start_worker() {
  // The thread holds its own reference to the record, so a detached worker can still use the mutex
  // and flags after DeadlineCalls is gone.
  auto w = std::make_shared<Worker>();
  // A new thread inherits its creator's mask, so signals are blocked just around the creation and
  // the caller's mask is put back on both paths.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    w->thread = std::thread([w] { serve(w); });
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w;
}

void end_idle(const std::shared_ptr<Worker>& w) {
  {
    std::lock_guard lock(w->mutex);
    w->quit = true;
  }
  w->given.notify_one();
  w->thread.join();
}

}  // namespace

DeadlineCalls::~DeadlineCalls() {
  if (idle_) end_idle(idle_);
  for (auto& [key, w] : stuck_) {
    std::lock_guard lock(w->mutex);
    w->quit = true;
    w->given.notify_one();
    w->thread.detach();  // it holds what it needs and ends when its call returns
  }
}

void DeadlineCalls::collect_answered() {
  for (auto it = stuck_.begin(); it != stuck_.end();) {
    std::shared_ptr<Worker> w = it->second;
    {
      std::lock_guard lock(w->mutex);
      if (!w->done) {
        ++it;
        continue;
      }
      w->done = false;
      w->error = nullptr;  // a late answer's failure is nobody's now
    }
    answered_.push_back(it->first);
    it = stuck_.erase(it);
    if (idle_) {
      // The join is short: done was set, so the worker has left its call and only has to see quit.
      end_idle(w);
    } else {
      idle_ = std::move(w);
    }
  }
}

std::vector<std::string> DeadlineCalls::take_answered() {
  collect_answered();
  return std::exchange(answered_, {});
}

CallOutcome DeadlineCalls::run(const std::function<std::string()>& key, std::function<void()> call,
                               std::size_t most_stuck, const std::atomic<std::size_t>* progress) {
  collect_answered();
  if (stuck_.contains(key())) return CallOutcome::stuck;
  if (stuck_.size() >= std::min(most_stuck, MAX_STUCK_CALLS)) return CallOutcome::too_many;
  std::shared_ptr<Worker> w = idle_ ? std::move(idle_) : start_worker();
  std::unique_lock lock(w->mutex);
  w->call = std::move(call);
  w->has_call = true;
  w->given.notify_one();
  auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::size_t steps = 0;
  while (!w->done) {
    const auto now = std::chrono::steady_clock::now();
    // With a 10 s timeout, a step noticed at 9 s moves the deadline to 19 s. The counter is
    // compared with 0 first, so it should start there.
    if (progress && progress->load(std::memory_order_acquire) != steps) {
      steps = progress->load(std::memory_order_acquire);
      deadline = now + options_.timeout;  // one thing done: the next has its own time
    }
    if (now >= deadline) {
      lock.unlock();
      stuck_.emplace(key(), std::move(w));
      return CallOutcome::timed_out;
    }
    if (w->returned.wait_until(lock, std::min(deadline, now + TICK_INTERVAL),
                               [&] { return w->done; })) {
      break;
    }
    // Unlocked, so the worker can publish its result while the callbacks run; the loop tests done
    // again after relocking.
    lock.unlock();
    if (options_.tick) options_.tick();
    if (options_.stopping && options_.stopping()) {
      stuck_.emplace(key(), std::move(w));
      throw StopRequested();
    }
    lock.lock();
  }
  w->done = false;
  const std::exception_ptr error = std::exchange(w->error, nullptr);
  lock.unlock();
  // Made idle before the rethrow, so a call that throws doesn't cost the worker.
  idle_ = std::move(w);
  if (error) std::rethrow_exception(error);
  return CallOutcome::done;
}

}  // namespace tovik::agent
