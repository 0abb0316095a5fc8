// Process-level tests of the built agent against the demo master on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent_process_fixture.hpp"
#include "app/config.hpp"
#include "app/json.hpp"
#include "app/process.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/version.hpp"
#include "http_test_server.hpp"
#include "test_support.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

// The agent gets no signal here, so it has to end by itself with status 1. Since standard error
// holds exactly one newline, the expected record is the whole output, and the directory checks
// show that a configuration failure comes before anything is made on disk.
TEST_F(AgentProcess, MissingEndpointFailsWithOneLineAndNoDirectory) {
  Running a = agent(env(""));
  EXPECT_EQ(a.wait_exit(), 1);
  const std::string err = a.err.text();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(" ERROR tovik.agent - Failed to load configuration\n"), std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(state_dir()));
  EXPECT_FALSE(std::filesystem::exists(health_dir()));
}

// On a terminal the text layout shows each record's fields after its message, so a person at a
// shell sees why; on a pipe (the line above) it stays as it is.
TEST_F(AgentProcess, OnATerminalTheReasonFollowsTheMessage) {
  // A pseudo-terminal stands in for the shell's: the child gets the terminal end as standard
  // error, and the test reads what was printed from the master end.
  int master = -1, terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> vars = env("");
  std::vector<char*> envp;
  // The pointers lead into the strings of vars, so vars must stay alive and unchanged until
  // execve(). The list is built before fork(), which leaves the child only dup2, close, execve and
  // _exit, all async-signal-safe.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(terminal, STDERR_FILENO);
    ::close(master);
    ::close(terminal);
    // execve() takes non-const pointers for historical reasons but does not write through them,
    // which is what makes the cast acceptable.
    char* argv[] = {const_cast<char*>(TOVIK_AGENT_BINARY), nullptr};
    ::execve(TOVIK_AGENT_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(terminal);
  // The parent's copy of the terminal end has to be closed before this loop. While any copy is
  // open, read() on the master end would go on waiting after the child has gone.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) text.append(buf, n);  // EIO at end
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFEXITED is asked first because WEXITSTATUS means nothing for a child ended by a signal. A
  // failed execve() would show up here as 127.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  // The expected text stops short of the line end, because a terminal with default settings turns
  // "\n" into "\r\n".
  EXPECT_NE(text.find(" ERROR tovik.agent - Failed to load configuration error=\"MASTER_ENDPOINT "
                      "environment variable is not set\""),
            std::string::npos)
      << text;
}

// --version and --help answer and end: with a master set, nothing is registered, made or
// logged. Both programs print one version line with the build's commit.
TEST_F(AgentProcess, VersionAndHelpStartNothing) {
  // The server would accept a registration, so an agent that went on past the option would leave a
  // request in server.seen().
  fixtures::HttpTestServer server(fixtures::answering("{\"id\":\"n-1\"}"));
  const std::string revision(build_revision());
  const std::string ending = " (revision " + revision + ")\n";
  std::string version;
  for (const std::string word : {"--version", "--help"}) {
    // The word "ignored" comes first to show that the option is honoured wherever it stands, not
    // only as the first argument.
    Running a = agent(env(server.url()), {"ignored", word});
    EXPECT_EQ(a.wait_exit(), 0);
    EXPECT_EQ(a.err.text(), "");
    if (word == "--version") {
      const std::string out = a.out.text();
      ASSERT_TRUE(out.starts_with("tovik-agent ") && out.ends_with(ending)) << out;
      // The 12 is the length of "tovik-agent ". For "tovik-agent 1.2 (revision abc)\n" the ending
      // has 16 characters and the whole 31, so substr(12, 3) gives "1.2".
      version = out.substr(12, out.size() - 12 - ending.size());
    }
    if (word == "--help") {
      EXPECT_NE(a.out.text().find("MASTER_ENDPOINT"), std::string::npos);
    }
  }
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(std::filesystem::exists(state_dir()));
  EXPECT_FALSE(std::filesystem::exists(health_dir()));
  // The second program has to print the version cut from the first one's output, so the two
  // binaries cannot drift apart unnoticed.
  Running check({TOVIK_CHECK_BINARY, "--version"}, env(server.url()));
  EXPECT_EQ(check.wait_exit(), 0);
  EXPECT_EQ(check.out.text(), "tovik-agent-check " + version + ending);
  // Without this check, two programs that both printed an empty version would pass the comparison
  // above.
  EXPECT_FALSE(version.empty());
}

// The manual pages' synopses name exactly the options each program's usage names.
TEST_F(AgentProcess, ManualPageSynopsesNameTheProgramsOptions) {
  // Collects the long options of a text: "[--version | --help]" gives {"--help", "--version"}.
  // Being a set, the result ignores order and repeats, so page and usage may list the options
  // differently.
  const auto options_in = [](const std::string& text) {
    std::set<std::string> found;
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
      std::size_t end = at + 2;
      // A name is made of lower-case letters and inner hyphens; a hyphen directly after the
      // leading "--" ends it. The cast is needed because islower() is undefined for negative char
      // values.
      while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                   (text[end] == '-' && end > at + 2))) {
        ++end;
      }
      // A bare "--" leaves end at at + 2 and is not counted as an option.
      if (end > at + 2) found.insert(text.substr(at, end - at));
    }
    return found;
  };
  for (const auto& [binary, page] :
       {std::pair<std::string, std::string>{TOVIK_AGENT_BINARY, "tovik-agent.8"},
        {TOVIK_CHECK_BINARY, "tovik-agent-check.8"}}) {
    Running help({binary, "--help"}, env(""));
    EXPECT_EQ(help.wait_exit(), 0);
    // Only the first line of the help is compared, so options mentioned further down do not count
    // as part of the usage.
    const std::string usage = help.out.text().substr(0, help.out.text().find('\n'));
    std::string man = fixtures::slurp(TOVIK_SOURCE_DIR "/deploy/man/" + page);
    // If the heading is missing, find() gives npos and substr() throws, which fails the test
    // rather than comparing the wrong text.
    man = man.substr(man.find(".SH SYNOPSIS"));
    man = man.substr(0, man.find(".SH DESCRIPTION"));
    // Each pass removes one backslash and keeps the hyphen after it, so "\-\-help" becomes
    // "--help" in two passes and options_in can recognise it.
    for (std::size_t at; (at = man.find("\\-")) != std::string::npos;) {
      man.erase(at, 1);  // roff's \- is a hyphen
    }
    EXPECT_EQ(options_in(man), options_in(usage)) << page << "\n" << usage;
  }
}

