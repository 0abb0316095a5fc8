#include "app/health_watch.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;
using fixtures::LogCapture;
using fixtures::TempDir;

// Whether a change comes within a second; waits that long only when none does.
bool change_within_a_second(HealthWatch& watch) {
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    if (watch.wait(100ms)) return true;
  }
  return false;
}

struct WatchFixture {
  TempDir dir;
  std::string health = dir / "health";
  WatchFixture() { std::filesystem::create_directories(health); }
  std::string at(const std::string& name) const { return health + "/" + name; }
};

TEST(HealthWatch, WhatTheReaderWouldShipIsAChangeAndNothingElseIs) {
  WatchFixture f;
  fixtures::write_file(f.at("gpu-old.json"), "{}");
  fixtures::write_file(f.at("cpu-old.json"), "{}");
  HealthWatch watch(f.health);
  ASSERT_TRUE(watch.watching()) << watch.reason();
  EXPECT_FALSE(watch.wait(50ms));  // what was there before is no change
  struct Case {
    const char* what;
    std::function<void()> act;
    bool change;
  };
  const Case cases[] = {
      {"a temporary without the suffix", [&] { fixtures::write_file(f.at("gpu-1.json.tmp"), "{"); },
       false},
      {"a name without a prefix", [&] { fixtures::write_file(f.at("plain.json"), "{}"); }, false},
      {"a directory of a health file's name",
       [&] { std::filesystem::create_directory(f.at("dir-1.json")); }, false},
      {"a file written", [&] { fixtures::write_file(f.at("gpu-1.json"), "{}"); }, true},
      {"a temporary renamed into place",
       [&] { std::filesystem::rename(f.at("gpu-1.json.tmp"), f.at("gpu-2.json")); }, true},
      {"a file renamed away",
       [&] { std::filesystem::rename(f.at("gpu-2.json"), f.at("gpu-2.json.old")); }, true},
      {"a file removed", [&] { std::filesystem::remove(f.at("cpu-old.json")); }, true},
      {"a file moved in from elsewhere",
       [&] {
         fixtures::write_file(f.dir / "outside", "{}");
         std::filesystem::rename(f.dir / "outside", f.at("mem-1.json"));
       },
       true},
  };
  for (const Case& c : cases) {
    c.act();
    EXPECT_EQ(change_within_a_second(watch), c.change) << c.what;
    while (watch.wait(20ms)) {
    }  // the rest of the events one act makes
  }
}

TEST(HealthWatch, ADirectoryMadeLaterOrReplacedIsWatchedAgainAndThatIsAChange) {
  WatchFixture f;
  const std::string later = f.dir / "later";
  LogCapture capture("tovik.agent.health");
  HealthWatch watch(later);
  EXPECT_FALSE(watch.watching());
  EXPECT_NE(capture.find("Health directory does not exist; watching for it to appear"), nullptr);
  std::filesystem::create_directory(later);
  EXPECT_TRUE(change_within_a_second(watch) || change_within_a_second(watch));  // within 1 s
  EXPECT_TRUE(watch.watching());
  fixtures::write_file(later + "/gpu-1.json", "{}");
  EXPECT_TRUE(change_within_a_second(watch));

  // Replaced by another directory: the old one moved away, a new one put in its place.
  std::filesystem::rename(later, f.dir / "old");
  std::filesystem::create_directory(later);
  EXPECT_TRUE(change_within_a_second(watch));                                   // the old one went
  EXPECT_TRUE(change_within_a_second(watch) || change_within_a_second(watch));  // watched anew
  fixtures::write_file(f.dir / "old/gpu-2.json", "{}");
  EXPECT_FALSE(change_within_a_second(watch));  // the one moved away is not watched
  fixtures::write_file(later + "/gpu-3.json", "{}");
  EXPECT_TRUE(change_within_a_second(watch));
  EXPECT_EQ(capture.count("Watching the health directory for changes"), 2u);
}

TEST(HealthWatch, AWatchThatCannotBeMadeFallsBackWithOneWarningNamingTheLimit) {
  WatchFixture f;
  struct Case {
    WatchCalls calls;
    std::string limit;
  };
  const Case cases[] = {
      {{[] {
          errno = EMFILE;
          return -1;
        },
        real_watch_calls().add_watch},
       "fs.inotify.max_user_instances"},
      {{real_watch_calls().make_instance,
        [](int, const char*, std::uint32_t) {
          errno = ENOSPC;
          return -1;
        }},
       "fs.inotify.max_user_watches"},
  };
  for (const Case& c : cases) {
    LogCapture capture("tovik.agent.health");
    HealthWatch watch(f.health, c.calls);
    EXPECT_FALSE(watch.watching());
    fixtures::write_file(f.at("gpu-1.json"), "{}");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch.wait(150ms));   // a plain wait
    EXPECT_FALSE(watch.wait(1100ms));  // tried again after a second: the same
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
    EXPECT_EQ(capture.count("Cannot watch the health directory; reporting at the interval"), 1u);
    const LogRecord* warning =
        capture.find("Cannot watch the health directory; reporting at the interval");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->level, Level::WARNING);
    EXPECT_EQ(fixtures::text_field(*warning, "limit"), c.limit);
    EXPECT_NE(fixtures::text_field(*warning, "hint").find(c.limit), std::string::npos);
  }
}

TEST(HealthWatch, ALinkNotOwnedByRootIsNotWatchedThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the link as another user";
  WatchFixture f;
  const std::string link = f.dir / "link";
  std::filesystem::create_directory_symlink(f.health, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  LogCapture capture("tovik.agent.health");
  HealthWatch foreign(link);
  EXPECT_FALSE(foreign.watching());
  EXPECT_EQ(foreign.reason(), "a symbolic link not owned by root");
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  HealthWatch ours(link);
  EXPECT_TRUE(ours.watching());
  fixtures::write_file(f.at("gpu-1.json"), "{}");
  EXPECT_TRUE(change_within_a_second(ours));
}

TEST(HealthWatch, FileSystemsThatMayNotTellOfChangesAreNamed) {
  EXPECT_EQ(detail::remote_file_system_name(0x6969), "nfs");
  EXPECT_EQ(detail::remote_file_system_name(0x65735546), "fuse");
  EXPECT_EQ(detail::remote_file_system_name(static_cast<long>(0xFF534D42)), "smb");
  EXPECT_EQ(detail::remote_file_system_name(0xEF53), "");      // ext4
  EXPECT_EQ(detail::remote_file_system_name(0x01021994), "");  // tmpfs
}

}  // namespace
}  // namespace tovik::agent
