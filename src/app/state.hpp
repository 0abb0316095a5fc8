// The node state file node.json: the last node object from the master, written atomically
// (temporary file, fsync, rename, fsync of the directory) so that a concurrent reader only ever
// sees a whole file and a power loss cannot undo a save that has returned.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <unistd.h>

#include "app/file.hpp"
#include "app/json.hpp"

namespace tovik::agent {

// The largest node.json loaded or saved.
inline constexpr std::size_t MAX_NODE_FILE_BYTES = 16 * 1024 * 1024;

// The stored value, or nothing when the file is missing or does not hold valid JSON. A value
// whose tree would pass JSON_PARSE_BUDGET_BYTES comes back as an object of its "id" alone
// (all that is read back of it).
// Any other failure (no permission, a directory, anything but a regular file, more than
// MAX_NODE_FILE_BYTES) is thrown as std::system_error; opening it never blocks.
std::optional<JsonValue> load_node_state(const std::string& path);
namespace detail {
// A fresh random number for a temporary file's name.
std::uint64_t random_name_suffix();
}  // namespace detail

// The file calls that make a save durable and the draw that names its temporary file,
// replaceable so that tests can watch their order or plant a file at the name drawn.
struct DurabilityCalls {
  std::function<int(int fd)> fsync = ::fsync;
  // Within one directory, opened.
  std::function<int(int dir_fd, const char* from, const char* to)> rename =
      [](int dir_fd, const char* from, const char* to) {
        return ::renameat(dir_fd, from, dir_fd, to);
      };
  std::function<std::uint64_t()> draw_suffix = detail::random_name_suffix;
};

// Replaces the file with a node object's compact text in one atomic step (temporary file,
// fsync, rename, fsync of the directory); on failure the old file stays and no temporary is
// left. More than MAX_NODE_FILE_BYTES is a std::system_error (EFBIG) and leaves the old file.
// The one writer of node.json: every reply reaches it as a NodeReply's text.
void save_node_text(const std::string& path, std::string_view compact_text,
                    const DurabilityCalls& calls = {});
// Replaces any small file the agent writes in the same atomic way (temporary file named
// ".<name>.<16 hex digits>.tmp", created with O_EXCL, never through a link; `mode` whatever the
// umask; fsync, rename, fsync of the directory).
// Its directory (the per-host state directory) is made, with STATE_DIRECTORY_MODE, when it is
// missing. Failures name `path`, never the temporary.
void replace_file_atomically(const std::string& path, std::string_view text, mode_t mode = 0600,
                             const DurabilityCalls& calls = {});
// The same within a directory already opened (`path` names the file, for the errors), for a file
// rewritten every cycle whose loss at a power cut costs nothing (the metrics file): atomic for
// its readers, but neither it nor the directory is fsynced (two disk flushes a cycle saved).
void replace_file_in(const Fd& dir, const std::string& path, std::string_view text, mode_t mode);
// Removes the temporary files that saves interrupted by a kill or a power loss left beside
// `path`; only files of the name pattern that saves use are touched.
void remove_stale_temporaries(const std::string& path);
// Deletes the file; a missing file is fine and other failures are only logged.
void clear_node_state(const std::string& path);

// The host lock's file in the per-host state directory.
inline constexpr std::string_view HOST_LOCK_FILE = "agent.lock";

// Takes an exclusive flock on HOST_LOCK_FILE in the per-host state directory (created with mode
// 0600, never through a link: no other user can open it, and so none can hold it) and returns
// the descriptor that holds it (close-on-exec, so no child inherits it); the kernel drops the
// lock with the process, however it ends. Nothing when another process holds it; any other
// failure is thrown as std::system_error.
std::optional<Fd> lock_state_directory(const std::string& dir);

// ------------------------------------------------------------------------------------------
// End of public API. For tests and tools only:

namespace detail {
// What load_node_state makes of a node.json's bytes.
std::optional<JsonValue> node_state_of(std::string_view bytes);
// Whether `name` is a temporary of a save of the file named `base`.
bool is_temporary_of(std::string_view name, const std::string& base);
}  // namespace detail

// A value written as node.json holds it (its compact form, through save_node_text).
void save_node_state(const std::string& path, const JsonValue& data,
                     const DurabilityCalls& calls = {});

}  // namespace tovik::agent