// "Agent starting" carries every setting of the README's tables, the logging ones included.
TEST_F(AgentProcess, AgentStartingCarriesEverySetting) {
  // Nothing answers at the closed endpoint, but the record wanted here is written all the same.
  // The logfmt layout makes each field appear as name=value, which the search below relies on.
  Running a = agent(env(closed_endpoint(), {"AGENT_LOG_FORMAT=logfmt", "AGENT_LOG_LEVEL=info"}));
  ASSERT_TRUE(a.err.wait_for("Agent starting")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  const std::string err = a.err.text();
  const std::string line = err.substr(err.find("msg=\"Agent starting\""));
  // Cut at the newline so that a field printed by some later record cannot satisfy the checks.
  const std::string start = line.substr(0, line.find('\n'));
  // The list comes from the agent's own table, so a setting added there with a field name fails
  // this test until the start record carries it.
  for (const KnownSetting& s : known_settings()) {
    if (s.field.empty()) continue;
    // The space before and the "=" after match a whole field name: "format" would not be found
    // inside " log_format=".
    EXPECT_NE(start.find(" " + std::string(s.field) + "="), std::string::npos) << s.field;
  }
  // The level was given as "info" and is logged as INFO, so the record shows the level as
  // understood and not as typed.
  EXPECT_NE(start.find(" log_level=INFO"), std::string::npos) << start;
  EXPECT_NE(start.find(" log_format=logfmt"), std::string::npos) << start;
}

// A misspelt setting, or an AGENT_* name the agent does not know, is said at start, with the
// nearest known name; the agent runs on. Names of other programs are left alone.
TEST_F(AgentProcess, UnknownSettingsAreWarnedAndTheAgentRunsOn) {
  Running a = agent(
      env(closed_endpoint(), {"REPORT_INTERVAL_SECOND=5", "AGENT_FOO=1", "HOME=/root",
                              "KUBERNETES_SERVICE_HOST=127.0.0.1", "AGENT_LOG_FORMAT=logfmt"}));
  ASSERT_TRUE(a.err.wait_for("Agent starting")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  const std::string err = a.err.text();
  // Exactly two: this is also the proof that HOME and KUBERNETES_SERVICE_HOST brought no warning.
  EXPECT_EQ(a.err.count("msg=\"Unknown setting\""), 2u) << err;
  EXPECT_NE(err.find("msg=\"Unknown setting\" name=REPORT_INTERVAL_SECOND "
                     "did_you_mean=REPORT_INTERVAL_SECONDS\n"),
            std::string::npos)
      << err;
  // A name with no near match still gets the field, with the value null, so the record's shape
  // does not vary.
  EXPECT_NE(err.find("msg=\"Unknown setting\" name=AGENT_FOO did_you_mean=null\n"),
            std::string::npos)
      << err;
}

// Arguments are still ignored, but each is said, with the option it was likely meant as.
TEST_F(AgentProcess, IgnoredArgumentsAreWarnedWithTheNearestOption) {
  // "--verison" has two letters swapped and gets a suggestion, while "run" is near no option. The
  // suggestion is not acted upon: the agent starts instead of printing its version.
  Running a = agent(env(closed_endpoint(), {"AGENT_LOG_FORMAT=logfmt"}), {"--verison", "run"});
  ASSERT_TRUE(a.err.wait_for("Agent starting")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  const std::string err = a.err.text();
  EXPECT_NE(err.find("msg=\"Ignoring command-line argument\" argument=--verison "
                     "did_you_mean=--version\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("msg=\"Ignoring command-line argument\" argument=run did_you_mean=null\n"),
            std::string::npos)
      << err;
}

// The demo must show its own master at work: with the port taken, it stops and says so.
TEST_F(AgentProcess, DemoFailsWhenItsMasterCannotListen) {
  // sin_port stays 0 from the initialisation, so bind() lets the kernel choose a free port and
  // getsockname() then tells which. The socket listens until the demo has ended, keeping the port
  // occupied all that time.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  // The demo is pointed at the directory of the binary under test, so it does not depend on a
  // build elsewhere.
  const std::string bin = std::filesystem::path(TOVIK_AGENT_BINARY).parent_path();
  Running demo(
      {"/bin/bash", TOVIK_SOURCE_DIR "/scripts/demo.sh"},
      {"DEMO_PORT=" + port, "DEMO_BUILD_DIR=" + bin, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  // The longer limit leaves room for whatever the script does before it tries to open the port.
  EXPECT_EQ(demo.wait_exit(60s), 1);
  ::close(taken);
  EXPECT_NE(demo.err.text().find("the demo master cannot listen on 127.0.0.1:" + port),
            std::string::npos)
      << demo.err.text();
  // No output marked as the agent's may appear, since the script has to stop before it gets that
  // far.
  EXPECT_EQ(demo.err.text().find("[agent]"), std::string::npos);
}

// The host name becomes a directory under the state root, where ".." would name the root's parent.
// The endpoint is well formed, so the host name alone can be the reason for the refusal, and
// nothing needs to listen there.
TEST_F(AgentProcess, HostnameThatLeavesItsDirectoryIsRefused) {
  Running a = agent({"AGENT_HOSTNAME=..", "MASTER_ENDPOINT=http://127.0.0.1:9"});
  EXPECT_EQ(a.wait_exit(), 1);
  EXPECT_NE(a.err.text().find("Failed to load configuration"), std::string::npos);
}

TEST_F(AgentProcess, RegistersReportsStopsAndKeepsItsIdAcrossRestarts) {
  const std::string endpoint = start_master();
  std::filesystem::create_directories(health_dir());
  // The file name without ".json" becomes the key of the health entry: gpu-check.json must show up
  // as "gpu-check" both in node.json and in the master's line.
  fixtures::write_file(health_dir() + "gpu-check.json", "{\"ok\":true}");
  {
    // The slash added to the endpoint must not be doubled in request paths; the PUT line expected
    // from the master below has a single one before "api".
    Running a = agent(env(endpoint + "/"));
    // Two reports show that the loop went round again after its first pass.
    ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2)) << a.err.text();
    EXPECT_TRUE(std::filesystem::is_directory(health_dir()));
    const auto asked = Clock::now();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    // The time is taken before the signal is sent, so the limit covers delivery, the way out of
    // the status loop and the end of the process.
    EXPECT_LT(Clock::now() - asked, 2500ms);
    const std::string err = a.err.text();
    EXPECT_NE(err.find("INFO tovik.agent - Agent starting\n"), std::string::npos);
    EXPECT_NE(err.find("INFO tovik.agent - Registration successful\n"), std::string::npos);
    EXPECT_NE(err.find("INFO tovik.agent - Stop signal received; exiting status loop\n"),
              std::string::npos);
  }
  const std::string stored = fixtures::slurp(node_file());
  // rfind() with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same idiom is used for node.json further down.
  EXPECT_EQ(stored.rfind("{\"id\":\"node-1\",\"name\":\"" + hostname_ + "\"", 0), 0u) << stored;
  EXPECT_NE(stored.find("\"health\":{\"gpu-check\":{\"ok\":true}}"), std::string::npos) << stored;
  EXPECT_TRUE(
      master_->out.wait_for("PUT /api/v1/master/nodes/node-1/status -> 200 status of node-1 "
                            "health=[gpu-check]"));

  // Restart: the stored id is presented and kept; extra arguments change nothing.
  Running b = agent(env(endpoint), {"--unknown", "argument"});
  ASSERT_TRUE(b.err.wait_for("Status report succeeded")) << b.err.text();
  b.signal(SIGINT);
  b.signal(SIGINT);  // a second signal changes nothing
  EXPECT_EQ(b.wait_exit(), 0);
  // The master's lines are read on a thread of their own: wait for them, never just count.
  EXPECT_TRUE(master_->out.wait_for("registered node-1", 2)) << master_->out.text();
  // The wait shows at least two registrations and the count rules out a third. Both are needed, as
  // either alone would miss one kind of failure.
  EXPECT_EQ(master_->out.count("registered node-1"), 2u) << master_->out.text();
  EXPECT_EQ(master_->out.count("registered node-2"), 0u);
}

TEST_F(AgentProcess, ForgottenIdIsDroppedAndANewOneObtained) {
  const std::string endpoint = start_master();
  std::filesystem::create_directories(state_dir());
  // The id "ghost" was not assigned by this master, which therefore answers with its own 404.
  // Unlike a proxy's page, that reply must make the agent give up the id.
  fixtures::write_file(node_file(), "{\"id\":\"ghost\"}");
  Running a = agent(env(endpoint));
  // The longer limit leaves room for a registration back-off between the refusal and the new
  // attempt.
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 1, 30s)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_NE(a.err.text().find("WARNING tovik.agent - Master does not recognise node id; clearing "
                              "local node state"),
            std::string::npos);
  EXPECT_NE(master_->out.text().find("-> 404 unknown id ghost"), std::string::npos);
  // The new id is node-1, the first this master assigns, and it has replaced the ghost on disk.
  EXPECT_EQ(fixtures::slurp(node_file()).rfind("{\"id\":\"node-1\"", 0), 0u);
}

TEST_F(AgentProcess, StopDuringRegistrationBackOffEndsAfterTheWait) {
  // Nothing listens there: every attempt fails at once.
  Running a = agent(env(closed_endpoint(), {"AGENT_LOG_LEVEL=debug"}));
  // Waiting for the first failure puts the signal inside the back-off that follows it, which is
  // the case under test.
  ASSERT_TRUE(a.err.wait_for("Unexpected error during registration")) << a.err.text();
  const auto asked = Clock::now();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(15s), 0);
  // The bound is 3 s and not 5 s because part of the back-off may have passed before the test saw
  // the line and took the time.
  EXPECT_GE(Clock::now() - asked, 3s);  // the 5-second wait is not cut short
  const std::string err = a.err.text();
  // One failure only: after the wait the agent looks at the stop request before it would try
  // again.
  EXPECT_EQ(a.err.count("Unexpected error during registration"), 1u) << err;
  EXPECT_NE(err.find("INFO tovik.agent - Registration aborted due to shutdown signal"),
            std::string::npos);
  EXPECT_NE(err.find("DEBUG tovik.agent.collector - nvidia-smi not available; assuming 0 GPUs"),
            std::string::npos);
}

TEST_F(AgentProcess, LogThresholdDropsLowerLevels) {
  // "Warn" is neither upper case nor the full name WARNING that the text layout prints, so this
  // also covers how the level is read.
  Running a = agent(env(closed_endpoint(), {"AGENT_LOG_LEVEL=Warn"}));
  // The wait has to be for an error record, because "Agent starting" is an INFO record and is
  // dropped at this threshold.
  ASSERT_TRUE(a.err.wait_for("Unexpected error during registration")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(15s), 0);
  EXPECT_EQ(a.err.text().find(" INFO "), std::string::npos) << a.err.text();
}

// A master scripted by the test: the n-th request gets the n-th reply (the last one repeats).
struct ScriptedReply {
  int status;
  std::string content_type, body;
};
fixtures::HttpTestServer::Handler scripted(std::vector<ScriptedReply> replies) {
  // The handler may be copied and may run on several server threads. The shared pointer gives all
  // copies one counter, and the atomic keeps two requests from taking the same number.
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  return [replies, calls](const httplib::Request&, httplib::Response& res) {
    // With two replies, calls 0, 1, 2 and 3 use replies 0, 1, 1 and 1. The list must not be empty,
    // as size() - 1 would wrap round.
    const std::size_t n = std::min(calls->fetch_add(1), replies.size() - 1);
    res.status = replies[n].status;
    res.set_content(replies[n].body, replies[n].content_type);
  };
}

TEST_F(AgentProcess, RegistrationReplyWithoutIdEndsWithStatusOneAndKeepsNodeJson) {
  // The reply is a success in status and in JSON and lacks only the id, so the agent logs a
  // successful registration before it gives up.
  fixtures::HttpTestServer server(
      scripted({{200, "application/json", "{\"status\":\"maintenance\"}"}}));
  std::filesystem::create_directories(state_dir());
  fixtures::write_file(node_file(), "{\"id\":\"kept-1\"}");
  Running a = agent(env(server.url()));
  EXPECT_EQ(a.wait_exit(), 1);
  const std::string err = a.err.text();
  const auto ok = err.find("INFO tovik.agent - Registration successful\n");
  const auto warned = err.find(
      "WARNING tovik.agent - Master reply carries no node id; node.json left "
      "unchanged\n");
  const auto aborted = err.find("ERROR tovik.agent - Master did not return node id; aborting\n");
  // npos is the largest value of its type, so an ascending chain whose last member is not npos
  // proves that all three lines are there, in this order.
  EXPECT_TRUE(ok < warned && warned < aborted && aborted != std::string::npos) << err;
  // The comparison is of the whole file: a reply without an id must not replace an id that is
  // already stored.
  EXPECT_EQ(fixtures::slurp(node_file()), "{\"id\":\"kept-1\"}");
}

TEST_F(AgentProcess, NotFoundPageFromAProxyKeepsTheId) {
  // The status is 404, as for a forgotten id, but the body is HTML and not the master's JSON. The
  // agent has to treat it as a failed attempt and try again.
  fixtures::HttpTestServer server(scripted({{404, "text/html", "<html>404 Not Found</html>"},
                                            {200, "application/json", "{\"id\":\"kept-1\"}"}}));
  std::filesystem::create_directories(state_dir());
  fixtures::write_file(node_file(), "{\"id\":\"kept-1\"}");
  Running a = agent(env(server.url()));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  const std::string err = a.err.text();
  EXPECT_NE(err.find("ERROR tovik.agent - Registration failed\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Master does not recognise node id"), std::string::npos) << err;
  const auto seen = server.seen();
  // The assertion has to come before seen[1] is read, as indexing past the end would be undefined.
  ASSERT_GE(seen.size(), 2u);
  // The second attempt still presents the stored id. The file check alone could not show this,
  // since the second reply would write the same id back.
  EXPECT_NE(seen[1].body.find("\"id\":\"kept-1\""), std::string::npos) << seen[1].body;
  EXPECT_EQ(fixtures::slurp(node_file()), "{\"id\":\"kept-1\"}");
}

TEST_F(AgentProcess, ClosedStandardErrorDoesNotEndTheAgent) {
  const std::string endpoint = start_master();
  // Started without the Running wrapper, so that the test holds the pipe ends itself and can close
  // them.
  ChildProcess a = ChildProcess::start({TOVIK_AGENT_BINARY}, env(endpoint));
  a.stderr_pipe().reset();  // the log reader goes away before the first line
  a.stdout_pipe().reset();
  // With the log gone, progress can be seen only at the master. Two reports show that the agent
  // got past many writes to a closed pipe.
  ASSERT_TRUE(master_->out.wait_for("status of node-1", 2)) << master_->out.text();
  ::kill(a.pid(), SIGTERM);
  EXPECT_EQ(a.wait_until(Clock::now() + 10s), 0);  // not ended by SIGPIPE
}

// Besides the error, the kernel sends SIGXFSZ to a process that writes past the limit, and its
// default action is to end the process. The exit status 0 shows that the agent outlives the signal
// as well.
TEST_F(AgentProcess, FileSizeLimitFailsTheSaveButNotTheAgentNorItsId) {
  const std::string endpoint = start_master();
  // Every write to node.json's temporary file fails (EFBIG): a full disk, as far as saves go.
  Running a = wrapped_agent({"prlimit", "--fsize=1", "--"}, env(endpoint, {"PATH=/usr/bin:/bin"}));
  // The second registration presents the id the master had just assigned. Counted at the
  // master (its lines are read on a thread of their own: waited for, never just counted): an
  // attempt may also fail on the way, as when the master closes an idle connection just as the
  // 5-second back-off ends, and then the next one registers.
  EXPECT_TRUE(master_->out.wait_for("registered node-1", 2, 60s)) << master_->out.text();
  // A save that fails is logged as a failed registration. A stop does not cut a back-off short,
  // and the second one lasts 10 s, which is why the exit below gets 30 s.
  ASSERT_TRUE(a.err.wait_for("Unexpected error during registration", 2, 30s)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(30s), 0);
  EXPECT_EQ(master_->out.count("registered node-1"), 2u) << master_->out.text();
  // The id can only have come from memory, as no save succeeded; an agent that lost it would have
  // been given node-2.
  EXPECT_EQ(master_->out.count("node-2"), 0u);
  // No node.json, and no temporary left behind: the host lock's file alone.
  EXPECT_EQ(files_in_state_dir(), std::vector<std::string>{std::string(HOST_LOCK_FILE)});
}

TEST_F(AgentProcess, UnlistableHealthDirectoryWarnsAndReportingGoesOn) {
  // For root the kernel passes over directory modes by way of capabilities, so mode 0 alone would
  // not stop the listing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop the capabilities that ignore modes";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  const std::string endpoint = start_master();
  std::filesystem::create_directories(health_dir());
  fixtures::write_file(health_dir() + "gpu-check.json", "{\"ok\":true}");
  ::chmod(health_dir().c_str(), 0);
  // Root regains capabilities at exec from the inheritable and bounding sets, so the two that
  // override modes have to be taken out of both before the agent is started.
  Running a = wrapped_agent({"/usr/bin/setpriv", "--inh-caps=-all",
                             "--bounding-set=-dac_override,-dac_read_search", "--"},
                            env(endpoint));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  ::chmod(health_dir().c_str(), 0755);
  // Two reports bring at least two warnings: the directory is tried again for each report and the
  // failure is said each time.
  EXPECT_GE(a.err.count("WARNING tovik.agent.health - Failed to read health directory\n"), 2u)
      << a.err.text();
  // gpu-check.json exists but cannot be listed, so the report goes out with no health entries
  // instead of being held back.
  EXPECT_TRUE(master_->out.wait_for("status of node-1 health=[]"));
}

// One line per record in the structured formats, carrying what the text layout leaves out.
TEST_F(AgentProcess, StructuredFormatsCarryTheReasonOfAFailedReport) {
  // Registration by POST succeeds so that the agent gets as far as reporting, and every report
  // then fails. The quotes in the error text test the escaping of both formats.
  fixtures::HttpTestServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      res.set_content("{\"id\":\"n-7\"}", "application/json");
    } else {
      res.status = 503;
      res.set_content("{\"error\":\"master \\\"busy\\\"\"}", "application/json");
    }
  });
  struct Case {
    const char* format;
    // The parts end with the newline, which pins the error as the last field of its record.
    std::vector<std::string> expected;  // parts of the "Failed to report status" line
  };
  // " JSON", with a leading blank and in capitals, must still select the JSON format.
  const Case cases[] = {
      {"logfmt",
       {"level=error logger=tovik.agent msg=\"Failed to report status\" status_code=503 "
        "error=\"Failed to update node status: master \\\"busy\\\"\"\n"}},
      {" JSON",
       {"\"message\":\"Failed to report status\",\"status_code\":503,"
        "\"error\":\"Failed to update node status: master \\\"busy\\\"\"}\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Running a = agent(env(server.url(), {std::string("AGENT_LOG_FORMAT=") + c.format}));
    ASSERT_TRUE(a.err.wait_for("Failed to report status")) << a.err.text();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    const std::string err = a.err.text();
    for (const auto& part : c.expected) EXPECT_NE(err.find(part), std::string::npos) << err;
    EXPECT_NE(err.find("version"), std::string::npos) << err;  // "Agent starting" says what runs
    EXPECT_NE(err.find("report_interval_seconds"), std::string::npos) << err;
    EXPECT_NE(err.find(state_dir()), std::string::npos) << err;  // where it keeps and looks
    EXPECT_NE(err.find(health_dir()), std::string::npos) << err;
    // Every line is a record of its own, with its time stamp.
    std::size_t start = 0;
    // For "a\nb\n" start takes the values 0, 2 and 4, the last being the size. The loop relies on
    // the text ending in a newline, so that end is always found.
    while (start < err.size()) {
      const auto end = err.find('\n', start);
      const std::string line = err.substr(start, end - start);
      EXPECT_TRUE(line.starts_with("time=") || line.starts_with("{\"time\":")) << line;
      start = end + 1;
    }
  }
}

TEST_F(AgentProcess, UnknownLogFormatWarnsAndUsesText) {
  // The empty endpoint ends the run by itself. Both warnings must come before that failure, in the
  // text layout and at the INFO level that the agent falls back to.
  Running a = agent(env("", {"AGENT_LOG_FORMAT=yaml", "AGENT_LOG_LEVEL=verbose"}));
  EXPECT_EQ(a.wait_exit(), 1);
  const std::string err = a.err.text();
  EXPECT_NE(err.find(" WARNING tovik.agent - AGENT_LOG_LEVEL is not a known level; using INFO\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" WARNING tovik.agent - AGENT_LOG_FORMAT is not text, logfmt or json; using "
                     "text\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" ERROR tovik.agent - Failed to load configuration\n"), std::string::npos);
}

// The master's echo of the request's Authorization header, as some error pages do.
void echo_token_on_status(const httplib::Request& req, httplib::Response& res) {
  // Registration has to succeed, as the header is echoed only in the reply to a status report,
  // from where it enters the logged reason.
  if (req.method == "POST") {
    res.set_content("{\"id\":\"n-1\"}", "application/json");
  } else {
    res.status = 401;
    res.set_content("{\"error\":\"token " + req.get_header_value("Authorization") + " expired\"}",
                    "application/json");
  }
}

TEST_F(AgentProcess, MutualTlsWithATokenThatNeverReachesTheLog) {
  fixtures::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  // The server asks for a client certificate, so the agent's certificate and key files are put to
  // use, not just the CA file.
  const fixtures::TlsServerFiles files = certs.asking_for_client();
  fixtures::HttpTestServer server(echo_token_on_status, &files);
  fixtures::TempDir secrets;
  // The newline at the end of the file must not become part of the token; the header is compared
  // exactly below.
  fixtures::write_file(secrets / "token", "s3cr3t-t0ken\n");
  Running a =
      agent(env(server.url(), {"AGENT_LOG_FORMAT=json", "AGENT_TLS_CA_FILE=" + (certs / "ca.pem"),
                               "AGENT_TLS_CERT_FILE=" + (certs / "client.pem"),
                               "AGENT_TLS_KEY_FILE=" + (certs / "client.key"),
                               "AGENT_TOKEN_FILE=" + (secrets / "token")}));
  ASSERT_TRUE(a.err.wait_for("Failed to report status")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  const std::string err = a.err.text();
  // This searches the whole log, the start record included, which may name the token's file but
  // not its content.
  EXPECT_EQ(err.find("s3cr3t-t0ken"), std::string::npos) << err;
  // The server echoed "Bearer s3cr3t-t0ken". Only the token itself is masked, so the rest of the
  // reason stays readable.
  EXPECT_NE(err.find("\"error\":\"Failed to update node status: token Bearer *** expired\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\"tls_ca_file\":\"" + (certs / "ca.pem") + "\""), std::string::npos) << err;
  EXPECT_NE(err.find("\"token_file\":\"" + (secrets / "token") + "\""), std::string::npos) << err;
  // The warning about tokens sent in the clear belongs to plain HTTP and must not appear with TLS.
  EXPECT_EQ(err.find("in the clear"), std::string::npos);
  // at() throws if no request arrived, so the failure is reported instead of reading past the end.
  EXPECT_EQ(server.seen().at(0).authorization, "Bearer s3cr3t-t0ken");
  EXPECT_EQ(fixtures::slurp(node_file()), "{\"id\":\"n-1\"}");
}

TEST_F(AgentProcess, TokenOverPlainHttpIsAllowedWithAWarning) {
  fixtures::HttpTestServer server(echo_token_on_status);
  fixtures::TempDir secrets;
  fixtures::write_file(secrets / "token", "plain-token");
  // The same token setting as in the TLS test, but with an http URL: the agent warns and still
  // sends the header.
  Running a = agent(env(server.url(), {"AGENT_TOKEN_FILE=" + (secrets / "token")}));
  ASSERT_TRUE(a.err.wait_for("Failed to report status")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_NE(a.err.text().find("WARNING tovik.agent - Bearer token is sent over plain HTTP; it "
                              "travels in the clear\n"),
            std::string::npos)
      << a.err.text();
  EXPECT_EQ(server.seen().at(0).authorization, "Bearer plain-token");
}

TEST_F(AgentProcess, LeftoverTemporariesAreRemovedAtStart) {
  const std::string endpoint = start_master();
  std::filesystem::create_directories(state_dir());
  for (const char* name : {".node.json.00000000deadbeef.tmp", ".node.json.0123456789abcdef.tmp"}) {
    // The content breaks off in the middle, as an interrupted save would leave it. Such a file
    // must be neither used nor kept.
    fixtures::write_file(state_dir() + "/" + name, "{\"id\":");
  }
  Running a = agent(env(endpoint));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(files_in_state_dir(),
            (std::vector<std::string>{std::string(HOST_LOCK_FILE), "node.json"}));
}

TEST_F(AgentProcess, SighupReloadsCredentialsAndTheAgentGoesOn) {
  fixtures::HttpTestServer server(scripted({{200, "application/json", "{\"id\":\"n-1\"}"}}));
  fixtures::TempDir secrets;
  fixtures::write_file(secrets / "token", "tok-before");
  Running a = agent(env(server.url(), {"AGENT_TOKEN_FILE=" + (secrets / "token")}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  // The new token has to be on disk before the signal goes out, since the signal is what makes the
  // agent read the file again.
  fixtures::write_file(secrets / "token", "tok-after");
  a.signal(SIGHUP);
  ASSERT_TRUE(a.err.wait_for("INFO tovik.agent.client - Reload requested; credentials re-read"))
      << a.err.text();
  // Counted after the reload line: if 3 reports have succeeded by now, waiting for the 4th ensures
  // that one was completed with the new token.
  const std::size_t reports = a.err.count("Status report succeeded");
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", reports + 1)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  // Taken after the agent has ended, so the last request in the list is final. The first one is
  // the registration, made before the reload.
  const auto seen = server.seen();
  EXPECT_EQ(seen.front().authorization, "Bearer tok-before");
  EXPECT_EQ(seen.back().authorization, "Bearer tok-after");
}

TEST_F(AgentProcess, SecondAgentForTheSameHostNameExitsAndALaterOneStarts) {
  const std::string endpoint = start_master();
  Running first = agent(env(endpoint));
  ASSERT_TRUE(first.err.wait_for("Status report succeeded")) << first.err.text();
  // Only the second agent uses logfmt, as the test needs the fields that say which host name and
  // directory were taken.
  Running second = agent(env(endpoint, {"AGENT_LOG_FORMAT=logfmt"}));
  EXPECT_EQ(second.wait_exit(), 1);
  const std::string err = second.err.text();
  EXPECT_NE(err.find("level=error logger=tovik.agent msg=\"Another agent is running for this host "
                     "name; exiting\" hostname=" +
                     hostname_ + " state_dir=" + state_dir()),
            std::string::npos)
      << err;
  // The lock is taken before the start record, so an agent that is refused does not claim to have
  // started.
  EXPECT_EQ(err.find("Agent starting"), std::string::npos) << err;
  const std::size_t reports = first.err.count("Status report succeeded");
  // One report more than counted shows that the first agent was not disturbed by the second.
  EXPECT_TRUE(first.err.wait_for("Status report succeeded", reports + 1)) << first.err.text();
  EXPECT_EQ(master_->out.count("registered node-1"), 1u) << master_->out.text();
  EXPECT_EQ(master_->out.count("node-2"), 0u);

  // SIGKILL leaves the agent no chance to clean up, so the third one can start only if a dead
  // process's lock does not count.
  first.signal(SIGKILL);  // the lock goes with the process
  // The process must be gone before the third agent starts, or the lock might still be held. The
  // status is not checked, as the agent was killed.
  first.wait_exit();
  Running third = agent(env(endpoint));
  EXPECT_TRUE(third.err.wait_for("Status report succeeded")) << third.err.text();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0);
  // The master's lines are read on a thread of their own: wait for them, never just count.
  EXPECT_TRUE(master_->out.wait_for("registered node-1", 2)) << master_->out.text();
  EXPECT_EQ(master_->out.count("registered node-1"), 2u);
}

TEST_F(AgentProcess, HugeErrorPageIsCutInEveryLogLine) {
  // The page has 6 + 61440 + 7 = 61453 bytes. With the 30 bytes of the message before it, the log
  // has to say "... (61483 bytes)".
  const std::string page = "<html>" + std::string(60 * 1024, 'x') + "</html>";
  fixtures::HttpTestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      res.set_content("{\"id\":\"n-1\"}", "application/json");
    } else {
      res.status = 502;
      res.set_content(page, "text/html");
    }
  });
  for (const char* format : {"logfmt", "json"}) {
    SCOPED_TRACE(format);
    Running a = agent(env(server.url(), {std::string("AGENT_LOG_FORMAT=") + format}));
    // The output shown on failure is cut too, so that a broken limit does not flood the test log.
    ASSERT_TRUE(a.err.wait_for("Failed to report status")) << a.err.text().substr(0, 4096);
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    const std::string err = a.err.text();
    EXPECT_NE(err.find("... (" + std::to_string(page.size() + 30) + " bytes)"), std::string::npos)
        << err.substr(0, 4096);  // "Failed to update node status: " and the page
    std::size_t start = 0;
    while (start < err.size()) {
      const auto end = err.find('\n', start);
      // Measured on every record and not only on the failed report, since the page could reach the
      // log by another way.
      EXPECT_LT(end - start, 4096u);
      start = end + 1;
    }
  }
}

// Three refused registrations (back-offs of 5, 10 and 20 s), then reports: the manager hears
// READY=1 before the first request, what the agent is doing, watchdog pings all along, and
// STOPPING=1; the heartbeat never gets 10 s old.
TEST_F(AgentProcess, ServiceManagerAndHeartbeatSeeTheAgentLiveThroughBackOffsAndReports) {
  fixtures::TempDir dir;
  // The listener has to be there before the agent starts, or READY=1 would have no socket to go
  // to.
  NotifyListener manager(dir / "notify");
  // Guards requests and ready_before_first_request, which the server's threads write and the test
  // reads.
  std::mutex mutex;
  std::vector<Clock::time_point> requests;
  bool ready_before_first_request = false;
  fixtures::HttpTestServer server([&](const httplib::Request& req, httplib::Response& res) {
    // Collects what is already waiting on the socket. A message sent before the request is queued
    // by now, so an empty list really means that nothing was sent first.
    manager.drain();
    std::lock_guard lock(mutex);
    if (requests.empty()) ready_before_first_request = !manager.messages().empty();
    requests.push_back(Clock::now());
    // The request is recorded before the test, so sizes 1, 2 and 3 are refused and the fourth POST
    // is accepted.
    if (req.method == "POST" && requests.size() <= 3) {
      res.status = 503;
      res.set_content("{\"error\":\"starting\"}", "application/json");
    } else {
      res.set_content("{\"id\":\"n-7\"}", "application/json");
    }
  });
  const std::string heartbeat = dir / "heartbeat";
  Running a =
      agent(env(server.url(), {"NOTIFY_SOCKET=" + (dir / "notify"), "WATCHDOG_USEC=2000000",
                               "AGENT_HEARTBEAT_FILE=" + heartbeat, "REPORT_INTERVAL_SECONDS=3"}));
  double oldest_heartbeat = 0;
  // The back-offs add up to 5 + 10 + 20 = 35 s and one report interval adds 3 s, which leaves some
  // 7 s for delays.
  const auto until = Clock::now() + 45s;
  while (Clock::now() < until && a.err.count("Status report succeeded") < 2) {
    std::this_thread::sleep_for(500ms);
    struct stat st {};
    // The file may not exist in the first rounds; that is not counted as an old heartbeat.
    if (::stat(heartbeat.c_str(), &st) != 0) continue;
    // File times are wall-clock times, so the age needs CLOCK_REALTIME. Only whole seconds are
    // subtracted, so the result can be nearly a second off.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    oldest_heartbeat = std::max(oldest_heartbeat, double(now.tv_sec - st.st_mtim.tv_sec));
  }
  ASSERT_GE(a.err.count("Status report succeeded"), 2u) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_LT(oldest_heartbeat, 10.0);

  const auto messages = manager.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().second, "READY=1");
  std::lock_guard lock(mutex);
  // Three refusals, the accepted registration and at least one report make five. The indexes 2 and
  // 3 used below depend on this.
  ASSERT_EQ(requests.size() >= 5, true);
  EXPECT_TRUE(ready_before_first_request);
  EXPECT_EQ(messages.back().second, "STOPPING=1");
  const auto has = [&](const std::string& text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const auto& m) { return m.second == text; });
  };
  EXPECT_TRUE(
      has("STATUS=Registering: attempt 3 failed (Registration failed, status 503); "
          "next in 20 s"));
  // The text between the two ends holds a changing part, so only the start and the end of the
  // message are compared.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const auto& m) {
    return m.second.starts_with("STATUS=Reporting as n-7: last report ") &&
           m.second.ends_with(" succeeded");
  }));
  // Pings every second (half of WATCHDOG_USEC) during the 20-second wait.
  std::vector<Clock::time_point> pings;
  for (const auto& [at, text] : messages) {
    // requests[2] is the third refusal and requests[3] the next attempt, so the span between them
    // is the 20-second wait, where nothing but the pings shows that the agent is alive.
    if (text == "WATCHDOG=1" && at > requests[2] && at < requests[3]) pings.push_back(at);
  }
  // About 20 are expected; 18 allows for the two edges of the span.
  EXPECT_GE(pings.size(), 18u);
  // The limit of 1.5 s lies between the 1-second rhythm and the 2 seconds after which the manager
  // would take the agent for dead.
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 1500ms);
}

