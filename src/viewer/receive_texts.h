#pragma once
// Texts the receive loop shows in the viewer's title: byte sizes, rounded seconds and
// the average frame rate. Pure functions, callable from any thread.
#include <cstdint>
#include <string>

namespace kv::viewer {

// "512.0 Bytes", "1.0 Byte", "1.50 KB", "1.00 MB", ... (powers of 1024).
std::string humanbytes(double B);

// A number rounded to two decimals, written without trailing zeros but with at least
// one digit after the point: 0.5, 0.12, 2.0.
std::string title_number(double value);

// "(Average: {}/sec)" with frame_count / elapsed, or "(Average: --/sec)" before the
// viewer has handled a frame other than 0 (or when no time has passed yet).
std::string average_text(std::int64_t frame_count, double elapsed_seconds);

// The title after one received message: the translated template filled with the frame
// number, the message size, the seconds of this pass and the average text.
std::string receive_title(std::int64_t frame_count, std::size_t message_bytes, double pass_seconds,
                          const std::string& average);

}  // namespace kv::viewer
