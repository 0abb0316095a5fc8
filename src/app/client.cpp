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
#include "app/random.hpp"
#include "app/secrets.hpp"
#include "app/time_math.hpp"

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

// One easy handle per endpoint for the client's whole life: libcurl keeps its connection alive
// between calls and reconnects by itself when the master has closed it.
struct AgentClient::Session {
  struct HandleDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  std::string base_url;
  std::unique_ptr<CURL, HandleDeleter> handle;
  std::string reply;
  bool reply_too_large = false;
  char error_text[CURL_ERROR_SIZE] = {};
  // The connection's opening (the start of the request that opened it) and its drawn maximum.
  std::optional<std::chrono::steady_clock::time_point> opened;
  std::chrono::milliseconds max_age{0};
};

struct AgentClient::Body {
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<curl_slist, ListDeleter> gzip_headers;  // the same, with Content-Encoding
  // The request body as the writer's pieces, and how far libcurl has read it.
  std::vector<std::string> pieces;
  curl_off_t size = 0;
  std::size_t piece = 0;
  std::size_t offset = 0;
};

namespace {

std::size_t supply_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* b = static_cast<AgentClient::Body*>(user);
  std::size_t written = 0;
  const std::size_t room = size * count;
  while (written < room && b->piece < b->pieces.size()) {
    const std::string& piece = b->pieces[b->piece];
    const std::size_t n = std::min(room - written, piece.size() - b->offset);
    std::memcpy(buffer + written, piece.data() + b->offset, n);
    written += n;
    b->offset += n;
    if (b->offset == piece.size()) {
      ++b->piece;
      b->offset = 0;
    }
  }
  return written;
}

