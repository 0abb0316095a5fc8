// Child processes: start a program from the search path in a process group of its own, with
// its output captured through pipes, and never leave it running or unreaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/file.hpp"

namespace tovik::agent {

// Owns a started child. Going out of scope kills its process group and reaps it.
class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH) with standard input from /dev/null, standard output
  // and error on pipes, no other descriptor, and default signal dispositions. `environment`
  // replaces the environment when given. Throws std::system_error with the errno of posix_spawnp
  // (ENOENT: not found on the search path).
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::optional<std::vector<std::string>>& environment = {});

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
  // SIGKILL to the whole process group, then reap.
  void kill_and_reap();

 private:
  ChildProcess(pid_t pid, Fd out, Fd err)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  pid_t pid_ = -1;  // -1 once reaped
  Fd stdout_;
  Fd stderr_;
};

struct ProcessResult {
  bool timed_out = false;
  int exit_code = -1;  // the exit status, or -signal when a signal ended it
  std::string stdout_text;
  std::string stderr_text;
};

// Whether orphaned descendants are handed to this process: it is PID 1 (a container without
// an init) or a child subreaper.
bool adopts_orphans();
// Reaps every ended child without waiting, when orphans are handed to this process; otherwise
// does nothing. Only called where no ChildProcess is alive, so it never takes one's child.
void reap_orphans();

// Runs a program to its end, reading both pipes until they close. At the time limit the
// process group is killed and reaped and the result says timed_out.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace tovik::agent
