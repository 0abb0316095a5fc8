#include "app/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate, PEM, that ends `valid_for` from now (negative: already ended).
std::string certificate_ending_in(std::chrono::seconds valid_for) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -7 * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(valid_for.count()));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("node"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

TEST(CertificateWatch, SaysNothingThenWarnsThenErrsAsTheEndNears) {
  struct Case {
    std::chrono::seconds valid_for;
    std::vector<std::string> messages;
    std::int64_t days_left;
  };
  const Case cases[] = {
      {std::chrono::days(30) + 60s, {}, 30},
      {std::chrono::days(10) + 60s, {"Client certificate expires soon"}, 10},
      {-std::chrono::days(1) + 60s, {"Client certificate has expired"}, -1},
  };
  for (const Case& c : cases) {
    fixtures::LogCapture capture;
    CertificateWatch watch(14);
    const auto now = std::chrono::system_clock::now();
    const auto not_after = watch.check("/etc/node.pem", certificate_ending_in(c.valid_for), now);
    ASSERT_TRUE(not_after);
    EXPECT_EQ(capture.messages(), c.messages);
    EXPECT_EQ(watch.days_left(), c.days_left);
    if (!capture.records.empty()) {
      EXPECT_EQ(fixtures::text_field(capture.records[0], "path"), "/etc/node.pem");
      EXPECT_EQ(fixtures::text_field(capture.records[0], "not_after"), iso8601_utc(*not_after));
    }
    if (c.days_left == 10) {
      EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(capture.records[0], "days_left")), 10);
    }
    EXPECT_FALSE(watch.due(now + 23h));
    EXPECT_TRUE(watch.due(now + 24h));
  }
  EXPECT_EQ(certificate_not_after("no certificate"), std::nullopt);
  EXPECT_EQ(iso8601_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1740809109))),
            "2025-03-01T06:05:09Z");
}

}  // namespace
}  // namespace tovik::agent
