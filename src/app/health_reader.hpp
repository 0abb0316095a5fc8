// The health directory: one JSON file per health finding, written by other processes, read
// afresh every report cycle into one object keyed by file stem.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"

namespace tovik::agent {

// A health file larger than this is refused before it is read (the master's reply limit too).
inline constexpr std::size_t MAX_HEALTH_FILE_BYTES = 16 * 1024 * 1024;
// What the tree of a health file that repeats a member name may cost (the one pass needs none):
// twice the largest file, so that every realistic file fits and the cycle's peak stays bounded.
inline constexpr std::size_t HEALTH_TREE_BUDGET_BYTES = 2 * MAX_HEALTH_FILE_BYTES;
// The health text one cycle ships at most, counted in the compact bytes of its members.
inline constexpr std::size_t MAX_CYCLE_HEALTH_BYTES = 64 * 1024 * 1024;

// Whether the reader would ship a file of this name: "<prefix>-<rest>.json".
bool is_health_file_name(std::string_view name);

// What became of one `*.json` file of the directory in a cycle.
struct HealthFileVerdict {
  std::string file;
  bool shipped = false;
  // Why it was skipped: "not a health file", "name is not valid UTF-8", "stale: N s old",
  // "over the file limit (N bytes)", "unreadable: <system text>", "invalid: <parser message>",
  // "over the cycle budget"; empty when shipped.
  std::string reason;
  std::size_t bytes = 0;    // the compact value's size, when shipped
  bool health_file = true;  // false for a name without a prefix: listed, but no health file
};

// How many health files (prefixed `*.json` names) a cycle shipped, skipped, and left out
// because their read did not answer in time (stuck, counted apart from the skipped).
struct HealthCounts {
  std::int64_t shipped = 0, skipped = 0, stuck = 0;
};

// What one cycle's reading may cost and what it does between files.
struct HealthReadOptions {
  NonFinite non_finite = NonFinite::as_null;
  // A file last modified longer ago than this is skipped (WARNING "Skipping stale health
  // file"); 0 means no limit.
  std::int64_t max_age_seconds = 0;
  std::size_t budget = MAX_CYCLE_HEALTH_BYTES;
  // Called after every file read, and while a read is waited for (to keep liveness reports
  // going through a long cycle).
  std::function<void()> between_files{};
  // How long the listing, or one file's examination, opening and reading, may take.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  // How long a cycle's reading may take, listing included; 0: no bound. No file is started
  // later than `read_timeout` before its end, so that the last one too ends within it.
  std::chrono::milliseconds cycle_time{0};
  // Asked while a read is waited for: true ends the cycle with StopRequested.
  std::function<bool()> stopping{};
  // Told what became of every `*.json` file, in name order (the check tool lists them).
  std::function<void(const HealthFileVerdict&)> on_file{};
};

// At most this many per-file warnings (parse, read, stale, non-UTF-8 name) a cycle; the rest
// are counted in one WARNING "More health files could not be used; not logged one by one".
inline constexpr std::size_t MAX_FILE_WARNINGS_PER_CYCLE = 20;

class DeadlineCalls;
namespace detail {
struct BatchRead;
struct Listing;
struct ReadOrder;
}  // namespace detail

// Reads the per-host health directory, cycle after cycle; remembers what it has warned about
// so that a lasting condition is said once per change.
//
// Storage may stop answering (a network share, a FUSE mount, a failing disk), and a call into
// it then never returns, whatever signal comes. So the directory's listing, and each file's
// examination, opening and reading, run on worker threads (DeadlineCalls) for at most
// `read_timeout` each. A file that has not answered is left out with WARNING "Health file read
// timed out" (a listing: "Health directory read timed out", and an empty object); while its
// call stays stuck, later cycles leave it out at once (DEBUG) and start no second call on it;
// once the call returns, INFO "Health file answers again" and the next cycle reads it again.
// A stuck file costs only itself: any file is read while fewer than two less than
// DeadlineCalls::MAX_STUCK_CALLS reads are stuck; the one before the last worker is kept for the
// files that answered when last tried, and the last for the listing. A file left out for want of
// a worker is named in WARNING "Too many health file reads are stuck; skipping the rest" once
// for as long as the list stays the same. So at most MAX_STUCK_CALLS threads are ever stuck,
// plus one that answers.
// With a `cycle_time`, the files that the cycle has no time left to start are left out with one
// WARNING "Health files not read within the cycle's time; skipping the rest", and the next cycle
// reads from the first of them on before it comes back to the start: every file is shipped at
// least every few cycles. Members stay in name order whatever the order of reading.
class HealthReader {
 public:
  explicit HealthReader(HealthReadOptions options = {});
  ~HealthReader();
  HealthReader(const HealthReader&) = delete;
  HealthReader& operator=(const HealthReader&) = delete;

