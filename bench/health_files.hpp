// The health file used by the benchmarks: 1 KiB of JSON of the usual shape.
#pragma once

#include <string>

namespace tovik::agent::bench {

inline std::string health_file_text(int i) {
  std::string text = "{\"check\":\"disk-" + std::to_string(i) +
                     "\",\"ok\":true,\"latency_ms\":12.5,\"samples\":[1,2,3,4,5],\"detail\":\"";
  text += std::string(1024 - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

}  // namespace tovik::agent::bench
