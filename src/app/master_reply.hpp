// What the master's replies mean: a reply's status, Content-Type, body and Retry-After as the
// agent takes them, the failures an exchange ends with, and the node object a success carries.
// The client (client.hpp) gets the replies; the lifecycle and the check tool act on them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

inline constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::string content_type;  // empty when absent
  std::string body;
  std::int64_t retry_after_seconds = 0;  // Retry-After (seconds or an HTTP date), 0 when none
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

}  // namespace tovik::agent
