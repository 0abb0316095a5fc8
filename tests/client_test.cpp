#include "app/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "app/file.hpp"
#include "http_test_server.hpp"
#include "test_support.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::HttpTestServer;
using fixtures::LogCapture;

struct Reply {
  int status;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
};

HttpTestServer::Handler answer(Reply reply) {
  return [reply](const httplib::Request&, httplib::Response& res) {
    res.status = reply.status;
    res.body = reply.body;
    if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
  };
}

TEST(ClientReplies, FollowTheInterpretationTable) {
  struct Case {
    Reply reply;
    bool registration = false;  // a registration (POST), else a status report (PUT)
    std::string result{};       // the parsed value as JSON, or empty when an error is expected
    std::string message{};      // MasterAPIError text
    long status = 0;
    std::string payload{};
    bool warns = false;  // "Response contained invalid JSON"
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {.reply = {200, json, "{\"id\":\"n1\"}"}, .registration = true, .result = "{\"id\":\"n1\"}"},
      {.reply = {201, "text/plain", "{\"id\":\"n1\"}"},
       .registration = true,
       .result = "{\"id\":\"n1\"}"},
      {.reply = {200, json, "[1,2]"}, .registration = false, .result = "[1,2]"},
      {.reply = {200, json + "; charset=utf-8", "\"text\""},
       .registration = false,
       .result = "\"text\""},
      {.reply = {200, "text/plain", "not json"},
       .registration = true,
       .message = "Master returned non-JSON payload",
       .status = 200,
       .payload = "{}"},
      {.reply = {200, json, ""},
       .registration = true,
       .message = "Master returned non-JSON payload",
       .status = 200,
       .payload = "{}",
       .warns = true},
      {.reply = {200, "", "null"}, .registration = true, .result = "null"},
      {.reply = {404, json + "; charset=utf-8", "{\"error\":\"node not found\"}"},
       .registration = true,
       .message = "Failed to register node: node not found",
       .status = 404,
       .payload = "{\"error\":\"node not found\"}"},
      {.reply = {502, "text/html", "<html>bad gateway</html>"},
       .registration = false,
       .message = "Failed to update node status: <html>bad gateway</html>",
       .status = 502,
       .payload = "{}"},
      {.reply = {500, json, "{oops"},
       .registration = true,
       .message = "Failed to register node: {oops",
       .status = 500,
       .payload = "{}",
       .warns = true},
      {.reply = {400, json, "{\"detail\":\"x\"}"},
       .registration = true,
       .message = "Failed to register node: {\"detail\":\"x\"}",
       .status = 400,
       .payload = "{\"detail\":\"x\"}"},
      {.reply = {409, json, "{\"error\":{\"code\":7}}"},
       .registration = true,
       .message = "Failed to register node: {\"code\":7}",
       .status = 409,
       .payload = "{\"error\":{\"code\":7}}"},
      {.reply = {503, json, "[\"busy\"]"},
       .registration = false,
       .message = "Failed to update node status: [\"busy\"]",
       .status = 503,
       .payload = "{}"},
      {.reply = {302, "", ""},
       .registration = true,
       .message = "Master returned non-JSON payload",
       .status = 302,
       .payload = "{}"},
      // A redirect is never the master's answer, whatever it carries.
      {.reply = {302, json, "{\"id\":\"n1\"}"},
       .registration = true,
       .message = "Master returned non-JSON payload",
       .status = 302,
       .payload = "{}"},
      {.reply = {307, "text/plain", "{}"},
       .registration = false,
       .message = "Master returned non-JSON payload",
       .status = 307,
       .payload = "{}"},
      // Media types are case-insensitive.
      {.reply = {404, "Application/JSON; Charset=UTF-8", "{\"error\":\"gone\"}"},
       .registration = true,
       .message = "Failed to register node: gone",
       .status = 404,
       .payload = "{\"error\":\"gone\"}"},
      {.reply = {502, "text/html", "bad \xFF byte"},
       .registration = false,
       .message = "Failed to update node status: bad \xEF\xBF\xBD byte",
       .status = 502,
       .payload = "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " / " + std::to_string(c.reply.status));
    HttpTestServer server(answer(c.reply));
    AgentClient client(server.url());
    LogCapture capture;
    const JsonValue body = JsonObject{{"name", "h"}};
    try {
      const JsonValue result = c.registration ? client.register_node(body).value()
                                              : update_status_value(client, "n1", body);
      EXPECT_EQ(write_json(result), c.result);
    } catch (const MasterAPIError& e) {
      EXPECT_TRUE(c.result.empty()) << e.what();
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(write_json(e.payload()), c.payload);
    }
    const LogRecord* warning = capture.find("Response contained invalid JSON");
    EXPECT_EQ(warning != nullptr, c.warns);
    if (warning) {
      EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(*warning, "status")), c.reply.status);
    }
  }
}

