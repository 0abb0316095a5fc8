#include "app/liveness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::env_of;

using namespace std::chrono_literals;

// A datagram socket standing in for the service manager's.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Made here, not by the code under test: "@name" is the abstract name "\0name".
    std::string raw = address;
    if (raw.front() == '@') raw.front() = '\0';
    std::memcpy(a.sun_path, raw.data(), raw.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), length) != 0) {
      throw std::runtime_error("cannot bind " + address);
    }
  }
  // Every datagram waiting now.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  Fd fd_;
};

TEST(Liveness, NotifiesThePathOrAbstractSocketAndPingsAtHalfTheWatchdogTime) {
  fixtures::TempDir dir;
  auto now = std::chrono::steady_clock::time_point{};
  const auto clock = [&] { return now; };
  for (const std::string& address :
       {dir / "notify", "@tovik-liveness-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    ManagerSocket manager(address);
    Liveness live(env_of({{"NOTIFY_SOCKET", address}, {"WATCHDOG_USEC", "3000000"}}), "", clock);
    EXPECT_EQ(live.tick_period(), 1000ms);  // pings every 1.5 s, looked at every second
    live.ready();
    live.status("Registering: attempt 1");
    live.tick();  // not due yet
    now += 1500ms;
    live.tick();
    now += 1000ms;
    live.tick();
    live.stopping();
    EXPECT_EQ(manager.received(),
              (std::vector<std::string>{"READY=1", "STATUS=Registering: attempt 1", "WATCHDOG=1",
                                        "STOPPING=1"}));
  }
  // The pings are for the process WATCHDOG_PID names, when it is set.
  ManagerSocket manager(dir / "other");
  Liveness other(env_of({{"NOTIFY_SOCKET", dir / "other"},
                         {"WATCHDOG_USEC", "2000000"},
                         {"WATCHDOG_PID", std::to_string(::getpid() + 1)}}),
                 "", clock);
  now += 10s;
  other.tick();
  EXPECT_TRUE(manager.received().empty());
}

TEST(Liveness, HeartbeatIsCreatedReadableRenewedAndItsFailuresToldOncePerChange) {
  fixtures::TempDir dir;
  auto now = std::chrono::steady_clock::time_point{};
  const auto clock = [&] { return now; };
  const std::string path = dir / "heartbeat";
  const mode_t saved = ::umask(077);
  Liveness live(env_of({}), path, clock);
  live.tick();
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const timespec old_times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  now += HEARTBEAT_PERIOD - 1s;
  live.tick();  // not due
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
  now += 1s;
  live.tick();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1);

  fixtures::LogCapture capture;
  Liveness broken(env_of({}), dir / "missing/heartbeat", clock);
  for (int i = 0; i < 3; ++i) {
    broken.tick();
    now += HEARTBEAT_PERIOD;
  }
  ASSERT_EQ(capture.messages(), std::vector<std::string>{"Heartbeat file cannot be written"});
  EXPECT_NE(fixtures::text_field(capture.records[0], "error").find("No such file"),
            std::string::npos);
}

TEST(Liveness, StatusTextsAreOnePrintableLineOfAtMost256Bytes) {
  const std::string euro = "\xE2\x82\xAC";
  const std::pair<std::string, std::string> cases[] = {
      {"Reporting as n1", "Reporting as n1"},
      {"n1\nWATCHDOG=trigger\nMAINPID=1", "n1?WATCHDOG=trigger?MAINPID=1"},
      {std::string("a\0b\tc\rd\x7F\x1F", 9), "a?b?c?d??"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {std::string(300, 'x'), std::string(256, 'x')},
      {std::string(255, 'x') + euro, std::string(255, 'x')},  // the euro would straddle byte 256
      {std::string(253, 'x') + euro + "y", std::string(253, 'x') + euro},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::status_text(in), out) << in;
}

// Whatever is at the path that is not a regular file is left exactly as it is, and said once.
TEST(Liveness, HeartbeatIsNeverReachedThroughALinkNorWrittenToAnythingButAFile) {
  fixtures::TempDir dir;
  const std::string target = dir / "target";
  fixtures::write_file(dir / "private", "secret");
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0600), 0);
  const timespec old_times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "private").c_str(), old_times, 0), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "private").c_str(), (dir / "to-private").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "directory");
  auto now = std::chrono::steady_clock::time_point{};
  for (const char* name : {"dangling", "to-private", "fifo", "directory"}) {
    fixtures::LogCapture capture;
    Liveness live(env_of({}), dir / name, [&] { return now; });
    for (int i = 0; i < 3; ++i) {
      live.tick();
      now += HEARTBEAT_PERIOD;
    }
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Heartbeat file cannot be written"})
        << name;
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
}

// A recurrence of a failure is told again once a success came between.
TEST(Liveness, HeartbeatFailureIsToldAgainAfterASuccess) {
  fixtures::TempDir dir;
  auto now = std::chrono::steady_clock::time_point{};
  const std::string parent = dir / "run";
  fixtures::LogCapture capture;
  Liveness live(env_of({}), parent + "/heartbeat", [&] { return now; });
  const auto step = [&] {
    live.tick();
    now += HEARTBEAT_PERIOD;
  };
  step();  // no directory: told
  std::filesystem::create_directory(parent);
  step();  // written
  std::filesystem::remove_all(parent);
  step();  // gone again: told again
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Heartbeat file cannot be written",
                                                          "Heartbeat file cannot be written"}));
}

// Sleeps end when a ping or the heartbeat is due, not at the next whole step.
TEST(Liveness, SleepsWakeWhenAPingOrTheHeartbeatIsDue) {
  fixtures::TempDir dir;
  auto now = std::chrono::steady_clock::time_point{};
  Liveness live(env_of({{"NOTIFY_SOCKET", dir / "notify"}, {"WATCHDOG_USEC", "2000000"}}),
                dir / "heartbeat", [&] { return now; });
  live.tick();  // heartbeat renewed at 0; the last ping counts from 0 too
  now += 300ms;
  EXPECT_EQ(live.until_next_due(now), 700ms);  // the ping at 1 s
  now += 700ms;
  live.tick();  // the ping
  now += 100ms;
  EXPECT_EQ(live.until_next_due(now), 900ms);
  // A watchdog of 20 s: the heartbeat comes first, and no sleep is longer than a second.
  now = std::chrono::steady_clock::time_point{};
  Liveness slow(env_of({{"NOTIFY_SOCKET", dir / "notify"}, {"WATCHDOG_USEC", "20000000"}}),
                dir / "heartbeat", [&] { return now; });
  slow.tick();
  EXPECT_EQ(slow.until_next_due(now), 1000ms);
  now += HEARTBEAT_PERIOD - 200ms;
  EXPECT_EQ(slow.until_next_due(now), 200ms);
}

}  // namespace
}  // namespace tovik::agent
