// One master endpoint's session, for the client (client.hpp) only: its libcurl handle for the
// client's whole life, the connection's age, the reply being received and the request body sent
// from pieces; their setup, TLS, transfer and the failure text of a transfer that got no reply.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/client.hpp"

namespace tovik::agent {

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

namespace detail {

// libcurl set up once for the process; TransportError when it cannot be.
void ensure_curl_global();

// A refused option leaves the session less strict than configured: never go on without it.
template <typename T>
inline void set_option(CURL* h, CURLoption option, T value, const char* name) {
  const CURLcode code = curl_easy_setopt(h, option, value);
  if (code != CURLE_OK) {
    throw TransportError(std::string("libcurl refused ") + name + ": " + curl_easy_strerror(code));
  }
}
#define TOVIK_SET(handle, option, value) detail::set_option(handle, option, value, #option)

// `list` with `header` appended; TransportError (and `list` freed) when it cannot be.
curl_slist* append_header(curl_slist* list, const std::string& header);

// libcurl copies the bytes (CURL_BLOB_COPY), so `content` need not outlive the call.
void set_blob(CURL* h, CURLoption option, const std::string& content, const char* name);
#define TOVIK_SET_BLOB(handle, option, content) detail::set_blob(handle, option, content, #option)

}  // namespace detail
}  // namespace tovik::agent
