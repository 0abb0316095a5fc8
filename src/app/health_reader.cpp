#include "app/health_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "app/deadline.hpp"
#include "app/file.hpp"
#include "app/health_listing.hpp"
#include "app/json_simd.hpp"
#include "app/log.hpp"
#include "app/time_math.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.health");

constexpr std::size_t BUFFER_BYTES = 64 * 1024;

using detail::Entry;
using detail::NameKind;
using detail::OpenedDirectory;
using detail::ReadOrder;

}  // namespace

namespace {
// Reads one entry without ever blocking or following a link: FIFOs, devices, directories and
// symbolic links are refused, and so is a file over MAX_HEALTH_FILE_BYTES, before it is read.
// The file goes into `room` bytes at `space` when it fits (a short read is its end; an entry the
// listing does not report as regular is checked with fstat first). One that fills the room is
// read into `big` (checked with fstat, and refused over the limit before any more is read)
// when it is read `alone`, and otherwise left for a read of its own: nothing is returned.
std::optional<std::string_view> read_health_file(int dir_fd, const Entry& entry, char* space,
                                                 std::size_t room, bool alone, std::string& big) {
  Fd fd(::openat(dir_fd, entry.name.c_str(),
                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd) throw errno_error(entry.name);
  if (entry.type != DT_REG) regular_file_status(fd.get(), entry.name);
  for (;;) {
    const ssize_t n = ::read(fd.get(), space, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errno_error(entry.name);
    if (static_cast<std::size_t>(n) < room)
      return std::string_view(space, static_cast<std::size_t>(n));
    break;  // larger than the room
  }
  if (!alone) return std::nullopt;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw errno_error(entry.name);
  const struct stat st = regular_file_status(fd.get(), entry.name);
  big = read_all(fd.get(), entry.name, &st, MAX_HEALTH_FILE_BYTES);
  return big;
}

// How long ago the entry was last modified, when that is more than `max_age_seconds`.
std::optional<std::int64_t> stale_age(int dir_fd, const std::string& name,
                                      std::int64_t max_age_seconds,
                                      std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const std::int64_t age = std::chrono::floor<std::chrono::seconds>(now - modified).count();
  if (age <= max_age_seconds) return std::nullopt;
  return age;
}

// Why a file could not be read, for its verdict: its size when that is over the limit.
std::string unreadable_reason(int dir_fd, const std::string& name, const std::system_error& e) {
  struct stat st {};
  const bool known = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (e.code().value() == EFBIG && known) {
    return "over the file limit (" + std::to_string(st.st_size) + " bytes)";
  }
  // What it is, in words: "Too many levels of symbolic links" and "Invalid argument" say
  // nothing of a link that is not followed or of a FIFO that is not read.
  if (known && S_ISLNK(st.st_mode)) return "unreadable: a symbolic link (not followed)";
  if (known && S_ISFIFO(st.st_mode)) return "unreadable: a FIFO (not a regular file)";
  if (known && S_ISSOCK(st.st_mode)) return "unreadable: a socket (not a regular file)";
  if (known && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    return "unreadable: a device (not a regular file)";
  }
  return "unreadable: " + e.code().message();
}

}  // namespace

namespace detail {

// The directory of one cycle as its listing call left it: open (so that every file is opened
// relative to it) and listed. Shared with the file calls, which may outlive the cycle.
struct Listing {
  OpenedDirectory opened;
  std::vector<Entry> entries;
  std::shared_ptr<const ReadOrder> order;  // the order the directory gave `entries` in
};

// What one file's read found: its bytes, a stale age, or why it could not be read.
struct FileResult {
  std::string_view bytes;  // in the batch's arena, or in its `big`
  std::optional<std::int64_t> stale;
  std::string reason, error;
};

// One call that reads a run of files, one after the other, into one arena: one hand-over to
// the worker for many small files. The deadline is per file: `done` moves on with each, and a
// file that does not answer holds the call at `wanted[done]`. Kept from cycle to cycle (its
// arena with it) unless a file got it stuck, which then owns it.
struct BatchRead {
  std::shared_ptr<const Listing> listing;
  std::int64_t max_age_seconds = 0;
  std::chrono::system_clock::time_point now;
  // No file after the first is started at this time or later (the cycle's time is up).
  std::chrono::steady_clock::time_point start_by = std::chrono::steady_clock::time_point::max();
  std::vector<std::size_t> wanted;  // indices into listing->entries, in name order
  std::vector<FileResult> results;  // results[k] for wanted[k]: complete for k < done
  std::atomic<std::size_t> done{0};
  std::atomic<bool> abandoned{false};  // a file got the call stuck: when it returns, it stops
  std::string arena = std::string(BUFFER_BYTES, '\0');
  std::string big;  // a file larger than the arena, read alone
  // What a big file needed goes back (clear() would keep it for the agent's whole life).
  void give_back_big() {
    if (big.capacity() > 0) std::string().swap(big);
  }

  // Everything that touches the files: examined (when ages count), opened and read. Stops
  // before a file that would not fit what is left of the arena (the next call reads it).
  void operator()() {
    const int dir_fd = ::dirfd(listing->opened.dir.get());
    std::size_t used = 0;
    for (std::size_t k = 0; k < wanted.size() && !abandoned.load(std::memory_order_relaxed); ++k) {
      if (k > 0 && std::chrono::steady_clock::now() >= start_by) return;
      const Entry& entry = listing->entries[wanted[k]];
      FileResult& r = results[k];
      r.stale.reset();
      r.reason.clear();
      r.bytes = {};
      if (max_age_seconds > 0) {
        // A checker that died leaves its last verdict behind; it is not sent as current.
        r.stale = stale_age(dir_fd, entry.name, max_age_seconds, now);
      }
      if (!r.stale) {
        try {
          const auto bytes = read_health_file(dir_fd, entry, arena.data() + used,
                                              arena.size() - used, k == 0, big);
          if (!bytes) return;  // read again, alone, by the next call
          r.bytes = *bytes;
          if (bytes->data() == arena.data() + used) used += bytes->size();
          if (bytes->data() == big.data()) used = arena.size();  // nothing after a big one
        } catch (const std::system_error& e) {
          r.reason = unreadable_reason(dir_fd, entry.name, e);
          r.error = e.what();
        }
      }
      done.store(k + 1, std::memory_order_release);
    }
  }
};

}  // namespace detail

namespace {

using detail::BatchRead;
using detail::FileResult;
using detail::Listing;

// A run of files is read in one call: at most this many, and what fits one arena.
constexpr std::size_t MAX_BATCH_FILES = 256;

// "10" for ten seconds, "0.25" for a quarter of one (tests wait less than a second).
std::string seconds_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000);
  std::string text = std::to_string(static_cast<double>(timeout.count()) / 1000.0);
  while (text.back() == '0') text.pop_back();
  return text;
}
FieldValue seconds_field(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return static_cast<std::int64_t>(timeout.count() / 1000);
  return seconds_text(timeout);
}

constexpr char DIRECTORY_KEY[] = "/";  // no file name holds a '/'

// The health object's members as they go into the body, what the budget leaves out, and the
// per-file warnings of the cycle (the first MAX_FILE_WARNINGS_PER_CYCLE of them).
class HealthWriter {
 public:
  // `warned_budget` is the list of files over the budget last warned about, kept by the reader.
  HealthWriter(JsonPieces& out, const HealthReadOptions& options, HealthCounts& counts,
               std::vector<std::string>& warned_budget)
      : out_(out),
        options_(options),
        budget_(options.budget),
        counts_(counts),
        warned_budget_(warned_budget) {
    out_.tail() += '{';
    counts_ = {};
  }
  // Writes one member; a file that is not JSON gets its warning instead, and one that would
  // pass the budget is noted as skipped. Either way its bytes count against the budget.
  void add(const Entry& entry, std::string_view stem, std::string_view bytes);
  // Room for the members of a listing of `entries`, so that the keys are not moved as they come.
  void expect(std::size_t entries) { keys_.reserve(entries); }
  // The members from here on come before those written so far (a cycle that begins past the
  // start of the directory comes back to it): they go into the object first.
  void wrap_to_start() {
    if (target_ != &later_) return;
    later_keys_ = std::exchange(keys_, {});
    target_ = &out_;
  }
  // The members from here on come after others, to be written before them (see wrap_to_start).
  void begin_past_start() { target_ = &later_; }
  bool over_budget() const { return !skipped_.empty() || used_ >= budget_; }
  void skip_for_budget(const std::string& name) {
    skipped_.push_back(name);
    verdict(name, "over the cycle budget");
  }
  // A file skipped for `reason`, with its warning (one of the cycle's first few).
  void skip(const std::string& name, std::string reason, std::string_view message, Fields fields) {
    verdict(name, std::move(reason));
    warn(message, std::move(fields));
  }
  // A file shipped, `bytes` of it in the report.
  void shipped(const std::string& name, std::size_t bytes) {
    ++counts_.shipped;
    if (options_.on_file) options_.on_file({name, true, std::string(), bytes, true});
  }
  // What became of a file; an empty reason means shipped.
  void verdict(const std::string& name, std::string reason, std::size_t bytes = 0,
               bool health_file = true) {
    if (health_file) ++(reason.empty() ? counts_.shipped : counts_.skipped);
    if (options_.on_file) {
      options_.on_file({name, reason.empty(), std::move(reason), bytes, health_file});
    }
  }
  // A file whose read has not answered: neither shipped nor skipped, but stuck.
  void stuck(const std::string& name, std::string reason) {
    ++counts_.stuck;
    if (options_.on_file) options_.on_file({name, false, std::move(reason), 0, true});
  }
  std::vector<std::string> finish();

