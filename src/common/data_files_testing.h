#pragma once
// For tests only: replace the system share directory and the directory that stands for
// the program's own location, so that lookups never depend on what the machine has
// installed. Not thread-safe; call before any lookup of the test.
#include <filesystem>
#include <optional>

namespace kv::testing_only {

void set_data_roots(std::filesystem::path system_share, std::filesystem::path program_dir);
void reset_data_roots();

}  // namespace kv::testing_only
