#pragma once
// The threads of this process, for tests that check a session leaves none behind.
#include <string>
#include <vector>

namespace kvtest {

// Names of this process's threads, sorted, leaving out the worker threads GLib starts
// for the toolkit on first need (they live as long as the process).
std::vector<std::string> thread_names();
// The names in one line, for a failure message.
std::string joined(const std::vector<std::string>& names);

}  // namespace kvtest
