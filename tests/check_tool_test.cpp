// Process-level tests of tovik-agent-check against the built agent: the verdicts it gives,
// the body it shows, its exit statuses, and that it writes, locks and sends nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "agent_process_fixture.hpp"
#include "app/json.hpp"
#include "http_test_server.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::HttpTestServer;
using fixtures::TempDir;
using fixtures::write_file;

// The check tool run to its end: its exit status and its standard output.
struct Checked {
  int status;
  std::string out, err;
};

class CheckTool : public AgentProcess {
 protected:
  Checked check(const std::vector<std::string>& vars, std::vector<std::string> args = {}) {
    args.insert(args.begin(), TOVIK_CHECK_BINARY);
    Running run(args, vars);
    const int status = run.wait_exit(60s);
    return {status, run.out.text(), run.err.text()};
  }
  // One file of each kind in the health directory.
  void write_every_kind() {
    const std::string h = health_dir();
    std::filesystem::create_directories(h);
    write_file(h + "a-good.json", "{ \"ok\": true }");
    write_file(h + "b-broken.json", "{\"ok\":");
    std::filesystem::create_directory(h + "c-dir.json");
    write_file(h + "d-huge.json", "");
    ASSERT_EQ(::truncate((h + "d-huge.json").c_str(), 17825792), 0);
    write_file(h + "e-stale.json", "1");
    const timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (h + "e-stale.json").c_str(), old, 0), 0);
    write_file(h + "notes.json", "{}");
    for (int i = 0; i < 4; ++i) {  // 64 MiB read: the cycle's budget is spent
      const std::string path = h + fixtures::numbered_json("w-", i);
      write_file(path, "");
      ASSERT_EQ(::truncate(path.c_str(), 16 * 1024 * 1024), 0);
    }
    write_file(h + "x-late.json", "2");
  }
};