// The service manager hears READY=1 at start, not after the start splay, which may last an hour.
TEST_F(AgentProcess, ReadyIsSentBeforeTheStartSplay) {
  fixtures::TempDir dir;
  NotifyListener manager(dir / "notify");
  fixtures::HttpTestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"id\":\"n-1\"}", "application/json");
  });
  Running a = agent(
      env(server.url(), {"NOTIFY_SOCKET=" + (dir / "notify"), "AGENT_START_SPLAY_SECONDS=3600"}));
  ASSERT_TRUE(a.err.wait_for("Agent starting")) << a.err.text();
  // Kept in a variable instead of asserted, because a splay of 0 seconds logs no such line. The
  // skip comes later, once the agent has been stopped.
  const bool splayed = a.err.wait_for("Waiting before first registration", 1, 5s);
  std::this_thread::sleep_for(500ms);
  manager.drain();
  a.signal(SIGTERM);
  // The splay may have up to an hour left, so ending here shows that a stop cuts this wait short,
  // unlike a registration back-off.
  EXPECT_EQ(a.wait_exit(), 0);
  if (!splayed) GTEST_SKIP() << "the splay drew 0 seconds (one chance in 3601)";
  const auto messages = manager.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().second, "READY=1");
  EXPECT_TRUE(server.seen().empty());  // still waiting out the splay
}

