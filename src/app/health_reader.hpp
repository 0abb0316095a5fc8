// The health directory: one JSON file per health finding, written by other processes, read
// afresh every report cycle into one object keyed by file stem.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/json.hpp"

namespace tovik::agent {

// A health file larger than this is refused before it is read (the master's reply limit too).
inline constexpr std::size_t MAX_HEALTH_FILE_BYTES = 16 * 1024 * 1024;
// The health text one cycle ships at most, counted in the compact bytes of its members.
inline constexpr std::size_t MAX_CYCLE_HEALTH_BYTES = 64 * 1024 * 1024;

// Writes the health object to `out` in its compact form: one member per readable
// `<prefix>-*.json` file, in byte-wise name order, each file validated and written in one pass
// (through the tree only when it repeats a member name). Returns the member names.
// Nothing here ends a cycle: a bad file is skipped with a warning, and a directory that cannot
// be examined or listed gives a warning and an empty object. With `max_age_seconds`, a file
// last modified longer ago than that is skipped too (WARNING "Skipping stale health file").
// The files that would take the members past MAX_CYCLE_HEALTH_BYTES, and every later one, are
// skipped with one WARNING "Health files exceed the cycle budget; skipping the rest".
std::vector<std::string> write_health_object(
    const std::string& path, JsonPieces& out, NonFinite non_finite = NonFinite::as_null,
    std::int64_t max_age_seconds = 0,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::size_t budget = MAX_CYCLE_HEALTH_BYTES);

// The same health object as a value, non-finite numbers kept (for tests and tools).
JsonValue read_health_directory(
    const std::string& path, std::int64_t max_age_seconds = 0,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Says when the health object turns empty: INFO "No health files in the health directory" at
// the first cycle that is empty and at each empty cycle after one that was not.
class EmptyHealthNotice {
 public:
  void observe(bool empty, const std::string& health_dir);

 private:
  bool told_ = false;
};

}  // namespace tovik::agent
