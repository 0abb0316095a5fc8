#include "app/health_watch.hpp"

#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/deadline.hpp"
#include "app/health_reader.hpp"
#include "app/log.hpp"
#include "app/time_math.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.health");

using std::chrono::milliseconds;

// What a health file's writer, mover or remover does; the directory's own end too.
constexpr std::uint32_t FILE_EVENTS =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t SELF_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
constexpr std::uint32_t WATCH_MASK = FILE_EVENTS | SELF_EVENTS | IN_ONLYDIR | IN_EXCL_UNLINK;

// One try at watching the directory, made on a worker: it owns all it touches.
struct Setup {
  std::shared_ptr<const Fd> instance;
  std::string path;
  std::function<int(int, const char*, std::uint32_t)> add_watch;
  // What it found.
  int watch = -1;
  int error = 0;
  bool missing = false;
  std::optional<std::uint32_t> foreign_link;  // a link root does not own: its owner
  long file_system = 0;

  void run() {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      error = errno;
      missing = error == ENOENT || error == ENOTDIR;
      return;
    }
    std::uint32_t mask = WATCH_MASK;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) {
        foreign_link = st.st_uid;
        return;
      }
    } else {
      mask |= IN_DONT_FOLLOW;  // a link swapped in since is not followed
    }
    watch = add_watch(instance->get(), path.c_str(), mask);
    if (watch < 0) {
      error = errno;
      missing = error == ENOENT;
      return;
    }
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) == 0) file_system = static_cast<long>(fs.f_type);
  }
};

constexpr std::string_view SETUP_KEY = "health directory watch";

}  // namespace

// ---- ChangeSchedule ----------------------------------------------------------------------

ChangeSchedule::ChangeSchedule(milliseconds gap, milliseconds jitter, Draw draw)
    : gap_(gap), jitter_(jitter), draw_(std::move(draw)) {}

void ChangeSchedule::changed(TimePoint now) {
  if (!first_change_) {
    first_change_ = now;
    delay_ = jitter_.count() > 0 ? milliseconds(draw_(jitter_.count())) : milliseconds(0);
  }
  last_change_ = now;
}

void ChangeSchedule::reported(TimePoint end) {
  last_report_end_ = end;
  first_change_.reset();
  last_change_.reset();
}

std::optional<ChangeSchedule::TimePoint> ChangeSchedule::due() const {
  if (!first_change_) return std::nullopt;
  const TimePoint settled = std::min(later_by(*last_change_, CHANGE_SETTLE_TIME),
                                     later_by(*first_change_, CHANGE_LONGEST_SETTLE));
  return later_by(std::max(settled, later_by(last_report_end_, gap_)), delay_);
}

// ---- HealthWatch -------------------------------------------------------------------------

WatchCalls real_watch_calls() {
  return {[] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); },
          [](int instance, const char* path, std::uint32_t mask) {
            return ::inotify_add_watch(instance, path, mask);
          }};
}

namespace detail {
std::string remote_file_system_name(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFUL) {  // f_type is 32 bits of magic
    case NFS_SUPER_MAGIC:
      return "nfs";
    case FUSE_SUPER_MAGIC:
      return "fuse";
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
      return "smb";
    case CEPH_SUPER_MAGIC:
      return "ceph";
    case V9FS_MAGIC:
      return "9p";
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
      return "afs";
    case CODA_SUPER_MAGIC:
      return "coda";
    default:
      return "";
  }
}
}  // namespace detail

HealthWatch::HealthWatch(std::string path, WatchCalls calls, bool quiet)
    : path_(std::move(path)), calls_(std::move(calls)), quiet_(quiet) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  Fd instance(calls_.make_instance());
  if (!instance) {
    const int error = errno;
    tell(std::strerror(error), true,
         error == EMFILE ? "fs.inotify.max_user_instances" : std::string());
    return;
  }
  instance_ = std::make_shared<const Fd>(std::move(instance));
  setup_ = std::make_unique<DeadlineCalls>(DeadlineOptions{.timeout = SETUP_TIMEOUT});
  try_watch();
}

HealthWatch::~HealthWatch() = default;

