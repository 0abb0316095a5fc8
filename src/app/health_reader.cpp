#include "app/health_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "app/file.hpp"
#include "app/log.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.health");

constexpr std::string_view SUFFIX = ".json";
constexpr std::size_t BUFFER_BYTES = 64 * 1024;

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_REG, DT_DIR, ... or DT_UNKNOWN
  bool operator<(const Entry& other) const { return name < other.name; }
};

// Whether the directory exists; a missing component means no, any other failure is thrown.
bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
  throw errno_error(path);
}

// opendir opens with O_DIRECTORY: a path that is not a directory is reported, not read as one.
Dir open_directory(const std::string& path) {
  Dir dir(::opendir(path.c_str()));
  if (!dir) throw errno_error(path);
  return dir;
}

std::vector<Entry> list_json_entries(DIR* dir, const std::string& path) {
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw errno_error(path);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.size() >= SUFFIX.size() && name.ends_with(SUFFIX)) {
      entries.push_back({std::string(name), entry->d_type});
    }
  }
  std::sort(entries.begin(), entries.end());  // std::string compares as unsigned bytes
  return entries;
}

void check_regular(int fd, const std::string& name, struct stat& st) {
  if (::fstat(fd, &st) != 0) throw errno_error(name);
  if (S_ISDIR(st.st_mode)) throw errno_error(EISDIR, name);
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), name + ": not a regular file");
  }
}

// Reads one entry without ever blocking or following a link: FIFOs, devices, directories and
// symbolic links are refused, and so is a file over MAX_HEALTH_FILE_BYTES, before it is read.
// A file the listing reports as regular is read straight into `buffer` (a short read is its
// end); anything else, or anything that fills the buffer, is checked with fstat first.
std::string_view read_health_file(int dir_fd, const Entry& entry, std::string& buffer) {
  Fd fd(::openat(dir_fd, entry.name.c_str(),
                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd) throw errno_error(entry.name);
  if (entry.type == DT_REG) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw errno_error(entry.name);
      if (static_cast<std::size_t>(n) < buffer.size())
        return {buffer.data(), static_cast<std::size_t>(n)};
      break;  // larger than the buffer: checked and read the general way below
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw errno_error(entry.name);
  }
  struct stat st {};
  check_regular(fd.get(), entry.name, st);
  buffer = read_all(fd.get(), entry.name, &st, MAX_HEALTH_FILE_BYTES);
  return buffer;
}

// The sorted `*.json` entries, or nothing (after one warning) when the directory exists but
// cannot be examined or listed.
std::optional<std::vector<Entry>> list_directory(const std::string& path, Dir& dir) {
  try {
    if (!path_exists(path)) {
      LOG.debug("Health directory does not exist", {{"path", path}});
      return std::nullopt;
    }
    dir = open_directory(path);
    return list_json_entries(dir.get(), path);
  } catch (const std::system_error& e) {
    LOG.warning("Failed to read health directory",
                {{"path", path}, {"error", to_valid_utf8(e.what())}});
    return std::nullopt;
  }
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

// The health object's members as they go into the body, and what the budget leaves out.
class HealthWriter {
 public:
  HealthWriter(JsonPieces& out, NonFinite non_finite, std::size_t budget)
      : out_(out), non_finite_(non_finite), budget_(budget) {
    out_.tail() += '{';
  }
  // Writes one member; a file that is not JSON gets its warning instead, and one that would
  // pass the budget is noted as skipped.
  void add(const std::string& name, std::string_view stem, std::string_view bytes);
  bool over_budget() const { return !skipped_.empty(); }
  void skip(const std::string& name) { skipped_.push_back(name); }
  std::vector<std::string> finish();

 private:
  JsonPieces& out_;
  NonFinite non_finite_;
  std::size_t budget_;
  std::size_t used_ = 0;
  std::vector<std::string> keys_;
  std::vector<std::string> skipped_;
};

void HealthWriter::add(const std::string& name, std::string_view stem, std::string_view bytes) {
  std::string& tail = out_.tail();
  const std::size_t mark = tail.size();
  if (!keys_.empty()) tail += ',';
  append_json_string(tail, stem);
  tail += ':';
  try {
    write_compact_json(bytes, tail, non_finite_);
  } catch (const JsonParseError& e) {
    tail.resize(mark);
    LOG.warning("Failed to parse health file", {{"file", name}, {"error", std::string(e.what())}});
    return;
  }
  const std::size_t added = tail.size() - mark;
  if (added > budget_ - used_) {
    tail.resize(mark);
    if (tail.empty()) tail.shrink_to_fit();  // a piece of its own: give its memory back
    skipped_.push_back(name);
    return;
  }
  used_ += added;
  keys_.emplace_back(stem);
}

std::vector<std::string> HealthWriter::finish() {
  out_.tail() += '}';
  if (!skipped_.empty()) {
    LOG.warning("Health files exceed the cycle budget; skipping the rest",
                {{"skipped", skipped_}, {"budget_bytes", static_cast<std::int64_t>(budget_)}});
  }
  return std::move(keys_);
}

}  // namespace

std::vector<std::string> write_health_object(const std::string& path, JsonPieces& out,
                                             NonFinite non_finite, std::int64_t max_age_seconds,
                                             std::chrono::system_clock::time_point now,
                                             std::size_t budget) {
  HealthWriter health(out, non_finite, budget);
  Dir dir;
  const std::optional<std::vector<Entry>> entries = list_directory(path, dir);
  if (!entries) return health.finish();
  std::string buffer(BUFFER_BYTES, '\0');  // reused for every file of the cycle
  for (const Entry& entry : *entries) {
    const std::string& name = entry.name;
    if (!is_valid_utf8(name)) {
      // Its stem could not be sent as a member name of its own: two such names may differ
      // only in the bytes that a JSON text cannot carry.
      LOG.warning("Skipping health file whose name is not valid UTF-8",
                  {{"file", to_valid_utf8(name)}});
      continue;
    }
    const std::string_view stem = std::string_view(name).substr(0, name.size() - SUFFIX.size());
    if (stem.find('-') == std::string_view::npos) {
      LOG.debug("Skipping non-prefixed health file", {{"file", name}});
      continue;
    }
    if (health.over_budget()) {  // not even read
      health.skip(name);
      continue;
    }
    if (max_age_seconds > 0) {
      // A checker that died leaves its last verdict behind; it is not sent as current.
      if (const auto age = stale_age(::dirfd(dir.get()), name, max_age_seconds, now)) {
        LOG.warning("Skipping stale health file", {{"name", name}, {"age_seconds", *age}});
        continue;
      }
    }
    std::string_view bytes;
    try {
      bytes = read_health_file(::dirfd(dir.get()), entry, buffer);
    } catch (const std::system_error& e) {
      LOG.warning("Failed to read health file", {{"file", name}, {"error", std::string(e.what())}});
      continue;
    }
    health.add(name, stem, bytes);
    if (buffer.size() != BUFFER_BYTES) buffer.assign(BUFFER_BYTES, '\0');  // after a big file
  }
  return health.finish();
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
