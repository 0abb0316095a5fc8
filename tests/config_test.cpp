#include "app/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include <map>

#include "app/version.hpp"
#include "test_support.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::env_of;

using fixtures::TempDir;

TEST(ConfigEndpoint, IsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"master:80/", "http://master:80"},        {"  https://master/api//  ", "https://master/api"},
      {"HTTP://master", "http://HTTP://master"}, {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"\thttp://m///\n", "http://m"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::normalise_master_endpoint(in), out) << in;
  // Endpoints that the rule above would turn into addresses that never work.
  const std::pair<const char*, const char*> refused[] = {
      {" \t ", "MASTER_ENDPOINT environment variable is required"},
      {"ftp://127.0.0.1:1", "MASTER_ENDPOINT must be an http:// or https:// URL, not ftp://"},
      {"Gopher://master", "MASTER_ENDPOINT must be an http:// or https:// URL, not Gopher://"},
      {"http://", "MASTER_ENDPOINT names no host"},
      {"https:///api", "MASTER_ENDPOINT names no host"},
      {"http://user:pw@:8080/", "MASTER_ENDPOINT names no host"},
      {"http://master\f/", "MASTER_ENDPOINT holds a control character"},
      {"http://master/a\x7f", "MASTER_ENDPOINT holds a control character"},
      {"http://user:p@ss@127.0.0.1:1",
       "MASTER_ENDPOINT has an '@' that does not end its user "
       "name and password; percent-encode '@' as %40 and '/' "
       "as %2F in them"},
      {"http://user:pa/ss@127.0.0.1:1",
       "MASTER_ENDPOINT has an '@' that does not end its user "
       "name and password; percent-encode '@' as %40 and '/' "
       "as %2F in them"},
  };
  for (const auto& [in, message] : refused) {
    try {
      detail::normalise_master_endpoint(in);
      ADD_FAILURE() << in;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_EQ(detail::normalise_master_endpoint("http://[::1]:8080/"), "http://[::1]:8080");
  // Percent-encoded, the same password is one parse for libcurl and the log alike.
  const EndpointParts parts =
      parse_endpoint(detail::normalise_master_endpoint("http://user:p%40ss%2Fw@127.0.0.1:1"));
  EXPECT_EQ(parts.host, "127.0.0.1");
  EXPECT_EQ(parts.port, "1");
  EXPECT_EQ(parts.password, "p@ss/w");
  EXPECT_EQ(parts.password_as_written, "p%40ss%2Fw");
}

TEST(ConfigInterval, DefaultsParsesAndRejects) {
  EXPECT_EQ(detail::read_report_interval(std::nullopt), 60);
  EXPECT_EQ(detail::read_report_interval(""), 60);
  EXPECT_EQ(detail::read_report_interval("  \t"), 60);
  EXPECT_EQ(detail::read_report_interval(" 30 "), 30);
  EXPECT_EQ(detail::read_report_interval("+30"), 30);
  EXPECT_EQ(detail::read_report_interval("1_000"), 1000);
  const std::pair<const char*, const char*> failures[] = {
      {"1.5", "REPORT_INTERVAL_SECONDS must be an integer"},
      {"30s", "REPORT_INTERVAL_SECONDS must be an integer"},
      {"1__0", "REPORT_INTERVAL_SECONDS must be an integer"},
      {"0", "REPORT_INTERVAL_SECONDS must be positive"},
      {"-5", "REPORT_INTERVAL_SECONDS must be positive"},
      {"-99999999999999999999", "REPORT_INTERVAL_SECONDS must be positive"},
      {"99999999999999999999",
       "REPORT_INTERVAL_SECONDS is too large (at most 9223372036854775807)"},
  };
  for (const auto& [in, message] : failures) {
    try {
      detail::read_report_interval(std::string(in));
      ADD_FAILURE() << in;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), message) << in;
    }
  }
}

