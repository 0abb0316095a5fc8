// One fuzz target per text the agent takes from outside. A target is written once:
//   TOVIK_FUZZ_TARGET(name) { ... use `data` and `size` ... }
// Built for libFuzzer (TOVIK_LIBFUZZER, clang), it is that program's LLVMFuzzerTestOneInput and a
// broken rule aborts (the fuzzer keeps the input). Built otherwise, it registers itself for the
// corpus replay of the ordinary test suite, and a broken rule throws FuzzFailure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/log.hpp"

namespace tovik::agent::fuzz {

class FuzzFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Holds the rule `what` names.
inline void check(bool holds, const std::string& what) {
  if (holds) return;
#ifdef TOVIK_LIBFUZZER
  std::fprintf(stderr, "fuzz rule broken: %s\n", what.c_str());
  std::abort();
#else
  throw FuzzFailure(what);
#endif
}

using Target = int (*)(const std::uint8_t*, std::size_t);

// Every target compiled into this program, by name.
inline std::vector<std::pair<std::string, Target>>& targets() {
  static std::vector<std::pair<std::string, Target>> all;
  return all;
}
inline bool add_target(const char* name, Target target) {
  targets().emplace_back(name, target);
  return true;
}

// The input as text, and cut into pieces at a byte that rarely appears in real text: the
// targets that take several texts at once (a name and a value, a header and a body) read them
// so, and a fuzzer learns the cut from the seeds.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::vector<std::string_view> pieces_of(std::string_view text, char cut = '\x01') {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(cut, at);
    out.push_back(text.substr(at, end == std::string_view::npos ? text.npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

}  // namespace tovik::agent::fuzz

#ifdef TOVIK_LIBFUZZER
// The records the code under test logs are built as ever, and then dropped: writing them would
// cost most of the run's time.
#define TOVIK_FUZZ_ENTRY(name)                                                        \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    ::tovik::agent::set_log_sink([](const ::tovik::agent::LogRecord&) {});            \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return tovik_fuzz_##name(data, size);                                             \
  }
#else
#define TOVIK_FUZZ_ENTRY(name)                                 \
  [[maybe_unused]] static const bool tovik_fuzz_added_##name = \
      ::tovik::agent::fuzz::add_target(#name, tovik_fuzz_##name);
#endif

#define TOVIK_FUZZ_TARGET(name)                                             \
  static int tovik_fuzz_##name(const std::uint8_t* data, std::size_t size); \
  TOVIK_FUZZ_ENTRY(name)                                                    \
  static int tovik_fuzz_##name(const std::uint8_t* data, std::size_t size)
