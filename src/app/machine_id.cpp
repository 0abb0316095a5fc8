#include "app/machine_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/ascii.hpp"
#include "app/file.hpp"
#include "app/log.hpp"
#include "app/state.hpp"
#include "app/utf8.hpp"

namespace tovik::agent {
namespace {

const Logger& LOG = get_logger("tovik.agent.state");

// A machine id is 33 bytes; anything this large is not one.
constexpr std::size_t MAX_MACHINE_ID_FILE_BYTES = 4096;

// The line a file holds, or nothing when it does not exist. Never blocks, never follows a
// link at the last component, never reads more than MAX_MACHINE_ID_FILE_BYTES.
std::optional<std::string> read_line(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw errno_error(path);
  }
  const struct stat st = regular_file_status(fd.get(), path);
  return detail::machine_id_line(read_all(fd.get(), path, &st, MAX_MACHINE_ID_FILE_BYTES));
}

}  // namespace

namespace detail {
std::string machine_id_line(std::string_view content) {
  return std::string(trim_spaces(content.substr(0, content.find('\n'))));
}
}  // namespace detail

MachineIdentity::MachineIdentity(const std::string& id_file, std::string kept_file)
    : kept_file_(std::move(kept_file)) {
  try {
    current_ = read_line(id_file);
    if (!current_) throw errno_error(ENOENT, id_file);
  } catch (const std::system_error& e) {
    LOG.warning("Machine id file cannot be read; state not checked",
                {{"path", id_file}, {"error", to_valid_utf8(e.what())}});
    current_.reset();
    return;
  }
  try {
    kept_ = read_line(kept_file_);
  } catch (const std::system_error& e) {
    LOG.warning("Kept machine id cannot be read; state not checked",
                {{"path", kept_file_}, {"error", to_valid_utf8(e.what())}});
  }
  if (kept_ && *kept_ != *current_) {
    other_machine_ = true;
    LOG.warning("State was made on another machine; registering as a new node",
                {{"kept", to_valid_utf8(*kept_)}, {"current", to_valid_utf8(*current_)}});
  }
}

void MachineIdentity::after_save() {
  if (!current_ || kept_ == current_) return;
  std::string error;
  try {
    replace_file_atomically(kept_file_, *current_ + "\n");
    kept_ = current_;
  } catch (const std::system_error& e) {
    error = e.what();
  }
  if (!error.empty() && error != save_error_) {
    LOG.warning("Machine id cannot be kept beside node.json",
                {{"path", kept_file_}, {"error", to_valid_utf8(error)}});
  }
  save_error_ = std::move(error);
}

}  // namespace tovik::agent
