// Micro-benchmarks of the per-cycle work: parsing and writing health files and reading a
// health directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/health_reader.hpp"
#include "app/json.hpp"
#include "app/log.hpp"
#include "app/state.hpp"
#include "health_files.hpp"

namespace {

using namespace tovik::agent;
using bench::health_file_text;

void BM_ParseHealthFile(benchmark::State& state) {
  const std::string text = health_file_text(1);
  // DoNotOptimize makes the parsed value count as used, so the compiler cannot drop the call being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  // Each text is exactly 1024 bytes, so 1000 iterations report 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseHealthFile);

void BM_WriteHealthFile(benchmark::State& state) {
  // Parsed once before the loop, so the timing covers writing alone.
  const JsonValue value = parse_json(health_file_text(1));
  for (auto _ : state) benchmark::DoNotOptimize(write_json(value));
}
BENCHMARK(BM_WriteHealthFile);

void BM_ReadHealthDirectory(benchmark::State& state) {
  // Drops log records so that printing them does not enter the timing; the sink stays set after
  // this function returns.
  set_log_sink([](const LogRecord&) {});
  // The process id keeps concurrent runs apart and the file count keeps the two sizes apart, as in
  // tovik-bench-4242-100.
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("tovik-bench-" + std::to_string(::getpid()) + "-" + std::to_string(state.range(0)));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < state.range(0); ++i) {
    // The temporary stream closes at the end of the statement, so each file is flushed before the
    // reads begin.
    std::ofstream(dir / ("check-" + std::to_string(i) + ".json")) << health_file_text(i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_health_directory(dir.string()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadHealthDirectory)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The state write of every cycle: a node object with a 100-file report, written and synced.
void BM_SaveNodeState(benchmark::State& state) {
  // Building the node stays outside the loop, so only the save is timed.
  JsonObject health;
  for (int i = 0; i < 100; ++i)
    health.set("check-" + std::to_string(i), parse_json(health_file_text(i)));
  const JsonValue node =
      JsonObject{{"id", "node-1"}, {"last_report", JsonObject{{"health", health}}}};
  const auto dir =
      std::filesystem::temp_directory_path() / ("tovik-bench-state-" + std::to_string(::getpid()));
  for (auto _ : state) save_node_state((dir / "node.json").string(), node);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveNodeState)->Unit(benchmark::kMillisecond);

}  // namespace
