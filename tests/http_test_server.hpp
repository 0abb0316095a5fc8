// An HTTP or HTTPS server on 127.0.0.1 inside the test process, recording every request it
// answers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovik::agent::fixtures {

struct SeenRequest {
  std::string method, target, body, content_type, user_agent, authorization;
  int remote_port = 0;
  std::string peer_subject;  // the client certificate's subject, over TLS
  std::string content_encoding;
  bool session_reused = false;  // over TLS: the connection resumed a session
  std::chrono::steady_clock::time_point at{};
};

inline std::string peer_subject_of(const httplib::Request& req) {
  if (req.ssl == nullptr) return "";
  X509* cert = SSL_get1_peer_certificate(req.ssl);
  if (cert == nullptr) return "";
  char name[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  X509_free(cert);
  return name;
}

// The files of an HTTPS server: its certificate and key, and the CA that client certificates
// must chain to (empty: no client certificate is asked for).
struct TlsServerFiles {
  std::string cert, key, client_ca;
};

class HttpTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on `host` at `port` (0: any free port).
  explicit HttpTestServer(Handler handler, const TlsServerFiles* tls = nullptr,
                          const std::string& host = "127.0.0.1", int port = 0)
      : handler_(std::move(handler)), tls_(tls != nullptr), host_(host) {
    if (tls) {
      server_ = std::make_unique<httplib::SSLServer>(
          tls->cert.c_str(), tls->key.c_str(),
          tls->client_ca.empty() ? nullptr : tls->client_ca.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    const auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("User-Agent"), req.get_header_value("Authorization"),
                         req.remote_port, peer_subject_of(req),
                         req.get_header_value("Content-Encoding"),
                         req.ssl != nullptr && SSL_session_reused(req.ssl) == 1,
                         std::chrono::steady_clock::now()});
      }
      handler_(req, res);
    };
    // Any path, line breaks included (a node id may hold them).
    server_->Post("[\\s\\S]*", record);
    server_->Put("[\\s\\S]*", record);
    server_->Get("[\\s\\S]*", record);
    if (port == 0) {
      port_ = server_->bind_to_any_port(host);
    } else {
      port_ = server_->bind_to_port(host, port) ? port : -1;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpTestServer() {
    server_->stop();
    thread_.join();
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  std::string url() const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Handler handler_;
  bool tls_;
  std::string host_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A master that answers every request with the same node object.
inline HttpTestServer::Handler answering(std::string node_object) {
  return [node_object](const httplib::Request&, httplib::Response& res) {
    res.set_content(node_object, "application/json");
  };
}

}  // namespace tovik::agent::fixtures
