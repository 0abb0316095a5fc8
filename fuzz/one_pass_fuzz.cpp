// The one-pass compact form against the tree's, on every input (tests/one_pass_check.hpp).
#include "fuzz_target.hpp"
#include "one_pass_check.hpp"

TOVIK_FUZZ_TARGET(one_pass) {
  const std::string mismatch =
      tovik::agent::fixtures::one_pass_mismatch(tovik::agent::fuzz::text_of(data, size));
  tovik::agent::fuzz::check(mismatch.empty(), mismatch);
  return 0;
}