TEST_F(CheckTool, EveryVerdictWithItsReasonAndNothingWrittenLockedOrSent) {
  write_every_kind();
  HttpTestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"id\":\"n-1\"}", "application/json");
  });
  const auto vars = env(server.url(), {"AGENT_HEALTH_MAX_AGE_SECONDS=3600"});
  const Checked c = check(vars, {"--json"});
  EXPECT_EQ(c.status, 2) << c.out << c.err;
  const JsonValue report = parse_json(c.out);
  const JsonObject& health = report.as_object().find("health")->as_object();
  std::map<std::string, std::pair<std::string, std::string>> verdicts;
  for (const JsonValue& f : health.find("files")->as_array()) {
    const JsonObject& o = f.as_object();
    verdicts[std::string(o.find("file")->as_string())] = {
        std::string(o.find("verdict")->as_string()), std::string(o.find("reason")->as_string())};
  }
  using V = std::pair<std::string, std::string>;
  EXPECT_EQ(verdicts["a-good.json"], V("shipped", ""));
  EXPECT_EQ(verdicts["b-broken.json"].second.rfind("invalid: ", 0), 0u);
  EXPECT_NE(verdicts["b-broken.json"].second.find("at byte"), std::string::npos);
  EXPECT_EQ(verdicts["c-dir.json"], V("skipped", "unreadable: Is a directory"));
  EXPECT_EQ(verdicts["d-huge.json"], V("skipped", "over the file limit (17825792 bytes)"));
  EXPECT_EQ(verdicts["e-stale.json"].second.rfind("stale: 7", 0), 0u);  // 7200 or 7201 s
  EXPECT_EQ(verdicts["notes.json"], V("skipped", "not a health file"));
  EXPECT_EQ(verdicts["x-late.json"], V("skipped", "over the cycle budget"));
  EXPECT_EQ(health.find("body_bytes")->as_integer(),
            static_cast<long long>(std::string("{\"timestamp\":\"2026-01-01T00:00:00Z\","
                                               "\"health\":{\"a-good\":{\"ok\":true}}}")
                                       .size()));
  // Nothing written (not even the per-host state directory), nothing sent.
  EXPECT_FALSE(std::filesystem::exists(state_dir()));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(report.as_object().find("host_lock")->as_object().find("held")->as_bool(), false);

  // A clean node, and a setting the agent would refuse.
  std::filesystem::remove_all(health_dir());
  std::filesystem::create_directories(health_dir());
  write_file(health_dir() + "a-good.json", "1");
  write_file(health_dir() + "notes.json", "1");  // not a health file: no warning
  const Checked clean = check(vars);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("  a-good.json: shipped, 1 bytes\n"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("host lock: free\n"), std::string::npos);
  const Checked refused = check(env(server.url(), {"AGENT_REQUEST_COMPRESSION=brotli"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("Failed to load configuration: AGENT_REQUEST_COMPRESSION must be "
                             "none or gzip"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(check(vars, {"--frobnicate"}).status, 64);
}

// Whether reports on change are on, and whether the directory can be watched, on or off.
TEST_F(CheckTool, SaysWhetherReportsOnChangeAreOnAndTheDirectoryCanBeWatched) {
  std::filesystem::create_directories(health_dir());
  const std::string url = "http://127.0.0.1:" + std::to_string(fixtures::unused_port());
  const Checked off = check(env(url));
  EXPECT_NE(off.out.find("reports on change: off (reports at the interval); the health "
                         "directory can be watched\n"),
            std::string::npos)
      << off.out;
  const Checked on = check(env(url, {"AGENT_REPORT_ON_CHANGE=true"}), {"--json"});
  EXPECT_EQ(on.status, 0) << on.out << on.err;
  const JsonValue report = parse_json(on.out);
  const JsonObject& o = report.as_object().find("report_on_change")->as_object();
  EXPECT_TRUE(o.find("enabled")->as_bool());
  EXPECT_TRUE(o.find("watchable")->as_bool());
  EXPECT_EQ(on.err.find("Watching"), std::string::npos);  // a check watches nothing for long
  std::filesystem::remove(health_dir());
  const Checked missing = check(env(url, {"AGENT_REPORT_ON_CHANGE=true"}));
  EXPECT_NE(missing.out.find("reports on change: on; the health directory does not exist: "
                             "watched once it does\n"),
            std::string::npos)
      << missing.out;
}

// The user the agent would run as, and each health file its modes keep from that user.
TEST_F(CheckTool, FlagsTheHealthFilesTheAgentsUserCouldNotRead) {
  std::filesystem::create_directories(health_dir());
  write_file(health_dir() + "gpu-open.json", "1");
  write_file(health_dir() + "gpu-closed.json", "2");
  ::chmod((health_dir() + "gpu-closed.json").c_str(), 0600);
  const std::string url = "http://127.0.0.1:" + std::to_string(fixtures::unused_port());
  const Checked nobody = check(env(url), {"--user", "nobody"});
  EXPECT_NE(nobody.out.find("agent user: nobody (uid 65534, gid 65534)\n"), std::string::npos)
      << nobody.out;
  EXPECT_NE(nobody.out.find("  gpu-closed.json: shipped, 1 bytes (user nobody could not read it "
                            "without CAP_DAC_READ_SEARCH)\n"),
            std::string::npos)
      << nobody.out;
  EXPECT_NE(nobody.out.find("  gpu-open.json: shipped, 1 bytes\n"), std::string::npos);
  const Checked as_root = check(env(url), {"--user=root", "--json"});
  const JsonValue report = parse_json(as_root.out);
  for (const JsonValue& f :
       report.as_object().find("health")->as_object().find("files")->as_array()) {
    EXPECT_TRUE(f.as_object().find("readable_by_user")->as_bool());
  }
  EXPECT_EQ(check(env(url), {"--user", "no-such-user-here"}).status, 64);
}

// --body is what the agent puts on the wire for the same directory, time stamp aside.
TEST_F(CheckTool, BodyIsTheNextReportByteForByteAndTheLockIsSeenWithoutTakingIt) {
  write_every_kind();
  std::mutex mutex;
  std::vector<std::string> puts;
  HttpTestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "PUT") {
      std::lock_guard lock(mutex);
      puts.push_back(req.body);
    }
    res.set_content("{\"id\":\"n-1\"}", "application/json");
  });
  const auto vars = env(server.url(), {"AGENT_HEALTH_MAX_AGE_SECONDS=3600"});
  Running a = agent(vars);
  const pid_t agent_pid = a.child.pid();  // read before the agent ends
  ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  const Checked body = check(vars, {"--body"});
  const Checked report = check(vars);
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(body.status, 0);                  // the body was built (with files left out)
  EXPECT_NE(report.status, 1) << report.out;  // the agent running is no failure
  std::lock_guard lock(mutex);
  ASSERT_FALSE(puts.empty());
  // {"timestamp":"2026-12-17T11:22:33Z",... : the time stamp is 20 bytes at a fixed place.
  const auto without_time = [](std::string text) { return text.replace(14, 20, 20, '-'); };
  EXPECT_EQ(without_time(body.out), without_time(puts.back()));
  EXPECT_NE(report.out.find("host lock: agent running, pid " + std::to_string(agent_pid) + "\n"),
            std::string::npos)
      << report.out;
  EXPECT_EQ(a.err.count("Another agent"), 0u);
}

