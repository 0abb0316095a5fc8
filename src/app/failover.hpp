// Which of the master's endpoints a request goes to: ordered, sticky failover. The endpoint that
// last succeeded stays current until it fails; a failed request goes on to the ones after it, each
// at most once; the first choice is tried again after a set time on another; an endpoint that
// asked to be left alone (Retry-After) is, while others can be asked. Only a success moves the
// current endpoint: a fallback that answers with a failure (a proxy's 404, a redirect) never
// takes the requests away from one that works.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tovik::agent {

class EndpointChoice {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // A uniform draw in [0, n] (random_draw, or a test's).
  using Draw = std::function<std::int64_t(std::int64_t n)>;

  // `count` endpoints (at least one), the first of them the first choice; `failback` 0: never.
  // The failback time is drawn anew at each switch and each try of the first choice, between
  // three quarters of `failback` and all of it, so that agents that switched together do not
  // come back together; without a draw it is `failback` itself.
  EndpointChoice(std::size_t count, std::chrono::seconds failback, Draw draw = {});

  // The endpoints one request tries, in this order: the current one and those after it, round
  // the list, each once. Once the current one (not the first choice) has been current for the
  // drawn failback time, the first choice goes first and the time starts again. Endpoints still in
  // a wait they asked for are left out, unless every endpoint is.
  std::vector<std::size_t> plan(Time now);

  // `index` answered a request with a success: it is current from now on, and speaks for the
  // master. True when that is a switch.
  bool succeeded(std::size_t index, Time now);
  // Whether a reply from `index` is the master's word on a node (a 404 that forgets its id):
  // the first choice's, or one that has answered this agent with a success.
  bool speaks_for_master(std::size_t index) const { return index == 0 || succeeded_[index]; }

  // `index` asked for no request before `until` (a 503's Retry-After; see later_by).
  void asked_to_wait(std::size_t index, Time until);

  // After every endpoint failed: how long until the first of them may be asked again, when each
  // asked for a wait; 0 when one asked for none.
  std::chrono::seconds all_asked_to_wait(Time now) const;

  std::size_t current() const { return current_; }
  std::size_t size() const { return not_before_.size(); }

 private:
  void draw_failback();

  std::size_t current_ = 0;
  std::chrono::seconds failback_;
  Draw draw_;
  std::chrono::milliseconds failback_now_{0};  // this time's, drawn
  Time since_{};  // when the current endpoint became current, or was last failed back from
  std::vector<Time> not_before_;
  std::vector<bool> succeeded_;
};

}  // namespace tovik::agent
