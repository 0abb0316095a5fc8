/*
 * Puts one line for each parsing case into a single file and compares the whole list that
 * read_environment_file returns, then checks that a path it cannot read as a file throws
 * std::system_error.
 */
#include "app/environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// The package's environment file as systemd's EnvironmentFile= reads it.
TEST(EnvironmentFile, ReadsAssignmentsAsTheServiceGetsThem) {
  fixtures::TempDir dir;
  fixtures::write_file(dir / "env",
                       "# a comment\n"
                       "; another\n"
                       "\n"
                       "MASTER_ENDPOINT=https://master.example:8443\n"
                       "  AGENT_LOG_FORMAT = logfmt  \n"
                       "QUOTED=\"two words \\\"here\\\"\"\n"
                       "SINGLE='$not expanded'\n"
                       "LONG=first \\\n"
                       "second\n"
                       "EMPTY=\n"
                       "1BAD=x\n"
                       "no assignment\n"
                       "#MASTER_ENDPOINT=commented\n"
                       "CRLF=value\r\n"
                       "LAST=no line break");
  // The vectors must match in order and length, so this also proves what is dropped: comments, the
  // name that starts with a digit and the line without an equals sign. For LONG the backslash and
  // line break vanish but the space before them stays, giving "first second".
  EXPECT_EQ(read_environment_file(dir / "env"),
            (Assignments{{"MASTER_ENDPOINT", "https://master.example:8443"},
                         {"AGENT_LOG_FORMAT", "logfmt"},
                         {"QUOTED", "two words \"here\""},
                         {"SINGLE", "$not expanded"},
                         {"LONG", "first second"},
                         {"EMPTY", ""},
                         {"CRLF", "value"},
                         {"LAST", "no line break"}}));
  EXPECT_THROW(read_environment_file(dir / "missing"), std::system_error);
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(read_environment_file(dir / "fifo"), std::system_error);  // never blocks
}

}  // namespace
}  // namespace tovik::agent
