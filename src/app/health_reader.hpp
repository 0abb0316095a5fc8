// The health directory: one JSON file per health finding, written by other processes, read
// afresh every report cycle into one object keyed by file stem.
#pragma once

#include <string>

#include "app/json.hpp"

namespace tovik::agent {

// The health object: one member per readable `<prefix>-*.json` file, in byte-wise name order.
JsonValue read_health_directory(const std::string& path);

}  // namespace tovik::agent
