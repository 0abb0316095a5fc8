// The metrics file (AGENT_METRICS_FILE): what the node's monitoring needs to know of the agent,
// in the Prometheus text exposition format 0.0.4 that the node exporter's textfile collector
// reads, replaced atomically after every registration attempt and every report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/log.hpp"

namespace tovik::agent {

struct AgentMetrics {
  std::string version;
  std::string revision;  // the commit of the build, or "unknown"
  std::chrono::system_clock::time_point start_time{};
  std::int64_t registrations_success = 0, registrations_failure = 0;
  std::int64_t reports_success = 0, reports_failure = 0;
  std::int64_t reports_on_interval = 0, reports_on_change = 0;  // what started them
  std::optional<std::chrono::system_clock::time_point> last_report_success;
  std::int64_t consecutive_failures = 0;  // registrations or reports, the latest in a row
  std::int64_t health_files_shipped = 0, health_files_skipped = 0;  // of the last cycle
  std::int64_t health_files_stuck = 0;                              // of the last cycle
  std::int64_t report_body_bytes = 0;                               // of the last cycle
  double cycle_duration_seconds = 0;                                // of the last cycle
  std::int64_t credential_reloads = 0;
  std::string master_endpoint;  // the current one, its password masked
  std::int64_t master_endpoint_switches = 0;
  std::optional<std::chrono::sys_seconds> client_certificate_expiry;  // far-future dates included

  void registration(bool success);
  void report(bool success, std::chrono::system_clock::time_point now, bool on_change = false);
};

// The exposition text: # HELP and # TYPE lines and one sample per series.
std::string metrics_text(const AgentMetrics& metrics);

// Writes the metrics file when `path` is set: a temporary file beside it whose name does not end
// in ".prom" (the collector would read it half-written), mode 0644, then a rename. A failure is
// one WARNING "Metrics file cannot be written" per change of error, never fatal.
class MetricsFile {
 public:
  explicit MetricsFile(std::string path = "") : path_(std::move(path)) {}
  bool enabled() const { return !path_.empty(); }
  void write(const AgentMetrics& metrics);

 private:
  std::string path_;
  FailureNotice failure_{"Metrics file cannot be written"};
};

}  // namespace tovik::agent
