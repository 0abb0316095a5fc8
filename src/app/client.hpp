// The master API client: the registration and status calls over a kept-alive libcurl session per
// master endpoint, failing over between them; what each reply means is master_reply's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/credentials.hpp"
#include "app/failover.hpp"
#include "app/json.hpp"
#include "app/master_reply.hpp"

namespace tovik::agent {

// The two calls the lifecycle makes; the agent's client implements them over HTTP. The status
// body comes as compact text in pieces (the health files go into it in one pass), taken by
// value so that it is dropped as soon as it has been sent.
class MasterAPI {
 public:
  virtual ~MasterAPI() = default;
  virtual NodeReply register_node(JsonValue body) = 0;
  virtual NodeReply update_status(const JsonValue& node_id, JsonPieces body) = 0;
  // Reads every credential file again, changed or not (a reload request).
  virtual void reload_credentials() {}
  // The endpoint requests go to now, its password masked (for log records).
  virtual std::string current_endpoint() const { return {}; }
};

// Bodies shorter than this go uncompressed whatever the setting: gzip would not pay.
inline constexpr std::size_t GZIP_MIN_BODY_BYTES = 1024;

// How the client talks to the master, beyond the base URL.
// Certificates are always verified, against the system store unless a CA bundle is given (then
// against that bundle only); only http and https are spoken, and redirects are not followed.
// The credentials are handed to libcurl as the bytes that were read and checked, never as
// paths: the CA bundle replaces the system trust store, the certificate and key identify the
// agent, and the token goes as "Authorization: Bearer <token>" and is masked in every reply.
struct ClientSettings {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // each call, connection included
  std::string user_agent = "tovik-agent";
  Credentials credentials{};
  // Asked before every request; true (a reload request) re-reads every credential file.
  std::function<bool()> reload_requested{};
  // Called about once a second while a call is in progress (to keep liveness reports going).
  std::function<void()> during_call{};
  // Asked before each further endpoint of a request: true (a stop) ends the request with the
  // failure so far; the call in progress is completed as any other.
  std::function<bool()> stopping{};
  // A kept-alive connection is not reused once it is this old (counted from its opening), and
  // no name lookup is cached as long as the shortest age a connection may be drawn, so a
  // master that moves is followed by the first new connection; 0: no limit.
  // Each connection's own maximum is drawn when it opens, uniformly between three quarters of
  // this and all of it, so that agents started together do not reconnect together; a request
  // that starts once the connection is that old opens a new one.
  std::chrono::seconds connection_max_age = std::chrono::seconds(300);
  // Bodies of at least GZIP_MIN_BODY_BYTES go gzip-compressed, until the master answers one
  // with 415 (then WARNING "Master does not accept compressed requests; sending them
  // uncompressed", and never again until the agent restarts).
  bool gzip_requests = false;
  // Called after credential files were taken into use again: a changed file, or a reload.
  std::function<void()> credentials_reloaded{};
  // With several endpoints: after this long on one that is not the first choice, a request
  // tries the first choice again; 0: never.
  std::chrono::seconds failback = std::chrono::seconds(0);
  // With several endpoints: the longest wait a 503's Retry-After keeps an endpoint out of the
  // requests (AGENT_RETRY_AFTER_MAX_SECONDS); 0: Retry-After is ignored.
  std::chrono::seconds retry_after_max = std::chrono::seconds(0);
  // Called when another endpoint becomes current, with its base URL.
  std::function<void(const std::string&)> endpoint_switched{};
  // The steady clock and a uniform draw in [0, n], for the connections' ages.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<std::int64_t(std::int64_t)> draw{};  // empty: random_draw
};

// What one HEAD of the base URL found, with the client's own TLS settings (the check tool's
// --connect).
struct ConnectionProbe {
  std::string address;  // the master's address connected to; empty when none was
  long status = 0;      // the HEAD's HTTP status; 0 when there was no reply
  std::string error;    // why there was no reply
  bool tls = false;
  bool verified = false;             // over TLS: the master's certificate and name were verified
  bool verification_failed = false;  // over TLS: they were refused (`error` says why)
  std::string server_subject, server_issuer, server_expiry;  // as libcurl reports them
};

// Talks to the master's endpoints (base URLs), the first the first choice. A request that gets
// no HTTP answer, or a 502, 503 or 504, is tried at once on the next endpoint (WARNING "Master
// endpoint failed; trying the next"), each at most once; the attempt fails only when all do,
// with the last failure. So is a 404 from an endpoint that is neither the first choice nor one
// that has answered this agent with a success: a misconfigured fallback's "not found" page must
// not make the node forget its id. Any other failure reply ends the request; only a success
// makes its endpoint the current one (INFO "Using master endpoint" when that is a switch), which
// it stays until it fails. Each endpoint has its own connection and TLS session; the credentials
// are the same for all. Replies are taken as the master sent them (node.json holds them byte for
// byte); the token is masked where they reach a log record, as every secret is.
class AgentClient final : public MasterAPI {
 public:
  // Throws TransportError when libcurl cannot be set up (an option refused names the option).
  explicit AgentClient(std::string_view base_url, ClientSettings settings = {});
  AgentClient(const std::vector<std::string>& endpoints, ClientSettings settings);
  ~AgentClient() override;
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // The current endpoint's base URL.
  const std::string& base_url() const;
  std::vector<std::string> endpoints() const;
  // The credentials in use now (rotated ones included).
  const Credentials& credentials() const { return settings_.credentials; }
  struct Session;  // one endpoint's libcurl handle and the reply being received
  struct Body;     // the request body, sent again as it is to the next endpoint

  NodeReply register_node(JsonValue body) override;
  NodeReply update_status(const JsonValue& node_id, JsonPieces body) override;
  // Logs INFO "Reload requested; credentials re-read".
  void reload_credentials() override;
  std::string current_endpoint() const override;
  // One HEAD of an endpoint's base URL (no request to the API). Leaves the client fit only for
  // more probes.
  ConnectionProbe probe(std::size_t endpoint = 0);

 private:
  // Before every request, and after a 401 or 403, the credential files are looked at again; a
  // changed token replaces the header, a changed TLS file the blobs (libcurl reuses no connection
  // made with the old ones).
  NodeReply exchange(const char* method, const std::string& path, JsonPieces body,
                     std::string_view error_prefix);
  bool prepare(JsonPieces body);  // true when it goes gzipped
  HttpResponse perform(Session& s, const char* method, const std::string& path, bool gzipped);
  void release_body();
  void succeeded(std::size_t endpoint);
  // Why a transfer that got no reply failed, in the words an operator knows.
  std::string failure_text(Session& s, int curl_code) const;
  void refresh_credentials(bool every_file);
  void set_up(Session& s);
  void apply_headers();
  void apply_tls();
  void apply_tls(Session& s);

  ClientSettings settings_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::unique_ptr<Body> body_;
  EndpointChoice choice_;
  bool gzip_ = false;  // the setting, until the master refuses a compressed body
};

// ------------------------------------------------------------------------------------------
// End of public API. For tests and tools only:

// A status body built as a value (NaN and the infinities go as null), its reply as a value.
inline JsonValue update_status_value(AgentClient& client, const JsonValue& node_id,
                                     const JsonValue& body) {
  return client.update_status(node_id, JsonPieces::of(body)).value();
}

}  // namespace tovik::agent
