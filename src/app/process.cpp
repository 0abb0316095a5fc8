/*
 * Runs a program under a time limit and collects its exit status and both output streams.
 * run_process starts a ChildProcess, reads its two pipes until they close and then waits for the
 * exit, all against one deadline; passing it leads to kill_and_reap. A child that is not gone
 * within the grace period moves to a process-wide list, which left_behind_children asks about
 * again later.
 */
#include "app/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace tovik::agent {
namespace {

// A set-up call that fails would start the child with more than it should have (the master's
// socket, the agent's signal dispositions): the start fails instead.
void check_spawn(int rc, const char* call) {
  if (rc != 0) throw errno_error(rc, call);
}

// Destroys the file actions on every way out, also when a later check_spawn throws. If the init
// itself fails, the constructor throws and the destructor does not run on an uninitialised object.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() {
    check_spawn(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { check_spawn(posix_spawnattr_init(&attributes), "posix_spawnattr_init"); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct LeftBehind {
  pid_t pid;
  ChildWaiter waiter;
};
std::vector<LeftBehind>& left_behind() {
  static std::vector<LeftBehind> children;
  return children;
}

// Read end first, then write end. Both are close-on-exec; the copies that dup2 makes in the child
// do not inherit that flag.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw errno_error("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// The pointers lead into the strings of `items`, which must outlive the result unchanged. The null
// pointer at the end is what exec needs to find the end of the list.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// An exit code stays as it is and a death by signal becomes negative: exit 3 gives 3, SIGKILL
// gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

pid_t real_waitpid(pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); }

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::optional<std::vector<std::string>>& environment,
                                 ChildWaiter waiter) {
  std::optional<ChildProcess> child = start_if_found(argv, environment, std::move(waiter));
  if (!child) throw errno_error(ENOENT, argv[0]);
  return std::move(*child);
}

std::optional<ChildProcess> ChildProcess::start_if_found(
    const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& environment, ChildWaiter waiter) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  SpawnActions fa;
  // The child carries these actions out in the order they are added, so closing everything from 3
  // up has to come last: earlier, it would take away the pipe ends before dup2 copies them.
  check_spawn(posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
              "posix_spawn_file_actions_addopen");
  check_spawn(posix_spawn_file_actions_adddup2(&fa.actions, out_write.get(), STDOUT_FILENO),
              "posix_spawn_file_actions_adddup2");
  check_spawn(posix_spawn_file_actions_adddup2(&fa.actions, err_write.get(), STDERR_FILENO),
              "posix_spawn_file_actions_adddup2");
  // Nothing but 0, 1 and 2: not the connection to the master, nor libcurl's own sockets,
  // which may lack close-on-exec.
  check_spawn(posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1),
              "posix_spawn_file_actions_addclosefrom_np");
  SpawnAttributes attr;
  // A group of its own, so that a kill at the time limit reaches the tool's children too;
  // default signal dispositions and an empty mask, whatever the agent has installed.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Group 0 makes the child's own pid its group id, which is why kill_and_reap can signal -pid_.
  check_spawn(posix_spawnattr_setpgroup(&attr.attributes, 0), "posix_spawnattr_setpgroup");
  check_spawn(posix_spawnattr_setsigdefault(&attr.attributes, &all),
              "posix_spawnattr_setsigdefault");
  check_spawn(posix_spawnattr_setsigmask(&attr.attributes, &none), "posix_spawnattr_setsigmask");
  // The attributes set above take effect only with their flags.
  check_spawn(
      posix_spawnattr_setflags(
          &attr.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
      "posix_spawnattr_setflags");
  auto args = c_strings(argv);
  std::vector<char*> env_ptrs;
  char** envp = environ;
  // Without a value the child gets the agent's environment; an empty list gives it an empty one.
  // env_ptrs is declared outside this block because envp points into it until the spawn.
  if (environment) {
    env_ptrs = c_strings(*environment);
    envp = env_ptrs.data();
  }
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int rc = ::posix_spawnp(&pid, args[0], &fa.actions, &attr.attributes, args.data(), envp);
  if (rc == ENOENT) return std::nullopt;
  if (rc != 0) throw errno_error(rc, argv[0]);
  // The agent's copies of the write ends close on return; if one stayed open, the reader would
  // never see the end of the output.
  return ChildProcess(pid, std::move(out_read), std::move(err_read), std::move(waiter));
}

