/*
 * Compresses and expands gzip data by running zlib over a list of fixed-size output pieces. Both
 * directions share one loop shape: output_room points zlib at free space, zlib runs, and `used`
 * grows by what it wrote. Every output piece but the last is full, and the last is cut to `used`
 * at the end.
 */
#include "app/gzip.hpp"

#include <zlib.h>

#include <stdexcept>

namespace tovik::agent {
namespace {

constexpr std::size_t OUTPUT_PIECE_BYTES = 256 * 1024;
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // the largest window, with a gzip header and trailer
constexpr int MEMORY_LEVEL = 8;            // zlib's default

// Owns one deflate or inflate stream.
class ZStream {
 public:
  explicit ZStream(bool deflating) : deflating_(deflating) {
    const int rc = deflating ? deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                                            GZIP_WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY)
                             : inflateInit2(&stream_, GZIP_WINDOW_BITS);
    // A throw from the constructor means the destructor does not run, so a stream that never
    // started is not ended.
    if (rc != Z_OK) throw std::runtime_error("zlib cannot start a stream");
  }
  ~ZStream() { deflating_ ? deflateEnd(&stream_) : inflateEnd(&stream_); }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool deflating_;
};

// Makes room in the last output piece, or starts a new one; points zlib at it.
void output_room(std::vector<std::string>& out, std::size_t& used, z_stream* z) {
  if (out.empty() || used == out.back().size()) {
    out.emplace_back(OUTPUT_PIECE_BYTES, '\0');
    used = 0;
  }
  // Set anew before every zlib call, since the last call may have filled the piece.
  z->next_out = reinterpret_cast<Bytef*>(out.back().data() + used);
  z->avail_out = static_cast<uInt>(out.back().size() - used);
}

}  // namespace

std::vector<std::string> gzip_pieces(std::vector<std::string> pieces) {
  ZStream stream(true);
  z_stream* z = stream.get();
  std::vector<std::string> out;
  std::size_t used = 0;  // of the last output piece
  // One round more than there are pieces: the extra one adds no input and finishes the stream, so
  // an empty list still gives a valid gzip stream.
  for (std::size_t i = 0; i <= pieces.size(); ++i) {
    const bool last = i == pieces.size();
    if (!last) {
      z->next_in = reinterpret_cast<Bytef*>(pieces[i].data());
      z->avail_in = static_cast<uInt>(pieces[i].size());
    }
    int rc = Z_OK;
    do {
      output_room(out, used, z);
      const uInt room = z->avail_out;
      rc = deflate(z, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible, as with an empty piece, so it does
      // not count as a failure.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib failed to compress");
      used += room - z->avail_out;
    } while (last ? rc != Z_STREAM_END : z->avail_in > 0);
    if (!last) std::string().swap(pieces[i]);  // compressed: its memory goes back now
  }
  out.back().resize(used);
  return out;
}

std::string gunzip(const std::string& compressed) {
  ZStream stream(false);
  z_stream* z = stream.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z->avail_in = static_cast<uInt>(compressed.size());
  std::vector<std::string> out;
  std::size_t used = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    output_room(out, used, z);
    const uInt room = z->avail_out;
    rc = inflate(z, Z_NO_FLUSH);
    // Empty input ends here too: inflate can make no progress and returns Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("not a gzip stream");
    used += room - z->avail_out;
    // All input is taken, nothing came out and the end was not reached, as when the data stops
    // inside the gzip header.
    if (rc == Z_OK && room == z->avail_out && z->avail_in == 0) {
      throw std::runtime_error("truncated gzip stream");
    }
  }
  out.back().resize(used);
  std::string joined;
  for (const auto& piece : out) joined += piece;
  return joined;
}

}  // namespace tovik::agent
