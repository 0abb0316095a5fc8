// The one-pass compact form against the tree's, on every input (tests/one_pass_check.hpp).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "one_pass_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!tovik::agent::fixtures::one_pass_mismatch(input).empty()) std::abort();
  return 0;
}
