// The HTTP part of a status cycle: one PUT of a 100-file report to a master on 127.0.0.1 that
// echoes it back, as the demo master does. CPU time is the calling thread's only, so the
// in-process server is not counted.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <thread>

#include "app/client.hpp"
#include "app/json.hpp"
#include "health_files.hpp"

namespace {

using namespace tovik::agent;

void BM_StatusCall(benchmark::State& state) {
  httplib::Server server;
  server.Put(R"(/api/v1/master/nodes/([^/]+)/status)", [](const httplib::Request& req,
                                                          httplib::Response& res) {
    res.set_content("{\"id\":\"node-1\",\"last_report\":" + req.body + "}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  JsonObject health;
  for (int i = 0; i < 100; ++i) {
    health.set("check-" + std::to_string(i), parse_json(bench::health_file_text(i)));
  }
  const JsonValue body = JsonObject{{"timestamp", "2025-03-01T06:05:09Z"}, {"health", health}};
  AgentClient client("http://127.0.0.1:" + std::to_string(port));
  for (auto _ : state) benchmark::DoNotOptimize(update_status_value(client, "node-1", body));
  server.stop();
  thread.join();
}
BENCHMARK(BM_StatusCall)->Unit(benchmark::kMillisecond);

}  // namespace
