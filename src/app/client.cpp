#include "app/client.hpp"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "app/ascii.hpp"
#include "app/gzip.hpp"
#include "app/log.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.client");

constexpr curl_off_t RETURN_BODY_MEMORY_FROM = 4 * 1024 * 1024;

JsonObject object_or_empty(JsonValue value) {
  return value.is_object() ? std::move(value.as_object()) : JsonObject{};
}

struct CurlGlobal {
  CURLcode code;
  CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    if (code == CURLE_OK) curl_global_cleanup();
  }
};

// A refused option leaves the session less strict than configured: never go on without it.
template <typename T>
void set_option(CURL* h, CURLoption option, T value, const char* name) {
  const CURLcode code = curl_easy_setopt(h, option, value);
  if (code != CURLE_OK) {
    throw TransportError(std::string("libcurl refused ") + name + ": " + curl_easy_strerror(code));
  }
}
#define TOVIK_SET(handle, option, value) set_option(handle, option, value, #option)

curl_slist* append_header(curl_slist* list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list, header.c_str());
  if (grown == nullptr) {
    curl_slist_free_all(list);
    throw TransportError("Cannot build the request headers");
  }
  return grown;
}

// libcurl copies the bytes (CURL_BLOB_COPY), so `content` need not outlive the call.
void set_blob(CURL* h, CURLoption option, const std::string& content, const char* name) {
  curl_blob blob{const_cast<char*>(content.data()), content.size(), CURL_BLOB_COPY};
  set_option(h, option, &blob, name);
}
#define TOVIK_SET_BLOB(handle, option, content) set_blob(handle, option, content, #option)

void ensure_curl_global() {
  static CurlGlobal global;
  if (global.code != CURLE_OK) {
    throw TransportError(std::string("curl_global_init failed: ") +
                         curl_easy_strerror(global.code));
  }
}

}  // namespace

MasterAPIError::MasterAPIError(const std::string& message, long status_code, JsonValue payload,
                               std::int64_t retry_after_seconds)
    : std::runtime_error(message),
      status_code_(status_code),
      payload_(object_or_empty(std::move(payload))),
      retry_after_seconds_(retry_after_seconds) {}

// One easy handle for the client's whole life: libcurl keeps its connection alive between
// calls and reconnects by itself when the master has closed it.
struct AgentClient::Session {
  struct HandleDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<CURL, HandleDeleter> handle;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<curl_slist, ListDeleter> gzip_headers;  // the same, with Content-Encoding
  std::string reply;
  bool reply_too_large = false;
  char error_text[CURL_ERROR_SIZE] = {};
  // The request body as the writer's pieces, and how far libcurl has read it.
  std::vector<std::string> body;
  curl_off_t body_size = 0;
  std::size_t piece = 0;
  std::size_t offset = 0;
};

namespace {

std::size_t supply_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<AgentClient::Session*>(user);
  std::size_t written = 0;
  const std::size_t room = size * count;
  while (written < room && s->piece < s->body.size()) {
    const std::string& piece = s->body[s->piece];
    const std::size_t n = std::min(room - written, piece.size() - s->offset);
    std::memcpy(buffer + written, piece.data() + s->offset, n);
    written += n;
    s->offset += n;
    if (s->offset == piece.size()) {
      ++s->piece;
      s->offset = 0;
    }
  }
  return written;
}

// libcurl rewinds when it sends the request again on a fresh connection.
int rewind_body(void* user, curl_off_t offset, int origin) {
  auto* s = static_cast<AgentClient::Session*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  s->piece = 0;
  s->offset = 0;
  auto left = static_cast<std::size_t>(offset);
  while (s->piece < s->body.size() && left >= s->body[s->piece].size()) {
    left -= s->body[s->piece].size();
    ++s->piece;
  }
  s->offset = left;
  return CURL_SEEKFUNC_OK;
}

