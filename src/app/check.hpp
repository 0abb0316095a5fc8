// The check tool, tovik-agent-check: what the agent would do on this node now, found with the
// agent's own code from the same environment and files, without registering, writing or
// locking anything. Reports go to standard output, diagnostics (the modules' log records) to
// standard error.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::agent {

// Exit statuses of the check tool.
inline constexpr int CHECK_CLEAN = 0;     // the agent would start and use every health file
inline constexpr int CHECK_REFUSED = 1;   // the agent would refuse to start
inline constexpr int CHECK_WARNINGS = 2;  // it would start, with warnings
// It would start, but could not work with the master (a client certificate out of its validity;
// with --connect, no HTTP answer, a failed verification, a 401 or 403).
inline constexpr int CHECK_CANNOT_WORK = 3;
inline constexpr int CHECK_USAGE = 64;  // an unknown option

// Text from outside (file names, reasons, ids, headers, certificate subjects) as it may go to a
// terminal: every control character (C0, DEL, C1), every bidirectional override and every byte
// that is not UTF-8 escaped, and the backslash itself, so that a name can neither break a line,
// forge one, nor reach the terminal as a command.
std::string printable(std::string_view text);

// Runs the check with `args` (without the program name): --body, --connect, --json, --help.
int check_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tovik::agent