// The source is left with -1, so its destructor does not kill the child that has changed hands.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      waiter_(std::move(other.waiter_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_reap();
}

// An empty result has two meanings, told apart by pid_: still set when the deadline passed, -1
// when the waiter failed and there is nothing left to wait for. The child is asked at least once,
// even when the deadline is already past.
std::optional<int> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  for (;;) {
    int status = 0;
    const pid_t r = waiter_(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may be given to another process, so it must not be signalled
      // again.
      pid_ = -1;
      return decode_status(status);
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool ChildProcess::kill_and_reap(std::chrono::milliseconds grace) {
  // Needed before the negation below: -1 would turn into process 1, and 0 would mean the agent's
  // own group.
  if (pid_ <= 0) return true;
  if (::kill(-pid_, SIGKILL) != 0 && errno == ESRCH) {
    // No process left in its group, not even the unreaped leader: reaped already (as an
    // orphan's reaper may have done), so there is nothing to wait for.
    pid_ = -1;
    return true;
  }
  // Not a blocking waitpid: a child stuck in the kernel survives SIGKILL and would hold the
  // agent (and its stop request) forever.
  if (wait_until(std::chrono::steady_clock::now() + grace) || pid_ <= 0) return true;
  // Clearing pid_ while handing it over keeps the destructor from killing and waiting a second
  // time.
  left_behind().push_back({std::exchange(pid_, -1), std::move(waiter_)});
  return false;
}

std::vector<pid_t> left_behind_children() {
  std::vector<LeftBehind>& children = left_behind();
  std::erase_if(children, [](LeftBehind& child) {
    int status = 0;
    const pid_t r = child.waiter(child.pid, &status, WNOHANG);
    return r == child.pid || (r < 0 && errno != EINTR);  // ended, or no longer a child of ours
  });
  std::vector<pid_t> pids;
  for (const LeftBehind& child : children) pids.push_back(child.pid);
  return pids;
}

bool adopts_orphans() {
  int subreaper = 0;
  return ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
}

void reap_orphans() {
  if (!adopts_orphans()) return;
  // Takes any child that has ended, so it must run only after the caller's own child is reaped or
  // given up. The loop ends on 0 (children still running) and on -1 (none left).
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const ChildWaiter& waiter, std::chrono::milliseconds grace,
                          const std::optional<std::vector<std::string>>& environment) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessResult result;
  std::optional<ChildProcess> started = ChildProcess::start_if_found(argv, environment, waiter);
  if (!started) {
    result.not_found = true;
    return result;
  }
  ChildProcess& child = *started;
  const auto time_out = [&] {
    const pid_t pid = child.pid();
    if (!child.kill_and_reap(grace)) result.left_behind = pid;
    reap_orphans();
    result.timed_out = true;
    return result;
  };
  Fd* pipes[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  char buf[8192];
  // Both pipes are polled together, since reading one to its end first could block a child that
  // has filled the other.
  while (*pipes[0] || *pipes[1]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so with 0.9 ms left the count is 0 and the time is up.
    if (left.count() <= 0) return time_out();
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {pipes[i]->get(), POLLIN, 0};  // -1 is ignored
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, which fetches what is still buffered and then gives 0,
      // closing the pipe.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(pipes[i]->get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipes[i]->reset();
      }
    }
  }
  // A program may close both outputs and run on, so its exit is waited for separately, within what
  // remains of the limit.
  const auto status = child.wait_until(deadline);
  if (!status) return time_out();
  result.exit_code = *status;
  reap_orphans();  // helpers the program left behind, when they were handed to us
  return result;
}

}  // namespace tovik::agent
