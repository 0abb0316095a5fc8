// Time arithmetic that cannot overflow: a wait added to a clock's time point saturates at the
// clock's end (a Retry-After of 9e18 s, a setting of any size), it never wraps into the past.
#pragma once

#include <chrono>

namespace tovik::agent {

// `from` plus `wait`, or the clock's last time point where that would pass it; a negative wait
// counts as none.
template <class Clock, class Duration, class Rep, class Period>
std::chrono::time_point<Clock, Duration> later_by(std::chrono::time_point<Clock, Duration> from,
                                                  std::chrono::duration<Rep, Period> wait) {
  using Point = std::chrono::time_point<Clock, Duration>;
  if (wait <= wait.zero()) return from;
  const auto room = Point::max() - from;  // in the time point's own unit
  // Compared in the coarser unit of the two, so that neither conversion can overflow.
  if (std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(room) < wait) {
    return Point::max();
  }
  return from + std::chrono::duration_cast<Duration>(wait);
}

// Whole seconds as milliseconds, the longest there is where they would not fit (a setting near
// 2^63 seconds).
inline std::chrono::milliseconds saturating_milliseconds(std::chrono::seconds s) {
  constexpr auto MOST = std::chrono::milliseconds::max().count() / 1000;
  if (s.count() >= MOST) return std::chrono::milliseconds::max();
  if (s.count() <= -MOST) return std::chrono::milliseconds::min();
  return std::chrono::milliseconds(s.count() * 1000);
}

}  // namespace tovik::agent
