// The one-pass compact form against the tree's: for any bytes, in both writing modes, the same
// text or the same failure; where the one pass needs the tree, it says so and leaves its output
// untouched.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik::agent;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const NonFinite mode : {NonFinite::as_tokens, NonFinite::as_null}) {
    std::string tree, tree_error;
    try {
      tree = write_json(parse_json(input), mode);
    } catch (const JsonParseError& e) {
      tree_error = e.what();
    }
    std::string one_pass = "prefix", one_pass_error;
    bool done = false;
    try {
      done = append_compact_json(input, one_pass, mode);
    } catch (const JsonParseError& e) {
      one_pass_error = e.what();
    }
    if (!one_pass_error.empty()) {
      if (one_pass_error != tree_error || one_pass != "prefix") std::abort();
    } else if (!done) {
      if (one_pass != "prefix") std::abort();
    } else if (tree_error.empty() ? one_pass != "prefix" + tree
                                  : tree_error.find("bytes of memory") == std::string::npos) {
      std::abort();  // differs, or accepted what the tree refuses for a reason other than cost
    }
  }
  return 0;
}
