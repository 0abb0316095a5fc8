#include "app/client_session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "app/log.hpp"
#include "app/random.hpp"
#include "app/secrets.hpp"
#include "app/time_math.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.client");

struct CurlGlobal {
  CURLcode code;
  CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    if (code == CURLE_OK) curl_global_cleanup();
  }
};

}  // namespace

namespace detail {

void ensure_curl_global() {
  static CurlGlobal global;
  if (global.code != CURLE_OK) {
    throw TransportError(std::string("curl_global_init failed: ") +
                         curl_easy_strerror(global.code));
  }
}

curl_slist* append_header(curl_slist* list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list, header.c_str());
  if (grown == nullptr) {
    curl_slist_free_all(list);
    throw TransportError("Cannot build the request headers");
  }
  return grown;
}

void set_blob(CURL* h, CURLoption option, const std::string& content, const char* name) {
  curl_blob blob{const_cast<char*>(content.data()), content.size(), CURL_BLOB_COPY};
  set_option(h, option, &blob, name);
}

}  // namespace detail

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

}  // namespace tovik::agent
