// The GPU tool's output (`nvidia-smi -L`): one GPU per line holding anything but blanks, never
// more than the lines there are, none for blank output.
#include <algorithm>

#include "app/ascii.hpp"
#include "app/collector.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

TOVIK_FUZZ_TARGET(gpu_output) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::int64_t gpus = detail::count_nonblank_lines(text);
  const auto breaks =
      std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r');
  fuzz::check(gpus >= 0 && gpus <= breaks + 1, "no more GPUs than lines");
  fuzz::check((gpus == 0) == trim_spaces(text).empty(), "no GPU exactly for blank output");
  return 0;
}
