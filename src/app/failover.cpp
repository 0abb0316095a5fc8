#include "app/failover.hpp"

#include <algorithm>

#include "app/time_math.hpp"

namespace tovik::agent {

EndpointChoice::EndpointChoice(std::size_t count, std::chrono::seconds failback, Draw draw)
    : failback_(failback),
      draw_(std::move(draw)),
      failback_now_(saturating_milliseconds(
          failback)),  // drawn at each switch: the first choice is current till then
      not_before_(std::max<std::size_t>(count, 1)),
      succeeded_(not_before_.size(), false) {}

void EndpointChoice::draw_failback() {
  const std::chrono::milliseconds most = saturating_milliseconds(failback_);
  failback_now_ = most;
  if (draw_ && most.count() >= 4) {
    const std::int64_t off = std::clamp<std::int64_t>(draw_(most.count() / 4), 0, most.count() / 4);
    failback_now_ = most - std::chrono::milliseconds(off);
  }
}

std::vector<std::size_t> EndpointChoice::plan(Time now) {
  std::size_t start = current_;
  if (current_ != 0 && failback_.count() > 0 && now - since_ >= failback_now_) {
    start = 0;
    since_ = now;  // should the first choice fail again, the next try is a failback time away
    draw_failback();
  }
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < size(); ++k) {
    const std::size_t index = (start + k) % size();
    if (not_before_[index] <= now) order.push_back(index);
  }
  if (order.empty()) {  // every one asked for a wait the caller did not keep: ask anyway
    for (std::size_t k = 0; k < size(); ++k) order.push_back((start + k) % size());
  }
  return order;
}

bool EndpointChoice::succeeded(std::size_t index, Time now) {
  succeeded_[index] = true;
  if (index == current_) return false;
  current_ = index;
  since_ = now;
  draw_failback();
  return true;
}

void EndpointChoice::asked_to_wait(std::size_t index, Time until) {
  not_before_[index] = std::max(not_before_[index], until);
}

std::chrono::seconds EndpointChoice::all_asked_to_wait(Time now) const {
  const Time soonest = *std::min_element(not_before_.begin(), not_before_.end());
  if (soonest <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(soonest - now);
}

}  // namespace tovik::agent
