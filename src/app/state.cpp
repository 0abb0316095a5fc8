#include "app/state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <string_view>

#include "app/file.hpp"
#include "app/log.hpp"
#include "app/random.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.state");

std::string base_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

// Temporary files are named "." + base + "." + 16 hex digits + ".tmp".
constexpr std::size_t RANDOM_DIGITS = 16;
bool detail::is_temporary_of(std::string_view name, const std::string& base) {
  const std::string prefix = "." + base + ".";
  if (name.size() != prefix.size() + RANDOM_DIGITS + 4 || !name.starts_with(prefix) ||
      !name.ends_with(".tmp")) {
    return false;
  }
  return name.substr(prefix.size(), RANDOM_DIGITS).find_first_not_of("0123456789abcdef") ==
         std::string_view::npos;
}

namespace {

// Creates <dir>/.<base>.<16 hex digits>.tmp with O_EXCL and mode 0600; retries on a name clash.
// O_EXCL: a file planted at the name (a hard link to another file, say) is never written.
// Failures name the file being replaced, not the temporary: a lasting one reads the same each
// time it is told.
Fd create_temporary(int dir_fd, const std::string& path, const std::string& base,
                    std::string& temp_name, const DurabilityCalls& calls) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[RANDOM_DIGITS + 1];
    std::snprintf(suffix, sizeof suffix, "%016llx",
                  static_cast<unsigned long long>(calls.draw_suffix()));
    temp_name = "." + base + "." + suffix + ".tmp";
    Fd fd(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (fd) return fd;
    if (errno != EEXIST) throw errno_error(path);
  }
  throw errno_error(EEXIST, path);
}

}  // namespace

std::uint64_t detail::random_name_suffix() {
  static std::mt19937_64 random = kernel_seeded_engine();
  return random();
}

namespace {
// Only the id of a saved text too costly for a tree: the one pass finds it in what the text
// costs. Whatever was saved loads again, within the one memory bound.
JsonValue saved_id_only(std::string_view bytes) {
  std::string compact;
  JsonIdSpan id;
  if (!append_compact_json(bytes, compact, NonFinite::as_tokens, &id)) {
    return parse_json(bytes);  // repeated names (never saved so): their tree's own cost
  }
  JsonObject object;
  if (id.found) object.set("id", parse_json(std::string_view(compact).substr(id.at, id.size)));
  return JsonValue(std::move(object));
}
}  // namespace

std::optional<JsonValue> load_node_state(const std::string& path) {
  // A FIFO put there must not hang the start, nor a huge file fill the memory.
  const std::optional<std::string> bytes = read_regular_file_if_exists(path, MAX_NODE_FILE_BYTES);
  if (!bytes) return std::nullopt;
  return detail::node_state_of(*bytes);
}

std::optional<JsonValue> detail::node_state_of(std::string_view bytes) {
  try {
    try {
      return parse_json(bytes);
    } catch (const JsonBudgetExceeded&) {
      return saved_id_only(bytes);
    }
  } catch (const JsonParseError& e) {
    LOG.warning("node.json is invalid JSON; ignoring", {{"error", std::string(e.what())}});
    return std::nullopt;
  }
}

namespace {

// Replaces <dir>/<base> with `text` in one atomic step: a temporary file beside it, written,
// given its mode, fsynced and renamed over it, then the directory fsynced.
void replace_in(int dir_fd, const std::string& path, const std::string& base, std::string_view text,
                mode_t mode, const DurabilityCalls& calls) {
  std::string temp_name;
  Fd fd = create_temporary(dir_fd, path, base, temp_name, calls);
  try {
    // The umask may have narrowed the mode; the file always has exactly the one asked for.
    if (::fchmod(fd.get(), mode) != 0) throw errno_error(path);
    write_all(fd.get(), text, path);
    if (calls.fsync(fd.get()) != 0) throw errno_error(path);
    fd.close_checked(path);
    if (calls.rename(dir_fd, temp_name.c_str(), base.c_str()) != 0) throw errno_error(path);
  } catch (...) {
    fd.reset();
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    throw;
  }
  // Makes the rename survive a power loss.
  if (calls.fsync(dir_fd) != 0) throw errno_error(parent_of(path));
}

}  // namespace

void save_node_state(const std::string& path, const JsonValue& data, const DurabilityCalls& calls) {
  save_node_text(path, write_json(data), calls);
}

void save_node_text(const std::string& path, std::string_view compact_text,
                    const DurabilityCalls& calls) {
  // What is saved must load again at the next start.
  if (compact_text.size() > MAX_NODE_FILE_BYTES) {
    throw std::system_error(
        EFBIG, std::generic_category(),
        path + ": node object larger than " + std::to_string(MAX_NODE_FILE_BYTES) + " bytes");
  }
  replace_file_atomically(path, compact_text, 0600, calls);
}

void replace_file_atomically(const std::string& path, std::string_view text, mode_t mode,
                             const DurabilityCalls& calls) {
  const std::string dir = parent_of(path);
  make_directories(dir, STATE_DIRECTORY_MODE);  // the per-host state directory, if it went
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) throw errno_error(dir);
  replace_in(dir_fd.get(), path, base_of(path), text, mode, calls);
}

void replace_file_in(const Fd& dir, const std::string& path, std::string_view text, mode_t mode) {
  DurabilityCalls without_flushes;
  without_flushes.fsync = [](int) { return 0; };
  replace_in(dir.get(), path, base_of(path), text, mode, without_flushes);
}

void remove_stale_temporaries(const std::string& path) {
  const std::string dir_path = parent_of(path);
  const std::string base = base_of(path);
  Dir dir(::opendir(dir_path.c_str()));
  if (!dir) return;  // nothing to clean, or nothing we could clean: a save reports it
  for (;;) {
    errno = 0;  // the end of the listing and a failure look alike but for errno
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        LOG.warning("Failed to list the state directory for stale temporary files",
                    {{"error", std::string(errno_error(dir_path).what())}, {"path", dir_path}});
      }
      return;
    }
    if (!detail::is_temporary_of(entry->d_name, base)) continue;
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) != 0 && errno != ENOENT) {
      const std::system_error error = errno_error(dir_path + "/" + entry->d_name);
      LOG.warning("Failed to remove stale temporary file",
                  {{"error", std::string(error.what())}, {"path", dir_path + "/" + entry->d_name}});
    }
  }
}

void clear_node_state(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const std::system_error error = errno_error(path);
  LOG.warning("Failed to remove node state file",
              {{"error", std::string(error.what())}, {"path", path}});
}

std::optional<Fd> lock_state_directory(const std::string& dir) {
  const std::string path = dir + "/" + std::string(HOST_LOCK_FILE);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0600));
  if (!fd) throw errno_error(path);
  regular_file_status(fd.get(), path);  // whatever was planted there, no FIFO nor device
  // Exactly 0600 whatever the umask: a process that could open it could hold it.
  if (::fchmod(fd.get(), 0600) != 0) throw errno_error(path);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw errno_error(path);
  }
  return fd;
}

}  // namespace tovik::agent
