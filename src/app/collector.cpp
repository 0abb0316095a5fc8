#include "app/collector.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>

#include "app/ascii.hpp"
#include "app/file.hpp"
#include "app/integer.hpp"
#include "app/log.hpp"
#include "app/process.hpp"

// POSIX leaves this declaration to the program. detect_gpu_count passes it through
// gpu_tool_environment, so the child gets only the filtered entries.
extern char** environ;

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.collector");

std::string dotted(const in_addr& address) {
  // INET_ADDRSTRLEN is 16, room for the longest dotted form, 15 characters, and its NUL.
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, buf, sizeof buf);
  return buf;
}

// The local address the system picks for the route to `target`; nothing is sent.
std::optional<std::string> route_local_address(const std::string& target) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  // inet_pton takes numeric IPv4 text only, so a host name or an IPv6 address as `target` ends
  // here with no answer and no DNS query.
  if (::inet_pton(AF_INET, target.c_str(), &remote.sin_addr) != 1) return std::nullopt;
  // connect on a datagram socket only records the peer, but to do so the kernel must choose a
  // route and with it a source address, which getsockname then reads. With no route it fails here,
  // and detect_ip_address goes on to the host name.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  return dotted(local.sin_addr);
}

// The local address of a UDP socket connected to `remote` (nothing is sent), in text form.
std::optional<std::string> local_address_towards(const addrinfo& remote) {
  // The socket takes the family of the resolver's entry. An IPv6 entry on a host without IPv6
  // therefore fails at socket or connect, and master_route_address moves on to the next one.
  Fd sock(::socket(remote.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock || ::connect(sock.get(), remote.ai_addr, remote.ai_addrlen) != 0) return std::nullopt;
  // sockaddr_storage has room for either family; ss_family, filled in by getsockname, then decides
  // which structure the address is read from.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* address =
      local.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
  if (::inet_ntop(local.ss_family, address, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> resolve_ipv4(const std::string& name) {
  if (!detail::is_resolvable_name(name)) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // getaddrinfo allocated the list, so freeaddrinfo must release it, after dotted has made its
  // copy. The first entry is the one used, and the AF_INET hint is what makes the cast to
  // sockaddr_in valid.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  return dotted(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
}

std::optional<std::int64_t> read_memory_max(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path);
  } catch (const std::system_error& e) {
    LOG.warning("Failed to read memory.max, falling back", {{"error", std::string(e.what())}});
    return std::nullopt;
  }
  if (!text) {
    LOG.debug("cgroup memory.max not found, falling back to /proc/meminfo");
    return std::nullopt;
  }
  return detail::memory_max_of(*text);
}

}  // namespace

std::optional<std::int64_t> detail::memory_max_of(std::string_view text) {
  const std::string_view value = trim_spaces(text);
  if (value.empty() || value == "max") return std::nullopt;
  const ParsedInteger parsed = parse_decimal_integer(value);
  // A limit below nothing is no limit a kernel writes: not a size to report.
  if (parsed.status != ParsedInteger::Status::ok || parsed.value < 0) {
    LOG.warning("Failed to parse memory.max, falling back", {{"value", std::string(value)}});
    return std::nullopt;
  }
  return parsed.value;
}

namespace {

// Splits on runs of blanks, so the padding in /proc/meminfo yields no empty fields. The views
// point into the text behind `line`, which must outlive them.
std::vector<std::string_view> split_on_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // With blanks at the end of the line, i and start meet at its end; without this test they
    // would add an empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::int64_t read_meminfo_total(const std::string& path) {
  const std::optional<std::string> text = read_file_if_exists(path);
  if (!text) {
    LOG.error("/proc/meminfo not found; defaulting memory to 0");
    return 0;
  }
  return detail::meminfo_total_of(*text, path);
}

}  // namespace

std::int64_t detail::meminfo_total_of(std::string_view text, const std::string& path) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (!line.starts_with("MemTotal:")) continue;
    const std::vector<std::string_view> fields = split_on_spaces(line);
    if (fields.size() < 2) continue;
    const ParsedInteger parsed = parse_decimal_integer(fields[1]);
    if (parsed.status != ParsedInteger::Status::ok || parsed.value < 0 ||
        parsed.value > std::numeric_limits<std::int64_t>::max() / 1024) {
      throw std::runtime_error("MemTotal value in " + path + " is not an integer");
    }
    return parsed.value * 1024;
  }
  return 0;
}