std::size_t collect_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* session = static_cast<AgentClient::Session*>(user);
  const std::size_t n = size * count;
  if (session->reply.empty()) {
    // Size the buffer once from Content-Length instead of growing it by doubling.
    curl_off_t length = -1;
    curl_easy_getinfo(session->handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<std::size_t>(length) <= MAX_REPLY_BYTES) {
      session->reply.reserve(static_cast<std::size_t>(length));
    }
  }
  if (session->reply.size() + n > MAX_REPLY_BYTES) {
    session->reply_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  session->reply.append(data, n);
  return n;
}

int report_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  (*static_cast<const std::function<void()>*>(user))();
  return 0;  // go on
}

}  // namespace

AgentClient::AgentClient(std::string_view base_url, ClientSettings settings)
    : base_url_(base_url), settings_(std::move(settings)), session_(std::make_unique<Session>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  ensure_curl_global();
  session_->handle.reset(curl_easy_init());
  if (!session_->handle) throw TransportError("Cannot create an HTTP session");
  apply_headers();
  apply_tls();

  CURL* h = session_->handle.get();
  TOVIK_SET(h, CURLOPT_NOSIGNAL, 1L);
  TOVIK_SET(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  const auto timeout_ms = static_cast<long>(settings_.timeout.count());
  TOVIK_SET(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  TOVIK_SET(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  TOVIK_SET(h, CURLOPT_FOLLOWLOCATION, 0L);
  TOVIK_SET(h, CURLOPT_SSL_VERIFYPEER, 1L);
  TOVIK_SET(h, CURLOPT_SSL_VERIFYHOST, 2L);
  TOVIK_SET(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Nothing older than TLS 1.2, whatever the library's or the system's default.
  TOVIK_SET(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  TOVIK_SET(h, CURLOPT_WRITEFUNCTION, collect_reply);
  TOVIK_SET(h, CURLOPT_WRITEDATA, session_.get());
  TOVIK_SET(h, CURLOPT_POST, 1L);
  // Buffers that take a usual report and its reply in one piece each: fewer system calls.
  TOVIK_SET(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  TOVIK_SET(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  TOVIK_SET(h, CURLOPT_READFUNCTION, supply_body);
  TOVIK_SET(h, CURLOPT_READDATA, session_.get());
  TOVIK_SET(h, CURLOPT_SEEKFUNCTION, rewind_body);
  TOVIK_SET(h, CURLOPT_SEEKDATA, session_.get());
  TOVIK_SET(h, CURLOPT_ERRORBUFFER, session_->error_text);
  if (const auto age = static_cast<long>(settings_.connection_max_age.count()); age > 0) {
    TOVIK_SET(h, CURLOPT_MAXLIFETIME_CONN, age);
    // A new connection looks the name up again: libcurl keeps names 60 s by default.
    TOVIK_SET(h, CURLOPT_DNS_CACHE_TIMEOUT, std::min(age, 60L));
  }
  gzip_ = settings_.gzip_requests;
  if (settings_.during_call) {
    TOVIK_SET(h, CURLOPT_XFERINFOFUNCTION, report_progress);
    TOVIK_SET(h, CURLOPT_XFERINFODATA, &settings_.during_call);
    TOVIK_SET(h, CURLOPT_NOPROGRESS, 0L);
  }
}

namespace {
std::unique_ptr<curl_slist, AgentClient::Session::ListDeleter> request_headers(const Credentials& c,
                                                                               bool gzip) {
  std::unique_ptr<curl_slist, AgentClient::Session::ListDeleter> list(
      append_header(nullptr, "Content-Type: application/json"));
  list.reset(append_header(list.release(), "Accept: application/json"));
  // Bodies go at once, without a 100-continue wait.
  list.reset(append_header(list.release(), "Expect:"));
  if (gzip) list.reset(append_header(list.release(), "Content-Encoding: gzip"));
  if (c.has(Credentials::token)) {
    list.reset(
        append_header(list.release(), "Authorization: Bearer " + c.content(Credentials::token)));
  }
  return list;
}
}  // namespace

void AgentClient::apply_headers() {
  auto plain = request_headers(settings_.credentials, false);
  auto gzip = request_headers(settings_.credentials, true);
  TOVIK_SET(session_->handle.get(), CURLOPT_HTTPHEADER, plain.get());
  // The previous lists are freed once libcurl has the new one.
  session_->headers = std::move(plain);
  session_->gzip_headers = std::move(gzip);
}

void AgentClient::apply_tls() {
  CURL* h = session_->handle.get();
  const Credentials& c = settings_.credentials;
  if (c.has(Credentials::ca)) {
    // Only the bundle. A blob replaces the built-in CA file (and is never served from libcurl's
    // cached CA store), but the built-in directory would still be searched beside it.
    TOVIK_SET(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    TOVIK_SET_BLOB(h, CURLOPT_CAINFO_BLOB, c.content(Credentials::ca));
  }
  if (c.has(Credentials::cert)) {
    TOVIK_SET(h, CURLOPT_SSLCERTTYPE, "PEM");
    TOVIK_SET_BLOB(h, CURLOPT_SSLCERT_BLOB, c.content(Credentials::cert));
    TOVIK_SET(h, CURLOPT_SSLKEYTYPE, "PEM");
    TOVIK_SET_BLOB(h, CURLOPT_SSLKEY_BLOB, c.content(Credentials::key));
  }
}

void AgentClient::reload_credentials() {
  refresh_credentials(true);
  LOG.info("Reload requested; credentials re-read");
}

void AgentClient::refresh_credentials(bool every_file) {
  const CredentialChanges changes = settings_.credentials.refresh(every_file);
  if (changes.token) {
    add_log_secret(settings_.credentials.content(Credentials::token));
    apply_headers();
  }
  // libcurl reuses no connection made with other TLS files (their bytes are part of the
  // configuration a connection must match), so a changed file needs no more than this.
  if (changes.tls) apply_tls();
  if ((every_file || changes.token || changes.tls) && settings_.credentials_reloaded) {
    settings_.credentials_reloaded();
  }
}

AgentClient::~AgentClient() = default;

HttpResponse AgentClient::send(const char* method, const std::string& url, JsonPieces body) {
  if (settings_.reload_requested && settings_.reload_requested()) {
    reload_credentials();
  } else {
    refresh_credentials(false);
  }
  Session& s = *session_;
  s.body = std::move(body).take_pieces();
  const auto total = [&] {
    s.body_size = 0;
    for (const auto& piece : s.body) s.body_size += static_cast<curl_off_t>(piece.size());
  };
  total();
  const bool gzipped = gzip_ && s.body_size >= static_cast<curl_off_t>(GZIP_MIN_BODY_BYTES);
  if (gzipped) {
    s.body = gzip_pieces(std::move(s.body));
    total();
  }
  TOVIK_SET(s.handle.get(), CURLOPT_HTTPHEADER, gzipped ? s.gzip_headers.get() : s.headers.get());
  s.piece = 0;
  s.offset = 0;
  CURL* h = s.handle.get();
  s.reply.clear();
  s.reply_too_large = false;
  s.error_text[0] = '\0';
  TOVIK_SET(h, CURLOPT_URL, url.c_str());
  TOVIK_SET(h, CURLOPT_CUSTOMREQUEST, method);
  TOVIK_SET(h, CURLOPT_POSTFIELDSIZE_LARGE, s.body_size);

  const CURLcode code = curl_easy_perform(h);
  s.body.clear();
  // A large body's pieces came from the heap; give them back before the reply (as large)
  // arrives, rather than holding both.
  if (s.body_size > RETURN_BODY_MEMORY_FROM) ::malloc_trim(0);
  if (code != CURLE_OK) {
    if (s.reply_too_large) {
      throw TransportError("Reply from the master exceeds " + std::to_string(MAX_REPLY_BYTES) +
                           " bytes");
    }
    std::string text = s.error_text[0] != '\0' ? s.error_text : curl_easy_strerror(code);
    throw TransportError(text);
  }
  HttpResponse response;
  // Without a status the reply cannot be judged: a failure, never the success path.
  if (const CURLcode got = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
      got != CURLE_OK || response.status == 0) {
    throw TransportError(std::string("No HTTP status in the reply: ") + curl_easy_strerror(got));
  }
  curl_off_t retry_after = 0;
  // Seconds, or an HTTP date turned into seconds from now; 0 for an invalid or past value.
  if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0) {
    response.retry_after_seconds = static_cast<std::int64_t>(retry_after);
  }
  if (gzipped && response.status == 415) {
    gzip_ = false;  // this attempt fails as any refused one; the next goes uncompressed
    LOG.warning("Master does not accept compressed requests; sending them uncompressed");
  }
  const char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    response.content_type = content_type;
  }
  response.body = std::move(s.reply);
  s.reply = std::string();
  // A reply that echoes the token (an error page quoting the request, say) must not carry it
  // into an error text, a log record or node.json.
  mask_secret(response.body, settings_.credentials.content(Credentials::token));
  // A rejected credential may have been replaced already: the next request then uses it.
  if (response.status == 401 || response.status == 403) refresh_credentials(false);
  return response;
}

namespace {

// The token as a compact text (node.json's) holds it: every escape a reply may have used for
// it (\u0073, \/) is decoded there, and what the compact form escapes is escaped alike.
std::string compact_form(std::string_view secret) {
  std::string quoted;
  append_json_string(quoted, secret);
  return quoted.substr(1, quoted.size() - 2);
}

// Masks the token in a reply's compact text, member names included; true when it was there.
bool mask_compact_text(std::string& text, std::string_view secret) {
  if (secret.empty()) return false;
  const std::string form = compact_form(secret);
  if (text.find(form) == std::string::npos) return false;
  mask_secret(text, form);
  return true;
}

}  // namespace

NodeReply AgentClient::register_node(JsonValue body) {
  // Request bodies must be valid JSON for any peer: NaN and the infinities go as null.
  return masked(detail::parse_node_reply(
      send("POST", base_url_ + "/api/v1/master/nodes", JsonPieces::of(body)),
      "Failed to register node"));
}

NodeReply AgentClient::update_status(const JsonValue& node_id, JsonPieces body) {
  const std::string url = base_url_ + "/api/v1/master/nodes/" +
                          detail::encode_path_segment(detail::node_id_text(node_id)) + "/status";
  return masked(
      detail::parse_node_reply(send("PUT", url, std::move(body)), "Failed to update node status"));
}

NodeReply AgentClient::masked(NodeReply reply) const {
  if (mask_compact_text(reply.text, settings_.credentials.content(Credentials::token))) {
    reply = NodeReply::of(reply.value());  // the id as the masked text holds it
  }
  return reply;
}

namespace {
// "Subject:CN = master" and the like, from libcurl's certificate information.
void take_certificate_fields(CURL* h, ConnectionProbe& probe) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return;
  }
  for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    const std::string_view field(item->data);
    const auto take = [&](std::string_view name, std::string& into) {
      if (field.starts_with(name)) into = std::string(field.substr(name.size()));
    };
    take("Subject:", probe.server_subject);
    take("Issuer:", probe.server_issuer);
    take("Expire date:", probe.server_expiry);
  }
}
}  // namespace

ConnectionProbe AgentClient::probe() {
  refresh_credentials(false);
  CURL* h = session_->handle.get();
  TOVIK_SET(h, CURLOPT_URL, base_url_.c_str());
  TOVIK_SET(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  TOVIK_SET(h, CURLOPT_NOBODY, 1L);
  TOVIK_SET(h, CURLOPT_CERTINFO, 1L);
  session_->reply.clear();
  session_->error_text[0] = '\0';
  ConnectionProbe probe;
  probe.tls = base_url_.starts_with("https://");
  const CURLcode code = curl_easy_perform(h);
  const char* address = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address) {
    probe.address = address;
  }
  take_certificate_fields(h, probe);
  if (code == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &probe.status);
    probe.verified = probe.tls;
  } else {
    probe.error = session_->error_text[0] != '\0' ? session_->error_text : curl_easy_strerror(code);
    probe.verification_failed = code == CURLE_PEER_FAILED_VERIFICATION;
  }
  return probe;
}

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