void HealthWatch::tell(const std::string& reason, bool warning, const std::string& limit) {
  reason_ = reason;
  if (quiet_ || (told_ && reason == *told_)) return;
  told_ = reason;
  if (reason.empty()) {
    LOG.info("Watching the health directory for changes", {{"path", path_}});
  } else if (!warning) {
    LOG.info("Health directory does not exist; watching for it to appear", {{"path", path_}});
  } else if (!limit.empty()) {
    LOG.warning("Cannot watch the health directory; reporting at the interval",
                {{"path", path_},
                 {"error", reason},
                 {"limit", limit},
                 {"hint", "raise the sysctl " + limit + ", or set AGENT_REPORT_ON_CHANGE=false"}});
  } else {
    LOG.warning("Cannot watch the health directory; reporting at the interval",
                {{"path", path_}, {"error", reason}});
  }
}

void HealthWatch::try_watch() {
  next_try_ = later_by(std::chrono::steady_clock::now(), std::chrono::seconds(1));
  if (setup_->is_stuck(std::string(SETUP_KEY))) {
    if (setup_->take_answered().empty()) return;
  }
  auto setup = std::make_shared<Setup>();
  setup->instance = instance_;
  setup->path = path_;
  setup->add_watch = calls_.add_watch;
  CallOutcome outcome = CallOutcome::done;
  try {
    outcome = setup_->run([] { return std::string(SETUP_KEY); }, [setup] { setup->run(); }, 1);
  } catch (const std::system_error& e) {
    tell(e.what(), true);
    return;
  }
  if (outcome != CallOutcome::done) {
    tell("the directory does not answer", true);
    return;
  }
  const Setup& s = *setup;
  if (s.foreign_link) {
    tell("a symbolic link not owned by root", true);
    return;
  }
  if (s.watch < 0) {
    if (s.missing) return tell(MISSING, false);
    tell(std::strerror(s.error), true, s.error == ENOSPC ? "fs.inotify.max_user_watches" : "");
    return;
  }
  watch_ = s.watch;
  // Watched anew (after the directory went, or at last): what is there now may never have been
  // reported.
  pending_change_ = pending_change_ || !reason_.empty();
  tell("", false);
  if (const std::string remote = detail::remote_file_system_name(s.file_system);
      !remote.empty() && !quiet_) {
    LOG.info(
        "Health directory's file system may not tell of every change; the interval reports them",
        {{"path", path_}, {"file_system", remote}});
  }
}

void HealthWatch::unwatch() {
  if (watch_ < 0) return;
  ::inotify_rm_watch(instance_->get(), watch_);  // gone already when the directory is
  watch_ = -1;
}

bool HealthWatch::wait(milliseconds timeout) {
  if (instance_ && watch_ < 0 && std::chrono::steady_clock::now() >= next_try_) try_watch();
  if (pending_change_) {
    pending_change_ = false;
    return true;
  }
  pollfd p{instance_ ? instance_->get() : -1, POLLIN, 0};
  const auto ms = static_cast<int>(std::clamp<milliseconds::rep>(timeout.count(), 0, 60'000));
  // Without an instance, a sleep that a signal ends.
  if (::poll(&p, 1, ms) <= 0 || (p.revents & POLLIN) == 0) return false;
  return drain();
}

bool HealthWatch::drain() {
  // Aligned for the events it holds; a flood is read a bounded number of times a wait.
  alignas(inotify_event) char buffer[16 * 1024];
  constexpr int MOST_READS = 16;
  bool changed = false;
  for (int i = 0; i < MOST_READS; ++i) {
    const ssize_t n = ::read(instance_->get(), buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: all read
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (at > n) break;
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        changed = true;  // events were lost: any of them could have been a change
        continue;
      }
      if (event.wd != watch_ || watch_ < 0) continue;  // an earlier watch's
      if ((event.mask & (SELF_EVENTS | IN_IGNORED)) != 0) {
        LOG.info("Health directory was removed or replaced; watching for it again",
                 {{"path", path_}});
        unwatch();
        reason_ = "removed or replaced";
        told_ = reason_;
        next_try_ = {};  // at the next wait
        changed = true;
        continue;
      }
      if ((event.mask & IN_ISDIR) != 0 || (event.mask & FILE_EVENTS) == 0 || event.len == 0) {
        continue;
      }
      if (is_health_file_name(std::string_view(name, ::strnlen(name, event.len)))) changed = true;
    }
  }
  return changed;
}

}  // namespace tovik::agent
