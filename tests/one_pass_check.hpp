// The check that holds the one-pass compact form to the tree's, shared by the JSON tests and
// the fuzz target: for the same bytes, in both writing modes, the same text or the same
// failure (a document the tree refuses only for its cost excepted, which the one pass takes);
// where the one pass needs the tree, it says so and leaves its output untouched; done in place,
// it gives the same.
#pragma once

#include <string>
#include <string_view>

#include "app/json.hpp"

namespace tovik::agent::fixtures {

// What differs, or empty when nothing does.
inline std::string one_pass_mismatch(std::string_view bytes) {
  for (const NonFinite mode : {NonFinite::as_tokens, NonFinite::as_null}) {
    const std::string in_mode = mode == NonFinite::as_null ? " (as null)" : " (as tokens)";
    std::string tree, tree_error;
    try {
      tree = write_json(parse_json(bytes), mode);
    } catch (const JsonParseError& e) {
      tree_error = e.what();
    }
    std::string one_pass = "[", one_pass_error;
    bool done = false;
    try {
      done = append_compact_json(bytes, one_pass, mode);
    } catch (const JsonParseError& e) {
      one_pass_error = e.what();
    }
    // In place, the same text (or the input left as it was) and the same failure.
    std::string in_place(bytes), in_place_error;
    bool in_place_done = false;
    try {
      in_place_done = make_compact_json(in_place, mode);
    } catch (const JsonParseError& e) {
      in_place_error = e.what();
    }
    const bool changed = done && one_pass_error.empty();
    if (in_place_error != one_pass_error || in_place_done != done ||
        in_place != (changed ? one_pass.substr(1) : std::string(bytes))) {
      return "in place '" + in_place + "'" + in_mode;
    }
    if (!one_pass_error.empty()) {
      if (one_pass_error != tree_error) return "failure '" + one_pass_error + "'" + in_mode;
      if (one_pass != "[") return "output left after a failure" + in_mode;
    } else if (!done) {
      if (one_pass != "[") return "output left when the tree is needed" + in_mode;
      // The text may still turn out invalid past the repeated name: the tree then says so.
      std::string fallback = "[", fallback_error;
      try {
        write_compact_json(bytes, fallback, mode);
      } catch (const JsonParseError& e) {
        fallback_error = e.what();
      }
      if (fallback_error != tree_error) return "fall-back failure '" + fallback_error + "'";
      if (tree_error.empty() && fallback != "[" + tree) {
        return "fall-back text '" + fallback + "'" + in_mode;
      }
    } else if (tree_error.empty() ? one_pass != "[" + tree
                                  : tree_error.find("bytes of memory") == std::string::npos) {
      return "text '" + one_pass + "' against '[" + tree + "' / " + tree_error + in_mode;
    }
    // Where the one pass says the top-level "id" member's value went, the tree's value is.
    if (tree_error.empty() && done) {
      std::string text(bytes);
      JsonIdSpan id;
      make_compact_json(text, mode, &id);
      const JsonValue value = parse_json(bytes);
      const JsonValue* tree_id = value.is_object() ? value.as_object().find("id") : nullptr;
      if ((tree_id != nullptr) != id.found)
        return "id found: " + std::to_string(id.found) + in_mode;
      if (tree_id != nullptr && (id.at + id.size > text.size() ||
                                 text.substr(id.at, id.size) != write_json(*tree_id, mode))) {
        return "id span " + std::to_string(id.at) + "+" + std::to_string(id.size) + in_mode;
      }
    }
  }
  return "";
}

}  // namespace tovik::agent::fixtures
