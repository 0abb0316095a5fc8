#include "app/health_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "app/file.hpp"
#include "app/log.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.health");

constexpr std::string_view SUFFIX = ".json";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Whether the directory exists; a missing component means no, any other failure is thrown.
bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
  throw errno_error(path);
}

std::vector<std::string> list_json_names(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() >= SUFFIX.size() && name.ends_with(SUFFIX)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  return names;
}

// Reads one entry without ever blocking: FIFOs, devices and directories are refused.
std::string read_health_file(int dir_fd, const std::string& name) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw errno_error(name);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw errno_error(name);
  if (S_ISDIR(st.st_mode)) throw errno_error(EISDIR, name);
  if (!S_ISREG(st.st_mode))
    throw std::system_error(EINVAL, std::generic_category(), name + ": not a regular file");
  return read_all(fd.get(), name, &st);
}

}  // namespace

JsonValue read_health_directory(const std::string& path) {
  JsonObject health;
  if (!path_exists(path)) {
    LOG.debug("Health directory does not exist", {{"path", path}});
    return health;
  }
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return health;  // not a directory, or not listable: no entries
  const std::vector<std::string> names = list_json_names(dir.get());
  health.reserve(names.size());
  for (const std::string& name : names) {
    std::string stem = name.substr(0, name.size() - SUFFIX.size());
    if (stem.find('-') == std::string::npos) {
      LOG.debug("Skipping non-prefixed health file", {{"file", name}});
      continue;
    }
    std::string bytes;
    try {
      bytes = read_health_file(::dirfd(dir.get()), name);
    } catch (const std::system_error& e) {
      LOG.warning("Failed to read health file", {{"file", name}, {"error", std::string(e.what())}});
      continue;
    }
    try {
      health.set(std::move(stem), parse_json(bytes));
    } catch (const JsonParseError& e) {
      LOG.warning("Failed to parse health file",
                  {{"file", name}, {"error", std::string(e.what())}});
    }
  }
  return health;
}

}  // namespace tovik::agent