 private:
  void warn(std::string_view message, Fields fields);
  std::size_t left() const { return budget_ - std::min(used_, budget_); }
  void charge(std::size_t bytes) { used_ += std::min(bytes, left()); }

  JsonPieces& out_;
  JsonPieces later_;            // the members past the cycle's start, while it wraps
  JsonPieces* target_ = &out_;  // where members go now
  std::vector<std::string> later_keys_;
  const HealthReadOptions& options_;
  std::size_t budget_;
  HealthCounts& counts_;
  std::vector<std::string>& warned_budget_;
  std::size_t used_ = 0;
  std::size_t warnings_ = 0;
  std::vector<std::string> keys_;
  std::vector<std::string> skipped_;
};

void HealthWriter::warn(std::string_view message, Fields fields) {
  // A directory of thousands of broken files must not drown the agent's own errors.
  if (++warnings_ <= MAX_FILE_WARNINGS_PER_CYCLE) LOG.warning(message, std::move(fields));
}

namespace {
// `,"stem":` (the comma when `after_another`) in one append for the usual `plain` stem (see
// Entry), else through the writer's escaping.
void append_member_name(std::string& out, std::string_view stem, bool plain, bool after_another) {
  constexpr std::size_t MOST = 64;
  if (stem.size() > MOST || !plain) {
    if (after_another) out += ',';
    append_json_string(out, stem);
    out += ':';
    return;
  }
  char text[MOST + 4];
  std::size_t n = 0;
  if (after_another) text[n++] = ',';
  text[n++] = '"';
  std::memcpy(text + n, stem.data(), stem.size());
  n += stem.size();
  text[n++] = '"';
  text[n++] = ':';
  out.append(text, n);
}
}  // namespace

void HealthWriter::add(const Entry& entry, std::string_view stem, std::string_view bytes) {
  const std::string& name = entry.name;
  if (bytes.size() > left()) {
    // It would pass the budget whatever it holds: not written, for a moment, beside the body.
    skip_for_budget(name);
    return;
  }
  std::string& tail = target_->tail();
  const std::size_t mark = tail.size();
  append_member_name(tail, stem, entry.plain_stem, !keys_.empty());
  const std::size_t value_at = tail.size();
  try {
    write_compact_json(bytes, tail, options_.non_finite, HEALTH_TREE_BUDGET_BYTES);
  } catch (const JsonParseError& e) {
    tail.resize(mark);
    charge(bytes.size());  // reading and refusing it cost as much as shipping it
    skip(name, "invalid: " + std::string(e.what()), "Failed to parse health file",
         {{"file", name}, {"error", std::string(e.what())}});
    return;
  }
  const std::size_t value_bytes = tail.size() - value_at;
  const std::size_t added = std::max(tail.size() - mark, bytes.size());
  if (added > left()) {
    tail.resize(mark);
    if (tail.empty()) tail.shrink_to_fit();  // a piece of its own: give its memory back
    skip_for_budget(name);
    return;
  }
  used_ += added;
  keys_.emplace_back(stem);
  shipped(name, value_bytes);
}

std::vector<std::string> HealthWriter::finish() {
  if (target_ == &later_) wrap_to_start();  // nothing came round
  if (!later_keys_.empty()) {
    if (!keys_.empty()) out_.tail() += ',';
    out_.append(std::move(later_));
    keys_.insert(keys_.end(), std::make_move_iterator(later_keys_.begin()),
                 std::make_move_iterator(later_keys_.end()));
  }
  out_.tail() += '}';
  if (warnings_ > MAX_FILE_WARNINGS_PER_CYCLE) {
    LOG.warning("More health files could not be used; not logged one by one",
                {{"count", static_cast<std::int64_t>(warnings_ - MAX_FILE_WARNINGS_PER_CYCLE)}});
  }
  // A lasting cause (the same files over the budget) is said once, until the list changes.
  if (skipped_.empty()) {
    warned_budget_.clear();
  } else if (skipped_ == warned_budget_) {
    LOG.debug("Health files exceed the cycle budget; skipping the rest",
              {{"skipped", static_cast<std::int64_t>(skipped_.size())}});
  } else {
    warned_budget_ = skipped_;
    LOG.warning("Health files exceed the cycle budget; skipping the rest",
                {{"skipped", capped_list(std::move(skipped_))},
                 {"budget_bytes", static_cast<std::int64_t>(budget_)}});
  }
  return std::move(keys_);
}

}  // namespace