TEST(ClientRequests, MethodPathHeadersAndBodyBytes) {
  HttpTestServer server(answer({200, "application/json", "{\"id\":\"n1\"}"}));
  AgentClient client(server.url() + "///", {.user_agent = "tovik-agent/9.8.7-rc1"});
  EXPECT_EQ(client.base_url(), server.url());
  client.register_node(JsonObject{{"name", "h\xC3\xA9"}, {"x", JsonValue(NAN)}, {"y", 1.0}});
  update_status_value(client, "n1",
                      JsonObject{{"timestamp", "2025-03-01T06:05:09Z"}, {"health", JsonObject{}}});
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/master/nodes");
  EXPECT_EQ(seen[0].body, "{\"name\":\"h\\u00e9\",\"x\":null,\"y\":1.0}");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "tovik-agent/9.8.7-rc1");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/api/v1/master/nodes/n1/status");
  EXPECT_EQ(seen[1].body, "{\"timestamp\":\"2025-03-01T06:05:09Z\",\"health\":{}}");
}

TEST(ClientRequests, LargeBodiesArriveWhole) {
  HttpTestServer server(answer({200, "application/json", "{}"}));
  AgentClient client(server.url());
  JsonObject health;
  for (int i = 0; i < 300; ++i) health.set("check-" + std::to_string(i), std::string(1000, 'x'));
  const JsonValue body = JsonObject{{"health", health}};
  for (int i = 0; i < 2; ++i) update_status_value(client, "n1", body);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, write_json(body));
  EXPECT_EQ(seen[1].body, write_json(body));
}

TEST(ClientRequests, NodeIdIsOnePathSegment) {
  HttpTestServer server(answer({200, "application/json", "{}"}));
  AgentClient client(server.url());
  update_status_value(client, "a/b?c#d e%\xC3\xA9", JsonObject{});
  update_status_value(client, "Node-1._~", JsonObject{});
  update_status_value(client, 42, JsonObject{});
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/v1/master/nodes/a%2Fb%3Fc%23d%20e%25%C3%A9/status");
  EXPECT_EQ(seen[1].target, "/api/v1/master/nodes/Node-1._~/status");
  EXPECT_EQ(seen[2].target, "/api/v1/master/nodes/42/status");
}

TEST(ClientSession, OneConnectionServesSeveralCalls) {
  HttpTestServer server(answer({200, "application/json", "{}"}));
  AgentClient client(server.url());
  for (int i = 0; i < 4; ++i) update_status_value(client, "n1", JsonObject{});
  std::set<int> ports;
  for (const auto& r : server.seen()) ports.insert(r.remote_port);
  EXPECT_EQ(server.seen().size(), 4u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(ClientSession, ReconnectsWhenTheMasterClosedTheConnection) {
  HttpTestServer server(answer({200, "application/json", "{}"}));
  server.server().set_keep_alive_max_count(1);  // the server closes after every reply
  AgentClient client(server.url());
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(update_status_value(client, "n1", JsonObject{}));
  EXPECT_EQ(server.seen().size(), 3u);
}

// Refused, in the words an operator knows (the system's, beside libcurl's).
TEST(ClientTransport, RefusedConnectionIsATransportError) {
  AgentClient client("http://127.0.0.1:" + std::to_string(fixtures::unused_port()));
  try {
    client.register_node(JsonObject{});
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("(Connection refused)"), std::string::npos) << e.what();
  }
}

// Listening on 127.0.0.1 but never accepting: the kernel completes the handshake, nobody answers.
struct SilentMaster {
  Fd sock{::socket(AF_INET, SOCK_STREAM, 0)};
  std::string url;
  SilentMaster() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock.get(), 4) != 0 ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
};

