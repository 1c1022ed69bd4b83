#pragma once
// Polling helpers for tests that wait on other threads or processes. Generous default
// time-outs: they bound a failing test, and a passing one returns as soon as it can.
#include <chrono>
#include <functional>
#include <string>

namespace kvtest {

// Polls condition every 10 ms until it holds or the time-out passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True when something accepts a TCP connection on 127.0.0.1:port right now.
bool port_accepts(int port);

// Waits until something accepts TCP connections on 127.0.0.1:port; false after the time-out.
bool wait_for_listener(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// n bytes from a fixed seed: reproducible data that no compressor shrinks much.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace kvtest