HealthReader::HealthReader(HealthReadOptions options)
    : options_(std::move(options)),
      calls_(std::make_unique<DeadlineCalls>(DeadlineOptions{.timeout = options_.read_timeout,
                                                             .tick = options_.between_files,
                                                             .stopping = options_.stopping})) {}

HealthReader::~HealthReader() = default;

void HealthReader::tell_answered(const std::string& path) {
  for (const std::string& key : calls_->take_answered()) {
    if (key == DIRECTORY_KEY) {
      LOG.info("Health directory answers again", {{"path", path}});
    } else {
      LOG.info("Health file answers again", {{"file", key}});
    }
  }
}

// Opens and lists the directory on a worker; nothing (after a warning when it is news) when it
// cannot be listed, is not there, has not answered or is still stuck.
std::shared_ptr<const detail::Listing> HealthReader::list(const std::string& path) {
  auto listing = std::make_shared<Listing>();
  CallOutcome outcome;
  try {
    outcome = calls_->run([] { return std::string(DIRECTORY_KEY); },
                          [listing, path, last = read_order_] {
                            listing->opened = detail::open_health_directory(path);
                            if (listing->opened.dir) {
                              listing->entries = detail::list_json_entries(
                                  listing->opened.dir.get(), path, last, listing->order);
                            }
                          });
  } catch (const std::system_error& e) {
    LOG.warning("Failed to read health directory",
                {{"path", path}, {"error", to_valid_utf8(e.what())}});
    return nullptr;
  }
  if (outcome == CallOutcome::timed_out) {
    LOG.warning("Health directory read timed out",
                {{"path", path}, {"timeout_seconds", seconds_field(calls_->timeout())}});
    return nullptr;
  }
  if (outcome != CallOutcome::done) {
    LOG.debug("Health directory read still stuck; not read", {{"path", path}});
    return nullptr;
  }
  const std::optional<std::uint32_t> link_owner = listing->opened.link_owner;
  if (link_owner != warned_link_owner_ && link_owner) {
    // Whoever owns the link could point it at any directory root can read.
    LOG.warning("Health directory is a symbolic link not owned by root; not read",
                {{"path", path}, {"owner_uid", static_cast<std::int64_t>(*link_owner)}});
  }
  warned_link_owner_ = link_owner;
  read_order_ = listing->order;
  if (!listing->opened.dir) {
    if (!link_owner) LOG.debug("Health directory does not exist", {{"path", path}});
    return nullptr;
  }
  return listing;
}