// libcurl rewinds when it sends the request again on a fresh connection.
int rewind_body(void* user, curl_off_t offset, int origin) {
  auto* b = static_cast<AgentClient::Body*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  b->piece = 0;
  b->offset = 0;
  auto left = static_cast<std::size_t>(offset);
  while (b->piece < b->pieces.size() && left >= b->pieces[b->piece].size()) {
    left -= b->pieces[b->piece].size();
    ++b->piece;
  }
  b->offset = left;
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
    : AgentClient(std::vector<std::string>{std::string(base_url)}, std::move(settings)) {}

AgentClient::AgentClient(const std::vector<std::string>& endpoints, ClientSettings settings)
    : settings_(std::move(settings)),
      body_(std::make_unique<Body>()),
      choice_(endpoints.size(), settings_.failback,
              [this](std::int64_t n) { return settings_.draw(n); }) {
  ensure_curl_global();
  if (!settings_.draw) settings_.draw = random_draw;
  for (const std::string& endpoint : endpoints) {
    auto session = std::make_unique<Session>();
    session->base_url = endpoint;
    while (!session->base_url.empty() && session->base_url.back() == '/') {
      session->base_url.pop_back();
    }
    session->handle.reset(curl_easy_init());
    if (!session->handle) throw TransportError("Cannot create an HTTP session");
    sessions_.push_back(std::move(session));
    set_up(*sessions_.back());
  }
  if (sessions_.empty()) throw TransportError("No master endpoint");
  apply_headers();
  apply_tls();
  gzip_ = settings_.gzip_requests;
}

void AgentClient::set_up(Session& s) {
  CURL* h = s.handle.get();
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
  TOVIK_SET(h, CURLOPT_WRITEDATA, &s);
  TOVIK_SET(h, CURLOPT_POST, 1L);
  // Buffers that take a usual report and its reply in one piece each: fewer system calls.
  TOVIK_SET(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  TOVIK_SET(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  TOVIK_SET(h, CURLOPT_READFUNCTION, supply_body);
  TOVIK_SET(h, CURLOPT_READDATA, body_.get());
  TOVIK_SET(h, CURLOPT_SEEKFUNCTION, rewind_body);
  TOVIK_SET(h, CURLOPT_SEEKDATA, body_.get());
  TOVIK_SET(h, CURLOPT_ERRORBUFFER, s.error_text);
  // One connection per endpoint: the one a new connection replaces is closed, not kept idle.
  TOVIK_SET(h, CURLOPT_MAXCONNECTS, 1L);
  if (const auto age = static_cast<long>(settings_.connection_max_age.count()); age > 0) {
    // A new connection looks the name up again: no name is kept as long as the shortest age a
    // connection can be drawn (three quarters of the most), less a second for libcurl's
    // whole-second clock; libcurl keeps names 60 s by default.
    TOVIK_SET(h, CURLOPT_DNS_CACHE_TIMEOUT, std::clamp(age / 4 * 3 + age % 4 * 3 / 4 - 1, 0L, 60L));
  }
  if (settings_.during_call) {
    TOVIK_SET(h, CURLOPT_XFERINFOFUNCTION, report_progress);
    TOVIK_SET(h, CURLOPT_XFERINFODATA, &settings_.during_call);
    TOVIK_SET(h, CURLOPT_NOPROGRESS, 0L);
  }
}

const std::string& AgentClient::base_url() const { return sessions_[choice_.current()]->base_url; }

std::string AgentClient::current_endpoint() const { return redact_url_passwords(base_url()); }

std::vector<std::string> AgentClient::endpoints() const {
  std::vector<std::string> urls;
  for (const auto& s : sessions_) urls.push_back(s->base_url);
  return urls;
}

namespace {
std::unique_ptr<curl_slist, AgentClient::Body::ListDeleter> request_headers(const Credentials& c,
                                                                            bool gzip) {
  std::unique_ptr<curl_slist, AgentClient::Body::ListDeleter> list(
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
  for (const auto& s : sessions_) TOVIK_SET(s->handle.get(), CURLOPT_HTTPHEADER, plain.get());
  // The previous lists are freed once every handle has the new one.
  body_->headers = std::move(plain);
  body_->gzip_headers = std::move(gzip);
}

void AgentClient::apply_tls() {
  for (const auto& s : sessions_) apply_tls(*s);
}

void AgentClient::apply_tls(Session& s) {
  CURL* h = s.handle.get();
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

bool AgentClient::prepare(JsonPieces body) {
  if (settings_.reload_requested && settings_.reload_requested()) {
    reload_credentials();
  } else {
    refresh_credentials(false);
  }
  Body& b = *body_;
  b.pieces = std::move(body).take_pieces();
  const auto total = [&] {
    b.size = 0;
    for (const auto& piece : b.pieces) b.size += static_cast<curl_off_t>(piece.size());
  };
  total();
  const bool gzipped = gzip_ && b.size >= static_cast<curl_off_t>(GZIP_MIN_BODY_BYTES);
  if (gzipped) {
    b.pieces = gzip_pieces(std::move(b.pieces));
    total();
  }
  return gzipped;
}

void AgentClient::release_body() {
  body_->pieces.clear();
  // A large body's pieces came from the heap; give them back before the reply (as large) is
  // taken, rather than holding both.
  if (body_->size > RETURN_BODY_MEMORY_FROM) ::malloc_trim(0);
}

HttpResponse AgentClient::perform(Session& s, const char* method, const std::string& path,
                                  bool gzipped) {
  Body& b = *body_;
  CURL* h = s.handle.get();
  TOVIK_SET(h, CURLOPT_HTTPHEADER, gzipped ? b.gzip_headers.get() : b.headers.get());
  b.piece = 0;
  b.offset = 0;
  s.reply.clear();
  s.reply_too_large = false;
  s.error_text[0] = '\0';
  TOVIK_SET(h, CURLOPT_URL, (s.base_url + path).c_str());
  TOVIK_SET(h, CURLOPT_CUSTOMREQUEST, method);
  TOVIK_SET(h, CURLOPT_POSTFIELDSIZE_LARGE, b.size);
  // The age is looked at when a request starts: one that starts at the connection's maximum
  // age or later goes on a new connection (libcurl's own rule, in whole seconds, would reuse it
  // for up to a second more).
  const auto started = settings_.now();
  const bool too_old =
      settings_.connection_max_age.count() > 0 && s.opened &&
      std::chrono::duration_cast<std::chrono::milliseconds>(started - *s.opened) >= s.max_age;
  TOVIK_SET(h, CURLOPT_FRESH_CONNECT, too_old ? 1L : 0L);

  const CURLcode code = curl_easy_perform(h);
  const std::chrono::milliseconds most = saturating_milliseconds(settings_.connection_max_age);
  if (long made = 0; most.count() > 0 &&
                     curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made > 0) {
    s.opened = started;
    s.max_age = most - std::chrono::milliseconds(settings_.draw(most.count() / 4));
  }
  if (code != CURLE_OK) {
    if (s.reply_too_large) {
      throw OversizedReply("Reply from the master exceeds " + std::to_string(MAX_REPLY_BYTES) +
                           " bytes");
    }
    throw TransportError(failure_text(s, code));
  }
  HttpResponse response;
  const CURLcode got = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  detail::require_http_status(got, response.status);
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
  // A failure's body becomes only a failure text and payload, for the log: one that echoes the
  // token (an error page quoting the request, say) must not carry it there. A success is data,
  // taken as it stands.
  if (response.status >= 300) {
    mask_secret(response.body, settings_.credentials.content(Credentials::token));
  }
  // A rejected credential may have been replaced already: the next request then uses it.
  if (response.status == 401 || response.status == 403) refresh_credentials(false);
  return response;
}

std::string AgentClient::failure_text(Session& s, int curl_code) const {
  const auto code = static_cast<CURLcode>(curl_code);
  CURL* h = s.handle.get();
  std::string text = s.error_text[0] != '\0' ? s.error_text : curl_easy_strerror(code);
  // libcurl's "Couldn't connect to server" says less than the system's own reason.
  if (long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    const std::string reason = std::strerror(static_cast<int>(os_errno));
    if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
  }
  // A master that refuses the client's certificate (or wants one) ends the TLS connection just
  // after the handshake; whether the agent's write or its read meets the end first is a race,
  // so libcurl's text differs from attempt to attempt. One reason first, the detail after.
  const bool ended = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
                     (code == CURLE_SSL_CONNECT_ERROR && text.find("alert") != std::string::npos);
  if (ended && s.base_url.starts_with("https://")) {
    const std::string why = settings_.credentials.has(Credentials::cert)
                                ? "it may refuse the client certificate"
                                : "it may require a client certificate, and AGENT_TLS_CERT_FILE "
                                  "is not set";
    text = "the master ended the TLS connection (" + why + "): " + text;
  }
  return text;
}

void AgentClient::succeeded(std::size_t endpoint) {
  if (!choice_.succeeded(endpoint, settings_.now())) return;
  LOG.info("Using master endpoint", {{"endpoint", base_url()}});
  if (settings_.endpoint_switched) settings_.endpoint_switched(base_url());
}

namespace {
// Whether a failure reply sends the request on to the next endpoint: 502, 503 and 504 always;
// a 404 (which would forget the node's id) from an endpoint that is not known to be the master.
bool moves_on(const MasterAPIError& e, bool speaks_for_master) {
  return detail::fails_over(e.status_code()) || (e.status_code() == 404 && !speaks_for_master);
}
}  // namespace

NodeReply AgentClient::exchange(const char* method, const std::string& path, JsonPieces body,
                                std::string_view error_prefix) {
  const bool gzipped = prepare(std::move(body));
  const std::vector<std::size_t> plan = choice_.plan(settings_.now());
  std::exception_ptr failure;
  std::optional<MasterAPIError> refused;  // the last failure, when the master's endpoint sent it
  for (std::size_t k = 0; k < plan.size(); ++k) {
    // A stop is not kept waiting for one silent endpoint after another.
    if (k > 0 && settings_.stopping && settings_.stopping()) break;
    Session& s = *sessions_[plan[k]];
    std::string error;
    try {
      NodeReply reply = detail::parse_node_reply(perform(s, method, path, gzipped), error_prefix);
      release_body();
      succeeded(plan[k]);
      return reply;
    } catch (const MasterAPIError& e) {
      if (!moves_on(e, choice_.speaks_for_master(plan[k]))) {
        release_body();
        throw;
      }
      if (detail::fails_over(e.status_code())) {
        const std::chrono::seconds asked(e.retry_after_seconds());
        if (asked.count() > 0 && settings_.retry_after_max.count() > 0) {
          choice_.asked_to_wait(
              plan[k], later_by(settings_.now(), std::min(asked, settings_.retry_after_max)));
        }
        refused = e;
        failure = std::current_exception();
        error = e.what();
      } else {
        // That endpoint failing, not the master's word: should it be the last, the request
        // fails as one that got no answer does, and no node forgets its id for it.
        refused.reset();
        error = std::string(e.what()) + " (from an endpoint that has not yet answered this agent)";
        failure = std::make_exception_ptr(TransportError(error));
      }
    } catch (const OversizedReply&) {
      release_body();  // the master did answer: another endpoint is not tried
      throw;
    } catch (const TransportError& e) {
      refused.reset();
      failure = std::current_exception();
      error = e.what();
    }
    if (k + 1 < plan.size()) {
      LOG.warning("Master endpoint failed; trying the next",
                  {{"endpoint", s.base_url}, {"error", error}});
    }
  }
  release_body();
  // With several endpoints, the wait an answer asked for is kept only when every endpoint asked
  // for one (and then the shortest): another may be asked at the next attempt.
  if (refused && sessions_.size() > 1) {
    throw MasterAPIError(refused->what(), refused->status_code(), JsonValue(refused->payload()),
                         choice_.all_asked_to_wait(settings_.now()).count());
  }
  std::rethrow_exception(failure);
}

NodeReply AgentClient::register_node(JsonValue body) {
  // Request bodies must be valid JSON for any peer: NaN and the infinities go as null.
  return exchange("POST", "/api/v1/master/nodes", JsonPieces::of(body), "Failed to register node");
}

NodeReply AgentClient::update_status(const JsonValue& node_id, JsonPieces body) {
  const std::string path = "/api/v1/master/nodes/" +
                           detail::encode_path_segment(detail::node_id_text(node_id)) + "/status";
  return exchange("PUT", path, std::move(body), "Failed to update node status");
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

ConnectionProbe AgentClient::probe(std::size_t endpoint) {
  refresh_credentials(false);
  Session& s = *sessions_.at(endpoint);
  CURL* h = s.handle.get();
  TOVIK_SET(h, CURLOPT_HTTPHEADER, body_->headers.get());
  TOVIK_SET(h, CURLOPT_URL, s.base_url.c_str());
  TOVIK_SET(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  TOVIK_SET(h, CURLOPT_NOBODY, 1L);
  TOVIK_SET(h, CURLOPT_CERTINFO, 1L);
  s.reply.clear();
  s.error_text[0] = '\0';
  ConnectionProbe probe;
  probe.tls = s.base_url.starts_with("https://");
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
    probe.error = failure_text(s, code);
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
