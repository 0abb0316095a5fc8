// The one pass's quick loop: the usual health file (objects and arrays not too deep, names
// plain) in one tight loop, tried before the full pass (json_transcode), which alone fails with
// the reader's texts or needs the tree.
// For json_transcode only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_compact_form.hpp"
#include "app/json_writer.hpp"

namespace tovik::agent::detail {

struct PlainName {
  const char* at;  // in the input, quotes included
  std::size_t size;
};
// What the quick loop keeps from one text to the next, so that a cycle of many files allocates
// it once: the names of the objects still open, and the table of the one large object it takes
// at a time (open addressing: a name's place among the names plus one, or 0).
struct PlainScratch {
  std::vector<PlainName> names;
  std::vector<std::uint32_t> table;
  bool grown = false;  // since the last trim
  // What an ordinary document needs is kept; what a huge one needed is given back.
  void trim() {
    if (!grown) return;
    grown = false;
    constexpr std::size_t KEPT = 1024;
    if (names.capacity() > KEPT) std::vector<PlainName>().swap(names);
    if (table.capacity() > KEPT) std::vector<std::uint32_t>().swap(table);
  }
};

enum class PlainOutcome { refused, written, left_as_it_stands };

// The usual health file in one tight loop, before the transcoder: a text that is an object or
// an array nested at most PLAIN_MAX_DEPTH deep, with at most one large object (over
// LINEAR_NAMES members) open at a time, and names of plain bytes and escapes in the writer's
// form. Its compact form is the text without the white space between tokens, copied in runs;
// what the writer writes otherwise is written anew where it stands: raw text beyond ASCII
// escaped, a number or literal not in the writer's form (NaN, 1E5) and a string with an escape
// in another form read by the reader and written by the writer, in `non_finite`'s way.
// Anything else, a fault included, is refused with `out` as it was, and the transcoder reads
// the text from its start: it alone fails with the reader's texts, or needs the tree. Every
// text this loop takes, the transcoder would write the same bytes for.
// With `may_leave`, a text that is its own compact form is not copied (left_as_it_stands). With
// `id`, it also says where the top-level object's "id" member's value went.
PlainOutcome plain_pass(std::string_view in, std::string& out, NonFinite non_finite, bool may_leave,
                        JsonIdSpan* id, PlainScratch& scratch);

}  // namespace tovik::agent::detail