TEST(ClientTransport, SilentMasterHitsTheTimeout) {
  const SilentMaster silent;
  AgentClient client(silent.url, {.timeout = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.register_node(JsonObject{}), TransportError);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ClientTransport, OversizedReplyIsRefused) {
  HttpTestServer server(answer({200, "application/json", std::string(MAX_REPLY_BYTES + 1, ' ')}));
  AgentClient client(server.url());
  try {
    update_status_value(client, "n1", JsonObject{});
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds"), std::string::npos);
  }
  // The session stays usable afterwards.
  HttpTestServer small(answer({200, "application/json", "{}"}));
  AgentClient again(small.url());
  EXPECT_NO_THROW(update_status_value(again, "n1", JsonObject{}));
}

// The properties that keep the agent safe on the wire, each against a real TLS server.
class ClientTls : public testing::Test {
 protected:
  void SetUp() override {
    if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  }
  ClientSettings trusting(const std::string& ca) const {
    return {.credentials = Credentials::load({.ca_file = certs / ca})};
  }
  static std::string failure_of(AgentClient& client) {
    try {
      update_status_value(client, "n1", JsonObject{});
    } catch (const TransportError& e) {
      return e.what();
    }
    return "no transport error";
  }
  fixtures::TestCertificates certs;
};

TEST_F(ClientTls, OnlyTheGivenBundleIsTrusted) {
  const fixtures::TlsServerFiles files = certs.server();
  HttpTestServer server(answer({200, "application/json", "{}"}), &files);
  AgentClient trusted(server.url(), trusting("ca.pem"));
  EXPECT_NO_THROW(update_status_value(trusted, "n1", JsonObject{}));
  AgentClient system_store(server.url());
  EXPECT_NE(failure_of(system_store).find("certificate"), std::string::npos);
  AgentClient other_ca(server.url(), trusting("other-ca.pem"));
  EXPECT_NE(failure_of(other_ca).find("certificate"), std::string::npos);
  EXPECT_EQ(server.seen().size(), 1u);
}

// With a bundle given, libcurl's built-in CA directory must not count: a master whose CA is
// only there is refused. The test puts its CA into that directory for the time it runs.
TEST_F(ClientTls, SystemCaDirectoryIsNotTrustedWhenABundleIsGiven) {
  const std::string system_dir = "/etc/ssl/certs";
  if (::geteuid() != 0 || ::access(system_dir.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "needs to write " << system_dir;
  }
  const std::string hash_command =
      "openssl x509 -hash -noout -in '" + (certs / "ca.pem") + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(hash_command.c_str(), "r"), ::pclose);
  char hash[32] = {};
  ASSERT_TRUE(pipe && std::fgets(hash, sizeof hash, pipe.get()));
  std::string link = system_dir + "/" + std::string(hash).substr(0, 8) + ".0";
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(link)); ++n) {
    link = system_dir + "/" + std::string(hash).substr(0, 8) + "." + std::to_string(n);
  }
  std::filesystem::create_symlink(certs / "ca.pem", link);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{link};
  const fixtures::TlsServerFiles files = certs.server();
  HttpTestServer server(answer({200, "application/json", "{}"}), &files);
  AgentClient other_bundle(server.url(), trusting("other-ca.pem"));
  EXPECT_NE(failure_of(other_bundle).find("certificate"), std::string::npos);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ClientTls, CertificateForAnotherNameIsRefused) {
  const fixtures::TlsServerFiles files = certs.wrong_name();
  HttpTestServer server(answer({200, "application/json", "{}"}), &files);
  AgentClient client(server.url(), trusting("ca.pem"));
  EXPECT_NE(failure_of(client).find("127.0.0.1"), std::string::npos) << failure_of(client);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ClientTls, ClientCertificateWhenTheMasterAsksForOne) {
  const fixtures::TlsServerFiles files = certs.asking_for_client();
  HttpTestServer server(answer({200, "application/json", "{}"}), &files);
  AgentClient anonymous(server.url(), trusting("ca.pem"));
  // The same reason at every attempt, whichever of the write and the read met the end first.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(failure_of(anonymous).starts_with(
        "the master ended the TLS connection (it may require a client certificate, and "
        "AGENT_TLS_CERT_FILE is not set): "))
        << i;
  }
  AgentClient client(server.url(), {.credentials = Credentials::load({
                                        .ca_file = certs / "ca.pem",
                                        .cert_file = certs / "client.pem",
                                        .key_file = certs / "client.key",
                                    })});
  EXPECT_NO_THROW(update_status_value(client, "n1", JsonObject{}));
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(ClientTls, KeptAliveConnectionServesEveryCall) {
  const fixtures::TlsServerFiles files = certs.server();
  HttpTestServer server(answer({200, "application/json", "{}"}), &files);
  AgentClient client(server.url(), trusting("ca.pem"));
  for (int i = 0; i < 4; ++i) update_status_value(client, "n1", JsonObject{});
  std::set<int> ports;
  for (const auto& r : server.seen()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);  // one connection, so one handshake
}

// The node's credential directory as a Secret volume shows it: the files are links into a
// directory that an update replaces in one rename.
class RotatedIdentity {
 public:
  explicit RotatedIdentity(const fixtures::TestCertificates& certs) : certs_(certs) {
    std::filesystem::create_symlink("..data/node.pem", dir_ / "node.pem");
    std::filesystem::create_symlink("..data/node.key", dir_ / "node.key");
  }
  // Makes `name`.pem and `name`.key the node's identity.
  void use(const std::string& name) {
    const std::string version = dir_ / ("..v" + std::to_string(++versions_));
    std::filesystem::create_directory(version);
    std::filesystem::copy_file(certs_ / (name + ".pem"), version + "/node.pem");
    std::filesystem::copy_file(certs_ / (name + ".key"), version + "/node.key");
    ::chmod((version + "/node.key").c_str(), 0600);
    std::filesystem::create_directory_symlink(version, dir_ / "..data_tmp");
    std::filesystem::rename(dir_ / "..data_tmp", dir_ / "..data");
  }
  CredentialPaths paths() const {
    return {.ca_file = certs_ / "ca.pem",
            .cert_file = dir_ / "node.pem",
            .key_file = dir_ / "node.key"};
  }

 private:
  const fixtures::TestCertificates& certs_;
  fixtures::TempDir dir_;
  int versions_ = 0;
};

