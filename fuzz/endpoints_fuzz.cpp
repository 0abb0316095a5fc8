// MASTER_ENDPOINT and AGENT_MASTER_FALLBACK_ENDPOINTS (pieces cut at \x01): normalised once they
// stay so, a ConfigError or parts libcurl reads alike, never a password left in the log's form,
// and a fallback list without repeats or more than the bound.
#include <set>

#include "app/config.hpp"
#include "app/secrets.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

TOVIK_FUZZ_TARGET(endpoints) {
  const auto pieces = fuzz::pieces_of(fuzz::text_of(data, size));
  std::string master;
  try {
    master = detail::normalise_master_endpoint(pieces[0]);
  } catch (const ConfigError&) {
    return 0;
  }
  fuzz::check(detail::normalise_master_endpoint(master) == master, "normalising is done once");
  try {
    const EndpointParts parts = parse_endpoint(master);
    if (!parts.password_as_written.empty() && parts.password_as_written != "***") {
      const std::string shown = redact_url_passwords(master);
      fuzz::check(shown.find(":" + parts.password_as_written + "@") == std::string::npos,
                  "the password is masked in the log's form of the endpoint");
    }
  } catch (const ConfigError&) {
    return 0;
  }
  if (pieces.size() < 2) return 0;
  try {
    const auto fallbacks = detail::read_fallback_endpoints(std::string(pieces[1]), master);
    fuzz::check(fallbacks.size() < MAX_MASTER_ENDPOINTS, "the fallbacks are bounded");
    std::set<std::string> seen{detail::endpoint_identity(master)};
    for (const std::string& f : fallbacks) {
      fuzz::check(seen.insert(detail::endpoint_identity(f)).second, "no endpoint listed twice");
    }
  } catch (const ConfigError&) {
  }
  return 0;
}
