// /proc/meminfo and the cgroup's memory.max: the memory figure is what the reader returns (a
// size, never negative, in whole KiB for MemTotal) or its clean failure.
#include "app/collector.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

TOVIK_FUZZ_TARGET(meminfo) {
  const std::string_view text = fuzz::text_of(data, size);
  try {
    const std::int64_t total = detail::meminfo_total_of(text, "/proc/meminfo");
    fuzz::check(total >= 0, "MemTotal is never negative");
    fuzz::check(total % 1024 == 0, "MemTotal is whole KiB");
    if (text.find("MemTotal:") == std::string_view::npos) {
      fuzz::check(total == 0, "no MemTotal line, no memory");
    }
  } catch (const std::runtime_error&) {
  }
  if (const auto limit = detail::memory_max_of(text)) {
    fuzz::check(*limit >= 0, "a memory limit is never negative");
  }
  return 0;
}
