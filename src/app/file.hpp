// File-descriptor ownership and the few file-system operations the agent needs, reported as
// std::system_error carrying the errno and the path.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tovik::agent {

// Owns one file descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;
  // Closes now and reports a failed close (a deferred write error shows up here).
  void close_checked(const std::string& path);

 private:
  int fd_ = -1;
};

// Owns one open directory stream and closes it when it goes.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A system_error for the current errno (or `error`), with its context (a path, or the call
// that failed) in front: "<context>: <reason>".
std::system_error errno_error(const std::string& context);
std::system_error errno_error(int error, const std::string& context);

// The fstat result of an open descriptor that must be a regular file: a directory is EISDIR,
// anything else (a FIFO, a device, a socket) EINVAL "<path>: not a regular file".
struct stat regular_file_status(int fd, const std::string& path);

// Reads an open descriptor to its end; `known` is its fstat result when the caller has one.
// More than `limit` bytes is a std::system_error (EFBIG), found before any of it is held.
std::string read_all(int fd, const std::string& path, const struct stat* known = nullptr,
                     std::size_t limit = static_cast<std::size_t>(-1));
// Opens and reads a whole file; nothing when it does not exist. Every other failure is thrown
// as std::system_error.
std::optional<std::string> read_file_if_exists(const std::string& path);
// The same for a file that must be a regular one of at most `limit` bytes (node.json, the
// machine id): never blocks (a FIFO is opened without waiting for a writer, then refused), and
// anything but such a file is a std::system_error.
std::optional<std::string> read_regular_file_if_exists(const std::string& path, std::size_t limit);
void write_all(int fd, std::string_view data, const std::string& path);
// The directory a path names a file in: "." for a bare name, "/" for one at the root.
std::string parent_of(const std::string& path);

// Modes of the directories the agent makes, whatever the umask: the per-host state directory
// is the agent's alone (node.json, the host lock); the state root and the health directories
// are for everyone to read (checkers write into theirs).
inline constexpr mode_t STATE_DIRECTORY_MODE = 0700;
inline constexpr mode_t SHARED_DIRECTORY_MODE = 0755;

// Creates a directory with exactly `mode`, and its missing parents with SHARED_DIRECTORY_MODE;
// an existing one is fine, and its mode is left as it is (never loosened).
// `before_mkdir`, when given, runs just before each mkdir (for tests: another process that makes
// the directory in between).
void make_directories(const std::string& path, mode_t mode = SHARED_DIRECTORY_MODE,
                      const std::function<void(const std::string&)>& before_mkdir = {});

// Opens a directory that no one but root could have redirected: every symbolic link on the
// way must be owned by root (ELOOP otherwise, naming the link). Absolute or relative.
Fd open_directory_through_root_links(const std::string& path);

}  // namespace tovik::agent