bool is_health_file_name(std::string_view name) {
  return detail::has_json_suffix(name) && detail::is_prefixed(detail::stem_of(name));
}

// Starts the batch of files from entries[first] on, before entries[end]: the run of health files
// after it that are not stuck, at most MAX_BATCH_FILES.
void HealthReader::plan_batch(const std::shared_ptr<const Listing>& listing, std::size_t first,
                              std::size_t end, std::chrono::system_clock::time_point now,
                              std::chrono::steady_clock::time_point start_by) {
  if (!batch_) batch_ = std::make_shared<BatchRead>();
  BatchRead& b = *batch_;
  b.listing = listing;
  b.max_age_seconds = options_.max_age_seconds;
  b.now = now;
  b.start_by = start_by;
  b.wanted.clear();
  b.done.store(0, std::memory_order_relaxed);
  b.give_back_big();
  const std::vector<Entry>& entries = listing->entries;
  for (std::size_t i = first; i < end && b.wanted.size() < MAX_BATCH_FILES; ++i) {
    if (entries[i].kind != NameKind::health_file) continue;
    if (i != first && calls_->is_stuck(entries[i].name)) break;
    b.wanted.push_back(i);
  }
  if (b.results.size() < b.wanted.size()) b.results.resize(b.wanted.size());
}

