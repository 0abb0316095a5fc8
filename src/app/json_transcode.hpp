// The one pass: a JSON text's compact form written as it is read, with no tree, the same bytes
// as writing what the tree reader builds (json_reader) and failing as it fails; the tree only
// for a repeated member name. What the health files and the master's replies go through; a
// plain text (what checkers usually write) takes a quicker loop first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/json_compact_form.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"

namespace tovik::agent {

// The compact form of the JSON text `bytes` appended to `out` in one pass, with no tree: the
// same bytes as append_json(out, parse_json(bytes), non_finite), and it costs only what it
// writes (no budget applies). Returns false, with `out` as it was, when it meets a member name
// repeated in an object: the repeated-member rule needs the tree (which also finds any fault
// in the text past that name). Fails as parse_json does,
// with the same texts, and then leaves `out` as it was too.
// With `id`, it also says where in `out` the value of the top-level object's "id" member went
// (JsonIdSpan).
bool append_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite,
                         JsonIdSpan* id = nullptr);
// The same in place: `text` becomes its compact form, and is left as it stands, with nothing
// copied, when it already is that. Returns false, with `text` as it was, where
// append_compact_json does; fails as it does, `text` then as it was too.
bool make_compact_json(std::string& text, NonFinite non_finite, JsonIdSpan* id = nullptr);
// The same, falling back to the tree when the one pass cannot, within `tree_budget` (then
// failing with JsonBudgetExceeded). A repeated name costs the tree nothing more, so only a text
// that would cost that much without one is refused.
void write_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite,
                        std::size_t tree_budget = JSON_PARSE_BUDGET_BYTES);

}  // namespace tovik::agent