  // Writes the health object to `out` in its compact form: one member per readable
  // `<prefix>-*.json` file, in byte-wise name order, each file validated and written in one
  // pass (through the tree only when it repeats a member name). Returns the member names.
  // Nothing here ends a cycle: a bad file is skipped with a warning, and a directory that
  // cannot be examined or listed gives a warning and an empty object.
  // The directory is opened once, and every file relative to it, without following links; the
  // directory itself may be a symbolic link only when root owns it (WARNING "Health directory
  // is a symbolic link not owned by root; not read" once per change, and an empty object).
  // Every byte read counts against the budget, whether the file then parses or not (a valid
  // file counts its compact member when that is longer); the file that would take the cycle
  // past it, and every later one, is skipped (not read) with one WARNING "Health files exceed
  // the cycle budget; skipping the rest", said once for as long as the same files are skipped.
  std::vector<std::string> write(const std::string& path, JsonPieces& out,
                                 std::chrono::system_clock::time_point now);
  // What the last write() shipped and skipped.
  HealthCounts last_counts() const { return counts_; }

 private:
  void tell_answered(const std::string& path);
  std::shared_ptr<const detail::Listing> list(const std::string& path);
  void plan_batch(const std::shared_ptr<const detail::Listing>& listing, std::size_t first,
                  std::size_t end, std::chrono::system_clock::time_point now,
                  std::chrono::steady_clock::time_point start_by);
  // How many stuck calls still let a read of `name` start (see the class comment).
  std::size_t most_stuck_for(const std::string& name) const;
  // The files that answered this cycle, and those that answered before and were not tried.
  void remember_answered(std::vector<std::string_view> answered,
                         const std::vector<std::string_view>& untried);
  // WARNING "Too many health file reads are stuck; skipping the rest" when the list is news.
  void warn_not_started(std::vector<std::string> not_started);

  HealthReadOptions options_;
  std::unique_ptr<DeadlineCalls> calls_;
  HealthCounts counts_;
  std::optional<std::uint32_t> warned_link_owner_;  // the foreign link last warned about
  // The order the directory last gave its names in, and their sort: the next listing is sized
  // from it, and a directory that gives the same names in the same order again is not sorted
  // again.
  std::shared_ptr<const detail::ReadOrder> read_order_;
  // The read of a run of files, and its arena, kept from cycle to cycle (a big file's memory is
  // given back at the end of its cycle).
  std::shared_ptr<detail::BatchRead> batch_;
  // The files that answered when last tried, in name order: kept only while a read is stuck.
  std::vector<std::string> answered_;
  std::vector<std::string> warned_not_started_;  // the last "too many stuck" list said
  std::vector<std::string> warned_budget_;       // the last "exceed the cycle budget" list said
  // The first file the last cycle had no time to start: this cycle begins there.
  std::string resume_at_;
};

// One cycle of a HealthReader of its own (for tests and tools).
std::vector<std::string> write_health_object(
    const std::string& path, JsonPieces& out, NonFinite non_finite = NonFinite::as_null,
    std::int64_t max_age_seconds = 0,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::size_t budget = MAX_CYCLE_HEALTH_BYTES);

// Says when the health object turns empty: INFO "No health files in the health directory" at
// the first cycle that is empty and at each empty cycle after one that was not.
class EmptyHealthNotice {
 public:
  void observe(bool empty, const std::string& health_dir);

 private:
  bool told_ = false;
};

// ------------------------------------------------------------------------------------------
// End of public API. For tests and tools only:

// The health object as a value, non-finite numbers kept.
JsonValue read_health_directory(
    const std::string& path, std::int64_t max_age_seconds = 0,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tovik::agent