TEST_F(ClientTls, RotatedClientCertificateIsPresentedAtTheNextRequest) {
  // A master that trusts both CAs: the kept-alive connection must not carry the old identity.
  const fixtures::TlsServerFiles both = {certs / "server.pem", certs / "server.key",
                                         certs / "both-cas.pem"};
  HttpTestServer server(answer({200, "application/json", "{}"}), &both);
  RotatedIdentity identity(certs);
  identity.use("client");
  AgentClient client(server.url(), {.credentials = Credentials::load(identity.paths())});
  update_status_value(client, "n1", JsonObject{});
  identity.use("other-client");
  update_status_value(client, "n1", JsonObject{});
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].peer_subject.find("/CN=tovik-agent-node"), std::string::npos)
      << seen[0].peer_subject;
  EXPECT_NE(seen[1].peer_subject.find("/CN=tovik-other-node"), std::string::npos)
      << seen[1].peer_subject;
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);

  // A master that trusts only the new CA: refused until the rotation, accepted right after it.
  const fixtures::TlsServerFiles only_new = {certs / "server.pem", certs / "server.key",
                                             certs / "other-ca.pem"};
  HttpTestServer strict(answer({200, "application/json", "{}"}), &only_new);
  identity.use("client");
  AgentClient rotated(strict.url(), {.credentials = Credentials::load(identity.paths())});
  EXPECT_NE(failure_of(rotated), "no transport error");
  identity.use("other-client");
  EXPECT_NO_THROW(update_status_value(rotated, "n1", JsonObject{}));
  ASSERT_EQ(strict.seen().size(), 1u);
  EXPECT_NE(strict.seen()[0].peer_subject.find("tovik-other-node"), std::string::npos);
}

TEST(ClientAuth, RotatedTokenIsSentAtTheNextRequestAndMaskedToo) {
  HttpTestServer server([](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content("{\"error\":\"rejected " + req.get_header_value("Authorization") + "\"}",
                    "application/json");
  });
  fixtures::TempDir dir;
  const std::string path = dir / "token";
  fixtures::write_file(path, "tok-one-a\n");
  AgentClient client(server.url(), {.credentials = Credentials::load({.token_file = path})});
  const auto error_of_call = [&] {
    try {
      update_status_value(client, "n1", JsonObject{});
    } catch (const MasterAPIError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  LogCapture capture;
  EXPECT_EQ(error_of_call(), "Failed to update node status: rejected Bearer ***");
  fixtures::write_file(dir / "token.new", "tok-two-b\n");
  std::filesystem::rename(dir / "token.new", path);  // replaced by rename
  EXPECT_EQ(error_of_call(), "Failed to update node status: rejected Bearer ***");
  fixtures::write_file(path, "tok-333-c\n");  // rewritten in place
  error_of_call();
  fixtures::write_file(path, "");  // emptied: the previous token stays
  error_of_call();
  error_of_call();
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  const std::string sent[] = {"Bearer tok-one-a", "Bearer tok-two-b", "Bearer tok-333-c",
                              "Bearer tok-333-c", "Bearer tok-333-c"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i].authorization, sent[i]) << i;
  std::size_t changed = 0, refused = 0;
  for (const auto& r : capture.records) {
    if (r.message == "Credential file changed; re-read") ++changed;
    if (r.message == "Credential file could not be used; keeping the previous one") {
      ++refused;
      EXPECT_EQ(fixtures::text_field(r, "error"), "AGENT_TOKEN_FILE: " + path + " is empty");
    }
  }
  EXPECT_EQ(changed, 2u);
  EXPECT_EQ(refused, 1u);  // once for that version of the file, not at every request
  // A rotated token is a log secret like the first.
  get_logger("tovik.agent.test").warning("w", {{"error", std::string("saw tok-333-c twice")}});
  EXPECT_EQ(fixtures::text_field(capture.records.back(), "error"), "saw *** twice");
}

// A token replaced while its request was refused is taken in at once (said in the log right
// after the 403), not only at the next request, which may be a back-off away.
TEST(ClientAuth, RefusedRequestLooksAtTheCredentialsAgainAtOnce) {
  fixtures::TempDir dir;
  const std::string path = dir / "token";
  fixtures::write_file(path, "tok-old-1\n");
  HttpTestServer server([&](const httplib::Request&, httplib::Response& res) {
    fixtures::write_file(dir / "token.new", "tok-new-1\n");
    std::filesystem::rename(dir / "token.new", path);
    res.status = 403;
    res.set_content("{\"error\":\"forbidden\"}", "application/json");
  });
  AgentClient client(server.url(), {.credentials = Credentials::load({.token_file = path})});
  LogCapture capture;
  EXPECT_THROW(update_status_value(client, "n1", JsonObject{}), MasterAPIError);
  EXPECT_EQ(capture.count("Credential file changed; re-read"), 1u);
  EXPECT_EQ(client.credentials().content(Credentials::token), "tok-new-1");
}

TEST(NodeReplies, OnePassGivesTheTreesTextAndItsTopLevelId) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"{\"a\":1,\"id\":{\"x\":[1, 2]},\"b\":NaN}", "{\"x\":[1,2]}"},
      {"{\"id\":\"n-1\",\"last_report\":{\"id\":\"inner\"}}", "\"n-1\""},
      {"{\"node\":{\"id\":\"inner\"}}", std::nullopt},  // not the top-level member
      {"{\"id\":\"old\",\"id\":\"new\"}", "\"new\""},   // repeated: the tree's rule
      {"[{\"id\":1}]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [body, id] : cases) {
    SCOPED_TRACE(body);
    const NodeReply reply = detail::parse_node_reply({200, "application/json", body}, "x");
    const JsonValue tree = parse_json(body);
    EXPECT_EQ(reply.text, write_json(tree));
    EXPECT_EQ(reply.is_object(), tree.is_object());
    EXPECT_EQ(reply.id ? std::optional<std::string>(write_json(*reply.id)) : std::nullopt, id);
  }
  LogCapture capture;
  EXPECT_THROW(detail::parse_node_reply({200, "application/json", "{\"id\":"}, "x"),
               MasterAPIError);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Response contained invalid JSON"});
  EXPECT_THROW(detail::parse_node_reply({503, "application/json", "{\"error\":\"e\"}"}, "x"),
               MasterAPIError);
}

