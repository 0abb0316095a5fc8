#include "app/version.hpp"

namespace tovik::agent {

std::optional<std::string> package_version() {
#ifdef TOVIK_AGENT_PACKAGE_VERSION
  return std::string(TOVIK_AGENT_PACKAGE_VERSION);
#else
  return std::nullopt;
#endif
}

std::string_view build_revision() {
#ifdef TOVIK_AGENT_REVISION
  return TOVIK_AGENT_REVISION;
#else
  return "unknown";
#endif
}

// Determined at the first call (the configuration's), never during static initialisation, and
// constant from then on. A build with its package record looks at no file, and does not even
// link the chain that reads them (nor, with it, the TOML library).
const std::string& get_version() {
#ifdef TOVIK_AGENT_PACKAGE_VERSION
  static const std::string version = TOVIK_AGENT_PACKAGE_VERSION;
#else
  static const std::string version = detail::detect_version(detail::real_version_sources());
#endif
  return version;
}

}  // namespace tovik::agent
