// The one pass alone over the corpus of bench/health_corpus.hpp, for counting its instructions
// under callgrind without the process around it:
//   valgrind --tool=callgrind --toggle-collect='*compact_kind*' build/bench/tovik_compact_bench K
// compacts, as the status cycle does (NaN as null), the 100 files of kind K (an index into
// bench::KINDS, or their count for the mixed corpus) once per cycle for `cycles` cycles (default
// 5), and prints the bytes read and written per cycle. Beside it, `copy` does what the floor does
// with the same bytes: appends them to one body.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/json_transcode.hpp"
#include "health_corpus.hpp"

namespace {

using namespace tovik::agent;

[[gnu::noinline]] std::size_t compact_kind(const std::vector<std::string>& files,
                                           std::string& body) {
  body.clear();
  for (const std::string& file : files) write_compact_json(file, body, NonFinite::as_null);
  return body.size();
}

[[gnu::noinline]] std::size_t copy_kind(const std::vector<std::string>& files, std::string& body) {
  body.clear();
  for (const std::string& file : files) body += file;
  return body.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tovik_compact_bench KIND [CYCLES] [copy]\n");
    return 2;
  }
  const int kind = std::atoi(argv[1]);
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool copy = argc > 3 && std::string(argv[3]) == "copy";
  const int files_per_cycle = argc > 4 ? std::atoi(argv[4]) : 100;
  constexpr int KIND_COUNT = sizeof bench::KINDS / sizeof bench::KINDS[0];
  std::vector<std::string> files;
  std::size_t in = 0;
  for (int i = 0; i < files_per_cycle; ++i) {
    files.push_back(kind >= KIND_COUNT ? bench::mixed_corpus_file(i)
                                       : bench::corpus_file(bench::KINDS[kind], i));
    in += files.back().size();
  }
  std::string body;
  std::size_t out = 0;
  for (int c = 0; c < cycles; ++c) out = copy ? copy_kind(files, body) : compact_kind(files, body);
  std::printf("%s: %zu bytes read, %zu written per cycle\n",
              kind >= KIND_COUNT ? "mixed" : bench::kind_name(bench::KINDS[kind]), in, out);
  return 0;
}
