// Certificates made at test time by tools/make-test-certs.sh (the openssl command): a CA, a
// server certificate for 127.0.0.1 and localhost, one for another name, a client certificate,
// and a second CA that signed none of them.
#pragma once

#include <cstdlib>
#include <string>

#include "http_test_server.hpp"
#include "test_support.hpp"

namespace tovik::agent::fixtures {

class TestCertificates {
 public:
  TestCertificates() {
    const std::string command =
        std::string(TOVIK_MAKE_TEST_CERTS) + " " + dir_.path().string() + " >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  TlsServerFiles server() const { return {dir_ / "server.pem", dir_ / "server.key", ""}; }
  TlsServerFiles wrong_name() const { return {dir_ / "wrong.pem", dir_ / "wrong.key", ""}; }
  TlsServerFiles asking_for_client() const {
    return {dir_ / "server.pem", dir_ / "server.key", dir_ / "ca.pem"};
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace tovik::agent::fixtures
