// Certificates made at test time with the openssl command: a CA, a server certificate for
// 127.0.0.1 and localhost, one for another name, a client certificate, and a second CA that
// signed none of them.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "http_test_server.hpp"
#include "test_support.hpp"

namespace tovik::agent::testing {

class TestCertificates {
 public:
  TestCertificates() {
    const std::string d = dir_.path().string();
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string sign =
        "openssl x509 -req -days 2 -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial ";
    const std::string script =
        "set -e; cd " + d + "\n" + key +
        "-x509 -days 2 -keyout ca.key -out ca.pem -subj /CN=tovik-test-ca\n" + key +
        "-x509 -days 2 -keyout other-ca.key -out other-ca.pem -subj /CN=tovik-other-ca\n" + key +
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1\n" +
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost' > server.ext\n" + sign +
        "-in server.csr -out server.pem -extfile server.ext\n" + key +
        "-keyout wrong.key -out wrong.csr -subj /CN=other.example\n" +
        "printf 'subjectAltName=DNS:other.example' > wrong.ext\n" + sign +
        "-in wrong.csr -out wrong.pem -extfile wrong.ext\n" + key +
        "-keyout client.key -out client.csr -subj /CN=tovik-agent-node\n" +
        "printf 'extendedKeyUsage=clientAuth' > client.ext\n" + sign +
        "-in client.csr -out client.pem -extfile client.ext\n" + "chmod 600 *.key\n";
    const std::string command = "(" + script + ") >/dev/null 2>&1";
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

}  // namespace tovik::agent::testing
