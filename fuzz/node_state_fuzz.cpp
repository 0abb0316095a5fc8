// node.json: whatever bytes are there load or are ignored, never a failure; and a reply the
// agent would save as node.json, saved and loaded through the agent's own calls (in a
// directory of the run's own, on tmpfs where there is one), loads again to the same bytes, with
// the same id.
#include <stdlib.h>
#include <unistd.h>

#include "app/client.hpp"
#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

namespace {
// The run's directory, removed when the run ends.
struct RunDirectory {
  std::string dir = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                    "/tovik-node-state-fuzz-XXXXXX";
  RunDirectory() {
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
  }
  ~RunDirectory() {
    ::unlink((dir + "/node.json").c_str());
    ::rmdir(dir.c_str());
  }
};
const std::string& node_file() {
  static const RunDirectory run;
  static const std::string path = run.dir + "/node.json";
  return path;
}
}  // namespace

TOVIK_FUZZ_TARGET(node_state) {
  const std::string_view input = fuzz::text_of(data, size);
  (void)detail::node_state_of(input);  // a start with these bytes in node.json
  NodeReply reply;
  try {
    reply = detail::parse_node_reply({200, "application/json", std::string(input), 0}, "x");
  } catch (const MasterAPIError&) {
    return 0;
  }
  if (!detail::holds_id(reply.id ? &*reply.id : nullptr)) return 0;  // not saved
  save_node_text(node_file(), reply.text);
  const std::optional<JsonValue> loaded = load_node_state(node_file());
  fuzz::check(loaded.has_value(), "a saved node object loads again");
  const std::optional<JsonValue> id = detail::held_id_of(*loaded);
  fuzz::check(id && *id == *reply.id, "a saved node object loads with its id");
  fuzz::check(write_json(*loaded) == reply.text, "a saved node object loads to the same bytes");
  return 0;
}
