// node.json: whatever bytes are there load or are ignored, never a failure; and a reply the
// agent would save as node.json loads again to the same bytes, with the same id.
#include "app/client.hpp"
#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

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
  const std::optional<JsonValue> loaded = detail::node_state_of(reply.text);
  fuzz::check(loaded.has_value(), "a saved node object loads again");
  const std::optional<JsonValue> id = detail::held_id_of(*loaded);
  fuzz::check(id && *id == *reply.id, "a saved node object loads with its id");
  if (loaded->as_object().size() > 1 || reply.text.size() < 4096) {
    fuzz::check(write_json(*loaded) == reply.text, "a saved node object loads to the same bytes");
  }
  return 0;
}