namespace detail {

// HOSTNAME_PATTERN read by hand: a regular expression engine would cost the agent half a
// megabyte of memory for the whole of its life. Three fields of at least one byte before the
// third '-', and no line break after it ('.' matches none).
HostnameFields parse_hostname(const std::string& hostname) {
  const std::size_t first = hostname.find('-');
  // Once a '-' is missing, npos is handed on and not used as a start: npos + 1 wraps to 0, and the
  // search would begin again at the front.
  const std::size_t second = first == std::string::npos ? first : hostname.find('-', first + 1);
  const std::size_t third = second == std::string::npos ? second : hostname.find('-', second + 1);
  // In "prod-alice-7-x" the dashes stand at 4, 10 and 12, which gives "prod", "alice" and "7"; the
  // rest is dropped. In "a--b-c" they start at 1 and 2, so the second field is empty and the name
  // does not match.
  if (third != std::string::npos && first > 0 && second > first + 1 && third > second + 1 &&
      hostname.find_first_of("\n\r", third + 1) == std::string::npos) {
    return {hostname.substr(0, first), hostname.substr(first + 1, second - first - 1),
            hostname.substr(second + 1, third - second - 1)};
  }
  LOG.warning("Hostname does not match expected pattern", {{"hostname", hostname}});
  return {};
}

bool is_resolvable_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '.') name.remove_suffix(1);  // a final dot marks a fully qualified name
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const auto len = (dot == std::string_view::npos ? name.size() : dot) - start;
    // "a..b" fails on its empty middle label, and "." fails because nothing is left once its final
    // dot is removed; "a." passes as "a".
    if (len == 0 || len > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

EndpointHost endpoint_host(std::string_view endpoint) {
  if (endpoint.find("://") == std::string_view::npos) return {};
  try {
    EndpointParts parts = parse_endpoint(endpoint);  // as libcurl reads it
    return {std::move(parts.host), std::move(parts.port)};
  } catch (const ConfigError&) {
    // An endpoint that cannot be parsed counts as one without a host, so master_route_address
    // gives no answer and collect_metadata uses the usual address.
    return {};
  }
}

std::optional<std::string> master_route_address(std::string_view endpoint) {
  const EndpointHost target = endpoint_host(endpoint);
  if (target.host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // both families, in the resolver's order, as libcurl takes them
  // Naming one socket type keeps getaddrinfo from listing the same address once per type; it
  // matches the socket local_address_towards opens.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (auto local = local_address_towards(*a)) return local;
  }
  return std::nullopt;
}

std::string detect_ip_address(const SystemSources& sources) {
  if (auto address = route_local_address(sources.route_probe_address)) return *address;
  LOG.debug("UDP socket trick failed; falling back to hostname lookup");
  std::optional<std::string> resolved;
  try {
    // The host name lookup can throw. It is caught so that the loopback default below is still
    // reached.
    resolved = resolve_ipv4(system_hostname());
  } catch (const std::system_error&) {
  }
  if (resolved) return *resolved;
  LOG.warning("Unable to resolve hostname to IP; defaulting to 127.0.0.1");
  return "127.0.0.1";
}

std::int64_t detect_cpu_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which is reported as 0.
  return online < 1 ? 0 : online;
}

std::int64_t detect_memory_bytes(const SystemSources& sources, MemorySource source) {
  if (source == MemorySource::cgroup) {
    if (auto limit = read_memory_max(sources.memory_max_path)) return *limit;
  }
  return read_meminfo_total(sources.meminfo_path);
}

std::int64_t count_nonblank_lines(std::string_view text) {
  std::int64_t count = 0;
  bool blank = true;
  bool in_line = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      if (in_line && !blank) ++count;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      blank = true;
      in_line = false;
      continue;
    }
    in_line = true;
    if (!is_space(c)) blank = false;
  }
  // A last line without a line break is counted here: "GPU 0\nGPU 1" gives one in the loop and one
  // at this point.
  if (in_line && !blank) ++count;
  return count;
}

