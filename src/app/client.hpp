// The master API client: the registration and status calls over one kept-alive libcurl session,
// and the interpretation of every reply into a JSON value or a MasterAPIError.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/json.hpp"

namespace tovik::agent {

// An unsuccessful exchange: the master answered, but not with a usable reply.
class MasterAPIError : public std::runtime_error {
 public:
  MasterAPIError(const std::string& message, long status_code, JsonValue payload = nullptr);
  long status_code() const { return status_code_; }
  // The reply's JSON object, or an empty object (never null).
  const JsonObject& payload() const { return payload_; }

 private:
  long status_code_;
  JsonObject payload_;
};

// No reply at all: refused, unreachable, name resolution, time-out, TLS, or an oversized reply.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The two calls the lifecycle makes; the agent's client implements them over HTTP. Bodies are
// taken by value so that a large report is dropped as soon as it has been serialised.
class MasterApi {
 public:
  virtual ~MasterApi() = default;
  virtual JsonValue register_node(JsonValue body) = 0;
  virtual JsonValue update_status(const JsonValue& node_id, JsonValue body) = 0;
};

inline constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::string content_type;  // empty when absent
  std::string body;
};

// How the client talks to the master, beyond the base URL.
// Certificates are always verified, against the system store unless `ca_file` is given (then
// against that bundle only); only http and https are spoken, and redirects are not followed.
struct ClientSettings {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // each call, connection included
  std::string user_agent = "tovik-agent";
  std::string ca_file{};    // PEM bundle that replaces the system trust store
  std::string cert_file{};  // client certificate and key for mutual TLS, both or neither
  std::string key_file{};
  std::string token{};  // sent as "Authorization: Bearer <token>" and masked in every reply
};

class AgentClient final : public MasterApi {
 public:
  explicit AgentClient(std::string_view base_url, ClientSettings settings = {});
  ~AgentClient() override;
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  struct Session;  // the libcurl handle and the reply being received

  JsonValue register_node(JsonValue body) override;
  JsonValue update_status(const JsonValue& node_id, JsonValue body) override;

 private:
  HttpResponse send(const char* method, const std::string& url, JsonValue body);

  std::string base_url_;
  ClientSettings settings_;
  std::unique_ptr<Session> session_;
};

namespace detail {
JsonValue parse_response(const HttpResponse& response, std::string_view error_prefix);
// Whether a Content-Type names JSON: "application/json" anywhere in it, in any case.
bool is_json_media_type(std::string_view content_type);
// The id as one URL path segment: letters, digits and "-._~" as they are, the rest as %XX.
std::string encode_path_segment(std::string_view text);
// A node id's plain text form: a string unchanged, anything else as its JSON text.
std::string node_id_text(const JsonValue& node_id);
}  // namespace detail

}  // namespace tovik::agent
