#include "app/liveness.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/integer.hpp"
#include "app/log.hpp"
#include "app/utf8.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent");

using std::chrono::milliseconds;

void sleep_exactly(milliseconds duration) {
  timespec left{static_cast<time_t>(duration.count() / 1000),
                static_cast<long>(duration.count() % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

namespace detail {

std::string status_text(std::string_view text) {
  std::string line = to_valid_utf8(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  if (line.size() > MAX_STATUS_BYTES) {
    std::size_t cut = MAX_STATUS_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

std::optional<std::string> notify_socket_address(std::string_view value) {
  if (value.size() < 2 || value.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  if (value.front() == '/') return std::string(value);
  if (value.front() == '@') {
    std::string address(value);
    address.front() = '\0';
    return address;
  }
  return std::nullopt;
}

}  // namespace detail

Liveness::Liveness(const EnvLookup& env, std::string heartbeat_file, MonotonicClock clock)
    : clock_(std::move(clock)), heartbeat_file_(std::move(heartbeat_file)) {
  const std::optional<std::string> socket = env("NOTIFY_SOCKET");
  if (socket) {
    if (auto address = detail::notify_socket_address(*socket)) {
      socket_address_ = std::move(*address);
      socket_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
  }
  const std::optional<std::string> pid = env("WATCHDOG_PID");
  const auto named = pid ? parse_decimal_integer(*pid) : ParsedInteger{};
  // An unreadable WATCHDOG_PID names no process, so not this one.
  const bool ours =
      !pid || (named.status == ParsedInteger::Status::ok && named.value == ::getpid());
  if (const auto usec = env("WATCHDOG_USEC"); usec && ours && socket_) {
    const ParsedInteger parsed = parse_decimal_integer(*usec);
    if (parsed.status == ParsedInteger::Status::ok && parsed.value > 0) {
      watchdog_ = std::chrono::microseconds(parsed.value);
    }
  }
  last_ping_ = clock_();
}

void Liveness::notify(const std::string& message) {
  if (!socket_) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_address_.data(), socket_address_.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_address_.size());
  // A manager that is not listening is no reason to stop or to fill the log.
  if (::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    LOG.debug("Service manager notification failed", {{"error", std::strerror(errno)}});
  }
}

milliseconds Liveness::tick_period() const {
  milliseconds period{1000};
  if (watchdog_) {
    period = std::min(period, std::chrono::duration_cast<milliseconds>(*watchdog_ / 2));
  }
  return std::max(period, milliseconds{1});
}

void Liveness::tick() {
  const auto now = clock_();
  if (watchdog_ && now - last_ping_ >= *watchdog_ / 2) {
    notify("WATCHDOG=1");
    last_ping_ = now;
  }
  if (!heartbeat_file_.empty() &&
      (!heartbeat_renewed_ || now - last_heartbeat_ >= HEARTBEAT_PERIOD)) {
    renew_heartbeat();
    last_heartbeat_ = now;
    heartbeat_renewed_ = true;
  }
}

milliseconds Liveness::until_next_due(std::chrono::steady_clock::time_point now) const {
  // Waking exactly when a ping is due, not at the next whole step: a step as long as the
  // ping's period would let the two drift apart, and a ping come a step late.
  milliseconds wait = tick_period();
  const auto until = [&](std::chrono::steady_clock::time_point due) {
    wait = std::min(wait, std::chrono::ceil<milliseconds>(due - now));
  };
  if (watchdog_) until(last_ping_ + std::chrono::duration_cast<milliseconds>(*watchdog_ / 2));
  if (!heartbeat_file_.empty()) until(last_heartbeat_ + HEARTBEAT_PERIOD);
  return std::max(wait, milliseconds{1});
}

void Liveness::sleep(milliseconds duration) {
  const auto end = clock_() + duration;
  for (auto now = clock_(); now < end; now = clock_()) {
    tick();
    now = clock_();
    if (now >= end) break;
    sleep_exactly(std::min(until_next_due(now), std::chrono::ceil<milliseconds>(end - now)));
  }
  tick();
}

namespace {

// The heartbeat file's descriptor: the regular file at `path`, never reached through a link,
// created (0644 whatever the umask: the probe may run as another user) when nothing is there.
// Never blocks: a FIFO is opened without waiting for a writer, and then refused.
Fd open_heartbeat(const std::string& path) {
  constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Fd fd(::open(path.c_str(), FLAGS)); fd) {
      regular_file_status(fd.get(), path);
      return fd;
    }
    if (errno != ENOENT) throw errno_error(path);
    // O_EXCL: only a file this call creates gets its mode set; a link put there meanwhile
    // makes the creation fail instead of being followed.
    if (Fd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     0644));
        fd) {
      if (::fchmod(fd.get(), 0644) != 0) throw errno_error(path);
      return fd;
    }
    if (errno != EEXIST) throw errno_error(path);
  }
  throw errno_error(EEXIST, path);
}

}  // namespace

void Liveness::renew_heartbeat() {
  heartbeat_failure_.run(LOG, heartbeat_file_, [this] {
    const Fd fd = open_heartbeat(heartbeat_file_);
    if (::futimens(fd.get(), nullptr) != 0) throw errno_error(heartbeat_file_);
  });
}

}  // namespace tovik::agent