std::vector<std::string> gpu_tool_environment(const char* const* environment) {
  // These end in '=' to match whole names: "PATH=" does not take "PATH_X=1". The prefixes below
  // have none, so "LC_" takes both "LC_ALL=C" and "LC_TIME=C".
  static constexpr std::string_view NAMES[] = {
      "PATH=", "HOME=", "LANG=", "TZ=", "LD_LIBRARY_PATH="};
  static constexpr std::string_view PREFIXES[] = {"LC_", "NVIDIA_", "CUDA_"};
  std::vector<std::string> kept;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.find('=') == std::string_view::npos) continue;
    const auto starts = [&](std::string_view p) { return text.starts_with(p); };
    if (std::any_of(std::begin(NAMES), std::end(NAMES), starts) ||
        std::any_of(std::begin(PREFIXES), std::end(PREFIXES), starts)) {
      kept.emplace_back(text);
    }
  }
  return kept;
}

std::int64_t detect_gpu_count(const SystemSources& sources) {
  const auto invocation_failed = [&](const std::string& reason) {
    LOG.warning("nvidia-smi invocation failed", {{"error", reason}});
    return std::int64_t{0};
  };
  // Tested before a new start, so that tools which cannot be ended do not pile up with repeated
  // probes.
  if (const std::vector<pid_t> stuck = left_behind_children(); !stuck.empty()) {
    return invocation_failed("An earlier '" + sources.gpu_tool + " -L' (pid " +
                             std::to_string(stuck.front()) + ") has not ended; not started again");
  }
  ProcessResult result;
  try {
    result = run_process({sources.gpu_tool, "-L"}, sources.gpu_tool_limit, sources.gpu_tool_waiter,
                         sources.gpu_tool_kill_grace, gpu_tool_environment(environ));
  } catch (const std::system_error& e) {
    return invocation_failed(e.what());
  }
  if (result.not_found) {
    LOG.debug("nvidia-smi not available; assuming 0 GPUs");
    return 0;
  }
  // This does not end the probe: the pid is logged, and the checks below still decide the result.
  if (result.left_behind != 0) {
    LOG.warning("GPU tool did not end after SIGKILL; left behind",
                {{"pid", static_cast<std::int64_t>(result.left_behind)}});
  }
  if (result.timed_out) {
    return invocation_failed("Command '" + sources.gpu_tool + " -L' timed out after " +
                             std::to_string(sources.gpu_tool_limit.count()) + " ms");
  }
  // Both streams are tested before either is used, since stderr goes into a log field below.
  if (!is_valid_utf8(result.stdout_text) || !is_valid_utf8(result.stderr_text)) {
    return invocation_failed("Output of '" + sources.gpu_tool + " -L' is not valid UTF-8");
  }
  if (result.exit_code != 0) {
    LOG.debug("nvidia-smi returned non-zero",
              {{"stderr", std::string(trim_spaces(result.stderr_text))}});
    return 0;
  }
  return count_nonblank_lines(result.stdout_text);
}

}  // namespace detail

JsonValue collect_metadata(const AgentConfig& config, const SystemSources& sources) {
  const detail::HostnameFields fields = detail::parse_hostname(config.hostname);
  JsonObject meta;
  meta.set("hostname", config.hostname);
  // Stays empty when the source is not the master and also when no route to it is found; both lead
  // to detect_ip_address below.
  std::optional<std::string> ip;
  if (config.network.ip_source == IpSource::master) {
    ip = detail::master_route_address(config.master_endpoint);
    if (!ip) LOG.debug("No route to the master found; using the usual address");
  }
  meta.set("ip", ip ? std::move(*ip) : detail::detect_ip_address(sources));
  meta.set("env", fields.env);
  meta.set("user", fields.user);
  meta.set("instance", fields.instance);
  meta.set("cpu_number", detail::detect_cpu_count());
  meta.set("memory_in_bytes", detail::detect_memory_bytes(sources, config.fleet.memory_source));
  meta.set("gpu_number", detail::detect_gpu_count(sources));
  return meta;
}

}  // namespace tovik::agent
