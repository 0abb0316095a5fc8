// Peak memory of parsing large documents, as a ratio to their size: a 16 MiB `[0,0,...]` (the
// reader's worst shape), a 16 MiB health file of the usual kind and a 10 MB node object (what
// node.json holds after a report of 10,000 health files). Each case runs in a child process
// whose peak resident memory is reset just before the parse. Run by hand:
//   build/bench/tovik_json_memory_bench
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "app/json.hpp"
#include "health_files.hpp"

namespace {

using namespace tovik::agent;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

std::string zeros(std::size_t bytes) {
  std::string text = "[0";
  while (text.size() + 3 <= bytes) text += ",0";
  return text + "]";
}

// An array of health findings of about 1 KiB each, up to `bytes`.
std::string health_file(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() + 1100 < bytes; ++i) {
    if (i > 0) text += ',';
    text += bench::health_file_text(i);
  }
  return text + "]";
}

// A node object whose last report carries 10,000 health files of 1 KiB.
std::string node_object() {
  std::string text =
      "{\"id\":\"node-1\",\"name\":\"bench\",\"type\":\"agent\",\"last_report\":{\"timestamp\":"
      "\"2025-03-01T06:05:09Z\",\"health\":{";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) text += ',';
    text += "\"check-" + std::to_string(i) + "\":" + bench::health_file_text(i);
  }
  return text + "}}}";
}

void measure(const char* name, const std::function<std::string()>& make) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string text = make();
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
    const long before = status_kib("VmRSS:");
    std::string outcome = "parsed";
    try {
      const JsonValue value = parse_json(text);
    } catch (const JsonParseError& e) {
      outcome = std::string("refused: ") + e.what();
    }
    const long peak = status_kib("VmHWM:");
    const double mib = text.size() / 1048576.0;
    std::printf("%-34s %6.1f MiB text, parse peak +%7.1f MiB = %5.2f x the text; %s\n", name, mib,
                (peak - before) / 1024.0, (peak - before) / 1024.0 / mib, outcome.c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  std::printf("budget per document: %zu MiB\n", JSON_PARSE_BUDGET_BYTES >> 20);
  measure("16 MiB [0,0,...]", [] { return zeros(16u << 20); });
  measure("4 MiB [0,0,...]", [] { return zeros(4u << 20); });
  measure("16 MiB health file (1 KiB findings)", [] { return health_file(16u << 20); });
  measure("10 MB node object (10,000 files)", node_object);
  return 0;
}
