// The client certificate's expiry: read with OpenSSL's X.509 code from the checked PEM text,
// and said in the log before the day every node of a fleet fails its handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::agent {

inline constexpr std::int64_t DEFAULT_CERT_EXPIRY_WARN_DAYS = 14;

// Certificate times are whole seconds: a certificate may be valid until 9999-12-31 (RFC 5280's
// "no expiry"), which the clock's nanoseconds cannot hold.
using CertificateTime = std::chrono::sys_seconds;

// The notAfter time of the first certificate in `pem`; nothing when there is none to read.
std::optional<CertificateTime> certificate_not_after(std::string_view pem);

// The notBefore time of the first certificate in `pem`; nothing when there is none to read.
std::optional<CertificateTime> certificate_not_before(std::string_view pem);

// Whether the private key in `key_pem` belongs to the first certificate in `cert_pem`; true
// when either cannot be read here (the handshake then says what is wrong with it).
bool key_matches_certificate(std::string_view cert_pem, std::string_view key_pem);

// "2026-12-31T23:59:59Z".
std::string iso8601_utc(CertificateTime t);

// Says how near the client certificate's end is: WARNING "Client certificate expires soon"
// (`path`, `not_after`, `days_left` in whole days rounded down) when fewer than `warn_days`
// days are left, ERROR "Client certificate has expired" (`path`, `not_after`) once it has.
// check() is called at start and after every rotation; due() says when a day has passed since.
class CertificateWatch {
 public:
  explicit CertificateWatch(std::int64_t warn_days = DEFAULT_CERT_EXPIRY_WARN_DAYS)
      : warn_days_(warn_days) {}
  // Returns the notAfter time read (nothing for no certificate or one that cannot be read).
  std::optional<CertificateTime> check(const std::string& path, std::string_view pem,
                                       std::chrono::system_clock::time_point now);
  bool due(std::chrono::system_clock::time_point now) const {
    return checked_ && now - last_check_ >= std::chrono::hours(24);
  }
  // Whole days left at the last check (negative once expired), when there was a certificate.
  std::optional<std::int64_t> days_left() const { return days_left_; }
  std::int64_t warn_days() const { return warn_days_; }

 private:
  std::int64_t warn_days_;
  bool checked_ = false;
  std::chrono::system_clock::time_point last_check_{};
  std::optional<std::int64_t> days_left_;
};

}  // namespace tovik::agent
