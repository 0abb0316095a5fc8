#include "app/master_reply.hpp"

#include <curl/curl.h>

#include "app/ascii.hpp"
#include "app/log.hpp"
#include "app/utf8.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.client");

JsonObject object_or_empty(JsonValue value) {
  return value.is_object() ? std::move(value.as_object()) : JsonObject{};
}

}  // namespace

MasterAPIError::MasterAPIError(const std::string& message, long status_code, JsonValue payload,
                               std::int64_t retry_after_seconds)
    : std::runtime_error(message),
      status_code_(status_code),
      payload_(object_or_empty(std::move(payload))),
      retry_after_seconds_(retry_after_seconds) {}

NodeReply NodeReply::of(const JsonValue& value) {
  NodeReply reply{write_json(value), std::nullopt};
  if (const JsonValue* id = value.is_object() ? value.as_object().find("id") : nullptr) {
    reply.id = *id;
  }
  return reply;
}

JsonValue NodeReply::value() const {
  return parse_json(text, std::numeric_limits<std::size_t>::max());
}

namespace detail {

bool fails_over(long status) { return status == 502 || status == 503 || status == 504; }

void require_http_status(int getinfo_result, long status) {
  const auto got = static_cast<CURLcode>(getinfo_result);
  if (got != CURLE_OK) {
    throw TransportError(std::string("No HTTP status in the reply: ") + curl_easy_strerror(got));
  }
  if (status == 0) throw TransportError("No HTTP status in the reply");
}

std::string node_id_text(const JsonValue& node_id) {
  return node_id.is_string() ? std::string(node_id.as_string()) : write_json(node_id);
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char HEX_UPPER[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += HEX_UPPER[c >> 4];
      out += HEX_UPPER[c & 0xF];
    }
  }
  return out;
}

bool is_json_media_type(std::string_view content_type) {
  // Media types are case-insensitive: "Application/JSON; charset=utf-8" is JSON too.
  return ascii_lower(content_type).find("application/json") != std::string::npos;
}

namespace {

// The body's JSON value when its Content-Type names JSON; nothing, after a WARNING, when such a
// body does not parse, and nothing for any other Content-Type.
std::optional<JsonValue> declared_json(const HttpResponse& response) {
  if (!is_json_media_type(response.content_type)) return std::nullopt;
  try {
    return parse_json(response.body);
  } catch (const JsonParseError&) {
    LOG.warning("Response contained invalid JSON",
                {{"status", static_cast<std::int64_t>(response.status)}});
    return std::nullopt;
  }
}

// The failure a reply of status 300 or above stands for.
[[noreturn]] void throw_unsuccessful(const HttpResponse& response, std::string_view error_prefix) {
  // A redirect is not followed, so whatever it carries is not the master's answer.
  if (response.status < 400)
    throw MasterAPIError("Master returned non-JSON payload", response.status);
  std::optional<JsonValue> parsed = declared_json(response);
  std::string text;
  if (parsed && parsed->is_object()) {
    const JsonValue* error = parsed->as_object().find("error");
    // A non-string "error" is shown as its JSON text; an object without one as the body.
    text = error == nullptr     ? to_valid_utf8(response.body)
           : error->is_string() ? error->as_string()
                                : write_json(*error);
  } else {
    text = to_valid_utf8(response.body);
  }
  // Only an overloaded master's Retry-After asks for patience.
  const bool busy = response.status == 429 || response.status == 503;
  throw MasterAPIError(std::string(error_prefix) + ": " + text, response.status,
                       parsed ? std::move(*parsed) : JsonValue(),
                       busy ? response.retry_after_seconds : 0);
}

}  // namespace

NodeReply parse_node_reply(HttpResponse response, std::string_view error_prefix) {
  if (response.status >= 300) throw_unsuccessful(response, error_prefix);
  NodeReply reply;
  // A reply already in its compact form (the usual case) becomes the text without a copy.
  reply.text = std::move(response.body);
  JsonIdSpan id;
  try {
    if (!make_compact_json(reply.text, NonFinite::as_tokens, &id)) {
      // A repeated member name: the tree's rule, the last value at the first one's place.
      return NodeReply::of(parse_json(reply.text));
    }
  } catch (const JsonParseError&) {
    if (is_json_media_type(response.content_type)) {
      LOG.warning("Response contained invalid JSON",
                  {{"status", static_cast<std::int64_t>(response.status)}});
    }
    throw MasterAPIError("Master returned non-JSON payload", response.status);
  }
  if (id.found) reply.id = parse_json(std::string_view(reply.text).substr(id.at, id.size));
  return reply;
}

}  // namespace detail

}  // namespace tovik::agent
