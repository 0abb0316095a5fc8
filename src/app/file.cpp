#include "app/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace tovik::agent {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset() noexcept {
  // The member becomes -1 before the close, so a later reset or the destructor cannot close the
  // same number again after the system has given it to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Fd::close_checked(const std::string& path) {
  if (fd_ < 0) return;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) throw errno_error(path);
}

std::system_error errno_error(int error, const std::string& context) {
  return std::system_error(error, std::generic_category(), context);
}

// errno is read here, so nothing that may change it can come between the failed call and this one.
std::system_error errno_error(const std::string& context) { return errno_error(errno, context); }

namespace {
std::system_error too_large(const std::string& path, std::size_t limit) {
  return std::system_error(EFBIG, std::generic_category(),
                           path + ": larger than " + std::to_string(limit) + " bytes");
}
}  // namespace

struct stat regular_file_status(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw errno_error(path);
  if (S_ISDIR(st.st_mode)) throw errno_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), path + ": not a regular file");
  }
  return st;
}

std::string read_all(int fd, const std::string& path, const struct stat* known, std::size_t limit) {
  struct stat st {};
  if (known == nullptr && ::fstat(fd, &st) == 0) known = &st;
  // A regular file is read in one call of its size plus one byte: a short read is its end.
  const bool regular = known != nullptr && S_ISREG(known->st_mode);
  const auto size = regular ? static_cast<std::size_t>(std::max<off_t>(known->st_size, 0)) : 0;
  if (size > limit) throw too_large(path, limit);
  const std::size_t chunk = regular ? size + 1 : 64 * 1024;
  // The one byte past the limit is what reveals a file that is too long; a limit of SIZE_MAX gets
  // none, since adding one would wrap to 0. With limit 10 and a file of 10 bytes, 11 are asked for
  // and 10 come, which is the end; had it grown to 12, 11 would come and the read would throw.
  const std::size_t cap = limit < SIZE_MAX ? limit + 1 : limit;
  std::string data;
  std::size_t used = 0;
  for (;;) {
    // Never more than one byte past the limit, however long the file keeps growing.
    if (data.size() == used) data.resize(std::min(used + chunk, cap));
    const std::size_t wanted = data.size() - used;
    ssize_t n = ::read(fd, data.data() + used, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error(path);
    }
    used += static_cast<std::size_t>(n);
    if (used > limit) throw too_large(path, limit);
    // A pipe may give less than was asked and still have more to come, so for anything but a
    // regular file only a read of 0 is the end.
    if (n == 0 || (regular && static_cast<std::size_t>(n) < wanted)) break;
  }
  data.resize(used);
  return data;
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw errno_error(path);
  }
  return read_all(fd.get(), path);
}

std::optional<std::string> read_regular_file_if_exists(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw errno_error(path);
  }
  // The kind is checked before any byte is read, and the same result gives read_all its size
  // without a second fstat.
  const struct stat st = regular_file_status(fd.get(), path);
  return read_all(fd.get(), path, &st, limit);
}

// write may take only part of the data, so the rest is sent in further calls. Empty data makes no
// call, and a failure leaves the bytes already written in place.
void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error(path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void make_directories(const std::string& path, mode_t mode,
                      const std::function<void(const std::string&)>& before_mkdir) {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw errno_error(EEXIST, path);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    make_directories(trimmed.substr(0, slash), SHARED_DIRECTORY_MODE, before_mkdir);
  }
  if (before_mkdir) before_mkdir(trimmed);
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    if (errno == EEXIST) return;  // made meanwhile by someone else: theirs, as it is
    throw errno_error(trimmed);
  }
  // The umask may have narrowed it (or, at 000, nothing did); exactly `mode` either way.
  Fd made(::open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made || ::fchmod(made.get(), mode) != 0) throw errno_error(trimmed);
}

Fd open_directory_through_root_links(const std::string& path) {
  Fd dir(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw errno_error(path);
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Leading and doubled slashes give empty names: /a//b splits into an empty name, a, an empty
    // name and b, and only a and b are opened.
    if (name.empty() || name == ".") continue;
    // With O_PATH and O_NOFOLLOW a symbolic link is itself opened, so the fstat below sees the
    // link's own type and owner, not its target's.
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throw errno_error(path);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) throw errno_error(path);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) {
        throw errno_error(ELOOP, path + ": " + name + " is a symbolic link not owned by root");
      }
      next = Fd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next) throw errno_error(path);
    } else if (!S_ISDIR(st.st_mode)) {
      throw errno_error(ENOTDIR, path);
    }
    dir = std::move(next);
  }
  // O_PATH descriptors cannot be fsynced: the directory itself, opened for reading.
  Fd opened(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) throw errno_error(path);
  return opened;
}

}  // namespace tovik::agent