std::size_t HealthReader::most_stuck_for(const std::string& name) const {
  // The last worker is kept for the listing, the one before it for the files known to answer:
  // stuck files never stop the others being listed, nor those that answer being read.
  constexpr std::size_t ANSWERED = DeadlineCalls::MAX_STUCK_CALLS - 1;
  if (calls_->stuck_count() + 2 < DeadlineCalls::MAX_STUCK_CALLS) return ANSWERED - 1;
  return std::binary_search(answered_.begin(), answered_.end(), name) ? ANSWERED : ANSWERED - 1;
}

namespace {
// Where a cycle begins: at the first file the last one had no time for, or at the start.
std::size_t first_to_read(const std::vector<Entry>& entries, const std::string& resume_at) {
  if (resume_at.empty()) return 0;
  const auto at = std::lower_bound(entries.begin(), entries.end(), resume_at,
                                   [](const Entry& e, const std::string& n) { return e.name < n; });
  return at == entries.end() ? 0 : static_cast<std::size_t>(at - entries.begin());
}
}  // namespace

std::vector<std::string> HealthReader::write(const std::string& path, JsonPieces& out,
                                             std::chrono::system_clock::time_point now) {
  const auto cycle_start = std::chrono::steady_clock::now();
  HealthWriter health(out, options_, counts_, warned_budget_);
  tell_answered(path);
  const std::shared_ptr<const Listing> listing = list(path);
  if (!listing) return health.finish();
  const std::vector<Entry>& entries = listing->entries;
  health.expect(entries.size());
  // No file is started later than one timeout before the cycle's time is up.
  auto start_by = std::chrono::steady_clock::time_point::max();
  if (const auto most = options_.cycle_time; most.count() > 0) {
    start_by = later_by(cycle_start, most > calls_->timeout() ? most - calls_->timeout() : most);
  }
  const std::size_t start = first_to_read(entries, resume_at_);
  resume_at_.clear();
  if (start > 0) health.begin_past_start();
  std::vector<std::string> not_started;    // past the cap of stuck calls
  std::size_t out_of_time = 0;             // files the cycle had no time left to start
  std::vector<std::string_view> answered;  // files whose read came back this cycle
  std::vector<std::string_view> untried;   // files not started this cycle (stuck reads, time)
  bool started_any = false;                // a cycle always starts its first read
  std::string timed_out_now;               // the file that has just got a batch stuck
  // The batch whose results are being used, and how far: results[used] is entries[i]'s.
  std::shared_ptr<BatchRead> reading;
  std::size_t used = 0, ready = 0;
  const auto timed_out = [&] {
    return "unreadable: timed out after " + seconds_text(calls_->timeout()) + " s";
  };
  for (std::size_t step = 0; step < entries.size(); ++step) {
    const std::size_t i = (start + step) % entries.size();
    if (i == 0 && step > 0) health.wrap_to_start();
    const std::size_t end = i < start ? start : entries.size();  // of this run of the listing
    const Entry& entry = entries[i];
    const std::string& name = entry.name;
    if (entry.kind == NameKind::not_utf8) {
      // Its stem could not be sent as a member name of its own: two such names may differ
      // only in the bytes that a JSON text cannot carry.
      health.skip(to_valid_utf8(name), "name is not valid UTF-8",
                  "Skipping health file whose name is not valid UTF-8",
                  {{"file", to_valid_utf8(name)}});
      continue;
    }
    const std::string_view stem = detail::stem_of(name);
    if (entry.kind == NameKind::unprefixed) {
      LOG.debug("Skipping non-prefixed health file", {{"file", name}});
      health.verdict(name, "not a health file", 0, false);
      continue;
    }
    if (health.over_budget()) {  // not even read
      health.skip_for_budget(name);
      continue;
    }
    if (calls_->is_stuck(name)) {
      health.stuck(name, timed_out());
      if (name == timed_out_now) {
        LOG.warning("Health file read timed out",
                    {{"file", name}, {"timeout_seconds", seconds_field(calls_->timeout())}});
      } else {
        LOG.debug("Health file read still stuck; skipped", {{"file", name}});
      }
      continue;
    }
    if (!reading || used == ready || reading->wanted[used] != i) {
      if (started_any && std::chrono::steady_clock::now() >= start_by) {
        if (out_of_time++ == 0) resume_at_ = name;
        health.verdict(name, "not read: out of the cycle's time");
        untried.push_back(name);
        reading.reset();
        continue;
      }
      started_any = true;
      plan_batch(listing, i, end, now, start_by);
      reading = batch_;
      used = 0;
      const BatchRead& b = *reading;
      // The file the call is at (its last, should it end just as the deadline passes).
      const auto at = [&b] {
        return std::min(b.done.load(std::memory_order_acquire), b.wanted.size() - 1);
      };
      const CallOutcome outcome =
          calls_->run([&b, &at] { return b.listing->entries[b.wanted[at()]].name; },
                      [r = batch_] { (*r)(); }, most_stuck_for(name), &reading->done);
      ready = reading->done.load(std::memory_order_acquire);
      if (outcome == CallOutcome::timed_out) {
        // The files before the stuck one are read; the stuck call owns the batch now.
        reading->abandoned.store(true, std::memory_order_relaxed);
        timed_out_now = entries[reading->wanted[at()]].name;
        ready = std::min(ready, at());
        batch_.reset();
      } else if (outcome != CallOutcome::done) {
        health.verdict(name, "not read: too many stuck reads");
        not_started.push_back(name);
        untried.push_back(name);
        reading.reset();
        continue;
      }
      if (ready == 0) {  // this very file is stuck, or the cycle's time ran out at it
        --step;
        if (outcome == CallOutcome::done) reading.reset();
        continue;
      }
    }
    const FileResult& file = reading->results[used++];
    answered.push_back(name);
    if (file.stale) {
      health.skip(name, "stale: " + std::to_string(*file.stale) + " s old",
                  "Skipping stale health file", {{"name", name}, {"age_seconds", *file.stale}});
    } else if (!file.reason.empty()) {
      health.skip(name, file.reason, "Failed to read health file",
                  {{"file", name}, {"error", file.error}});
    } else {
      health.add(entry, stem, file.bytes);
    }
    if (options_.between_files) options_.between_files();
  }
  if (batch_) {
    batch_->listing.reset();  // the directory closes with the cycle
    batch_->give_back_big();
  }
  remember_answered(std::move(answered), untried);
  warn_not_started(std::move(not_started));
  if (out_of_time > 0) {
    LOG.warning("Health files not read within the cycle's time; skipping the rest",
                {{"skipped", static_cast<std::int64_t>(out_of_time)},
                 {"cycle_seconds", seconds_field(options_.cycle_time)},
                 {"next_first", resume_at_}});
  }
  return health.finish();
}

