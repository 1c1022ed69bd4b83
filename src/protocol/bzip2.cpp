#include "protocol/bzip2.h"

#include <bzlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kv::protocol {

namespace {

constexpr int kBlockSize = 9;
// Output grows in steps of at most this much, so a lying stream costs at most one step
// beyond what it really produced.
constexpr std::size_t kGrowStep = 1 << 20;

void set_error(std::string* error, std::string_view why) {
  if (error) *error = why;
}

// Frees the decompressor on every return path.
struct DecompressStream {
  bz_stream s{};
  bool ready = false;
  DecompressStream() { ready = BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK; }
  ~DecompressStream() {
    if (ready) BZ2_bzDecompressEnd(&s);
  }
  DecompressStream(const DecompressStream&) = delete;
  DecompressStream& operator=(const DecompressStream&) = delete;
};

}  // namespace

std::string bzip2_compress(std::string_view data) {
  if (data.size() > std::numeric_limits<unsigned>::max() / 2)
    throw std::length_error("bzip2_compress: input too large for one stream");
  // libbz2's documented worst case: 1% larger plus 600 bytes.
  unsigned capacity = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  std::string out(capacity, '\0');
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &capacity, const_cast<char*>(data.data()),
                                    static_cast<unsigned>(data.size()), kBlockSize, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2_compress: libbz2 error " + std::to_string(rc));
  out.resize(capacity);
  return out;
}

std::string bzip2_compress(std::span<const std::uint8_t> data) {
  return bzip2_compress(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<std::string> bzip2_decompress(std::string_view stream, std::size_t max_output,
                                            std::string* error) {
  DecompressStream d;
  if (!d.ready) {
    set_error(error, "bzip2 decompressor could not start");
    return std::nullopt;
  }
  // One byte of room beyond the bound tells "exactly at the bound" from "over it".
  const std::size_t limit = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
  std::string out;
  std::size_t produced = 0;
  d.s.next_in = const_cast<char*>(stream.data());
  std::size_t in_left = stream.size();
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        set_error(error, "bzip2 stream expands beyond its bound");
        return std::nullopt;
      }
      std::size_t step = std::clamp<std::size_t>(out.size(), 4096, kGrowStep);
      out.resize(std::min(limit, out.size() + step));
    }
    constexpr std::size_t kMaxPiece = std::numeric_limits<unsigned>::max();
    unsigned in_piece = static_cast<unsigned>(std::min(in_left, kMaxPiece));
    unsigned out_piece = static_cast<unsigned>(std::min(out.size() - produced, kMaxPiece));
    d.s.avail_in = in_piece;
    d.s.next_out = out.data() + produced;
    d.s.avail_out = out_piece;
    int rc = BZ2_bzDecompress(&d.s);
    in_left -= in_piece - d.s.avail_in;
    std::size_t made = out_piece - d.s.avail_out;
    produced += made;
    if (rc == BZ_STREAM_END) {
      if (in_left != 0) {
        set_error(error, "bytes follow the end of the bzip2 stream");
        return std::nullopt;
      }
      if (produced > max_output) {
        set_error(error, "bzip2 stream expands beyond its bound");
        return std::nullopt;
      }
      out.resize(produced);
      return out;
    }
    if (rc != BZ_OK) {
      set_error(error, "damaged bzip2 stream");
      return std::nullopt;
    }
    if (in_left == 0 && made == 0 && produced < out.size()) {
      // All input consumed, room left, nothing more comes out: the stream stops early.
      set_error(error, "truncated bzip2 stream");
      return std::nullopt;
    }
  }
}

}  // namespace kv::protocol