TEST(ClientAuth, BearerTokenIsSentAndNeverEchoedBack) {
  const std::string token = "tok-5f2c9a.secret";
  HttpTestServer server([&](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content("{\"error\":\"rejected " + req.get_header_value("Authorization") + "\"}",
                    "application/json");
  });
  fixtures::TempDir dir;
  fixtures::write_file(dir / "token", token + "\n");
  AgentClient client(server.url(),
                     {.credentials = Credentials::load({.token_file = dir / "token"})});
  try {
    update_status_value(client, "n1", JsonObject{});
    ADD_FAILURE();
  } catch (const MasterAPIError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to update node status: rejected Bearer ***");
    EXPECT_EQ(write_json(e.payload()), "{\"error\":\"rejected Bearer ***\"}");
  }
  EXPECT_EQ(server.seen().at(0).authorization, "Bearer " + token);
  AgentClient without(server.url());
  EXPECT_THROW(update_status_value(without, "n1", JsonObject{}), MasterAPIError);
  EXPECT_EQ(server.seen().at(1).authorization, "");
}

TEST(ClientSafety, RedirectIsNotFollowed) {
  HttpTestServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/elsewhere/api/v1/master/nodes") {
      res.set_content("{\"id\":\"taken-over\"}", "application/json");
      return;
    }
    res.status = 307;
    res.set_header("Location", "/elsewhere/api/v1/master/nodes");
    res.set_content("{\"id\":\"n1\"}", "application/json");
  });
  AgentClient client(server.url());
  try {
    client.register_node(JsonObject{});
    ADD_FAILURE() << "the redirect was followed";
  } catch (const MasterAPIError& e) {
    EXPECT_EQ(std::string(e.what()), "Master returned non-JSON payload");
    EXPECT_EQ(e.status_code(), 307);
  }
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(ClientSafety, OnlyHttpAndHttpsAreSpoken) {
  fixtures::TempDir dir;
  std::filesystem::create_directories(dir / "api/v1/master");
  // Were file:// spoken, this local file would be taken for the master's reply.
  fixtures::write_file(dir / "api/v1/master/nodes", "{\"id\":\"from-a-local-file\"}");
  AgentClient client("file://" + dir.path().string());
  try {
    client.register_node(JsonObject{{"name", "h"}});
    ADD_FAILURE() << "file:// was spoken";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("file"), std::string::npos) << e.what();
  }
}

// Only a reply that says it is JSON is read as JSON: a proxy's page holding JSON-like text must
// not pass for the master's own error (its 404 would count as "unknown id").
TEST(ClientReplies, ErrorPayloadIsJsonOnlyWhenTheReplySaysSo) {
  const std::string body = "{\"error\":\"not found\"}";
  for (const auto& [type, has_error] : {std::pair<const char*, bool>{"application/json", true},
                                        {"text/html", false},
                                        {"", false}}) {
    try {
      detail::parse_node_reply({404, type, body}, "Failed");
      ADD_FAILURE() << type;
    } catch (const MasterAPIError& e) {
      EXPECT_EQ(e.payload().contains("error"), has_error) << type;
    }
  }
}

// Only an overloaded master asks for patience: a Retry-After on any other failure is not taken.
TEST(ClientReplies, RetryAfterCountsOnlyOn429And503) {
  for (const auto& [status, asked] :
       {std::pair<long, std::int64_t>{503, 7}, {429, 7}, {500, 0}, {404, 0}}) {
    try {
      detail::parse_node_reply({status, "application/json", "{\"error\":\"e\"}", 7}, "Failed");
      ADD_FAILURE() << status;
    } catch (const MasterAPIError& e) {
      EXPECT_EQ(e.retry_after_seconds(), asked) << status;
    }
  }
}

