// Handing the state an agent wrote as root to the agent's own user, so that an upgrade to an
// agent without root keeps the node's id: the state root, its per-host state directories and
// what the agent keeps in them, and the per-host health directories (never a health file).
// Run by tovik-agent-chown-state (the package's scripts, the unit's start, the DaemonSet's init
// container); the agent itself never changes an owner.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovik::agent {

struct StateOwner {
  uid_t uid;
  gid_t gid;
};

// What hand_state_to did, by path.
struct HandOver {
  std::vector<std::string> changed;  // now the user's
  std::vector<std::string> left;     // "<path>: <reason>", left as they were
};

// Gives `owner` what is root's among: `root` itself; "health" in it and the directories in
// that; every other directory in `root` (a per-host state directory) and, in each, node.json,
// agent.lock, the machine-id record and their stale temporaries. Never follows a link, never
// leaves `root`, changes no mode. Left alone, each with its reason: a symbolic link; an entry
// owned by another user than root or `owner`; a file with other hard links (it is also
// somewhere else); a file in a state directory that is not the agent's. Each directory is
// changed after what is in it, through the descriptor it was read by, so that no one but root
// can change what is in it meanwhile. Throws std::system_error when `root` cannot be opened
// (a missing one is nothing to do).
HandOver hand_state_to(const std::string& root, StateOwner owner);

}  // namespace tovik::agent
