// Liveness, for supervisors that watch the agent: the service manager's notification socket
// (READY=1, STATUS=, STOPPING=1 and watchdog pings, per sd_notify(3), when NOTIFY_SOCKET is
// set) and a heartbeat file whose modification time the agent keeps renewing (for a liveness
// probe on its age). Neither is ever fatal; without both, nothing here does anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/environment.hpp"
#include "app/file.hpp"
#include "app/log.hpp"

namespace tovik::agent {

// The heartbeat file is renewed at least this often while the loops run.
inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{5};
// The longest STATUS= text sent, in bytes.
inline constexpr std::size_t MAX_STATUS_BYTES = 256;

namespace detail {
// `text` as one line for a notification: valid UTF-8, every C0 control character (line breaks
// included) and DEL replaced by '?', cut at MAX_STATUS_BYTES at a character boundary.
std::string status_text(std::string_view text);
}  // namespace detail

class Liveness {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  Liveness() = default;  // does nothing
  // Reads NOTIFY_SOCKET ("/path" or "@abstract"), WATCHDOG_USEC and WATCHDOG_PID (the pings are
  // only for the process it names, when set) from `env`; `heartbeat_file` empty means none.
  Liveness(const EnvLookup& env, std::string heartbeat_file,
           MonotonicClock clock = std::chrono::steady_clock::now);
  Liveness(Liveness&&) = default;
  Liveness& operator=(Liveness&&) = default;

  void ready() { notify("READY=1"); }
  // `text` goes as one line of printable characters, at most MAX_STATUS_BYTES: a text from the
  // master (a node id) can never add an assignment of its own to the datagram.
  void status(std::string_view text) { notify("STATUS=" + detail::status_text(text)); }
  void stopping() { notify("STOPPING=1"); }

  // Pings the watchdog and renews the heartbeat when they are due; cheap when they are not.
  // The heartbeat file is never reached through a symbolic link: a missing one is created
  // (0644), an existing regular file has its time renewed, and anything else at the path is
  // left alone with one WARNING "Heartbeat file cannot be written" per change of error.
  void tick();
  // Sleeps for `duration`, ticking often enough that neither the watchdog nor the heartbeat
  // goes without its due; a signal does not shorten the sleep.
  void sleep(std::chrono::milliseconds duration);
  // The longest sleep between two ticks: half the watchdog time, at most a second.
  std::chrono::milliseconds tick_period() const;
  // How long a sleep may last from `now` before a ping or the heartbeat is due (at most
  // tick_period(), at least a millisecond).
  std::chrono::milliseconds until_next_due(std::chrono::steady_clock::time_point now) const;

 private:
  void notify(const std::string& message);
  void renew_heartbeat();

  MonotonicClock clock_ = std::chrono::steady_clock::now;
  Fd socket_;
  std::string socket_address_;  // the sockaddr_un path, a leading NUL for an abstract one
  std::optional<std::chrono::microseconds> watchdog_;
  std::chrono::steady_clock::time_point last_ping_{};
  std::string heartbeat_file_;
  std::chrono::steady_clock::time_point last_heartbeat_{};
  bool heartbeat_renewed_ = false;
  FailureNotice heartbeat_failure_{"Heartbeat file cannot be written"};
};

namespace detail {
// The socket address NOTIFY_SOCKET names ('@' becomes the abstract namespace's NUL), or nothing
// when it is not a path or an abstract name.
std::optional<std::string> notify_socket_address(std::string_view value);
}  // namespace detail

}  // namespace tovik::agent
