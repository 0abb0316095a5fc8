#include "app/metrics.hpp"

#include <cstdio>

#include "app/file.hpp"
#include "app/log.hpp"
#include "app/state.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent");

// Keeps the fraction: a time 1500 ms after the epoch gives 1.5.
double seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A label value: backslash, double quote and line feed escaped.
std::string label_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // Becomes two characters, a backslash and an n, so that the sample stays on one line; the raw
    // line feed must not follow them, hence the continue.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Seventeen significant digits are enough to read back the same double, and a whole number such as
// 1700000000 prints without fraction or exponent. The longest finite result, with sign and
// three-digit exponent, has 24 characters.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Gathers the text family by family: family() has to come before its samples, because the format
// wants the HELP and TYPE lines first and a family's samples in one group.
class Exposition {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // Nothing is escaped here: `series` arrives with its labels and braces, so free text in a label
  // must have gone through label_value.
  void sample(const std::string& series, double value) {
    text_ += series + " " + number(value) + "\n";
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

// Shares consecutive_failures with report(): two failed registrations and then a failed report
// give 3, and one success of either kind sets it back to 0.
void AgentMetrics::registration(bool success) {
  (success ? registrations_success : registrations_failure) += 1;
  consecutive_failures = success ? 0 : consecutive_failures + 1;
}

void AgentMetrics::report(bool success, std::chrono::system_clock::time_point now, bool on_change) {
  (success ? reports_success : reports_failure) += 1;
  (on_change ? reports_on_change : reports_on_interval) += 1;
  consecutive_failures = success ? 0 : consecutive_failures + 1;
  if (success) last_report_success = now;
}

std::string metrics_text(const AgentMetrics& m) {
  Exposition e;
  e.family("tovik_agent_build_info", "gauge",
           "The agent's version and the commit it was built from, as labels; always 1.");
  e.sample("tovik_agent_build_info{version=\"" + label_value(m.version) + "\",revision=\"" +
               label_value(m.revision) + "\"}",
           1);
  e.family("tovik_agent_start_time_seconds", "gauge",
           "When the agent started, in seconds since the Unix epoch.");
  e.sample("tovik_agent_start_time_seconds", seconds_of(m.start_time));
  e.family("tovik_agent_registrations_total", "counter", "Registration attempts, by result.");
  e.sample("tovik_agent_registrations_total{result=\"success\"}",
           static_cast<double>(m.registrations_success));
  e.sample("tovik_agent_registrations_total{result=\"failure\"}",
           static_cast<double>(m.registrations_failure));
  e.family("tovik_agent_reports_total", "counter", "Status reports, by result.");
  e.sample("tovik_agent_reports_total{result=\"success\"}", static_cast<double>(m.reports_success));
  e.sample("tovik_agent_reports_total{result=\"failure\"}", static_cast<double>(m.reports_failure));
  e.family("tovik_agent_report_causes_total", "counter",
           "Status reports, by what started them: the interval (the first report too) or a "
           "change in the health directory (AGENT_REPORT_ON_CHANGE).");
  e.sample("tovik_agent_report_causes_total{cause=\"interval\"}",
           static_cast<double>(m.reports_on_interval));
  e.sample("tovik_agent_report_causes_total{cause=\"change\"}",
           static_cast<double>(m.reports_on_change));
  e.family("tovik_agent_last_report_success_timestamp_seconds", "gauge",
           "When the last status report succeeded, in seconds since the Unix epoch; 0 before "
           "the first.");
  e.sample("tovik_agent_last_report_success_timestamp_seconds",
           m.last_report_success ? seconds_of(*m.last_report_success) : 0);
  e.family("tovik_agent_consecutive_failures", "gauge",
           "Registration attempts or status reports that failed in a row, up to now.");
  e.sample("tovik_agent_consecutive_failures", static_cast<double>(m.consecutive_failures));
  e.family("tovik_agent_health_files", "gauge",
           "Health files of the last status cycle: shipped, skipped, or stuck (a read that did "
           "not answer in time).");
  e.sample("tovik_agent_health_files{state=\"shipped\"}",
           static_cast<double>(m.health_files_shipped));
  e.sample("tovik_agent_health_files{state=\"skipped\"}",
           static_cast<double>(m.health_files_skipped));
  e.sample("tovik_agent_health_files{state=\"stuck\"}", static_cast<double>(m.health_files_stuck));
  e.family("tovik_agent_report_body_bytes", "gauge",
           "Size of the last status report's body, uncompressed, in bytes.");
  e.sample("tovik_agent_report_body_bytes", static_cast<double>(m.report_body_bytes));
  e.family("tovik_agent_cycle_duration_seconds", "gauge",
           "How long the last status cycle took, health files, request and reply included.");
  e.sample("tovik_agent_cycle_duration_seconds", m.cycle_duration_seconds);
  e.family("tovik_agent_credential_reloads_total", "counter",
           "Credential files taken into use again after a change or a reload request.");
  e.sample("tovik_agent_credential_reloads_total", static_cast<double>(m.credential_reloads));
  e.family("tovik_agent_master_endpoint_info", "gauge",
           "The master endpoint requests go to now, as a label (its password masked); always 1.");
  e.sample("tovik_agent_master_endpoint_info{endpoint=\"" + label_value(m.master_endpoint) + "\"}",
           1);
  e.family("tovik_agent_master_endpoint_switches_total", "counter",
           "Times another master endpoint became the current one.");
  e.sample("tovik_agent_master_endpoint_switches_total",
           static_cast<double>(m.master_endpoint_switches));
  if (m.client_certificate_expiry) {
    e.family("tovik_agent_client_certificate_expiry_timestamp_seconds", "gauge",
             "When the client certificate expires, in seconds since the Unix epoch.");
    e.sample("tovik_agent_client_certificate_expiry_timestamp_seconds",
             static_cast<double>(m.client_certificate_expiry->time_since_epoch().count()));
  }
  return e.take();
}

void MetricsFile::write(const AgentMetrics& metrics) {
  if (path_.empty()) return;
  // Readable by the exporter, whatever user it runs as. Its directory is not made (it is the
  // exporter's), nor reached through a link that someone but root could point elsewhere.
  failure_.run(LOG, path_, [&] {
    // The text is complete before replace_file_in is entered, so an exception while rendering
    // leaves the old file as it was.
    replace_file_in(open_directory_through_root_links(parent_of(path_)), path_,
                    metrics_text(metrics), 0644);
  });
}

}  // namespace tovik::agent