TEST(MasterApiError, PayloadIsAlwaysAnObject) {
  EXPECT_TRUE(MasterAPIError("m", 500).payload().empty());
  EXPECT_TRUE(MasterAPIError("m", 500, JsonArray{1}).payload().empty());
  EXPECT_EQ(MasterAPIError("m", 500, JsonObject{{"a", 1}}).payload().size(), 1u);
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

using fixtures::HttpTestServer;
using fixtures::LogCapture;

std::string closed_endpoint() {
  return "http://127.0.0.1:" + std::to_string(fixtures::unused_port());
}

// What the first endpoint's reply does to a request: the master's own answers stay with it,
// no answer and a 502, 503 or 504 go on at once to the next, in the same call.
TEST(ClientFailover, OnlyNoAnswerAnd502To504GoOnToTheNextEndpoint) {
  const std::string json = "application/json";
  const std::pair<Reply, bool> cases[] = {
      {{404, json, "{\"error\":\"unknown node\"}"}, false},
      {{500, json, "{\"error\":\"id/name mismatch\"}"}, false},
      {{400, json, "{\"error\":\"bad\"}"}, false},
      {{401, json, "{\"error\":\"who\"}"}, false},
      {{429, json, "{\"error\":\"slow down\"}"}, false},
      {{200, "text/plain", "not json"}, false},
      {{502, "text/html", "<html>bad gateway</html>"}, true},
      {{503, json, "{\"error\":\"shedding\"}"}, true},
      {{504, "text/html", "<html>gateway timeout</html>"}, true},
  };
  for (const auto& [reply, moves] : cases) {
    HttpTestServer first(answer(reply));
    HttpTestServer second(answer({200, json, "{\"id\":\"n1\"}"}));
    AgentClient client(std::vector<std::string>{first.url(), second.url()}, {});
    LogCapture capture;
    try {
      const JsonValue got = update_status_value(client, "n1", JsonObject{{"a", 1}});
      EXPECT_TRUE(moves) << reply.status;
      EXPECT_EQ(write_json(got), "{\"id\":\"n1\"}");
    } catch (const MasterAPIError& e) {
      EXPECT_FALSE(moves) << reply.status;
      EXPECT_EQ(e.status_code(), reply.status);
    }
    EXPECT_EQ(second.seen().size(), moves ? 1u : 0u) << reply.status;
    EXPECT_EQ(client.base_url(), moves ? second.url() : first.url()) << reply.status;
    EXPECT_EQ(capture.find("Master endpoint failed; trying the next") != nullptr, moves);
    EXPECT_EQ(capture.find("Using master endpoint") != nullptr, moves);
  }
}

// Sticky: once the second answered, requests go there alone, without a line each, until it
// fails; then round the list to the first, which stays current when the second comes back.
TEST(ClientFailover, StaysOnTheEndpointThatAnsweredUntilItFails) {
  const std::string closed = closed_endpoint();
  auto second = std::make_unique<HttpTestServer>(answer({200, "application/json", "{}"}));
  second->server().set_keep_alive_timeout(1);  // its end is not held up by the idle connection
  const std::string second_url = second->url();
  std::vector<std::string> switched;
  AgentClient client(std::vector<std::string>{closed, second_url},
                     {.endpoint_switched = [&](const std::string& e) { switched.push_back(e); }});
  LogCapture capture("tovik.agent.client");
  EXPECT_NO_THROW(client.register_node(JsonObject{{"name", "a"}}));
  const std::vector<std::string> first_lines = {"Master endpoint failed; trying the next",
                                                "Using master endpoint"};
  EXPECT_EQ(capture.messages(), first_lines);
  EXPECT_EQ(std::get<std::string>(*fixtures::field(capture.records[0], "endpoint")), closed);
  EXPECT_EQ(std::get<std::string>(*fixtures::field(capture.records[1], "endpoint")), second_url);
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(update_status_value(client, "n1", JsonObject{}));
  EXPECT_EQ(capture.messages(), first_lines);  // nothing more per request
  EXPECT_EQ(second->seen().size(), 4u);
  EXPECT_EQ(switched, (std::vector<std::string>{second_url}));
  // The registration body went to the second whole, as it was meant for the first.
  EXPECT_EQ(second->seen()[0].body, "{\"name\":\"a\"}");
  second.reset();  // the second goes away: no endpoint answers
  EXPECT_THROW(update_status_value(client, "n1", JsonObject{}), TransportError);
  EXPECT_EQ(client.base_url(), second_url);  // nothing answered: nothing changes
}

// One 503 from the first choice sends a request to a fallback that answers every request with a
// failure: the first choice stays current, so every later request goes to it again and succeeds.
// The fallback's 404, which would make a registering node forget its id, is that endpoint
// failing (it has never answered this agent), not the master's word.
TEST(ClientFailover, OnlyASuccessMakesAnEndpointCurrentAndAStrangersNotFoundForgetsNothing) {
  const struct {
    Reply fallback;
    bool api_error;  // else a TransportError
  } cases[] = {
      {{404, "application/json", "{\"error\":\"node not found\"}"}, false},
      {{404, "text/html", "<html>Not Found</html>"}, false},
      {{301, "text/html", "<html>Moved</html>"}, true},
      {{200, "text/html", "<html>welcome</html>"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fallback.status);
    std::atomic<int> calls{0};
    HttpTestServer first([&](const httplib::Request&, httplib::Response& res) {
      if (calls++ == 0) {
        res.status = 503;
        res.set_content("{\"error\":\"busy\"}", "application/json");
      } else {
        res.set_content("{\"id\":\"n1\"}", "application/json");
      }
    });
    HttpTestServer second(answer(c.fallback));
    AgentClient client(std::vector<std::string>{first.url(), second.url()}, {});
    try {
      client.register_node(JsonObject{{"id", "n1"}});
      ADD_FAILURE();
    } catch (const MasterAPIError& e) {
      EXPECT_TRUE(c.api_error) << e.what();
      EXPECT_NE(e.status_code(), 404);
    } catch (const TransportError& e) {
      EXPECT_FALSE(c.api_error) << e.what();
    }
    EXPECT_EQ(client.base_url(), first.url());
    for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(update_status_value(client, "n1", JsonObject{}));
    EXPECT_EQ(first.seen().size(), 5u);
    EXPECT_EQ(second.seen().size(), 1u);
  }
  // A fallback that has answered this agent speaks for the master: its 404 is the master's.
  std::atomic<int> calls{0};
  HttpTestServer known([&](const httplib::Request&, httplib::Response& res) {
    const bool first_call = calls++ == 0;
    res.status = first_call ? 200 : 404;
    res.set_content(first_call ? "{\"id\":\"n1\"}" : "{\"error\":\"gone\"}", "application/json");
  });
  AgentClient client(std::vector<std::string>{closed_endpoint(), known.url()}, {});
  EXPECT_NO_THROW(client.register_node(JsonObject{}));
  try {
    client.register_node(JsonObject{{"id", "n1"}});
    ADD_FAILURE();
  } catch (const MasterAPIError& e) {
    EXPECT_EQ(e.status_code(), 404);
  }
}

// The last endpoint's failure is the request's: a refused connection after a 503 is a transport
// failure, not the 503 (whose wait would be kept).
TEST(ClientFailover, TheLastEndpointsFailureIsTheRequests) {
  HttpTestServer busy(answer({503, "application/json", "{\"error\":\"busy\"}"}));
  AgentClient client(std::vector<std::string>{busy.url(), closed_endpoint()}, {});
  EXPECT_THROW(client.register_node(JsonObject{}), TransportError);
  AgentClient other(std::vector<std::string>{closed_endpoint(), busy.url()}, {});
  try {
    other.register_node(JsonObject{});
    ADD_FAILURE();
  } catch (const MasterAPIError& e) {
    EXPECT_EQ(e.status_code(), 503);
  }
}

// A stop is not kept waiting for one silent endpoint after another: the call in progress ends
// (here at its timeout) and no further endpoint is tried.
TEST(ClientFailover, AStopTriesNoFurtherEndpoint) {
  const SilentMaster silent[4];
  std::vector<std::string> endpoints;
  for (const SilentMaster& s : silent) endpoints.push_back(s.url);
  for (const bool stopping : {false, true}) {
    AgentClient client(endpoints, {.timeout = std::chrono::milliseconds(400),
                                   .stopping = [stopping] { return stopping; }});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.register_node(JsonObject{}), TransportError);
    const auto took = std::chrono::steady_clock::now() - start;
    if (stopping) {
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(1500));  // all four waited for
    }
  }
}

