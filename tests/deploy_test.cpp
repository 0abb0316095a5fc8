// The deployment files against the agent's own timing and paths: the stop bound comes from the
// constants the agent runs with, so a change of its timing that outgrows the unit's or the
// DaemonSet's stop timeout fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/check.hpp"
#include "app/collector.hpp"
#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "app/main.hpp"
#include "app/version.hpp"
#include "test_support.hpp"

namespace tovik::agent {
namespace {

const std::string SOURCE_DIR = TOVIK_SOURCE_DIR;

// The longest a stop can take: it may arrive as an attempt starts, which runs the GPU tool to
// its limit and a call to its time-out, then waits the longest back-off before the flag is seen.
std::int64_t stop_bound_seconds() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  return duration_cast<seconds>(SystemSources{}.gpu_tool_limit).count() + REQUEST_TIMEOUT_SECONDS +
         detail::MAX_BACKOFF_SECONDS;
}
// What a supervisor must grant: the bound, some room, and never less than 90 seconds.
std::int64_t required_stop_timeout() {
  return std::max<std::int64_t>(90, stop_bound_seconds() + 10);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::istringstream in(fixtures::slurp(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The unit's settings; a key given twice keeps every value.
std::multimap<std::string, std::string> unit_settings() {
  std::multimap<std::string, std::string> settings;
  for (const std::string& line : lines_of(SOURCE_DIR + "/deploy/systemd/tovik-agent.service.in")) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    settings.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

std::string only(const std::multimap<std::string, std::string>& settings, const std::string& key) {
  EXPECT_EQ(settings.count(key), 1u) << key;
  const auto it = settings.find(key);
  return it == settings.end() ? "" : it->second;
}

TEST(DeploySystemdUnit, StopsCleanlyRestartsSlowlyAndWritesOnlyTheStateRoot) {
  ASSERT_GE(stop_bound_seconds(), 75);  // the documented figure: 5 + 10 + 60
  const auto unit = unit_settings();
  EXPECT_GE(std::stoll(only(unit, "TimeoutStopSec")), required_stop_timeout());
  EXPECT_EQ(only(unit, "KillSignal"), "SIGTERM");
  EXPECT_EQ(only(unit, "KillMode"), "mixed");  // SIGTERM to the agent, not to its GPU tool
  EXPECT_EQ(only(unit, "Restart"), "on-failure");
  EXPECT_GE(std::stoll(only(unit, "RestartSec")), 20);
  EXPECT_EQ(only(unit, "EnvironmentFile"), "@CMAKE_INSTALL_FULL_SYSCONFDIR@/default/tovik-agent");
  EXPECT_EQ(only(unit, "ExecStart"), "@CMAKE_INSTALL_FULL_BINDIR@/tovik-agent");
  EXPECT_EQ(only(unit, "ProtectSystem"), "strict");
  EXPECT_EQ(only(unit, "ReadWritePaths"), std::string(STATE_ROOT));
  EXPECT_EQ(only(unit, "NoNewPrivileges"), "yes");
  EXPECT_EQ(unit.count("PrivateDevices"), 0u);  // nvidia-smi needs /dev/nvidia*
  EXPECT_EQ(only(unit, "ExecReload"), "/bin/kill -HUP $MAINPID");
  EXPECT_EQ(only(unit, "Type"), "notify");
  EXPECT_EQ(only(unit, "NotifyAccess"), "main");
  // The longest step without a ping (the GPU tool's 5 s and 2 s more, then a 10-second call)
  // must fit in the half of WatchdogSec that is left after the last ping.
  EXPECT_GE(std::stoll(only(unit, "WatchdogSec")) / 2, 5 + 2 + REQUEST_TIMEOUT_SECONDS + 10);
}

// The lines of the manifest from `start` on, up to the next line indented no deeper.
std::vector<std::string> block_after(const std::vector<std::string>& lines, std::size_t start) {
  const auto indent = [](const std::string& l) { return l.find_first_not_of(' '); };
  std::vector<std::string> block;
  for (std::size_t i = start + 1; i < lines.size(); ++i) {
    if (lines[i].find_first_not_of(' ') == std::string::npos) continue;
    if (indent(lines[i]) <= indent(lines[start])) break;
    block.push_back(lines[i].substr(indent(lines[i])));
  }
  return block;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DeployDaemonSet, KeepsIdentityAcrossPodsAndStopsCleanly) {
  const auto lines = lines_of(SOURCE_DIR + "/deploy/kubernetes/daemonset.yaml");
  std::vector<std::string> trimmed;
  for (const auto& l : lines) {
    const auto first = l.find_first_not_of(' ');
    if (first != std::string::npos && l[first] != '#') trimmed.push_back(l.substr(first));
  }
  bool grace = false, hostname = false, state_volume = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (const auto at = l.find("terminationGracePeriodSeconds: "); at != std::string::npos) {
      EXPECT_GE(std::stoll(l.substr(at + 31)), required_stop_timeout());
      grace = true;
    }
    if (l.ends_with("- name: AGENT_HOSTNAME")) {
      hostname = contains(block_after(lines, i), "fieldPath: spec.nodeName");
    }
    if (l.ends_with("hostPath:")) {
      state_volume |= contains(block_after(lines, i), "path: " + std::string(STATE_ROOT));
    }
  }
  EXPECT_TRUE(grace);
  EXPECT_TRUE(hostname) << "AGENT_HOSTNAME must come from the node's name";
  EXPECT_TRUE(state_volume) << "the state root must be a hostPath volume";
  EXPECT_TRUE(contains(trimmed, "mountPath: " + std::string(STATE_ROOT)));
  EXPECT_TRUE(contains(trimmed, "defaultMode: 0400"));
  // The only liveness probe is the heartbeat's age, which a master outage never lets grow.
  bool probe = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].ends_with("livenessProbe:")) continue;
    probe = true;
    const auto block = block_after(lines, i);
    EXPECT_TRUE(contains(block,
                         "- test $(( $(date +%s) - $(stat -c %Y /run/tovik-agent/heartbeat) "
                         ")) -lt 120"));
    for (const auto& l : block) EXPECT_EQ(l.find("httpGet"), std::string::npos);
  }
  EXPECT_TRUE(probe);
  EXPECT_TRUE(contains(trimmed, "value: /run/tovik-agent/heartbeat"));
}

TEST(DeployDaemonSet, DescribesTheNodeAndReplacesPodsOneAtATimePerNode) {
  std::vector<std::string> trimmed;
  for (const auto& l : lines_of(SOURCE_DIR + "/deploy/kubernetes/daemonset.yaml")) {
    const auto first = l.find_first_not_of(' ');
    if (first != std::string::npos && l[first] != '#') trimmed.push_back(l.substr(first));
  }
  for (const char* line :
       {"hostNetwork: true", "dnsPolicy: ClusterFirstWithHostNet",
        "priorityClassName: system-node-critical", "automountServiceAccountToken: false",
        "type: RuntimeDefault", "maxUnavailable: 10%", "maxSurge: 0", "- name: AGENT_MEMORY_SOURCE",
        "value: machine", "- name: NVIDIA_DRIVER_CAPABILITIES", "value: utility",
        "- name: NVIDIA_VISIBLE_DEVICES", "value: all"}) {
    EXPECT_TRUE(contains(trimmed, line)) << line;
  }
}

TEST(DeployFiles, NameTheVersionOfPyprojectAndLogWithEveryField) {
  const std::string version = get_version();
  const auto image = lines_of(SOURCE_DIR + "/deploy/container/Dockerfile");
  EXPECT_TRUE(contains(image, "      org.opencontainers.image.version=\"" + version + "\" \\"));
  EXPECT_TRUE(contains(lines_of(SOURCE_DIR + "/deploy/kubernetes/daemonset.yaml"),
                       "          image: tovik-agent:" + version));
  EXPECT_TRUE(
      contains(lines_of(SOURCE_DIR + "/deploy/tovik-agent.env"), "AGENT_LOG_FORMAT=logfmt"));
  // The README's docker commands tag and run the image the DaemonSet names.
  const std::string readme = fixtures::slurp(SOURCE_DIR + "/README.md");
  EXPECT_NE(readme.find("-t tovik-agent:" + version + " \\"), std::string::npos);
  EXPECT_NE(readme.find("/private/tovik/agent:/private/tovik/agent tovik-agent:" + version + "\n"),
            std::string::npos);
  EXPECT_EQ(readme.find("tovik-agent:latest"), std::string::npos);
  // One log format everywhere: the DaemonSet's too.
  const auto daemonset = lines_of(SOURCE_DIR + "/deploy/kubernetes/daemonset.yaml");
  const auto format =
      std::find(daemonset.begin(), daemonset.end(), "            - name: AGENT_LOG_FORMAT");
  ASSERT_NE(format, daemonset.end());
  EXPECT_EQ(*(format + 1), "              value: logfmt");
}

TEST(DeployImage, StopsWithSigtermAndKeepsTheStateRootOutside) {
  const auto lines = lines_of(SOURCE_DIR + "/deploy/container/Dockerfile");
  EXPECT_TRUE(contains(lines, "STOPSIGNAL SIGTERM"));
  EXPECT_TRUE(contains(lines, "ENTRYPOINT [\"/usr/bin/tovik-agent\"]"));
  // The one volume is the state root: a volume below it would hide the host's health files.
  EXPECT_TRUE(contains(lines, "VOLUME [\"" + std::string(STATE_ROOT) + "\"]"));
}

// Not root anywhere it ships: the unit's user with one capability, the image's fixed user, the
// DaemonSet's with none, and only its init container as root with CAP_CHOWN and CAP_FOWNER.
TEST(DeployEverywhere, RunsAsItsOwnUser) {
  const auto unit = unit_settings();
  EXPECT_EQ(only(unit, "User"), "tovik-agent");
  EXPECT_EQ(only(unit, "Group"), "tovik-agent");
  EXPECT_EQ(only(unit, "CapabilityBoundingSet"), "CAP_DAC_READ_SEARCH");
  EXPECT_EQ(only(unit, "AmbientCapabilities"), "CAP_DAC_READ_SEARCH");
  EXPECT_EQ(only(unit, "ExecStartPre"),
            "+@CMAKE_INSTALL_FULL_LIBEXECDIR@/tovik-agent/tovik-agent-chown-state tovik-agent");
  EXPECT_TRUE(contains(lines_of(SOURCE_DIR + "/deploy/container/Dockerfile"), "USER 10001:10001"));

  const auto lines = lines_of(SOURCE_DIR + "/deploy/kubernetes/daemonset.yaml");
  std::vector<std::vector<std::string>> contexts;  // every securityContext block
  std::vector<std::string> init;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ends_with("securityContext:")) contexts.push_back(block_after(lines, i));
    if (lines[i].ends_with("initContainers:")) init = block_after(lines, i);
  }
  ASSERT_EQ(contexts.size(), 3u);  // the pod's, the init container's, the agent's
  for (const auto& context : {contexts[0], contexts[2]}) {
    EXPECT_TRUE(contains(context, "runAsNonRoot: true"));
    EXPECT_TRUE(contains(context, "runAsUser: 10001"));
    EXPECT_TRUE(contains(context, "runAsGroup: 10001"));
  }
  EXPECT_TRUE(contains(contexts[0], "fsGroup: 10001"));
  EXPECT_TRUE(contains(contexts[2], "drop: [\"ALL\"]"));
  EXPECT_FALSE(std::any_of(contexts[2].begin(), contexts[2].end(),
                           [](const std::string& l) { return l.starts_with("add:"); }));
  for (const char* line : {"readOnlyRootFilesystem: true", "allowPrivilegeEscalation: false"}) {
    EXPECT_TRUE(contains(contexts[1], line)) << line;
    EXPECT_TRUE(contains(contexts[2], line)) << line;
  }
  EXPECT_TRUE(contains(contexts[1], "add: [\"CHOWN\", \"FOWNER\"]"));
  EXPECT_TRUE(contains(contexts[1], "runAsUser: 0"));
  EXPECT_TRUE(contains(init,
                       "command: [\"/usr/libexec/tovik-agent/tovik-agent-chown-state\", "
                       "\"10001:10001\","));
}

