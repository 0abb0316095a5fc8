// tovik-agent-chown-state USER[:GROUP] [STATE_ROOT]: gives the agent's own state below the state
// root (state_owner.hpp says what) to the user the agent runs as, for an upgrade from an agent
// that ran as root. Run as root by the package's scripts, before each start of the unit, and by
// the DaemonSet's init container (which holds only CAP_CHOWN and CAP_FOWNER). What it leaves
// alone is said on standard error, one line each; that is no failure.
#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "app/check.hpp"
#include "app/config.hpp"
#include "app/integer.hpp"
#include "app/state_owner.hpp"

namespace {

constexpr int EXIT_USAGE = 64;
constexpr const char* USAGE =
    "usage: tovik-agent-chown-state USER[:GROUP] [STATE_ROOT]\n"
    "Gives what a root agent left below STATE_ROOT (default /private/tovik/agent) to USER and\n"
    "GROUP (names or numbers; GROUP defaults to USER's group): the state root, the per-host\n"
    "state directories with node.json, agent.lock and the machine-id record, and the per-host\n"
    "health directories, never a health file. Links are not followed.\n";

// A user or group id written as a number (no sign, no blank).
std::optional<std::uint32_t> id_number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const auto n = tovik::agent::parse_decimal_integer(text);
  if (n.status != tovik::agent::ParsedInteger::Status::ok || n.value >= 0xFFFFFFFF) return {};
  return static_cast<std::uint32_t>(n.value);
}

std::optional<tovik::agent::StateOwner> owner_of(const std::string& user_and_group) {
  const auto colon = user_and_group.find(':');
  const std::string user = user_and_group.substr(0, colon);
  const std::string group_name = colon == std::string::npos ? "" : user_and_group.substr(colon + 1);
  tovik::agent::StateOwner owner{};
  std::optional<gid_t> user_group;
  if (const passwd* pw = ::getpwnam(user.c_str())) {
    owner.uid = pw->pw_uid;
    user_group = pw->pw_gid;
  } else if (const auto n = id_number(user)) {
    owner.uid = *n;
  } else {
    return std::nullopt;
  }
  if (group_name.empty()) {
    if (!user_group) return std::nullopt;  // a number has no group of its own
    owner.gid = *user_group;
  } else if (const struct group* gr = ::getgrnam(group_name.c_str())) {
    owner.gid = gr->gr_gid;
  } else if (const auto n = id_number(group_name)) {
    owner.gid = *n;
  } else {
    return std::nullopt;
  }
  if (owner.uid == 0) return std::nullopt;  // root keeps what is root's anyway
  return owner;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string(argv[1]).starts_with("-")) {
    std::fputs(USAGE, argc >= 2 && std::string(argv[1]) == "--help" ? stdout : stderr);
    return argc >= 2 && std::string(argv[1]) == "--help" ? 0 : EXIT_USAGE;
  }
  const auto owner = owner_of(argv[1]);
  if (!owner) {
    std::fprintf(stderr, "tovik-agent-chown-state: no such user or group, or root: %s\n", argv[1]);
    return 1;
  }
  const std::string root = argc == 3 ? argv[2] : std::string(tovik::agent::STATE_ROOT);
  try {
    const tovik::agent::HandOver done = tovik::agent::hand_state_to(root, *owner);
    for (const std::string& left : done.left) {
      std::fprintf(stderr, "tovik-agent-chown-state: left alone: %s\n",
                   tovik::agent::printable(left).c_str());
    }
    if (!done.changed.empty()) {
      std::printf("tovik-agent-chown-state: %zu entries below %s given to uid %u, gid %u\n",
                  done.changed.size(), tovik::agent::printable(root).c_str(), owner->uid,
                  owner->gid);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovik-agent-chown-state: %s\n", e.what());
    return 1;
  }
}
