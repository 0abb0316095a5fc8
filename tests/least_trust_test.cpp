// Process-level tests of what the agent refuses to be steered by: a master's reply, files below
// the health root, the environment. Each plays the attacker against the built binary.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "agent_process_fixture.hpp"
#include "app/client.hpp"
#include "app/health_reader.hpp"
#include "app/json.hpp"
#include "app/liveness.hpp"
#include "app/state.hpp"
#include "http_test_server.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::answering;
using fixtures::HttpTestServer;
using fixtures::slurp;
using fixtures::TempDir;
using fixtures::write_file;

// Where libcurl finds the system's CA certificates unless told otherwise: the bundle
// ca-certificates.crt and the certificates by hash.
constexpr const char* SYSTEM_CA_DIRECTORY = "/etc/ssl/certs";

// The health object of a status body.
std::string health_of(const std::string& body) {
  const JsonValue value = parse_json(body);
  return write_json(*value.as_object().find("health"));
}

std::vector<std::string> puts_of(HttpTestServer& server) {
  std::vector<std::string> bodies;
  for (const auto& r : server.seen()) {
    if (r.method == "PUT") bodies.push_back(r.body);
  }
  return bodies;
}

// Any local user could open the per-host state directory (an earlier version made it 0755)
// and flock it; the host lock is a file only root can open, so that stops no agent. A user
// cannot open the lock file at all.
TEST_F(AgentProcess, LockHeldByAnotherUserCannotStopTheAgent) {
  ASSERT_EQ(::mkdir(state_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(state_dir().c_str(), 0755), 0);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string dir = state_dir(), lock = state_dir() + "/" + std::string(HOST_LOCK_FILE);
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    ::close(release[1]);  // so that the parent's close is the end of the pipe
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const bool held = d >= 0 && ::flock(d, LOCK_EX | LOCK_NB) == 0;
    const bool opened = ::open(lock.c_str(), O_RDONLY | O_CREAT, 0644) >= 0;
    const char verdict = held && !opened ? 'y' : 'n';
    if (::write(ready[1], &verdict, 1) != 1) ::_exit(98);
    char c;
    while (::read(release[0], &c, 1) < 0) {
    }
    ::_exit(0);
  }
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y') << "the directory flocked by nobody, the lock file not opened";
  HttpTestServer server(answering("{\"id\":\"n-1\"}"));
  Running a = agent(env(server.url()));
  EXPECT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(a.err.count("Another agent"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(release[1]);
  int status = 0;
  ::waitpid(attacker, &status, 0);
  for (const int fd : {ready[0], ready[1], release[0]}) ::close(fd);
}

TEST_F(AgentProcess, NodeIdWithLineBreaksNeverAddsAnAssignmentToANotification) {
  TempDir dir;
  NotifyListener manager(dir / "notify");
  const std::string id = "n1\nWATCHDOG=trigger\nMAINPID=1\nSTATUS=x";
  HttpTestServer server(answering("{\"id\":\"n1\\nWATCHDOG=trigger\\nMAINPID=1\\nSTATUS=x\"}"));
  Running a = agent(env(server.url(), {"NOTIFY_SOCKET=" + (dir / "notify"), "WATCHDOG_USEC=1000000",
                                       "REPORT_INTERVAL_SECONDS=1"}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  manager.drain();
  std::size_t statuses = 0;
  for (const auto& [at, text] : manager.messages()) {
    if (text.starts_with("STATUS=")) {
      ++statuses;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      EXPECT_LE(text.size(), 7 + MAX_STATUS_BYTES) << text;
    } else {
      EXPECT_TRUE(text == "READY=1" || text == "WATCHDOG=1" || text == "STOPPING=1") << text;
    }
  }
  EXPECT_GE(statuses, 2u);
  // The id itself is kept and used exactly as the master sent it.
  EXPECT_EQ(slurp(node_file()), "{\"id\":\"n1\\nWATCHDOG=trigger\\nMAINPID=1\\nSTATUS=x\"}");
  EXPECT_EQ(puts_of(server).empty(), false);
  EXPECT_EQ(server.seen().back().target,
            "/api/v1/master/nodes/" + detail::encode_path_segment(id) + "/status");
}

TEST_F(AgentProcess, HeartbeatLinksAreNeitherFollowedNorRenewed) {
  TempDir dir;
  const std::string target = dir / "created-by-root";
  const std::string kept = dir / "kept";
  write_file(kept, "secret");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  const timespec old_times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), old_times, 0), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink(kept.c_str(), (dir / "to-kept").c_str()), 0);
  for (const char* link : {"dangling", "to-kept"}) {
    Running a = agent(env(closed_endpoint(), {"AGENT_HEARTBEAT_FILE=" + (dir / link)}));
    EXPECT_TRUE(a.err.wait_for("Heartbeat file cannot be written")) << a.err.text();
    EXPECT_TRUE(a.err.wait_for("Unexpected error during registration")) << a.err.text();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    EXPECT_EQ(a.err.count("Heartbeat file cannot be written"), 1u) << a.err.text();
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
}

TEST_F(AgentProcess, HealthDirectoryLinkedByAnotherUserShipsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  TempDir dir;
  std::filesystem::create_directory(dir / "root-only");
  ASSERT_EQ(::chmod((dir / "root-only").c_str(), 0700), 0);
  write_file(dir / "root-only/svc-account.json", "{\"private_key\":\"pk\"}");
  ASSERT_EQ(::chmod((dir / "root-only/svc-account.json").c_str(), 0600), 0);
  std::string link = health_dir();
  link.pop_back();  // no trailing '/'
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  for (const uid_t owner : {65534u, 0u}) {
    std::filesystem::remove_all(link);
    ASSERT_EQ(::symlink((dir / "root-only").c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
    HttpTestServer server(answering("{\"id\":\"n-1\"}"));
    Running a = agent(env(server.url()));
    ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    const std::string health = health_of(puts_of(server).at(0));
    const bool warned =
        a.err.count("Health directory is a symbolic link not owned by root; not read") == 1;
    if (owner == 0) {
      EXPECT_EQ(health, "{\"svc-account\":{\"private_key\":\"pk\"}}");
      EXPECT_FALSE(warned) << a.err.text();
    } else {
      EXPECT_EQ(health, "{}");
      EXPECT_TRUE(warned) << a.err.text();
    }
  }
}

// Sparse files cost nothing on disk and everything to read: the budget stops the reading.
TEST_F(AgentProcess, LargeBrokenHealthFilesCannotStallACycle) {
  std::filesystem::create_directories(health_dir());
  write_file(health_dir() + "a-valid.json", "{\"ok\":true}");
  for (int i = 0; i < 100; ++i) {
    const std::string path = health_dir() + fixtures::numbered_json("z-", 100 + i);
    write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), MAX_HEALTH_FILE_BYTES), 0);
  }
  TempDir dir;
  NotifyListener manager(dir / "notify");
  HttpTestServer server(answering("{\"id\":\"n-1\"}"));
  Running a = agent(env(server.url(), {"NOTIFY_SOCKET=" + (dir / "notify"), "WATCHDOG_USEC=2000000",
                                       "AGENT_LOG_FORMAT=logfmt"}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 1, 30s)) << a.err.text().substr(0, 4000);
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(health_of(puts_of(server).at(0)), "{\"a-valid\":{\"ok\":true}}");
  const std::string err = a.err.text();
  // Three of them and a-valid leave less than 16 MiB of the 64: the fourth would pass the budget
  // whatever it holds, so it and the other 96 are not parsed at all.
  EXPECT_NE(err.find("msg=\"Health files exceed the cycle budget; skipping the rest\""),
            std::string::npos);
  const std::string budget = err.substr(err.find("skipping the rest"));
  EXPECT_NE(budget.find("z-103.json"), std::string::npos) << budget.substr(0, 2000);
  EXPECT_NE(budget.find("z-199.json"), std::string::npos);
  EXPECT_EQ(budget.find("z-102.json"), std::string::npos);
  EXPECT_EQ(a.err.count("msg=\"Failed to parse health file\""), 3u);
}

TEST_F(AgentProcess, ThousandsOfBrokenHealthFilesGiveABoundedLog) {
  std::filesystem::create_directories(health_dir());
  for (int i = 0; i < 5000; ++i) write_file(health_dir() + fixtures::numbered_json("b-", i), "{");
  for (int i = 0; i < 150; ++i) {
    write_file(health_dir() + fixtures::numbered_json("a-", 1000 + i), "1");
  }
  HttpTestServer server(answering("{\"id\":\"n-1\"}"));
  Running a = agent(env(server.url(), {"AGENT_LOG_FORMAT=logfmt"}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2, 30s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  const std::string err = a.err.text();
  const std::size_t cycles = a.err.count("msg=\"Status report succeeded\"");
  EXPECT_EQ(a.err.count("msg=\"Failed to parse health file\""), 20 * cycles);
  EXPECT_EQ(a.err.count("msg=\"More health files could not be used; not logged one by one\" "
                        "count=4980"),
            cycles);
  EXPECT_EQ(a.err.count(",... (50 more)]"), cycles) << err.substr(0, 3000);
  EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 30 * static_cast<long>(cycles) + 10);
  // Every file that passes is still shipped.
  EXPECT_EQ(parse_json(health_of(puts_of(server).at(0))).as_object().size(), 150u);
}

TEST_F(AgentProcess, HostNameOfTheHealthRootIsRefused) {
  const std::string stray = state_root() + "/health/node.json";
  const bool was_there = std::filesystem::exists(stray);
  Running a = agent({"AGENT_HOSTNAME=health", "MASTER_ENDPOINT=" + closed_endpoint()});
  EXPECT_EQ(a.wait_exit(), 1);
  EXPECT_NE(a.err.text().find("Failed to load configuration"), std::string::npos);
  EXPECT_EQ(std::filesystem::exists(stray), was_there);
}

TEST_F(AgentProcess, FifoAsNodeJsonEndsTheAgentWithStatusTwoAtOnce) {
  std::filesystem::create_directories(state_dir());
  ASSERT_EQ(::mkfifo(node_file().c_str(), 0600), 0);
  Running a = agent(env(closed_endpoint()));
  EXPECT_EQ(a.wait_exit(10s), 2);
  EXPECT_NE(a.err.text().find("ERROR tovik.agent - node.json cannot be read; exiting"),
            std::string::npos)
      << a.err.text();
}

// The token echoed back escaped: "\u0073..." in a member name at registration, with "\/" in a
// value when reporting. node.json holds the master's object as it was sent (masking it there
// would rewrite data: an id that holds the token's text would change); no log line shows it.
TEST_F(AgentProcess, TokenEchoedInRepliesIsDataInNodeJsonAndNeverLogged) {
  const std::string token = "s3cr/t+T0k==";
  std::string all_escaped;
  for (char c : token) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(c));
    all_escaped += hex;
  }
  const std::string slash_escaped = "s3cr\\/t+T0k==";
  std::mutex mutex;
  std::string after_registration;
  HttpTestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      res.set_content("{\"id\":\"n-1\",\"" + all_escaped + "\":1}", "application/json");
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (after_registration.empty()) after_registration = slurp(node_file());
    }
    res.set_content("{\"id\":\"n-1\",\"seen\":\"Bearer " + slash_escaped + "\"}",
                    "application/json");
  });
  TempDir secrets;
  write_file(secrets / "token", token);
  Running a = agent(env(server.url(), {"AGENT_TOKEN_FILE=" + (secrets / "token")}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 2)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(after_registration, "{\"id\":\"n-1\",\"" + token + "\":1}");
  EXPECT_EQ(slurp(node_file()), "{\"id\":\"n-1\",\"seen\":\"Bearer " + token + "\"}");
  EXPECT_EQ(a.err.text().find(token), std::string::npos) << a.err.text();
}