// A Retry-After far past the clock's end, with a cap as large: the endpoint is left alone, the
// wait saturating rather than wrapping into the past.
TEST(ClientFailover, RetryAfterOfAnySizeNeverWrapsTheClock) {
  HttpTestServer first([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "9300000000");  // past 2^63 ns
    res.set_content("{\"error\":\"busy\"}", "application/json");
  });
  HttpTestServer second(answer({200, "application/json", "{}"}));
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  AgentClient client(
      std::vector<std::string>{first.url(), second.url()},
      {.failback = std::chrono::seconds(1),
       .retry_after_max = std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 2),
       .now = [&] { return now; }});
  EXPECT_NO_THROW(client.register_node(JsonObject{}));
  now += std::chrono::seconds(5);  // past the failback time: the first would go first
  EXPECT_NO_THROW(client.register_node(JsonObject{}));
  EXPECT_EQ(first.seen().size(), 1u);
  EXPECT_EQ(second.seen().size(), 2u);
}

// A transfer that ended without a status is a failure, never the success path.
TEST(ClientReplies, NoStatusIsATransportError) {
  EXPECT_NO_THROW(detail::require_http_status(0, 200));
  EXPECT_THROW(detail::require_http_status(0, 0), TransportError);
  EXPECT_THROW(detail::require_http_status(43, 200), TransportError);  // a refused query
}

