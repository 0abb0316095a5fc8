#include "app/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A call's fixed key.
std::function<std::string()> key(std::string name) {
  return [name] { return name; };
}

// Calls that wait until the test opens the gate, as a read from stuck storage does.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  std::function<void()> blocked() {
    return [f = opened] { f.wait(); };
  }
  void open() { promise.set_value(); }
};

// Waits (a little) until the stuck calls that answered have been seen.
std::vector<std::string> answered(DeadlineCalls& calls) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200 && keys.empty(); ++i) {
    keys = calls.take_answered();
    if (keys.empty()) std::this_thread::sleep_for(5ms);
  }
  return keys;
}

TEST(DeadlineCalls, CallThatReturnsIsDoneAndItsFailureComesOut) {
  DeadlineCalls calls({.timeout = 5s});
  int runs = 0;
  EXPECT_EQ(calls.run(key("a"), [&] { ++runs; }), CallOutcome::done);
  EXPECT_EQ(calls.run(key("a"), [&] { ++runs; }), CallOutcome::done);
  EXPECT_EQ(runs, 2);
  EXPECT_THROW(calls.run(key("b"), [] { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(calls.run(key("b"), [&] { ++runs; }), CallOutcome::done);  // the worker is still usable
  EXPECT_EQ(calls.stuck_count(), 0u);
}

// A stuck call holds only its key: it is not started again nor waited for, others run, and
// once it returns it is told once and its key runs again.
TEST(DeadlineCalls, StuckCallIsNeverRepeatedAndIsToldWhenItAnswers) {
  Gate gate;
  DeadlineCalls calls({.timeout = 100ms});
  const auto started = Steady::now();
  EXPECT_EQ(calls.run(key("slow"), gate.blocked()), CallOutcome::timed_out);
  EXPECT_GE(Steady::now() - started, 100ms);
  int repeated = 0;
  const auto again = Steady::now();
  EXPECT_EQ(calls.run(key("slow"), [&] { ++repeated; }), CallOutcome::stuck);
  EXPECT_LT(Steady::now() - again, 50ms);
  EXPECT_EQ(repeated, 0);
  EXPECT_TRUE(calls.is_stuck("slow"));
  EXPECT_EQ(calls.run(key("other"), [] {}), CallOutcome::done);
  EXPECT_TRUE(calls.take_answered().empty());

  gate.open();
  EXPECT_EQ(answered(calls), std::vector<std::string>{"slow"});
  EXPECT_TRUE(calls.take_answered().empty());
  EXPECT_FALSE(calls.is_stuck("slow"));
  EXPECT_EQ(calls.run(key("slow"), [&] { ++repeated; }), CallOutcome::done);
  EXPECT_EQ(repeated, 1);
}

TEST(DeadlineCalls, PastTheCapOfStuckCallsNothingStarts) {
  Gate gate;
  DeadlineCalls calls({.timeout = 20ms});
  for (std::size_t i = 0; i < DeadlineCalls::MAX_STUCK_CALLS - 1; ++i) {
    EXPECT_EQ(calls.run(key("f" + std::to_string(i)), gate.blocked()), CallOutcome::timed_out);
  }
  bool ran = false;
  // A caller that allows fewer stuck calls keeps the last worker for another.
  EXPECT_EQ(calls.run(
                key("x"), [&] { ran = true; }, DeadlineCalls::MAX_STUCK_CALLS - 1),
            CallOutcome::too_many);
  EXPECT_FALSE(ran);
  EXPECT_EQ(calls.run(key("last"), gate.blocked()), CallOutcome::timed_out);
  EXPECT_EQ(calls.run(key("y"), [&] { ran = true; }), CallOutcome::too_many);
  EXPECT_FALSE(ran);
  EXPECT_EQ(calls.stuck_count(), DeadlineCalls::MAX_STUCK_CALLS);
  gate.open();
  for (int i = 0; i < 200 && calls.stuck_count() > 0; ++i) {
    calls.take_answered();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(calls.run(key("y"), [&] { ran = true; }), CallOutcome::done);
  EXPECT_TRUE(ran);
}

// A call that works through several things has the deadline for each, and is stuck on the one
// it is at.
TEST(DeadlineCalls, EachStepHasItsOwnDeadlineAndTheStuckOneIsNamed) {
  Gate gate;
  std::atomic<std::size_t> steps = 0;
  DeadlineCalls calls({.timeout = 100ms});
  const auto started = Steady::now();
  const auto call = [&steps, f = gate.opened] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(60ms);
      steps.store(steps + 1, std::memory_order_release);
    }
    f.wait();
  };
  EXPECT_EQ(calls.run([&] { return "step " + std::to_string(steps.load()); }, call,
                      DeadlineCalls::MAX_STUCK_CALLS, &steps),
            CallOutcome::timed_out);
  EXPECT_GE(Steady::now() - started, 280ms);  // 180 ms of steps, then the last one's 100 ms
  EXPECT_TRUE(calls.is_stuck("step 3"));
  gate.open();
  EXPECT_EQ(answered(calls), std::vector<std::string>{"step 3"});
}

// While waiting, liveness goes on and a stop ends the wait at once, long before the deadline.
TEST(DeadlineCalls, WaitTicksAndEndsAtAStop) {
  Gate gate;
  std::atomic<int> ticks = 0;
  std::atomic<bool> stop = false;
  DeadlineCalls calls({.timeout = 60s,
                       .tick =
                           [&] {
                             if (++ticks == 3) stop = true;
                           },
                       .stopping = [&] { return stop.load(); }});
  const auto started = Steady::now();
  EXPECT_THROW(calls.run(key("slow"), gate.blocked()), StopRequested);
  EXPECT_LT(Steady::now() - started, 5s);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(calls.is_stuck("slow"));
  gate.open();
}

// Going away with a call still stuck does not wait for it; the call ends on its own later.
TEST(DeadlineCalls, EndsWithoutWaitingForAStuckCall) {
  Gate gate;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto started = Steady::now();
  {
    DeadlineCalls calls({.timeout = 20ms});
    EXPECT_EQ(calls.run(key("slow"),
                        [f = gate.opened, ended] {
                          f.wait();
                          *ended = true;
                        }),
              CallOutcome::timed_out);
  }
  EXPECT_LT(Steady::now() - started, 2s);
  EXPECT_FALSE(*ended);
  gate.open();
  for (int i = 0; i < 200 && !*ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*ended);
}

}  // namespace
}  // namespace tovik::agent