// A token whose text stands in the node id: the id is the master's, never rewritten in node.json
// or in the path of the reports.
TEST_F(AgentProcess, AnIdThatHoldsTheTokensTextIsNeverRewritten) {
  const std::string token = "node-1234";
  HttpTestServer server(fixtures::answering("{\"id\":\"node-12345\"}"));
  TempDir secrets;
  write_file(secrets / "token", token);
  Running a = agent(env(server.url(), {"AGENT_TOKEN_FILE=" + (secrets / "token")}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded", 1)) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(slurp(node_file()), "{\"id\":\"node-12345\"}");
  const auto seen = server.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/api/v1/master/nodes/node-12345/status");
}

TEST_F(AgentProcess, PasswordsAreNeverLoggedWhateverTheyHold) {
  const std::string port = std::to_string(fixtures::unused_port());
  // Unencoded, '/', '#' or '?' would end the authority (libcurl would take part of the password
  // for the host, and the log would show another one than the requests went to): refused at
  // start, the password in no line. Percent-encoded, they are a password like any other.
  struct Case {
    std::string endpoint, secret_part;
    bool refused;
  };
  const Case cases[] = {
      {"http://bob:hun/ter2@127.0.0.1:" + port, "ter2", true},
      {"http://bob:p a#s?s@127.0.0.1:" + port, "s?s", true},
      {"http://bob:hun%2Fter2@127.0.0.1:" + port, "ter2", false},
      {"http://bob:p%20a%23s%3Fs@127.0.0.1:" + port, "s%3Fs", false},
      // Taken as a host name "HTTP", as the scheme is not lower case: the log would show
      // 127.0.0.1 while the requests went to "HTTP".
      {"HTTP://bob:upper-pw@127.0.0.1:" + port, "upper-pw", true},
  };
  for (const auto& [endpoint, secret_part, refused] : cases) {
    Running a = agent(env(endpoint, {"AGENT_LOG_FORMAT=logfmt"}));
    if (refused) {
      EXPECT_EQ(a.wait_exit(), 1);
      EXPECT_NE(a.err.text().find("percent-encode"), std::string::npos) << a.err.text();
      EXPECT_EQ(a.err.text().find(secret_part), std::string::npos) << a.err.text();
      continue;
    }
    ASSERT_TRUE(a.err.wait_for("Unexpected error during registration")) << a.err.text();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    const std::string err = a.err.text();
    EXPECT_EQ(err.find(secret_part), std::string::npos) << err;
    EXPECT_NE(err.find("bob:***@127.0.0.1"), std::string::npos) << err;
  }
  // Without a user name and password, such a scheme is still a host name, with its warning.
  Running a = agent(env("HTTP://127.0.0.1:" + port));
  EXPECT_TRUE(
      a.err.wait_for("MASTER_ENDPOINT scheme is not lower case; taken as part of the host "
                     "name"))
      << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
}

TEST_F(AgentProcess, GpuToolSeesNoneOfTheAgentsSettings) {
  TempDir tools;
  const std::string seen = tools / "environment";
  write_file(tools / "nvidia-smi", "#!/bin/sh\nenv > '" + seen + "'\necho 'GPU 0: fake'\n");
  ASSERT_EQ(::chmod((tools / "nvidia-smi").c_str(), 0755), 0);
  TempDir dir;
  NotifyListener manager(dir / "notify");
  HttpTestServer server(answering("{\"id\":\"n-1\"}"));
  std::string endpoint = server.url();
  endpoint.insert(7, "bob:pw-secret@");
  Running a = agent({"AGENT_HOSTNAME=" + hostname_, "MASTER_ENDPOINT=" + endpoint,
                     "PATH=" + tools.path().string() + ":/usr/bin:/bin", "LC_ALL=C",
                     "NVIDIA_VISIBLE_DEVICES=all", "NOTIFY_SOCKET=" + (dir / "notify"),
                     "AGENT_JITTER_SECONDS=0", "no_proxy=127.0.0.1"});
  ASSERT_TRUE(a.err.wait_for("Registration successful")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  const std::string environment = slurp(seen);
  EXPECT_NE(environment.find("PATH=" + tools.path().string()), std::string::npos) << environment;
  EXPECT_NE(environment.find("LC_ALL=C\n"), std::string::npos) << environment;
  EXPECT_NE(environment.find("NVIDIA_VISIBLE_DEVICES=all\n"), std::string::npos) << environment;
  for (const char* absent :
       {"MASTER_ENDPOINT", "pw-secret", "AGENT_", "NOTIFY_SOCKET", "no_proxy"}) {
    EXPECT_EQ(environment.find(absent), std::string::npos) << absent << "\n" << environment;
  }
  EXPECT_NE(server.seen().at(0).body.find("\"gpu_number\":1"), std::string::npos);
}

// Non-dumpable: the kernel hands the process's /proc files (its environment, its memory) to
// root, whoever the agent runs as, and writes no core file of it.
TEST_F(AgentProcess, AgentMakesItselfNonDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent is started as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  std::filesystem::create_directories(state_dir());
  std::filesystem::create_directories(health_dir());
  ASSERT_EQ(::chown(state_dir().c_str(), 65534, 65534), 0);
  Running a =
      wrapped_agent({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
                    env(closed_endpoint()));
  ASSERT_TRUE(a.err.wait_for("Agent starting")) << a.err.text();
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(a.child.pid()) + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
}

// libcurl would write every TLS session secret to the file SSLKEYLOGFILE names.
TEST_F(AgentProcess, TlsKeyLogFileIsIgnored) {
  fixtures::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  const fixtures::TlsServerFiles files = certs.server();
  HttpTestServer server(answering("{\"id\":\"n-1\"}"), &files);
  TempDir dir;
  const std::string key_log = dir / "keys.log";
  Running a = agent(
      env(server.url(), {"SSLKEYLOGFILE=" + key_log, "AGENT_TLS_CA_FILE=" + (certs / "ca.pem")}));
  ASSERT_TRUE(a.err.wait_for("Status report succeeded")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(key_log));
  EXPECT_EQ(a.err.count("WARNING tovik.agent - SSLKEYLOGFILE is set; ignored so that TLS secrets "
                        "are not written"),
            1u);
}

// With a bundle configured, a master whose CA only the system store trusts is refused. The agent
// runs in a mount namespace where the system's CA directory holds the master's CA alone, as the
// bundle file and under its hash.
TEST_F(AgentProcess, ConfiguredCaBundleIsTheOnlyTrust) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 ||
      ::access(SYSTEM_CA_DIRECTORY, R_OK) != 0) {
    GTEST_SKIP() << "needs root, unshare and " << SYSTEM_CA_DIRECTORY << " for a mount namespace";
  }
  fixtures::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  TempDir store;
  write_file(store / "ca-certificates.crt", slurp(certs / "ca.pem"));
  ASSERT_EQ(std::system(("openssl rehash " + store.path().string()).c_str()), 0);
  const fixtures::TlsServerFiles files = certs.server();
  HttpTestServer server(answering("{\"id\":\"n-1\"}"), &files);
  std::string mount = "/bin/mount --bind \"$0\" ";
  mount.append(SYSTEM_CA_DIRECTORY).append(" && exec \"$1\"");
  // Without a bundle the system store is used, which shows the namespace works.
  for (const bool configure : {true, false}) {
    std::vector<std::string> extra;
    if (configure) extra.push_back("AGENT_TLS_CA_FILE=" + (certs / "other-ca.pem"));
    Running a = wrapped_agent({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                               "-c", mount, store.path().string()},
                              env(server.url(), extra));
    ASSERT_TRUE(a.err.wait_for(configure ? "SSL certificate problem" : "Status report succeeded"))
        << a.err.text();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait_exit(), 0);
    if (configure) {
      EXPECT_TRUE(server.seen().empty());
    }
  }
}

// Nothing older than TLS 1.2, whatever the system's OpenSSL configuration allows: under a
// configuration that permits TLS 1.0 at security level 0, a master that speaks at most TLS 1.1
// is refused in the handshake.
TEST_F(AgentProcess, TlsBelow12IsRefusedWhateverTheSystemConfigurationAllows) {
  fixtures::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  const fixtures::TlsServerFiles files = certs.server();
  HttpTestServer server(answering("{\"id\":\"n-1\"}"), &files);
  SSL_CTX* ctx = dynamic_cast<httplib::SSLServer&>(server.server()).ssl_context();
  SSL_CTX_set_security_level(ctx, 0);
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0"), 1);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION), 1);
  TempDir dir;
  write_file(dir / "openssl.cnf",
             "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
             "[tls]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
  Running a = agent(env(server.url(), {"AGENT_TLS_CA_FILE=" + (certs / "ca.pem"),
                                       "OPENSSL_CONF=" + (dir / "openssl.cnf")}));
  ASSERT_TRUE(a.err.wait_for("Unexpected error during registration")) << a.err.text();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(a.err.count("Registration successful"), 0u) << a.err.text();
  EXPECT_NE(a.err.text().find("alert protocol version"), std::string::npos) << a.err.text();
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace tovik::agent
