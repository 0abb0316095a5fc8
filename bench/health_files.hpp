// The health files used by the benchmarks: 1 KiB of JSON of the usual shape, and the shapes
// checkers write with Python's json.dump (compact, its defaults, indented).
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

// How a checker's JSON library lays a file out.
enum class Shape {
  compact,   // json.dump(separators=(",", ":"))
  spaced,    // json.dump's defaults: ", " and ": "
  indented,  // json.dump(indent=2)
};

inline const char* shape_name(Shape shape) {
  return shape == Shape::compact ? "compact" : shape == Shape::spaced ? "spaced" : "indented";
}

// {"ok": true, "detail": "x" * 900, "values": [0, ..., 19]}, about 1 KiB, as json.dump writes
// it in `shape` (no final line break, as json.dump leaves none).
inline std::string checker_file_text(Shape shape) {
  const bool indented = shape == Shape::indented;
  const std::string item = shape == Shape::compact ? "," : indented ? ",\n  " : ", ";
  const std::string colon = shape == Shape::compact ? ":" : ": ";
  const std::string open = indented ? "{\n  " : "{";
  const std::string close = indented ? "\n}" : "}";
  std::string values = indented ? "[\n    " : "[";
  for (int v = 0; v < 20; ++v) {
    if (v > 0) values += indented ? ",\n    " : item;
    values += std::to_string(v);
  }
  values += indented ? "\n  ]" : "]";
  return open + "\"ok\"" + colon + "true" + item + "\"detail\"" + colon + "\"" +
         std::string(900, 'x') + "\"" + item + "\"values\"" + colon + values + close;
}

}  // namespace tovik::agent::bench
