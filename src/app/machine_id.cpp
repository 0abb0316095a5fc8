/*
 * Reads the machine's id line and the one kept beside the node state, compares them once at
 * construction, and rewrites the kept line after a save while the two differ. Both go through the
 * same trimming, so they compare as plain strings. Without a current id there is neither a
 * comparison nor a later write.
 */
#include "app/machine_id.hpp"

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

// The line a file holds, or nothing when it does not exist.
std::optional<std::string> read_line(const std::string& path) {
  const auto content = read_regular_file_if_exists(path, MAX_MACHINE_ID_FILE_BYTES);
  if (!content) return std::nullopt;
  return detail::machine_id_line(*content);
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
    // A missing file becomes the same kind of exception as an unreadable one, so both end in the
    // handler below.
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
  save_failure_.run(LOG, kept_file_, [this] {
    replace_file_atomically(kept_file_, *current_ + "\n");
    // Reached only when the replace did not throw; otherwise the lines still differ and the next
    // save tries again.
    kept_ = current_;
  });
}

}  // namespace tovik::agent
