// The JSON writer: the compact ASCII form of node.json and of request bodies, whole or in
// pieces for documents too large to be worth holding as one string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_value.hpp"

namespace tovik::agent {

// How NaN and the infinities are written: as those tokens (node.json keeps them), or as null
// for request bodies, which must be valid JSON for any peer.
enum class NonFinite { as_tokens, as_null };

// No white space; every character outside printable ASCII escaped (\u with lower-case hex,
// surrogate pairs beyond the basic plane); integers in full; other numbers in the shortest form
// that reads back the same, with ".0" for whole values and an exponent below 1e-4 and from 1e16.
std::string write_json(const JsonValue& value, NonFinite non_finite = NonFinite::as_tokens);

// The same text handed to `sink` in pieces of about JSON_PIECE_BYTES.
using JsonSink = std::function<void(std::string_view piece)>;
inline constexpr std::size_t JSON_PIECE_BYTES = 64 * 1024;
void write_json(const JsonValue& value, const JsonSink& sink,
                NonFinite non_finite = NonFinite::as_tokens);

// The compact form of `value` appended to `out`.
void append_json(std::string& out, const JsonValue& value,
                 NonFinite non_finite = NonFinite::as_tokens);
// Where the run of bytes from `from` on that a JSON string carries as they are (printable
// ASCII but the quote and the backslash) ends: the offset of the first other byte, or the size.
std::size_t json_plain_run_end(std::string_view text, std::size_t from);
// The same, with the run copied to `w` as it is read (w[0, end - from) is then text[from, end)).
// It may write past the run's end, but never at or past w + (text.size() - from).
std::size_t json_plain_run_copy(std::string_view text, std::size_t from, char* w);

namespace detail {
// The ways json_plain_run_end can look at the bytes, so that tests run each path the build and
// the machine have on the same inputs: the widest (64 and 32 bytes with AVX2), then 16 (SSE2),
// then 8 and 1 (plain C++).
enum class VectorPath { widest, sse2, scalar };
bool has_vector_path(VectorPath path);
std::size_t json_plain_run_end_on(std::string_view text, std::size_t from, VectorPath path);
std::size_t json_plain_run_copy_on(std::string_view text, std::size_t from, char* w,
                                   VectorPath path);
}  // namespace detail

// The compact form of a string value (quoted and escaped as write_json does) appended to `out`.
void append_json_string(std::string& out, std::string_view text);

// Compact JSON text held as pieces that are never joined: small texts share a piece of about
// JSON_PIECE_BYTES, a large one grows a piece of its own. A request body goes to the wire
// piece by piece.
class JsonPieces {
 public:
  JsonPieces() = default;
  // The compact form of `value`, with NaN and the infinities as null.
  static JsonPieces of(const JsonValue& value);
  // Where the next text goes: the last piece, or a new one once the last is full.
  std::string& tail() {
    if (pieces_.empty() || pieces_.back().size() >= JSON_PIECE_BYTES) return new_tail();
    return pieces_.back();
  }
  const std::vector<std::string>& pieces() const { return pieces_; }
  std::vector<std::string> take_pieces() && { return std::move(pieces_); }
  // `later`'s text after this one's, its pieces moved as they are.
  void append(JsonPieces&& later);
  std::size_t size() const;
  std::string joined() const;  // for tests and small bodies

 private:
  std::string& new_tail();
  std::vector<std::string> pieces_;
};

}  // namespace tovik::agent
