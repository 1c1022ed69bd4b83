// Feeds arbitrary bytes to the message reader, cut into pieces whose sizes come from
// the input itself, and checks that every message it returns is whole and that it never
// takes more bytes than there are.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/logger.h"
#include "protocol/framing.h"

namespace {

class FuzzSource : public kv::protocol::ByteSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  kv::protocol::ReceiveResult read(char* buffer, std::size_t want) override {
    using Status = kv::protocol::ReceiveResult::Status;
    kv::protocol::ReceiveResult r;
    if (pos_ >= size_) {
      r.status = Status::closed;
      return r;
    }
    // The byte at the read position picks the piece size (1..16) but is data as well.
    std::size_t piece = 1 + data_[pos_] % 16;
    std::size_t n = std::min({want, piece, size_ - pos_});
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(data_[pos_ + i]);
    pos_ += n;
    r.status = Status::data;
    r.count = n;
    return r;
  }
  std::size_t consumed() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::logger().set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Outcome = kv::protocol::Received::Outcome;
  FuzzSource source(data, size);
  std::size_t accounted = 0;
  for (;;) {
    auto r = kv::protocol::get_data_from_socket(source);
    if (r.outcome == Outcome::closed || r.outcome == Outcome::connection_failure) break;
    accounted += kv::protocol::HEADER_SIZE + r.body.size();
    if (r.outcome == Outcome::error && !r.body.empty()) std::abort();
    // Every message outcome matches its header, and nothing beyond it was read.
    if (accounted != source.consumed()) std::abort();
    if (r.outcome == Outcome::message) {
      std::string header(reinterpret_cast<const char*>(data) + accounted - r.body.size() - kv::protocol::HEADER_SIZE,
                         kv::protocol::HEADER_SIZE);
      if (kv::protocol::parse_length_header(header) != r.body.size()) std::abort();
    }
  }
  return 0;
}
