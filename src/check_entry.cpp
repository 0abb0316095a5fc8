// The check tool's entry point: runs the check and ends the process with its status.
//
// The check runs in a child process. Storage that stops answering can hold a read in the
// kernel past any signal, and a process whose thread is held so cannot end: the operator's shell
// would wait for the storage. So the child prints its report, flushes it, lets go of the
// standard streams (a pipe's reader sees its end) and tells this process its status, which
// then ends at once; a child still held ends by itself once the storage answers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/check.hpp"
#include "app/log.hpp"

namespace {

int run_check(int argc, char** argv) {
  try {
    return tovik::agent::check_main(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cout, std::cerr);
  } catch (...) {
    const std::string text =
        "tovik-agent-check: fatal: " + tovik::agent::describe_failure(std::current_exception()) +
        "\n";
    std::fputs(text.c_str(), stderr);
    return tovik::agent::CHECK_REFUSED;
  }
}

// In the child: the report out, the streams let go, the status told.
[[noreturn]] void finish_child(int status, int status_fd) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  const auto byte = static_cast<unsigned char>(status);
  while (::write(status_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(status_fd);
  std::exit(status);  // may wait for a held read: nobody waits for it any more
}

}  // namespace

int main(int argc, char** argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run_check(argc, argv);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run_check(argc, argv);
  }
  if (child == 0) {
    ::close(fds[0]);
    finish_child(run_check(argc, argv), fds[1]);
  }
  ::close(fds[1]);
  unsigned char byte = 0;
  ssize_t got;
  while ((got = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got == 1) return byte;  // the child may still be held: it is not waited for
  // The child ended without telling (a crash): its own status.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