TEST_F(CheckTool, ConnectNamesAVerificationFailure) {
  fixtures::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  const fixtures::TlsServerFiles files = certs.server();
  HttpTestServer server([](const httplib::Request&, httplib::Response& res) { res.status = 404; },
                        &files);
  // Trusting only a CA that signed nothing of the master's.
  const Checked refused =
      check(env(server.url(), {"AGENT_TLS_CA_FILE=" + (certs / "other-ca.pem")}), {"--connect"});
  EXPECT_EQ(refused.status, 3) << refused.out;
  EXPECT_NE(refused.out.find("  verification: failed (SSL certificate problem"), std::string::npos)
      << refused.out;
  EXPECT_TRUE(server.seen().empty());
  const Checked ok =
      check(env(server.url(), {"AGENT_TLS_CA_FILE=" + (certs / "ca.pem")}), {"--connect"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("  verification: ok\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("  server certificate: subject "), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find(" days left)\n"), std::string::npos) << ok.out;  // RFC 3339, days left
  EXPECT_NE(ok.out.find(": status 404\n"), std::string::npos) << ok.out;
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].method, "HEAD");
  EXPECT_EQ(server.seen()[0].target, "/");
}

// The exit status alone tells a script whether the node can work with its master: 0 all well,
// 2 warnings, 3 it would start but could not work with the master.
TEST_F(CheckTool, ExitStatusSaysWhetherTheNodeCanWorkWithItsMaster) {
  TempDir dir;
  HttpTestServer server(fixtures::answering("{}"));
  const auto pair = [&](std::chrono::seconds from, std::chrono::seconds to,
                        const char* to_text = nullptr) {
    const fixtures::CertificatePair p = fixtures::self_signed(from, to, to_text);
    write_file(dir / "node.pem", p.cert);
    write_file(dir / "node.key", p.key);
    ::chmod((dir / "node.key").c_str(), 0600);
    return std::vector<std::string>{"AGENT_TLS_CERT_FILE=" + (dir / "node.pem"),
                                    "AGENT_TLS_KEY_FILE=" + (dir / "node.key")};
  };
  const auto day = std::chrono::seconds(std::chrono::days(1));
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> setup;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"all well", [] { return std::vector<std::string>{}; }, 0,
       "  (none: the health directory does not exist; the agent creates it at start)\n"},
      {"near its end", [&] { return pair(-day, 5 * day + std::chrono::seconds(60)); }, 2,
       " (5 days left, within the warning period)\n"},
      {"no expiry", [&] { return pair(-day, {}, "99991231235959Z"); }, 0,
       "client certificate: expires 9999-12-31T23:59:59Z ("},
      {"expired", [&] { return pair(-10 * day, -2 * day); }, 3, "client certificate: EXPIRED "},
      {"not yet valid", [&] { return pair(day, 10 * day); }, 3,
       "client certificate: not valid before "},
      {"a refusal beside an expired certificate: the refusal",
       [&] {
         std::filesystem::create_directories(node_file());  // node.json that cannot be read
         return pair(-10 * day, -2 * day);
       },
       1, "(the agent would exit with 2)\n"},
      {"node.json not JSON",
       [&] {
         std::filesystem::create_directories(state_dir());
         write_file(node_file(), "{\"id\":");
         return std::vector<std::string>{};
       },
       2, "would not be used: the agent would register as a new node\n"},
      {"token others can read",
       [&] {
         write_file(dir / "token", "t0k3n-abc\n");
         ::chmod((dir / "token").c_str(), 0644);
         return std::vector<std::string>{"AGENT_TOKEN_FILE=" + (dir / "token")};
       },
       2, "token file: mode 0644, can be read by group or others\n"},
      {"unknown setting", [] { return std::vector<std::string>{"REPORT_INTERVAL_SECOND=5"}; }, 2,
       "  REPORT_INTERVAL_SECOND (did you mean REPORT_INTERVAL_SECONDS?)\n"},
      // Every WARNING the agent would log at start is exit 2 here too.
      {"log level", [] { return std::vector<std::string>{"AGENT_LOG_LEVEL=verbose"}; }, 2,
       "  AGENT_LOG_LEVEL is not a known level; using INFO\n"},
      {"log format", [] { return std::vector<std::string>{"AGENT_LOG_FORMAT=yaml"}; }, 2,
       "  AGENT_LOG_FORMAT is not text, logfmt or json; using text\n"},
      {"metrics directory",
       [&] { return std::vector<std::string>{"AGENT_METRICS_FILE=" + (dir / "none/m.prom")}; }, 2,
       "  Metrics file cannot be written: its directory "},
      {"machine id",
       [&] { return std::vector<std::string>{"AGENT_MACHINE_ID_FILE=" + (dir / "no-machine-id")}; },
       2, "  Machine id file cannot be read; state not checked: "},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(state_dir());
    const Checked r = check(env(server.url(), c.setup()));
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << "\n" << r.out;
  }
  EXPECT_TRUE(server.seen().empty());
}