// The manual pages' exit statuses are the programs' own, each listed once.
TEST(ManualPages, ExitStatusesAreThePrograms) {
  const auto statuses_in = [](const std::string& page) {
    std::string text = fixtures::slurp(SOURCE_DIR + "/deploy/man/" + page);
    text = text.substr(text.find(".SH EXIT STATUS"));
    text = text.substr(0, text.find(".SH SEE ALSO"));
    std::set<int> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // ".B 0" (a tagged paragraph) or "0: ..." (a list)
      if (line.starts_with(".B ") && line.size() > 3 && std::isdigit(line[3])) {
        found.insert(std::stoi(line.substr(3)));
      } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
                 line.find(':') != std::string::npos) {
        found.insert(std::stoi(line));
      }
    }
    return found;
  };
  EXPECT_EQ(statuses_in("tovik-agent.8"),
            (std::set<int>{EXIT_STOPPED, EXIT_CONFIGURATION, EXIT_ANOTHER_AGENT,
                           EXIT_UNREADABLE_STATE, EXIT_START_FAILURE}));
  EXPECT_EQ(
      statuses_in("tovik-agent-check.8"),
      (std::set<int>{CHECK_CLEAN, CHECK_REFUSED, CHECK_WARNINGS, CHECK_CANNOT_WORK, CHECK_USAGE}));
}

}  // namespace
}  // namespace tovik::agent
