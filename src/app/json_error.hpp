// The failures of reading JSON, which the tree reader, the one pass and the token grammar
// they share all throw: the lowest floor of the JSON modules.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tovik::agent {

class JsonParseError : public std::runtime_error {
 public:
  JsonParseError(const std::string& what, std::size_t offset)
      : std::runtime_error(what), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// A document that would cost the tree more memory than its budget allows.
class JsonBudgetExceeded : public JsonParseError {
 public:
  using JsonParseError::JsonParseError;
};

}  // namespace tovik::agent
