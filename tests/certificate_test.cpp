/*
 * Runs CertificateWatch on freshly generated self-signed certificates and checks the expiry it
 * returns, its days_left, what it logs and when it is next due. A LogCapture is in place before
 * each check, so the records seen belong to that check. The far-future expiry is also followed
 * into the metrics text.
 */
#include "app/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app/metrics.hpp"
#include "test_support.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate, PEM, that ends `valid_for` from now (negative: already ended).
std::string certificate_ending_in(std::chrono::seconds valid_for) {
  // Starting seven days back keeps the start before the end even for the case that ended almost a
  // day ago.
  return fixtures::self_signed(-std::chrono::days(7), valid_for).cert;
}

// RFC 5280's "no expiry", far past what the clock's nanoseconds hold: seconds end to end.
TEST(CertificateWatch, CertificateValidUntilTheYear9999) {
  const std::string pem = fixtures::self_signed(-std::chrono::days(1), {}, "99991231235959Z").cert;
  fixtures::LogCapture capture;
  CertificateWatch watch(14);
  const auto not_after = watch.check("/etc/node.pem", pem, std::chrono::system_clock::now());
  ASSERT_TRUE(not_after);
  EXPECT_EQ(not_after->time_since_epoch().count(), 253402300799);
  EXPECT_EQ(iso8601_utc(*not_after), "9999-12-31T23:59:59Z");
  EXPECT_GT(watch.days_left().value_or(0), 2900000);
  EXPECT_TRUE(capture.records.empty());
  AgentMetrics metrics;
  metrics.client_certificate_expiry = not_after;
  EXPECT_NE(metrics_text(metrics).find(
                "\ntovik_agent_client_certificate_expiry_timestamp_seconds 253402300799\n"),
            std::string::npos)
      << metrics_text(metrics);
}

TEST(CertificateWatch, SaysNothingThenWarnsThenErrsAsTheEndNears) {
  struct Case {
    std::chrono::seconds valid_for;
    std::vector<std::string> messages;
    std::int64_t days_left;
  };
  // The extra minute covers the time between making the certificate and counting its days: without
  // it, 30 days less a moment would count as 29. The last case ended 23 h 59 min ago, and rounding
  // down makes that -1, where truncating would give 0.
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
    // Due is measured from the time given to check, and 24 hours exactly already counts; passing
    // later times avoids waiting.
    EXPECT_FALSE(watch.due(now + 23h));
    EXPECT_TRUE(watch.due(now + 24h));
  }
  EXPECT_EQ(certificate_not_after("no certificate"), std::nullopt);
  EXPECT_EQ(iso8601_utc(CertificateTime(std::chrono::seconds(1740809109))), "2025-03-01T06:05:09Z");
}

}  // namespace
}  // namespace tovik::agent
