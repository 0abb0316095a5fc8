#include "app/secrets.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tovik::agent {
namespace {

struct Secrets {
  std::vector<std::string> rotating;  // the newest last
  std::vector<std::string> lasting;
  // No secret ever given was shorter: a shorter text holds none.
  std::size_t shortest = std::numeric_limits<std::size_t>::max();
};

Secrets& secrets() {
  static Secrets instance;
  return instance;
}

bool known(const Secrets& s, const std::string& secret) {
  return std::find(s.rotating.begin(), s.rotating.end(), secret) != s.rotating.end() ||
         std::find(s.lasting.begin(), s.lasting.end(), secret) != s.lasting.end();
}

}  // namespace

namespace {
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
// Where the URL whose "://" is at `scheme` begins: its scheme's first letter.
std::size_t url_start(std::string_view text, std::size_t scheme) {
  while (scheme > 0 && is_scheme_char(text[scheme - 1])) --scheme;
  return scheme;
}
}  // namespace

std::string redact_url_passwords(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;) {
    const std::size_t start = scheme + 3;
    const std::size_t next = text.find("://", start);
    const std::size_t end = next == std::string_view::npos ? text.size() : url_start(text, next);
    const std::string_view url = text.substr(start, std::max(end, start) - start);
    const std::size_t at = url.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : url.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(text.substr(done, start + colon + 1 - done));
      out += "***";
      done = start + at;
    } else if (at != std::string_view::npos && at > 0 &&
               url.substr(0, at).find_first_of("/?#") == std::string_view::npos) {
      // A user name alone is how some carry a token ("https://TOKEN@host"): masked whole.
      out.append(text.substr(done, start - done));
      out += "***";
      done = start + at;
    }
    scheme = next;
  }
  out.append(text.substr(done));
  return out;
}

void mask_secret(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

void add_log_secret(std::string secret) {
  Secrets& s = secrets();
  if (secret.empty() || known(s, secret)) return;
  if (s.rotating.size() == MAX_ROTATING_SECRETS) s.rotating.erase(s.rotating.begin());
  s.shortest = std::min(s.shortest, secret.size());
  s.rotating.push_back(std::move(secret));
}

void add_lasting_log_secret(std::string secret) {
  Secrets& s = secrets();
  if (secret.empty() || known(s, secret)) return;
  s.shortest = std::min(s.shortest, secret.size());
  s.lasting.push_back(std::move(secret));
}

namespace {
void scrub_with(std::string& text, const Secrets& s) {
  // Most texts have no ':' at all, which one look for a byte tells.
  if (const std::size_t colon = text.find(':');
      colon != std::string::npos && text.find("://", colon) != std::string::npos) {
    text = redact_url_passwords(text);
  }
  if (text.size() < s.shortest) return;
  for (const std::string& secret : s.lasting) mask_secret(text, secret);
  for (const std::string& secret : s.rotating) mask_secret(text, secret);
}
}  // namespace

void scrub_secrets(std::string& text) { scrub_with(text, secrets()); }

void scrub_secrets(std::vector<std::string>& texts) {
  const Secrets& s = secrets();
  for (std::string& text : texts) {
    // Most items (file names, keys) are shorter than any secret and hold no ':' for a URL.
    if (text.size() >= s.shortest || text.find(':') != std::string::npos) scrub_with(text, s);
  }
}

}  // namespace tovik::agent