void HealthReader::remember_answered(std::vector<std::string_view> answered,
                                     const std::vector<std::string_view>& untried) {
  if (calls_->stuck_count() == 0) {  // only a stuck read makes it matter
    answered_.clear();
    return;
  }
  // A file that answered before and was not tried this cycle is still one that answers.
  for (std::string_view name : untried) {
    if (std::binary_search(answered_.begin(), answered_.end(), name)) answered.push_back(name);
  }
  std::vector<std::string> names(answered.begin(), answered.end());
  std::sort(names.begin(), names.end());
  answered_ = std::move(names);
}

void HealthReader::warn_not_started(std::vector<std::string> not_started) {
  if (not_started.empty() || not_started == warned_not_started_) {
    if (!not_started.empty()) {
      LOG.debug("Too many health file reads are stuck; skipping the rest",
                {{"stuck", static_cast<std::int64_t>(calls_->stuck_count())}});
    }
    warned_not_started_ = std::move(not_started);
    return;
  }
  warned_not_started_ = not_started;
  LOG.warning("Too many health file reads are stuck; skipping the rest",
              {{"stuck", static_cast<std::int64_t>(calls_->stuck_count())},
               {"skipped", capped_list(std::move(not_started))}});
}

std::vector<std::string> write_health_object(const std::string& path, JsonPieces& out,
                                             NonFinite non_finite, std::int64_t max_age_seconds,
                                             std::chrono::system_clock::time_point now,
                                             std::size_t budget) {
  HealthReader reader(
      {.non_finite = non_finite, .max_age_seconds = max_age_seconds, .budget = budget});
  return reader.write(path, out, now);
}

JsonValue read_health_directory(const std::string& path, std::int64_t max_age_seconds,
                                std::chrono::system_clock::time_point now) {
  JsonPieces out;
  write_health_object(path, out, NonFinite::as_tokens, max_age_seconds, now);
  return parse_json(out.joined(), std::numeric_limits<std::size_t>::max());
}

void EmptyHealthNotice::observe(bool empty, const std::string& health_dir) {
  if (!empty) {
    told_ = false;
  } else if (!told_) {
    // Checkers that write elsewhere (under another form of the host name, say) look like this.
    LOG.info("No health files in the health directory", {{"health_dir", health_dir}});
    told_ = true;
  }
}

}  // namespace tovik::agent