TEST_F(AgentProcess, StartSplaySpreadsTheFirstRegistrations) {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> first_post;  // per host name
  fixtures::HttpTestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      const JsonValue body = parse_json(req.body);
      const std::string name(body.as_object().find("name")->as_string());
      std::lock_guard lock(mutex);
      // emplace() leaves an existing entry alone, so a repeated POST cannot overwrite the time of
      // a host's first one.
      first_post.emplace(name, Clock::now());
    }
    // Twenty kept-alive connections would hold every thread of the test server.
    res.set_header("Connection", "close");
    res.set_content("{\"id\":\"n-1\"}", "application/json");
  });
  const auto started = Clock::now();
  std::vector<std::string> names;
  {
    // Held by pointer, so that a growing vector does not have to move running agents. They are
    // destroyed at the end of this block, before their directories are removed.
    std::vector<std::unique_ptr<Running>> agents;
    for (int i = 0; i < 20; ++i) {
      names.push_back(hostname_ + "-s" + std::to_string(i));
      // Each agent needs a host name of its own, as the host lock would turn away a second one of
      // the same name. The report interval of an hour keeps further reports out of the way.
      agents.push_back(std::make_unique<Running>(
          std::vector<std::string>{TOVIK_AGENT_BINARY},
          std::vector<std::string>{"AGENT_HOSTNAME=" + names.back(),
                                   "MASTER_ENDPOINT=" + server.url(), "AGENT_START_SPLAY_SECONDS=6",
                                   "REPORT_INTERVAL_SECONDS=3600", "PATH=/nonexistent-tovik-path",
                                   "no_proxy=127.0.0.1"}));
    }
    for (auto& a : agents) EXPECT_TRUE(a->err.wait_for("Registration successful", 1, 15s));
  }
  for (const auto& name : names) {
    std::filesystem::remove_all(state_root() + "/" + name);
    std::filesystem::remove_all(state_root() + "/health/" + name);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(first_post.size(), 20u);
  // The starting values are the opposite extremes, so the first entry replaces both.
  auto earliest = Clock::time_point::max(), latest = Clock::time_point::min();
  for (const auto& [name, at] : first_post) {
    earliest = std::min(earliest, at);
    latest = std::max(latest, at);
  }
  // Twenty draws between 0 and 6 s are very unlikely to fall all within 3 s, while agents that
  // ignored the setting would register nearly together.
  EXPECT_GE(latest - earliest, 3s);
  EXPECT_LT(latest - started, 8s);  // 6 s and the start-up of twenty processes

  // Without a splay the first POST goes at once.
  fixtures::HttpTestServer plain(scripted({{200, "application/json", "{\"id\":\"n-1\"}"}}));
  const auto at = Clock::now();
  Running a = agent(env(plain.url()));
  ASSERT_TRUE(a.err.wait_for("Registration successful")) << a.err.text();
  // The time includes starting the process, so the limit is not tighter than 2 s; the missing log
  // line is the firmer proof that no splay was drawn.
  EXPECT_LT(Clock::now() - at, 2s);
  EXPECT_EQ(a.err.text().find("Waiting before first registration"), std::string::npos);
}