// One setting with a bad value, and the reason the reader gives for it.
using SettingFailure = std::pair<std::pair<const char*, const char*>, const char*>;
template <class Reader, std::size_t N>
void expect_setting_failures(Reader read, const SettingFailure (&failures)[N]) {
  for (const auto& [var, message] : failures) {
    try {
      read(env_of({{var.first, var.second}}));
      ADD_FAILURE() << message;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(ConfigFleet, OptInSettingsDefaultToOffAndAreChecked) {
  const FleetSettings none = detail::read_fleet_settings(env_of({}));
  EXPECT_EQ(none.start_splay_seconds + none.jitter_seconds + none.reregister_after_not_found +
                none.health_max_age_seconds,
            0);
  EXPECT_EQ(none.memory_source, MemorySource::cgroup);
  EXPECT_TRUE(none.heartbeat_file.empty());
  EXPECT_EQ(none.health_read_timeout_seconds, 10);
  EXPECT_FALSE(none.report_on_change);
  EXPECT_EQ(none.report_min_gap_seconds, 1);
  const FleetSettings set = detail::read_fleet_settings(env_of({
      {"AGENT_HEALTH_READ_TIMEOUT_SECONDS", " 86400 "},
      {"AGENT_START_SPLAY_SECONDS", " 30 "},
      {"AGENT_JITTER_SECONDS", "0"},
      {"AGENT_REREGISTER_AFTER_NOT_FOUND", "+3"},
      {"AGENT_HEALTH_MAX_AGE_SECONDS", "1_800"},
      {"AGENT_MEMORY_SOURCE", " Machine\t"},
      {"AGENT_HEARTBEAT_FILE", " /run/tovik/heartbeat "},
      {"AGENT_REPORT_ON_CHANGE", " TRUE "},
      {"AGENT_REPORT_MIN_GAP_SECONDS", "5"},
  }));
  EXPECT_TRUE(set.report_on_change);
  EXPECT_EQ(set.report_min_gap_seconds, 5);
  EXPECT_EQ(set.start_splay_seconds, 30);
  EXPECT_EQ(set.jitter_seconds, 0);
  EXPECT_EQ(set.reregister_after_not_found, 3);
  EXPECT_EQ(set.health_max_age_seconds, 1800);
  EXPECT_EQ(set.memory_source, MemorySource::machine);
  EXPECT_EQ(set.heartbeat_file, "/run/tovik/heartbeat");
  EXPECT_EQ(set.health_read_timeout_seconds, 86400);
  EXPECT_EQ(detail::read_fleet_settings(env_of({{"AGENT_MEMORY_SOURCE", ""}})).memory_source,
            MemorySource::cgroup);

  const SettingFailure failures[] = {
      {{"AGENT_START_SPLAY_SECONDS", "-1"}, "AGENT_START_SPLAY_SECONDS must not be negative"},
      {{"AGENT_JITTER_SECONDS", "3s"}, "AGENT_JITTER_SECONDS must be an integer"},
      {{"AGENT_REREGISTER_AFTER_NOT_FOUND", "99999999999999999999"},
       "AGENT_REREGISTER_AFTER_NOT_FOUND is too large (at most 9223372036854775807)"},
      {{"AGENT_HEALTH_MAX_AGE_SECONDS", "1.5"}, "AGENT_HEALTH_MAX_AGE_SECONDS must be an integer"},
      {{"AGENT_MEMORY_SOURCE", "host"}, "AGENT_MEMORY_SOURCE must be cgroup or machine"},
      {{"AGENT_HEALTH_READ_TIMEOUT_SECONDS", "0"},
       "AGENT_HEALTH_READ_TIMEOUT_SECONDS must be positive"},
      {{"AGENT_HEALTH_READ_TIMEOUT_SECONDS", "86401"},
       "AGENT_HEALTH_READ_TIMEOUT_SECONDS is too large (at most 86400)"},
      {{"AGENT_REPORT_ON_CHANGE", "yes"}, "AGENT_REPORT_ON_CHANGE must be false or true"},
      {{"AGENT_REPORT_ON_CHANGE", "1"}, "AGENT_REPORT_ON_CHANGE must be false or true"},
      {{"AGENT_REPORT_MIN_GAP_SECONDS", "0"}, "AGENT_REPORT_MIN_GAP_SECONDS must be positive"},
      {{"AGENT_REPORT_MIN_GAP_SECONDS", "0.5"}, "AGENT_REPORT_MIN_GAP_SECONDS must be an integer"},
  };
  expect_setting_failures(detail::read_fleet_settings, failures);
}

TEST(TransportSettings, DefaultsValuesAndFailures) {
  const TransportSettings none = detail::read_transport_network_settings(env_of({}));
  EXPECT_EQ(none.connection_max_age_seconds, 300);
  EXPECT_EQ(none.compression, RequestCompression::none);
  EXPECT_EQ(none.retry_after_max_seconds, 0);
  EXPECT_EQ(none.ip_source, IpSource::route);
  EXPECT_TRUE(none.machine_id_file.empty());
  EXPECT_EQ(
      detail::read_transport_network_settings(env_of({{"AGENT_CONNECTION_MAX_AGE_SECONDS", " "}}))
          .connection_max_age_seconds,
      300);
  const TransportSettings set = detail::read_transport_network_settings(env_of({
      {"AGENT_CONNECTION_MAX_AGE_SECONDS", "0"},
      {"AGENT_REQUEST_COMPRESSION", " GZip "},
      {"AGENT_RETRY_AFTER_MAX_SECONDS", "600"},
      {"AGENT_IP_SOURCE", "MASTER"},
      {"AGENT_MACHINE_ID_FILE", " /etc/machine-id "},
  }));
  EXPECT_EQ(set.connection_max_age_seconds, 0);
  EXPECT_EQ(set.compression, RequestCompression::gzip);
  EXPECT_EQ(set.retry_after_max_seconds, 600);
  EXPECT_EQ(set.ip_source, IpSource::master);
  EXPECT_EQ(set.machine_id_file, "/etc/machine-id");

  const SettingFailure failures[] = {
      {{"AGENT_CONNECTION_MAX_AGE_SECONDS", "-5"},
       "AGENT_CONNECTION_MAX_AGE_SECONDS must not be negative"},
      {{"AGENT_REQUEST_COMPRESSION", "brotli"}, "AGENT_REQUEST_COMPRESSION must be none or gzip"},
      {{"AGENT_RETRY_AFTER_MAX_SECONDS", "1m"}, "AGENT_RETRY_AFTER_MAX_SECONDS must be an integer"},
      {{"AGENT_IP_SOURCE", "dns"}, "AGENT_IP_SOURCE must be route or master"},
  };
  expect_setting_failures(detail::read_transport_network_settings, failures);
}

struct FakeEnvironment {
  std::map<std::string, std::string> vars;
  ConfigSources sources(const std::string& root) const {
    ConfigSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // "SYSTEM_HOSTNAME" stands for what gethostname() would give.
    s.system_hostname = [this] {
      auto it = vars.find("SYSTEM_HOSTNAME");
      return it == vars.end() ? std::string("sys-host-name-1") : it->second;
    };
    s.state_root = root;
    return s;
  }
};

TEST(LoadConfig, BuildsTheRecordAndCreatesBothDirectories) {
  TempDir root;
  FakeEnvironment env{{{"MASTER_ENDPOINT", "master:80/"},
                       {"AGENT_HOSTNAME", "prod-alice-gpu01-0"},
                       {"REPORT_INTERVAL_SECONDS", "15"}}};
  const AgentConfig c = load_config(env.sources(root.path().string()));
  EXPECT_EQ(c.hostname, "prod-alice-gpu01-0");
  EXPECT_EQ(c.node_file, root / "prod-alice-gpu01-0/node.json");
  EXPECT_EQ(c.health_dir, root / "health/prod-alice-gpu01-0/");
  EXPECT_EQ(c.master_endpoint, "http://master:80");
  EXPECT_EQ(c.report_interval_seconds, 15);
  EXPECT_EQ(c.request_timeout_seconds, 10);
  EXPECT_EQ(c.version, get_version());
  EXPECT_TRUE(std::filesystem::is_directory(root / "prod-alice-gpu01-0"));
  EXPECT_TRUE(std::filesystem::is_directory(c.health_dir));
}

TEST(LoadConfig, EmptyHostnameFallsBackToTheSystemName) {
  TempDir root;
  FakeEnvironment env{{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", ""}}};
  const AgentConfig c = load_config(env.sources(root.path().string()));
  EXPECT_EQ(c.hostname, "sys-host-name-1");
  EXPECT_EQ(c.report_interval_seconds, DEFAULT_REPORT_INTERVAL_SECONDS);
}

TEST(LoadConfig, FailsBeforeCreatingAnyDirectory) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{}, "MASTER_ENDPOINT environment variable is not set"},
      {{{"MASTER_ENDPOINT", "  "}}, "MASTER_ENDPOINT environment variable is required"},
      {{{"MASTER_ENDPOINT", "m"}, {"REPORT_INTERVAL_SECONDS", "x"}},
       "REPORT_INTERVAL_SECONDS must be an integer"},
      {{{"MASTER_ENDPOINT", "m"}, {"REPORT_INTERVAL_SECONDS", "0"}},
       "REPORT_INTERVAL_SECONDS must be positive"},
      {{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", "../escape"}},
       "Host name must be a single path component (no '/' or NUL, not '.' or '..')"},
      {{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", ".."}},
       "Host name must be a single path component (no '/' or NUL, not '.' or '..')"},
      {{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", "."}},
       "Host name must be a single path component (no '/' or NUL, not '.' or '..')"},
      {{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", std::string("a\0b", 3)}},
       "Host name must be a single path component (no '/' or NUL, not '.' or '..')"},
      {{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", ""}, {"SYSTEM_HOSTNAME", ""}},
       "Host name must not be empty"},
      {{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", "health"}},
       "Host name must not be 'health' (the health root)"},
      {{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", ""}, {"SYSTEM_HOSTNAME", "health"}},
       "Host name must not be 'health' (the health root)"},
  };
  for (const auto& [vars, message] : cases) {
    TempDir root;
    FakeEnvironment env{vars};
    try {
      load_config(env.sources(root.path().string()));
      ADD_FAILURE() << message;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << message;
  }
}

TEST(LoadConfig, TransportSettingsAreCheckedAtStart) {
  TempDir files;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const fixtures::CertificatePair client =
      fixtures::self_signed(-std::chrono::days(1), std::chrono::days(30));
  const std::string& key = client.key;
  fixtures::write_file(files / "ca.pem", pem);
  fixtures::write_file(files / "not-pem", "hello");
  fixtures::write_file(files / "client.pem", client.cert);
  fixtures::write_file(files / "unreadable.pem", pem);
  fixtures::write_file(files / "client.key", key);
  ::chmod((files / "client.key").c_str(), 0600);
  fixtures::write_file(files / "open.key", key);
  ::chmod((files / "open.key").c_str(), 0644);
  fixtures::write_file(files / "token", "tok-1-abcd\n");
  fixtures::write_file(files / "token-crlf", "tok-2-abcd\r\n");
  fixtures::write_file(files / "token-ctl", "tok\x01x");
  fixtures::write_file(files / "token-empty", "\n");
  fixtures::write_file(files / "token-short", "1234567\n");
  ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);  // would block an open for reading

  using Vars = std::map<std::string, std::string>;
  const auto with = [&](Vars extra) {
    extra["MASTER_ENDPOINT"] = "https://m";
    extra["AGENT_HOSTNAME"] = "h-a-b-c";
    return FakeEnvironment{extra};
  };
  TempDir root;
  const AgentConfig ok = load_config(with({{"AGENT_TLS_CA_FILE", files / "ca.pem"},
                                           {"AGENT_TLS_CERT_FILE", files / "client.pem"},
                                           {"AGENT_TLS_KEY_FILE", files / "client.key"},
                                           {"AGENT_TOKEN_FILE", files / "token"}})
                                         .sources(root.path().string()));
  EXPECT_EQ(ok.transport.path(Credentials::ca), files / "ca.pem");
  EXPECT_EQ(ok.transport.path(Credentials::key), files / "client.key");
  EXPECT_EQ(ok.transport.content(Credentials::key), key);
  EXPECT_EQ(ok.transport.content(Credentials::token), "tok-1-abcd");
  EXPECT_EQ(load_config(with({{"AGENT_TOKEN_FILE", files / "token-crlf"}}).sources(root / "r2"))
                .transport.content(Credentials::token),
            "tok-2-abcd");
  const AgentConfig none = load_config(with({}).sources(root / "r3"));
  EXPECT_TRUE(!none.transport.has(Credentials::ca) && !none.transport.has(Credentials::token));

  const std::pair<Vars, std::string> failures[] = {
      {{{"AGENT_TLS_CA_FILE", files / "absent.pem"}},
       "AGENT_TLS_CA_FILE: " + (files / "absent.pem") + ": No such file or directory"},
      {{{"AGENT_TLS_CA_FILE", files / "not-pem"}},
       "AGENT_TLS_CA_FILE: " + (files / "not-pem") + " holds no PEM CERTIFICATE block"},
      {{{"AGENT_TLS_CERT_FILE", files / "client.pem"}},
       "AGENT_TLS_CERT_FILE and AGENT_TLS_KEY_FILE must be set together"},
      {{{"AGENT_TLS_KEY_FILE", files / "client.key"}},
       "AGENT_TLS_CERT_FILE and AGENT_TLS_KEY_FILE must be set together"},
      {{{"AGENT_TLS_CERT_FILE", files / "client.pem"}, {"AGENT_TLS_KEY_FILE", files / "open.key"}},
       "AGENT_TLS_KEY_FILE: " + (files / "open.key") +
           " can be read by group or others (mode 0644); make it 0600 or 0400"},
      {{{"AGENT_TLS_CERT_FILE", files / "client.pem"}, {"AGENT_TLS_KEY_FILE", files / "ca.pem"}},
       "AGENT_TLS_KEY_FILE: " + (files / "ca.pem") +
           " can be read by group or others (mode 0644); make it 0600 or 0400"},
      {{{"AGENT_TLS_CERT_FILE", files / "unreadable.pem"},
        {"AGENT_TLS_KEY_FILE", files / "client.key"}},
       "AGENT_TLS_CERT_FILE: " + (files / "unreadable.pem") +
           " holds no certificate that can be read"},
      {{{"AGENT_TOKEN_FILE", files / "fifo"}},
       "AGENT_TOKEN_FILE: " + (files / "fifo") + ": not a regular file: Invalid argument"},
      {{{"AGENT_TLS_CA_FILE", files / "fifo"}},
       "AGENT_TLS_CA_FILE: " + (files / "fifo") + ": not a regular file: Invalid argument"},
      {{{"AGENT_TLS_CERT_FILE", files / "fifo"}, {"AGENT_TLS_KEY_FILE", files / "client.key"}},
       "AGENT_TLS_CERT_FILE: " + (files / "fifo") + ": not a regular file: Invalid argument"},
      {{{"AGENT_TLS_CERT_FILE", files / "client.pem"}, {"AGENT_TLS_KEY_FILE", files / "fifo"}},
       "AGENT_TLS_KEY_FILE: " + (files / "fifo") + ": not a regular file: Invalid argument"},
      {{{"AGENT_TOKEN_FILE", files / "token-ctl"}},
       "AGENT_TOKEN_FILE: " + (files / "token-ctl") + " holds a control character"},
      {{{"AGENT_TOKEN_FILE", files / "token-empty"}},
       "AGENT_TOKEN_FILE: " + (files / "token-empty") + " is empty"},
      {{{"AGENT_TOKEN_FILE", files / "token-short"}},
       "AGENT_TOKEN_FILE: " + (files / "token-short") + " holds a token shorter than 8 bytes"},
  };
  ::chmod((files / "ca.pem").c_str(), 0644);
  for (const auto& [vars, message] : failures) {
    TempDir fresh;
    try {
      load_config(with(vars).sources(fresh.path().string()));
      ADD_FAILURE() << message;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(fresh.path())) << message;  // before any directory
  }
}

TEST(LoadConfig, UncreatableDirectoryFailsWithTheSystemText) {
  TempDir root;
  fixtures::write_file(root / "blocker", "");
  FakeEnvironment env{{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", "h-a-b-c"}}};
  try {
    load_config(env.sources(root / "blocker"));
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos);
  }
}

// An agent that is not root over state root has written: the clear word, naming the path, the
// user and the owner, never a change of owner.
TEST(LoadConfig, StateTheUserCannotWriteNamesThePathTheUserAndTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make state another user cannot write";
  TempDir root;
  ::chmod(root.path().c_str(), 0755);
  FakeEnvironment env{{{"MASTER_ENDPOINT", "m"}, {"AGENT_HOSTNAME", "h-a-b-c"}}};
  const auto error_as_nobody = [&]() -> std::string {
    std::string text;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const int result = fixtures::run_unprivileged([&] {
      ::close(pipe_fds[0]);
      std::string what = "loaded";
      try {
        load_config(env.sources(root.path().string()));
      } catch (const ConfigError& e) {
        what = e.what();
      } catch (const std::exception& e) {
        what = std::string("not a ConfigError: ") + e.what();
      }
      return ::write(pipe_fds[1], what.data(), what.size()) < 0 ? 1 : 0;
    });
    ::close(pipe_fds[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(pipe_fds[0]);
    return result == 0 ? text : "the child failed";
  };
  const std::string root_text = root.path().string();
  EXPECT_EQ(error_as_nobody(), root_text +
                                   "/h-a-b-c cannot be written by user nobody (uid 65534): "
                                   "Permission denied; " +
                                   root_text + " is owned by root (uid 0)");
  // The user's own state directory, but a host lock a root agent left, 0600.
  std::filesystem::create_directories(root / "h-a-b-c");
  std::filesystem::create_directories(root / "health/h-a-b-c");
  ::chown((root / "h-a-b-c").c_str(), 65534, 65534);
  fixtures::write_file(root / "h-a-b-c/agent.lock", "");
  ::chmod((root / "h-a-b-c/agent.lock").c_str(), 0600);
  EXPECT_EQ(error_as_nobody(), root_text +
                                   "/h-a-b-c/agent.lock cannot be written by user nobody "
                                   "(uid 65534): Permission denied; " +
                                   root_text + "/h-a-b-c/agent.lock is owned by root (uid 0)");
  ::chown((root / "h-a-b-c/agent.lock").c_str(), 65534, 65534);
  EXPECT_EQ(error_as_nobody(), "loaded");
  struct stat st {};
  ::stat((root / "h-a-b-c/agent.lock").c_str(), &st);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace tovik::agent
