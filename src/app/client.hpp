// The master API client: the registration and status calls over a kept-alive libcurl session per
// master endpoint, failing over between them, and the interpretation of every reply into a JSON
// value or a MasterAPIError.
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

namespace tovik::agent {

// An unsuccessful exchange: the master answered, but not with a usable reply.
class MasterAPIError : public std::runtime_error {
 public:
  MasterAPIError(const std::string& message, long status_code, JsonValue payload = nullptr,
                 std::int64_t retry_after_seconds = 0);
  long status_code() const { return status_code_; }
  // What a 429 or 503 reply's Retry-After asked for, in seconds from now; 0 when nothing (or
  // nothing valid, or a time already past).
  std::int64_t retry_after_seconds() const { return retry_after_seconds_; }
  // The reply's JSON object, or an empty object (never null).
  const JsonObject& payload() const { return payload_; }

 private:
  long status_code_;
  JsonObject payload_;
  std::int64_t retry_after_seconds_;
};

// No reply at all: refused, unreachable, name resolution, time-out, TLS, an oversized reply, or
// a libcurl option that was refused for the request.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply larger than MAX_REPLY_BYTES: the master did answer (another endpoint is not tried).
class OversizedReply : public TransportError {
 public:
  using TransportError::TransportError;
};

// A successful status reply as node.json keeps it: its compact text (NaN and the infinities as
// tokens), written in one pass, and the top-level "id" member when the reply is an object
// that has one. A master that echoes a large report costs its text, not a tree.
struct NodeReply {
  std::string text;
  std::optional<JsonValue> id;
  bool is_object() const { return text.starts_with('{'); }
  static NodeReply of(const JsonValue& value);
  JsonValue value() const;  // the reply as a value (for tests and callers that want one)
};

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

inline constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::string content_type;  // empty when absent
  std::string body;
  std::int64_t retry_after_seconds = 0;  // Retry-After (seconds or an HTTP date), 0 when none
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

namespace detail {
// What a reply means, status by status:
//  - 3xx (a redirect, never followed): MasterAPIError "Master returned non-JSON payload";
//  - 400 and above: MasterAPIError "<error_prefix>: <text>", the text being the reply's string
//    "error" member, a non-string "error" as its JSON text, or else the body (bytes that are
//    not UTF-8 as U+FFFD); its payload is the reply's JSON object when the reply says it is
//    JSON, or empty;
//  - anything else: the reply's JSON value, taken in one pass (through the tree only for a
//    repeated member name); a reply the tree would refuse only for its cost is taken too. A
//    body that is not JSON, whatever its Content-Type, is MasterAPIError "Master returned
//    non-JSON payload" (after WARNING "Response contained invalid JSON" when the Content-Type
//    named JSON).
// The one road from a reply to node.json, registration and report alike.
NodeReply parse_node_reply(HttpResponse response, std::string_view error_prefix);
// Whether a Content-Type names JSON: "application/json" anywhere in it, in any case.
bool is_json_media_type(std::string_view content_type);
// The id as one URL path segment: letters, digits and "-._~" as they are, the rest as %XX.
std::string encode_path_segment(std::string_view text);
// Whether a status moves a request on to the next master endpoint: 502, 503 and 504 say nothing
// of the master's mind (a proxy or a load balancer in front of a replica that is down, or a
// replica that is shedding load).
bool fails_over(long status);
// Without a status a reply cannot be judged: TransportError "No HTTP status in the reply" unless
// libcurl's status query (its CURLcode) succeeded with a status. libcurl itself gives none for a
// completed HTTP transfer (a reply without a status line is refused as HTTP/0.9), so this is the
// seam its tests go through.
void require_http_status(int getinfo_result, long status);
// A node id's plain text form: a string unchanged, anything else as its JSON text.
std::string node_id_text(const JsonValue& node_id);
}  // namespace detail

// ------------------------------------------------------------------------------------------
// End of public API. For tests and tools only:

// A status body built as a value (NaN and the infinities go as null), its reply as a value.
inline JsonValue update_status_value(AgentClient& client, const JsonValue& node_id,
                                     const JsonValue& body) {
  return client.update_status(node_id, JsonPieces::of(body)).value();
}

}  // namespace tovik::agent
