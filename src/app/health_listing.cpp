#include "app/health_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "app/json_simd.hpp"
#include "app/json_writer.hpp"
#include "app/utf8.hpp"

namespace tovik::agent::detail {

struct NameClass {
  NameKind kind;
  bool plain_stem;
};
NameClass classify_name(std::string_view name);

bool is_missing(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

// The per-host directory as `path` names it: its parent and its own name.
std::pair<std::string, std::string> split_directory_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

OpenedDirectory open_health_directory(const std::string& path) {
  const auto [parent_path, name] = split_directory_path(path);
  Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (is_missing(errno)) return {};
    throw errno_error(parent_path);
  }
  Fd entry(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) {
    if (is_missing(errno)) return {};
    throw errno_error(path);
  }
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) throw errno_error(path);
  Fd dir;
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != 0) return {Dir(), static_cast<std::uint32_t>(st.st_uid)};
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target - 1);
    if (n < 0) throw errno_error(path);
    target[n] = '\0';
    dir = Fd(::openat(parent.get(), target, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    dir = Fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) {
    if (errno == ENOENT) return {};  // gone since, or a root-owned link to nothing
    throw errno_error(path);
  }
  Dir stream(::fdopendir(dir.get()));
  if (!stream) throw errno_error(path);
  dir.release();  // the stream owns it now
  return {std::move(stream), std::nullopt};
}

bool has_json_suffix(std::string_view name) {
  static_assert(HEALTH_FILE_SUFFIX.size() == 5);
  return name.size() >= HEALTH_FILE_SUFFIX.size() &&
         std::memcmp(name.data() + name.size() - HEALTH_FILE_SUFFIX.size(),
                     HEALTH_FILE_SUFFIX.data(), 4) == 0 &&
         name.back() == HEALTH_FILE_SUFFIX.back();
}

// The first sixteen bytes of a name as two numbers that order as the bytes do (unsigned, a
// shorter name first), so that the sort compares names through a call only when they share them.
struct SortKey {
  std::uint64_t high, low;
  std::size_t at;  // the entry's place in the listing
};
std::uint64_t big_endian(const char* at) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
}
SortKey sort_key(std::string_view name, std::size_t at) {
  const std::size_t n = name.size();
  if (n >= 8) {
    // Past sixteen bytes the second word is bytes 8 to 16; short of it, the name's last eight
    // bytes with those before byte 8 shifted out.
    const std::uint64_t low = n >= 16 ? big_endian(name.data() + 8)
                              : n > 8 ? big_endian(name.data() + n - 8) << (8 * (16 - n))
                                      : 0;
    return {big_endian(name.data()), low, at};
  }
  std::uint64_t high = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    high = high << 8 | (i < n ? static_cast<unsigned char>(name[i]) : 0U);
  }
  return {high, 0, at};
}

std::string_view stem_of(std::string_view name) {
  return name.substr(0, name.size() - HEALTH_FILE_SUFFIX.size());
}
bool is_prefixed(std::string_view stem) { return stem.find('-') != std::string_view::npos; }

// A plain stem is ASCII, so its name is UTF-8. The usual stem, of three to sixteen bytes, is
// looked at in one word or two (which may overlap). A stem shorter than a word is read with the
// start of its ".json", which is plain and holds no '-'.
NameClass classify_name(std::string_view name) {
  const std::string_view stem = stem_of(name);
  const std::size_t n = stem.size();
  bool plain = false, prefixed = false;
  if (n >= 3 && n <= 16) {
    std::uint64_t first = 0;
    std::memcpy(&first, name.data(), sizeof first);  // a stem of 3 has a name of 8
    plain = !detail::has_special_byte(first);
    prefixed = detail::has_byte(first, '-');
    if (n > 8) {
      std::uint64_t last = 0;
      std::memcpy(&last, stem.data() + n - sizeof last, sizeof last);
      plain = plain && !detail::has_special_byte(last);
      prefixed = prefixed || detail::has_byte(last, '-');
    }
  } else {
    plain = json_plain_run_end(stem, 0) == n;
    prefixed = is_prefixed(stem);
  }
  if (!plain && !is_valid_utf8(name)) return {NameKind::not_utf8, false};
  return {prefixed ? NameKind::health_file : NameKind::unprefixed, plain};
}

std::vector<Entry> list_json_entries(DIR* dir, const std::string& path,
                                     const std::shared_ptr<const ReadOrder>& last,
                                     std::shared_ptr<const ReadOrder>& order) {
  std::vector<Entry> entries;
  entries.reserve(last ? last->read_at.size() : 0);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw errno_error(path);
      break;
    }
    const std::string_view name(entry->d_name);
    if (has_json_suffix(name)) {
      const NameClass judged = classify_name(name);
      entries.push_back(Entry{std::string(name), entry->d_type, judged.kind, judged.plain_stem});
    }
  }
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  if (last && last->is_order_of(entries)) {
    for (const std::uint32_t at : last->read_at) sorted.push_back(std::move(entries[at]));
    order = last;
    return sorted;
  }
  // Sorted by name (unsigned bytes) through light keys: moving the entries themselves in the
  // sort costs more than the comparisons do.
  std::vector<SortKey> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back(sort_key(entries[i].name, i));
  std::sort(keys.begin(), keys.end(), [&entries](const SortKey& a, const SortKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    // The same first sixteen bytes (a zero byte ends no name).
    return std::string_view(entries[a.at].name) < std::string_view(entries[b.at].name);
  });
  auto made = std::make_shared<ReadOrder>();
  for (const Entry& entry : entries) (made->names += entry.name) += '\0';
  made->read_at.reserve(keys.size());
  for (const SortKey& k : keys) {
    made->read_at.push_back(static_cast<std::uint32_t>(k.at));
    sorted.push_back(std::move(entries[k.at]));
  }
  order = std::move(made);
  return sorted;
}

}  // namespace tovik::agent::detail
