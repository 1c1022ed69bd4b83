#pragma once
// The viewer's end of the loopback stream: the length-framed peer messages, the list
// text encoding of mouse and CHAR payloads, and the bounded bzip2 decompression of frame
// payloads. Kept behind this one header so that the viewer code does not care where the
// shared wire code lives. No threads; the caller serialises writers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::viewer::wire {

inline constexpr std::string_view NEED_KEYIMAGE = "NEED KEYIMAGE";
inline constexpr std::string_view DONE_FRAME = "DONE FRAME ";  // followed by the frame number
inline constexpr std::string_view SETTINGS = "SETTINGS";
inline constexpr std::string_view FRAMEKEY = "FRAMEKEY";
inline constexpr std::string_view FRAMEDIFF = "FRAMEDIFF";
inline constexpr std::string_view FRAMEEXISTS = "FRAMEEXISTS";

// Outcomes of receiving one message.
enum class Received { message, error, closed, failure };
struct ReceiveResult {
  Received outcome;
  std::string body;   // the body for message
  std::string error;  // the system's text for error and failure
};

// Sends header and body in one write (MSG_NOSIGNAL). On failure logs
// "ERROR WHILE SENDING: " with the system's text and returns false.
bool send_data_to_socket(int fd, std::string_view body);

// Reads one message; never reads past its end, grows the body as bytes arrive.
ReceiveResult get_data_from_socket(int fd);

// List text encoding writers for the three shapes the viewer sends.
std::string encode_int_list(const std::vector<std::int64_t>& items);
std::string encode_int_pair(std::int64_t x, std::int64_t y);
// texts: the modifier words and the key character, each as code points; then the key code.
std::string encode_char_list(const std::vector<std::u32string>& texts, std::int64_t key_code);

// One-shot bzip2 decompression that gives nullopt when the data is not one complete
// bzip2 stream or when its output would exceed max_output bytes.
std::optional<std::string> bz2_decompress(std::string_view data, std::size_t max_output);
// One-shot bzip2 compression at block size 9 (the ask side's form; the viewer's tests
// and benchmarks build payloads with it).
std::string bz2_compress(std::string_view data);

}  // namespace kv::viewer::wire
