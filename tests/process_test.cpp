#include "app/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;

// Running or stopped, not gone and not a zombie waiting for its (possibly absent) reaper.
bool process_alive(pid_t pid) {
  const std::string stat = fixtures::slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  const ProcessResult r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"}, 5s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(run_process({"sh", "-c", "kill -9 $$"}, 5s).exit_code, -SIGKILL);
  // Standard input is /dev/null, so a reader sees end of file at once.
  EXPECT_EQ(run_process({"sh", "-c", "cat; echo done"}, 5s).stdout_text, "done\n");
}

TEST(RunProcess, TimeLimitKillsTheWholeGroupAndReaps) {
  fixtures::TempDir dir;
  // The child starts a grandchild that holds the pipes open, then both sleep.
  const std::string script = "sleep 30 & echo $! > " + (dir / "grandchild") + "; exec sleep 30";
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process({"sh", "-c", script}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t grandchild = std::stoi(fixtures::slurp(dir / "grandchild"));
  // SIGKILL reached the grandchild too; give it a moment to die.
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(grandchild));
  // No zombie of ours is left: there is no child to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, ChildHoldsOnlyTheStandardDescriptors) {
  // A descriptor without close-on-exec, as libcurl's sockets may be.
  Fd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaked.get(), 3);
  Fd high(::fcntl(leaked.get(), F_DUPFD, 200));
  const ProcessResult r =
      run_process({"sh", "-c", "ls /proc/$$/fd"}, 5s);  // ls lists the shell's table, not its own
  EXPECT_EQ(r.stdout_text, "0\n1\n2\n");
}

TEST(RunProcess, AdoptedOrphansAreReaped) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // as PID 1 is
  ASSERT_TRUE(adopts_orphans());
  // The tool leaves a helper behind that ends a moment later.
  run_process({"sh", "-c", "(sleep 0.2 </dev/null >/dev/null 2>&1 &)"}, 5s);
  std::this_thread::sleep_for(600ms);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_NE(info.si_pid, 0);  // the helper is a zombie of ours now
  reap_orphans();
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A program missing from the search path is an answer, not an exception, for run_process;
// start still throws with the errno, and any other failure to start throws for both.
TEST(RunProcess, StartFailuresCarryTheErrno) {
  EXPECT_TRUE(run_process({"tovik-no-such-program-xyz"}, 1s).not_found);
  EXPECT_FALSE(run_process({"true"}, 5s).not_found);
  try {
    ChildProcess::start({"tovik-no-such-program-xyz"});
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  fixtures::TempDir dir;
  fixtures::write_file(dir / "not-executable", "#!/bin/sh\n");
  EXPECT_THROW(run_process({dir / "not-executable"}, 1s), std::system_error);
}

// A child that takes a second to be reaped after SIGKILL (as a loaded machine may) is waited
// for, the whole grace; one reaped by someone else (ECHILD) is no longer ours to wait for.
TEST(KillAndReap, WaitsTheWholeGraceAndForgetsAChildReapedElsewhere) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point killed_at{};
  ChildWaiter slow = [&](pid_t pid, int* status, int options) -> pid_t {
    if (killed_at == Clock::time_point{}) killed_at = Clock::now();
    if (Clock::now() - killed_at < 1s) return 0;  // not yet, as far as anyone can tell
    return real_waitpid(pid, status, options);
  };
  ChildProcess sleeper = ChildProcess::start({"sleep", "60"}, std::nullopt, slow);
  EXPECT_TRUE(sleeper.kill_and_reap());
  EXPECT_GE(KILL_GRACE, 1500ms);
  EXPECT_TRUE(left_behind_children().empty());

  ChildWaiter elsewhere = [](pid_t pid, int* status, int options) -> pid_t {
    const pid_t r = real_waitpid(pid, status, options);  // someone else reaps it...
    if (r == pid) {
      errno = ECHILD;  // ...and this caller is told there is no such child
      return -1;
    }
    return r;
  };
  ChildProcess reaped = ChildProcess::start({"sleep", "60"}, std::nullopt, elsewhere);
  EXPECT_TRUE(reaped.kill_and_reap());
  EXPECT_TRUE(left_behind_children().empty());
}

// A child left behind (it did not seem to end within the grace) and later reaped by someone else
// is dropped from the list at the next look: waitpid's ECHILD means it is no longer ours.
TEST(KillAndReap, ALeftBehindChildReapedElsewhereLeavesTheList) {
  bool answers = false;  // until then, the child seems never to end
  ChildWaiter stuck = [&](pid_t pid, int* status, int options) -> pid_t {
    return answers ? real_waitpid(pid, status, options) : 0;
  };
  ChildProcess child = ChildProcess::start({"sleep", "60"}, std::nullopt, stuck);
  EXPECT_FALSE(child.kill_and_reap(50ms));
  const std::vector<pid_t> left = left_behind_children();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(real_waitpid(left[0], nullptr, 0), left[0]);  // reaped elsewhere (PID 1's reaper)
  answers = true;
  EXPECT_TRUE(left_behind_children().empty());
}

}  // namespace
}  // namespace tovik::agent
