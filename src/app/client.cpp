#include "app/client.hpp"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "app/ascii.hpp"
#include "app/client_session.hpp"
#include "app/gzip.hpp"
#include "app/log.hpp"
#include "app/random.hpp"
#include "app/secrets.hpp"
#include "app/time_math.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.client");

constexpr curl_off_t RETURN_BODY_MEMORY_FROM = 4 * 1024 * 1024;

}  // namespace

AgentClient::AgentClient(std::string_view base_url, ClientSettings settings)
    : AgentClient(std::vector<std::string>{std::string(base_url)}, std::move(settings)) {}

AgentClient::AgentClient(const std::vector<std::string>& endpoints, ClientSettings settings)
    : settings_(std::move(settings)),
      body_(std::make_unique<Body>()),
      choice_(endpoints.size(), settings_.failback,
              [this](std::int64_t n) { return settings_.draw(n); }) {
  detail::ensure_curl_global();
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
      detail::append_header(nullptr, "Content-Type: application/json"));
  list.reset(detail::append_header(list.release(), "Accept: application/json"));
  // Bodies go at once, without a 100-continue wait.
  list.reset(detail::append_header(list.release(), "Expect:"));
  if (gzip) list.reset(detail::append_header(list.release(), "Content-Encoding: gzip"));
  if (c.has(Credentials::token)) {
    list.reset(detail::append_header(list.release(),
                                     "Authorization: Bearer " + c.content(Credentials::token)));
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

}  // namespace tovik::agent
