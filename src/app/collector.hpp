// The node metadata sent with every registration: host-name fields, outgoing IPv4 address,
// processor, memory and GPU counts. Each probe falls back to a neutral value with one log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "app/json.hpp"
#include "app/process.hpp"

namespace tovik::agent {

inline constexpr std::string_view HOSTNAME_PATTERN = "^([^-]+)-([^-]+)-([^-]+)-.*$";

// The fixed system sources the probes read, replaceable so tests can point them elsewhere.
struct SystemSources {
  std::string memory_max_path = "/sys/fs/cgroup/memory.max";
  std::string meminfo_path = "/proc/meminfo";
  std::string gpu_tool = "nvidia-smi";
  std::chrono::milliseconds gpu_tool_limit = std::chrono::seconds(5);
  // After the limit and SIGKILL: how long the tool is waited for, and how.
  std::chrono::milliseconds gpu_tool_kill_grace = KILL_GRACE;
  ChildWaiter gpu_tool_waiter = real_waitpid;
  // A public resolver; connecting a UDP socket to it only selects the route, nothing is sent.
  std::string route_probe_address = "8.8.8.8";
};

// The metadata object, members in this order: hostname, ip, env, user, instance, cpu_number,
// memory_in_bytes, gpu_number. Each probe falls back to a neutral value with its log line;
// only a /proc/meminfo that cannot be read or holds no integer MemTotal throws (a
// std::system_error or std::runtime_error), which fails that registration attempt. May start
// the GPU tool (a child process, killed at its time limit).
JsonValue collect_metadata(const AgentConfig& config, const SystemSources& sources = {});

namespace detail {

struct HostnameFields {
  std::string env, user, instance;
  bool operator==(const HostnameFields&) const = default;
};

HostnameFields parse_hostname(const std::string& hostname);
std::string detect_ip_address(const SystemSources& sources = {});

// The host and port of a normalised endpoint ("http://user:pw@[::1]:8080/x": "::1", "8080"); the
// port is the scheme's when none is given, the host empty when there is none.
struct EndpointHost {
  std::string host, port;
  bool operator==(const EndpointHost&) const = default;
};
EndpointHost endpoint_host(std::string_view endpoint);
// The agent's own address on the route to the master (AGENT_IP_SOURCE=master): the endpoint's
// host resolved (IPv4 or IPv6, in the resolver's order), a UDP socket connected to it and its
// local address taken; nothing is sent. Nothing when no address of it can be reached.
std::optional<std::string> master_route_address(std::string_view endpoint);
std::int64_t detect_cpu_count();
// The cgroup v2 limit, when there is one and `source` is cgroup, else MemTotal.
std::int64_t detect_memory_bytes(const SystemSources& sources = {},
                                 MemorySource source = MemorySource::cgroup);
// The lines of `nvidia-smi -L`. 0 GPUs when the tool is missing, fails, times out or is still
// left behind from an earlier probe (then no second one is started).
// Runs the GPU tool with gpu_tool_environment() of the process environment.
std::int64_t detect_gpu_count(const SystemSources& sources = {});

// What of `environment` ("NAME=value" entries, null-terminated) the GPU tool gets: PATH, HOME,
// LANG, LC_*, TZ, LD_LIBRARY_PATH, NVIDIA_* and CUDA_*, unchanged, and nothing else (no
// endpoint, no setting, no notification socket: the tool is not the agent's to trust).
std::vector<std::string> gpu_tool_environment(const char* const* environment);
// What a cgroup v2 memory.max holds: the limit, or nothing for "max", an empty file or a value
// that is no integer (WARNING "Failed to parse memory.max, falling back").
std::optional<std::int64_t> memory_max_of(std::string_view text);
// MemTotal of a /proc/meminfo's text, in bytes; 0 without a MemTotal line; std::runtime_error
// for a MemTotal that is no integer of kB, or too large in bytes (`path` names the file).
std::int64_t meminfo_total_of(std::string_view text, const std::string& path);
// Lines holding at least one non-blank character; CR LF and lone CR count as line breaks.
std::int64_t count_nonblank_lines(std::string_view text);
// False for a name the resolver cannot take: an empty label or a label over 63 characters.
bool is_resolvable_name(std::string_view name);

}  // namespace detail
}  // namespace tovik::agent
