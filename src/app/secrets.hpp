// The secrets no log record, error text or report may show: the list of them (bearer tokens as
// they rotate, the master endpoints' passwords for the process's life), their masking, and the
// masking of every URL's password. On the ground floor: the log, the client, the check tool and
// the credentials use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::agent {

// Replaces the password of every URL in `text` by "***": in "scheme://user:password@host",
// everything from the first ':' after "://" to the URL's last '@'; in "scheme://user@host", the
// user name alone (a token carried so). A URL runs to the scheme of
// the next one or to the end of the text, so a password that holds '/', '#', '?', '@' or a
// space is still masked whole (an '@' later in the URL then hides more: never too much).
std::string redact_url_passwords(std::string_view text);
// Replaces every occurrence of `secret` in `text` by "***".
void mask_secret(std::string& text, std::string_view secret);

// A secret that rotates (a bearer token): replaced by "***" wherever it appears in a log field
// or a failure text. The last MAX_ROTATING_SECRETS given are kept: tokens rotate for months, and
// the oldest, long expired, give way to the new ones.
inline constexpr std::size_t MAX_ROTATING_SECRETS = 8;
void add_log_secret(std::string secret);
// A secret for the process's whole life (a master endpoint's password): never given way.
void add_lasting_log_secret(std::string secret);

// Every URL's password and every secret in `text` masked, in place; no copy for the usual text
// that holds neither a URL nor a secret.
void scrub_secrets(std::string& text);
// The same for each of `texts` (a field's list).
void scrub_secrets(std::vector<std::string>& texts);

}  // namespace tovik::agent
