// Credential files' contents (pieces cut at \x01: a token file, a certificate, a key): a token
// is sent only as one line of at least MIN_TOKEN_BYTES printable bytes, or refused with a
// CredentialError; certificates and keys are read without failing the process.
#include "app/certificate.hpp"
#include "app/credentials.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

TOVIK_FUZZ_TARGET(credentials) {
  const auto pieces = fuzz::pieces_of(fuzz::text_of(data, size));
  try {
    const std::string token = detail::checked_token("token", std::string(pieces[0]));
    fuzz::check(token.size() >= MIN_TOKEN_BYTES, "a token is long enough");
    for (const char ch : token) {
      const auto c = static_cast<unsigned char>(ch);
      fuzz::check(c >= 0x20 && c != 0x7F, "a token holds no control character");
    }
  } catch (const CredentialError&) {
  }
  if (pieces.size() > 1) {
    (void)certificate_not_after(pieces[1]);
    (void)certificate_not_before(pieces[1]);
    if (pieces.size() > 2) (void)key_matches_certificate(pieces[1], pieces[2]);
  }
  return 0;
}
