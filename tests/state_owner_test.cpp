#include "app/state_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::TempDir;
namespace fs = std::filesystem;

constexpr StateOwner AGENT{4242, 4343};

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
Owner owner_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {9999, 9999, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A state root as an agent that ran as root left it, with what an attacker or an admin could have
// put beside it.
struct RootState {
  TempDir dir;
  std::string root = dir / "agent";
  std::string outside = dir / "outside";
  RootState() {
    fs::create_directories(root + "/host-a/");
    fs::create_directories(root + "/health/host-a");
    fs::create_directories(outside);
    ::chmod((root + "/host-a").c_str(), 0700);
    for (const char* name : {"node.json", "agent.lock", "machine-id",
                             ".node.json.0123456789abcdef.tmp", "notes.txt"}) {
      fixtures::write_file(root + "/host-a/" + name, "{}");
      ::chmod((root + "/host-a/" + name).c_str(), 0600);
    }
    fixtures::write_file(root + "/health/host-a/gpu-check.json", "{}");
    fixtures::write_file(outside + "/secret", "x");
    fixtures::write_file(root + "/metrics.prom", "x");
    fs::create_directory_symlink(outside, root + "/host-link");
    fs::create_directory_symlink(outside, root + "/health/host-link");
    fs::create_symlink(outside + "/secret", root + "/host-a/machine-id.link");
    fs::create_hard_link(outside + "/secret", root + "/host-a/.machine-id.fedcba9876543210.tmp");
    fs::create_directories(root + "/host-b");
    fixtures::write_file(root + "/host-b/node.json", "{}");
    ::chown((root + "/host-b/node.json").c_str(), 1234, 1234);  // another user's
  }
  bool left(const std::string& path, const std::string& reason, const HandOver& h) const {
    return std::find(h.left.begin(), h.left.end(), root + path + ": " + reason) != h.left.end();
  }
};

TEST(HandStateTo, GivesTheAgentItsOwnStateAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  RootState s;
  const HandOver h = hand_state_to(s.root, AGENT);
  const Owner agent_dir{AGENT.uid, AGENT.gid, 0700}, agent_file{AGENT.uid, AGENT.gid, 0600};
  EXPECT_EQ(owner_of(s.root), (Owner{AGENT.uid, AGENT.gid, 0755}));
  EXPECT_EQ(owner_of(s.root + "/host-a"), agent_dir);
  for (const char* name :
       {"node.json", "agent.lock", "machine-id", ".node.json.0123456789abcdef.tmp"}) {
    EXPECT_EQ(owner_of(s.root + "/host-a/" + name), agent_file) << name;
  }
  // The health directories are the agent's, with their modes; a health file stays its writer's.
  EXPECT_EQ(owner_of(s.root + "/health"), (Owner{AGENT.uid, AGENT.gid, 0755}));
  EXPECT_EQ(owner_of(s.root + "/health/host-a"), (Owner{AGENT.uid, AGENT.gid, 0755}));
  EXPECT_EQ(owner_of(s.root + "/health/host-a/gpu-check.json").uid, 0u);
  // Nothing through a link, nothing hard-linked, nothing not the agent's, nothing outside.
  EXPECT_EQ(owner_of(s.outside).uid, 0u);
  EXPECT_EQ(owner_of(s.outside + "/secret").uid, 0u);
  EXPECT_EQ(owner_of(s.root + "/host-link").uid, 0u);
  EXPECT_EQ(owner_of(s.root + "/host-a/notes.txt").uid, 0u);
  EXPECT_EQ(owner_of(s.root + "/metrics.prom").uid, 0u);
  EXPECT_EQ(owner_of(s.root + "/host-b/node.json").uid, 1234u);
  EXPECT_TRUE(s.left("/host-link", "a symbolic link; not followed", h));
  EXPECT_TRUE(s.left("/health/host-link", "a symbolic link; not followed", h));
  EXPECT_TRUE(s.left("/host-a/machine-id.link", "not the agent's file", h));
  EXPECT_TRUE(s.left("/host-a/.machine-id.fedcba9876543210.tmp", "has other hard links", h));
  EXPECT_TRUE(s.left("/host-a/notes.txt", "not the agent's file", h));
  EXPECT_TRUE(s.left("/host-b/node.json", "owned by uid 1234, not root", h));
  EXPECT_EQ(h.changed.size(), 9u);  // root, health, health/host-a, host-a and its four, host-b

  // Again (every start of the unit does it): nothing more to do.
  EXPECT_TRUE(hand_state_to(s.root, AGENT).changed.empty());
}

TEST(HandStateTo, ARootThatIsALinkOrMissingIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  RootState s;
  const std::string link = s.dir / "link";
  fs::create_directory_symlink(s.root, link);
  const HandOver h = hand_state_to(link, AGENT);
  EXPECT_TRUE(h.changed.empty());
  ASSERT_EQ(h.left.size(), 1u);
  EXPECT_EQ(owner_of(s.root).uid, 0u);
  EXPECT_TRUE(hand_state_to(s.dir / "missing", AGENT).changed.empty());
}

}  // namespace
}  // namespace tovik::agent
