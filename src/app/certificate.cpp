/*
 * Reads certificates and private keys from PEM text through OpenSSL and logs how near a
 * certificate is to its expiry. Both validity getters share one helper and differ only in the
 * OpenSSL accessor they pass. CertificateWatch::check builds on the notAfter getter and stores
 * what due() and days_left() later answer from. OpenSSL objects sit in unique_ptrs whose deleters
 * free them on every return path.
 */
#include "app/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "app/log.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.client");

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads straight from `pem` without copying it, so the text must outlive the BIO.
std::unique_ptr<BIO, BioFree> memory_bio(std::string_view pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

bool key_matches_certificate(std::string_view cert_pem, std::string_view key_pem) {
  const auto cert_bio = memory_bio(cert_pem);
  const auto key_bio = memory_bio(key_pem);
  if (!cert_bio || !key_bio) return true;
  const std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // Only a pair that was read and does not match gives false; an unreadable side short-circuits to
  // true before the check can see a null pointer.
  const bool matches = !cert || !key || X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();  // what the reads and the check queued is nobody's business later
  return matches;
}

namespace {

// One of the first certificate's validity times.
std::optional<CertificateTime> validity_time(std::string_view pem,
                                             const ASN1_TIME* (*which)(const X509*)) {
  const auto bio = memory_bio(pem);
  if (!bio) return std::nullopt;
  const std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(which(cert.get()), &tm) != 1) return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift the result by the host's time zone.
  return CertificateTime(std::chrono::seconds(::timegm(&tm)));
}

}  // namespace

std::optional<CertificateTime> certificate_not_after(std::string_view pem) {
  return validity_time(pem, X509_get0_notAfter);
}

std::optional<CertificateTime> certificate_not_before(std::string_view pem) {
  return validity_time(pem, X509_get0_notBefore);
}

std::string iso8601_utc(CertificateTime t) {
  const std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return "invalid time";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::optional<CertificateTime> CertificateWatch::check(const std::string& path,
                                                       std::string_view pem,
                                                       std::chrono::system_clock::time_point now) {
  // Set before the parse, so due() waits a day after a failed read as well.
  checked_ = true;
  last_check_ = now;
  // Cleared first, so a failed read does not leave the previous certificate's count behind.
  days_left_.reset();
  const auto not_after = certificate_not_after(pem);
  if (!not_after) return std::nullopt;
  // In seconds on both sides: nothing here can overflow for a date OpenSSL accepts.
  const auto left = *not_after - std::chrono::floor<std::chrono::seconds>(now);
  // Floor rounds towards the past: 36 hours left gives 1, and one second past expiry gives -1,
  // where plain truncation would give 0.
  days_left_ = std::chrono::floor<std::chrono::days>(left).count();
  // Compares seconds, not the rounded days: with 14 warning days, exactly 14 days left logs
  // nothing and one second less warns with days_left 13.
  if (left.count() < 0) {
    LOG.error("Client certificate has expired",
              {{"path", path}, {"not_after", iso8601_utc(*not_after)}});
  } else if (left < std::chrono::days(warn_days_)) {
    LOG.warning(
        "Client certificate expires soon",
        {{"path", path}, {"not_after", iso8601_utc(*not_after)}, {"days_left", *days_left_}});
  }
  return not_after;
}

}  // namespace tovik::agent
