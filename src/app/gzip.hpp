// gzip (RFC 1952) compression of a request body that travels as pieces, through zlib.
#pragma once

#include <string>
#include <vector>

namespace tovik::agent {

// The gzip stream of the concatenated `pieces`, as pieces of at most 256 KiB. Each input piece
// is released as soon as it has been compressed, so a large body is never held twice over.
// Throws std::runtime_error when zlib fails (it only can for want of memory).
std::vector<std::string> gzip_pieces(std::vector<std::string> pieces);

// The decompressed bytes of a gzip stream (for tests and tools); std::runtime_error when it
// is not one.
std::string gunzip(const std::string& compressed);

}  // namespace tovik::agent
