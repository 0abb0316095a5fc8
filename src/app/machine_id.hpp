// Which machine the per-host state was made on (AGENT_MACHINE_ID_FILE, /etc/machine-id on
// systemd machines): a disk image, a cloned VM or a restored snapshot carries node.json to
// another machine, which must not present the same node id.
#pragma once

#include <optional>
#include <string>

#include "app/log.hpp"

namespace tovik::agent {

// The file beside node.json that keeps the machine's line, mode 0600, replaced atomically.
inline constexpr const char* KEPT_MACHINE_ID_FILE = "machine-id";

class MachineIdentity {
 public:
  // No check at all (the setting unset).
  MachineIdentity() = default;
  // Reads the machine's line from `id_file` and the kept one from `kept_file`, each compared
  // without its line break and blanks. An `id_file` that cannot be read is one WARNING and no
  // check; a `kept_file` that does not exist yet means no check (it is written at the next
  // save). Never throws.
  MachineIdentity(const std::string& id_file, std::string kept_file);

  // Whether node.json was made on another machine: then WARNING "State was made on another
  // machine; registering as a new node" (`kept`, `current`) has been said.
  bool state_from_another_machine() const { return other_machine_; }
  // After every save of node.json: keeps the machine's line beside it when the kept one
  // differs. A failure is one WARNING per change of error, never fatal.
  void after_save();

 private:
  std::optional<std::string> current_;  // nothing: no check
  std::optional<std::string> kept_;
  std::string kept_file_;
  bool other_machine_ = false;
  FailureNotice save_failure_{"Machine id cannot be kept beside node.json"};
};

namespace detail {
// The first line of a machine id file without its line break and surrounding blanks.
std::string machine_id_line(std::string_view content);
}  // namespace detail

}  // namespace tovik::agent
