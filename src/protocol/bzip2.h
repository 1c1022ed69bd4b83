#pragma once
// bzip2 for everything that travels compressed: frame payloads inside peer messages and
// relay data messages. Compression is libbz2's one-shot compressor at block size 9, so
// the stock `bzip2 -d` reads every stream we make. Decompression works on one whole
// buffer holding exactly one stream and never produces more than a caller-given bound,
// because the stream comes from the other side and a few hundred bytes can expand to
// gigabytes. Stateless; any thread may call these functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::protocol {

// One bzip2 stream ("BZh9...") holding data, as BZ2_bzBuffToBuffCompress makes it.
std::string bzip2_compress(std::string_view data);
std::string bzip2_compress(std::span<const std::uint8_t> data);

// Decompresses stream, which must be exactly one complete bzip2 stream. Returns nullopt
// when the stream is damaged or truncated, when bytes follow its end, or when it would
// expand to more than max_output bytes; error (if given) then receives a short reason
// fit for a log line. Memory grows with the output actually produced, never with
// max_output.
std::optional<std::string> bzip2_decompress(std::string_view stream, std::size_t max_output,
                                            std::string* error = nullptr);

}  // namespace kv::protocol