// The threshold is the first size that goes compressed: one byte less goes as it is.
TEST(ClientGzip, BodiesFromTheThresholdUpAreCompressed) {
  HttpTestServer server(answer({200, "application/json", "{}"}));
  AgentClient client(server.url(), {.gzip_requests = true});
  for (const std::size_t size : {GZIP_MIN_BODY_BYTES - 1, GZIP_MIN_BODY_BYTES}) {
    const JsonValue body = JsonObject{{"x", std::string(size - 8, 'a')}};  // {"x":"..."}
    ASSERT_EQ(write_json(body).size(), size);
    client.register_node(body);
    EXPECT_EQ(server.seen().back().content_encoding, size == GZIP_MIN_BODY_BYTES ? "gzip" : "")
        << size;
  }
}

// With a token and gzip: each endpoint gets the same headers and the same compressed bytes.
TEST(ClientFailover, TheNextEndpointGetsTheSameRequest) {
  fixtures::TempDir dir;
  const std::string token = dir / "token";
  fixtures::write_file(token, "s3cret-42\n");
  ::chmod(token.c_str(), 0600);
  HttpTestServer first(answer({503, "text/plain", "busy"}));
  HttpTestServer second(answer({200, "application/json", "{}"}));
  AgentClient client(
      std::vector<std::string>{first.url(), second.url()},
      {.credentials = Credentials::load({.token_file = token}), .gzip_requests = true});
  const std::string big(4000, 'x');
  EXPECT_NO_THROW(update_status_value(client, "n1", JsonObject{{"detail", big}}));
  ASSERT_EQ(first.seen().size(), 1u);
  ASSERT_EQ(second.seen().size(), 1u);
  for (const auto& seen : {first.seen()[0], second.seen()[0]}) {
    EXPECT_EQ(seen.authorization, "Bearer s3cret-42");
    EXPECT_EQ(seen.content_encoding, "gzip");
    EXPECT_EQ(seen.target, "/api/v1/master/nodes/n1/status");
  }
  EXPECT_EQ(first.seen()[0].body, second.seen()[0].body);
}

// Retry-After applies to the endpoint that sent it: left alone while another can be asked;
// when every endpoint asked, the attempt's wait is the shortest; unset cap: ignored.
TEST(ClientFailover, RetryAfterKeepsItsOwnEndpointOutUntilItIsOver) {
  const auto busy_for = [](int seconds) {
    return [seconds](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_header("Retry-After", std::to_string(seconds));
      res.set_content("{\"error\":\"busy\"}", "application/json");
    };
  };
  HttpTestServer first(busy_for(30));
  HttpTestServer second(busy_for(10));
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  AgentClient client(std::vector<std::string>{first.url(), second.url()},
                     {.retry_after_max = std::chrono::seconds(20), .now = [&] { return now; }});
  try {
    client.register_node(JsonObject{});
    ADD_FAILURE();
  } catch (const MasterAPIError& e) {
    EXPECT_EQ(e.status_code(), 503);
    EXPECT_EQ(e.retry_after_seconds(), 10);  // the second's; the first's 30 capped at 20
  }
  now += std::chrono::seconds(10);
  EXPECT_THROW(client.register_node(JsonObject{}), MasterAPIError);
  EXPECT_EQ(first.seen().size(), 1u);  // still in its wait
  EXPECT_EQ(second.seen().size(), 2u);
  now += std::chrono::seconds(10);
  EXPECT_THROW(client.register_node(JsonObject{}), MasterAPIError);
  EXPECT_EQ(first.seen().size(), 2u);
}

// Each connection's maximum age is drawn when it opens, between three quarters of the setting
// and all of it; a request that starts at that age or later goes on a new connection, one
// that starts earlier on the old one.
TEST(ClientSession, AConnectionServesRequestsThatStartBeforeItsDrawnAge) {
  for (const std::int64_t drawn : {0, 2500}) {  // of the 10 s: the whole, or three quarters
    HttpTestServer server(answer({200, "application/json", "{}"}));
    server.server().set_keep_alive_max_count(1000);
    server.server().set_keep_alive_timeout(600);
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    std::vector<std::int64_t> asked;
    AgentClient client(server.url(), {.connection_max_age = std::chrono::seconds(10),
                                      .now = [&] { return now; },
                                      .draw =
                                          [&](std::int64_t n) {
                                            asked.push_back(n);
                                            return drawn;
                                          }});
    const std::chrono::milliseconds age = std::chrono::milliseconds(10000 - drawn);
    const auto connection_of_request_at = [&](std::chrono::milliseconds at) {
      now = std::chrono::steady_clock::time_point(std::chrono::hours(1)) + at;
      update_status_value(client, "n1", JsonObject{});
      return server.seen().back().remote_port;
    };
    const int opened = connection_of_request_at(std::chrono::milliseconds(0));
    EXPECT_EQ(connection_of_request_at(age - std::chrono::milliseconds(1)), opened) << drawn;
    const int renewed = connection_of_request_at(age);
    EXPECT_NE(renewed, opened) << drawn;
    EXPECT_EQ(connection_of_request_at(2 * age - std::chrono::milliseconds(1)), renewed) << drawn;
    EXPECT_EQ(asked, (std::vector<std::int64_t>{2500, 2500}));  // one draw per connection
  }
}

}  // namespace
}  // namespace tovik::agent
