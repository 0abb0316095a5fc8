// Child processes: start a program from the search path in a process group of its own, with
// its output captured through pipes, and never leave it running or unreaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/file.hpp"

namespace tovik::agent {

// How a child's end is collected, with waitpid's contract. Tests replace it with one that
// never reaps, as a child stuck in the kernel (in uninterruptible sleep) is never reaped.
using ChildWaiter = std::function<pid_t(pid_t pid, int* status, int options)>;
pid_t real_waitpid(pid_t pid, int* status, int options);

// How long a child is waited for after SIGKILL before it is left behind.
inline constexpr std::chrono::milliseconds KILL_GRACE = std::chrono::seconds(2);

// Owns a started child. Going out of scope kills its process group and reaps it.
class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH) with standard input from /dev/null, standard output
  // and error on pipes, no other descriptor, and default signal dispositions. `environment`
  // replaces the environment when given. Throws std::system_error with the errno of posix_spawnp
  // (ENOENT: not found on the search path) or of the set-up call that failed.
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::optional<std::vector<std::string>>& environment = {},
                            ChildWaiter waiter = real_waitpid);
  // As start, but a program not found on the search path gives nothing instead of an
  // exception: for an optional tool, whose absence is the usual case. (Unwinding an exception
  // once pulls the unwinder and every library's unwind tables into memory for good.)
  static std::optional<ChildProcess> start_if_found(
      const std::vector<std::string>& argv,
      const std::optional<std::vector<std::string>>& environment = {},
      ChildWaiter waiter = real_waitpid);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }

  // Waits until the child has ended or the deadline passes; returns the waitpid status.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
  // SIGKILL to the whole process group, then reap, waiting at most `grace`. A child that has
  // not ended by then is left behind (see left_behind_children) and false is returned.
  bool kill_and_reap(std::chrono::milliseconds grace = KILL_GRACE);

 private:
  ChildProcess(pid_t pid, Fd out, Fd err, ChildWaiter waiter)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)), waiter_(std::move(waiter)) {}
  pid_t pid_ = -1;  // -1 once reaped or left behind
  Fd stdout_;
  Fd stderr_;
  ChildWaiter waiter_;
};

struct ProcessResult {
  bool not_found = false;  // not on the search path: nothing was started
  bool timed_out = false;
  pid_t left_behind = 0;  // set when the child did not end after SIGKILL
  int exit_code = -1;     // the exit status, or -signal when a signal ended it
  std::string stdout_text;
  std::string stderr_text;
};

// Whether orphaned descendants are handed to this process: it is PID 1 (a container without
// an init) or a child subreaper.
bool adopts_orphans();
// Reaps every ended child without waiting, when orphans are handed to this process; otherwise
// does nothing. Only called where no ChildProcess is alive, so it never takes one's child.
void reap_orphans();

// The children left behind by kill_and_reap that have still not ended; those that have are
// reaped here, without blocking.
std::vector<pid_t> left_behind_children();

// Runs a program to its end, reading both pipes until they close. A program not found on the
// search path gives a result saying not_found; any other failure to start it throws. At the time
// limit the process group is killed and reaped and the result says timed_out (and left_behind when
// the child did not end within `grace`). `environment` replaces the environment when given.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const ChildWaiter& waiter = real_waitpid,
                          std::chrono::milliseconds grace = KILL_GRACE,
                          const std::optional<std::vector<std::string>>& environment = {});

}  // namespace tovik::agent