// The endpoint as the agent would use it, with the warning that it can never work; options that
// cannot go together are refused, not half honoured.
TEST_F(CheckTool, AnEndpointThatCanNeverWorkIsWarnedAndConflictingOptionsRefused) {
  const Checked upper = check(env("HTTP://127.0.0.1:1"));
  EXPECT_EQ(upper.status, 2) << upper.out;
  EXPECT_NE(upper.out.find("  master_endpoint: http://HTTP://127.0.0.1:1\n"), std::string::npos)
      << upper.out;
  EXPECT_NE(upper.out.find("taken as part of the host name http://HTTP://127.0.0.1:1, which can "
                           "never work\n"),
            std::string::npos)
      << upper.out;
  // --json keeps each value's type.
  const Checked json = check(env("http://127.0.0.1:1"), {"--json"});
  const JsonValue report = parse_json(json.out);
  const JsonObject& settings = report.as_object().find("settings")->as_object();
  EXPECT_EQ(*settings.find("report_interval_seconds"), JsonValue(1)) << json.out;
  EXPECT_EQ(*settings.find("master_endpoint"), JsonValue("http://127.0.0.1:1"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--body", "--json"}, {"--connect", "--body"}}) {
    const Checked r = check(env("http://127.0.0.1:1"), args);
    EXPECT_EQ(r.status, 64) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find("--body cannot be combined with"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// --env-file reads the settings as the service gets them; the environment's own values win, and
// a file that cannot be read is said, exit 1.
TEST_F(CheckTool, EnvFileGivesTheSettingsTheServiceWouldGet) {
  TempDir dir;
  write_file(dir / "env",
             "MASTER_ENDPOINT=http://127.0.0.1:1\nAGENT_START_SPLAY_SECONDS=7\n"
             "AGENT_JITTER_SECONDS=3\n");
  std::vector<std::string> vars = env("");
  vars.push_back("AGENT_JITTER_SECONDS=5");
  const Checked r = check(vars, {"--env-file", dir / "env"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("environment file: " + (dir / "env") + " (3 settings)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  master_endpoint: http://127.0.0.1:1\n"), std::string::npos);
  EXPECT_NE(r.out.find("  start_splay_seconds: 7\n"), std::string::npos);
  EXPECT_NE(r.out.find("  jitter_seconds: 5\n"), std::string::npos);  // the environment's
  const Checked missing = check(env(""), {"--env-file=" + (dir / "none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("environment file: cannot be read: "), std::string::npos)
      << missing.out;
}

// A checker names a file to forge a verdict line and set the terminal's title: the text report
// shows the name on one line, escaped; --json keeps it as it is.
TEST_F(CheckTool, FileNamesFromOutsideCannotForgeLinesNorReachTheTerminal) {
  std::filesystem::create_directories(health_dir());
  const std::string name =
      "a-x\nverdict: the agent would start and use every health file\x1b]0;owned\x07\\.json";
  write_file(health_dir() + name, "1");
  const Checked r = check(env(closed_endpoint()));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  std::size_t verdicts = 0;
  for (auto at = r.out.find("verdict:"); at != std::string::npos;
       at = r.out.find("verdict:", at + 1)) {
    ++verdicts;
  }
  EXPECT_EQ(verdicts, 2u);  // the real one, and the name's text within its own line
  EXPECT_NE(r.out.find("  a-x\\nverdict: the agent would start and use every health "
                       "file\\x1b]0;owned\\x07\\\\.json: shipped, 1 bytes\n"),
            std::string::npos)
      << r.out;
  const Checked json = check(env(closed_endpoint()), {"--json"});
  EXPECT_NE(json.out.find("\\u001b]0;owned\\u0007"), std::string::npos) << json.out;
  // DEL, and a C1 control (U+009B, which terminals take as the start of an escape), escaped.
  std::filesystem::remove(health_dir() + name);
  write_file(health_dir() + "b-\x7f\xc2\x9b.json", "1");
  const Checked c1 = check(env(closed_endpoint()));
  EXPECT_EQ(c1.out.find('\x7f'), std::string::npos) << c1.out;
  EXPECT_EQ(c1.out.find("\xc2\x9b"), std::string::npos) << c1.out;
}

// A host lock held by a process that is not an agent would make the agent exit with 1: so does
// the check, whatever else it finds (a refusal outranks every other verdict).
TEST_F(CheckTool, ALockHeldByAnotherProgramIsARefusal) {
  std::filesystem::create_directories(state_dir());
  const std::string lock = state_dir() + "/agent.lock";
  Running holder({"/usr/bin/flock", lock, "/bin/sleep", "30"}, env(""));
  // Until /proc/locks shows a lock on that file's inode.
  const auto held = [&] {
    struct stat st {};
    if (::stat(lock.c_str(), &st) != 0) return false;
    return fixtures::slurp("/proc/locks").find(":" + std::to_string(st.st_ino) + " ") !=
           std::string::npos;
  };
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until && !held()) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(held());
  const Checked r = check(env(closed_endpoint(), {"REPORT_INTERVAL_SECOND=5"}));  // and a warning
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("host lock: held by a process that is not an agent (the agent would exit "
                       "with 1)\n"),
            std::string::npos)
      << r.out;
  holder.child.kill_and_reap();
}

// --connect sends what the agent sends, and a master that refuses it (or none at all) means
// the node cannot work.
TEST_F(CheckTool, ConnectSendsTheTokenAndARefusalIsExitThree) {
  TempDir dir;
  write_file(dir / "token", "t0k3n-abc\n");
  ::chmod((dir / "token").c_str(), 0600);
  HttpTestServer server([](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  const Checked refused =
      check(env(server.url(), {"AGENT_TOKEN_FILE=" + (dir / "token")}), {"--connect"});
  EXPECT_EQ(refused.status, 3) << refused.out;
  EXPECT_NE(refused.out.find(": status 401 (the master refuses the agent's credentials)\n"),
            std::string::npos)
      << refused.out;
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].method, "HEAD");
  EXPECT_EQ(server.seen()[0].authorization, "Bearer t0k3n-abc");
  HttpTestServer forbidding(
      [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  const Checked forbidden = check(env(forbidding.url()), {"--connect"});
  EXPECT_EQ(forbidden.status, 3) << forbidden.out;
  EXPECT_NE(forbidden.out.find(": status 403 (the master refuses the agent's credentials)\n"),
            std::string::npos)
      << forbidden.out;
  const Checked unreachable = check(env(closed_endpoint()), {"--connect"});
  EXPECT_EQ(unreachable.status, 3) << unreachable.out;
  EXPECT_NE(unreachable.out.find("verdict: the agent would start but could not work with the "
                                 "master\n"),
            std::string::npos)
      << unreachable.out;
}

// Through a proxy from the environment, --connect says that the address is the proxy's, and
// which variable named it; no_proxy naming the master's host takes the proxy away.
TEST_F(CheckTool, ConnectNamesTheProxyItGoesThrough) {
  HttpTestServer proxy([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  const std::string master = "http://127.0.0.1:" + std::to_string(fixtures::unused_port());
  std::vector<std::string> vars;
  for (const std::string& v : env(master)) {
    if (!v.starts_with("no_proxy=")) vars.push_back(v);
  }
  vars.push_back("http_proxy=" + proxy.url());
  const Checked through = check(vars, {"--connect"});
  EXPECT_NE(
      through.out.find("  address: 127.0.0.1 (the proxy, from http_proxy=" + proxy.url() + ")\n"),
      std::string::npos)
      << through.out;
  ASSERT_EQ(proxy.seen().size(), 1u);
  vars.push_back("no_proxy=localhost, 127.0.0.1");
  const Checked direct = check(vars, {"--connect"});
  EXPECT_EQ(direct.out.find("(the proxy"), std::string::npos) << direct.out;
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// With fallbacks, --connect probes every endpoint in the agent's order and names the one the
// agent would use: one that answers is enough to work (the others failing is a warning).
TEST_F(CheckTool, ConnectProbesEveryEndpointAndNamesTheOneTheAgentWouldUse) {
  HttpTestServer up([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  HttpTestServer shedding(
      [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  const std::string down = closed_endpoint();
  const Checked one_up =
      check(env(down, {"AGENT_MASTER_FALLBACK_ENDPOINTS=" + shedding.url() + "," + up.url()}),
            {"--connect"});
  EXPECT_EQ(one_up.status, 2) << one_up.out;
  for (const std::string& url : {down, shedding.url(), up.url()}) {
    EXPECT_NE(one_up.out.find("  endpoint " + url + ":\n"), std::string::npos) << one_up.out;
  }
  EXPECT_NE(one_up.out.find("    HEAD " + shedding.url() + ": status 503\n"), std::string::npos);
  EXPECT_NE(one_up.out.find("  would use: " + up.url() + "\n"), std::string::npos) << one_up.out;
  EXPECT_EQ(up.seen().size(), 1u);
  const Checked none = check(env(down, {"AGENT_MASTER_FALLBACK_ENDPOINTS=" + shedding.url()}),
                             {"--connect", "--json"});
  EXPECT_EQ(none.status, 3) << none.out;
  const JsonValue report = parse_json(none.out);
  const JsonObject& connect = report.as_object().find("connect")->as_object();
  EXPECT_TRUE(connect.find("would_use")->is_null());
  EXPECT_EQ(connect.find("endpoints")->as_array().size(), 2u);
}

}  // namespace
}  // namespace tovik::agent