// As a user that is not root: over state that user owns the agent works; over state root wrote
// it ends with the clear word (path, user, owner) and changes no owner.
TEST_F(AgentProcess, RunsAsAnyUserOverStateItOwnsAndNamesStateItCannotWrite) {
  fixtures::HttpTestServer server(fixtures::answering("{\"id\":\"n-1\"}"));
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"};
  std::filesystem::create_directories(state_dir());
  std::filesystem::create_directories(health_dir());
  ::chmod(state_dir().c_str(), 0700);
  {
    Running refused = wrapped_agent(as_nobody, env(server.url(), {"AGENT_LOG_FORMAT=logfmt"}));
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_NE(refused.err.text().find("Failed to load configuration\" error=\"" + state_dir() +
                                      " cannot be written by user nobody (uid 65534): Permission "
                                      "denied; " +
                                      state_dir() + " is owned by root (uid 0)"),
              std::string::npos)
        << refused.err.text();
  }
  struct stat st {};
  ASSERT_EQ(::stat(state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::chown(state_dir().c_str(), 65534, 65534), 0);
  fixtures::write_file(health_dir() + "gpu-check.json", "{}");
  Running a = wrapped_agent(as_nobody, env(server.url()));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  ASSERT_EQ(::stat(node_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_NE(server.seen().back().body.find("\"gpu-check\":{}"), std::string::npos);
}

}  // namespace
}  // namespace tovik::agent
