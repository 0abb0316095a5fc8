// Certificates made at test time by tools/make-test-certs.sh (the openssl command): a CA, a
// server certificate for 127.0.0.1 and localhost, one for another name, a client certificate,
// and a second CA that signed none of them.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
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

// A self-signed certificate (CN "node") and its key, both PEM, valid from `not_before` to
// `not_after` from now (negative: in the past), or to the ASN.1 time `not_after_text`
// ("99991231235959Z") when given.
struct CertificatePair {
  std::string cert, key;
};
inline CertificatePair self_signed(std::chrono::seconds not_before, std::chrono::seconds not_after,
                                   const char* not_after_text = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(not_after.count()));
  if (not_after_text != nullptr) ASN1_TIME_set_string(X509_getm_notAfter(cert), not_after_text);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("node"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  const auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  };
  CertificatePair pair{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }), pem([&](BIO* b) {
                         PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                       })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

}  // namespace tovik::agent::fixtures
