#pragma once
// Where the program finds its data tree (images, default settings.ini, catalogues).
// Three places are tried in order: the system share directory, the share directory three
// levels above the program's own directory (a source checkout running its build), and
// the built-in resources, copied to disk on demand. Safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The locale directory. Never fails; the built-in one is returned without being tested.
std::string get_locale_path();

// The path of module/data_file ("images"/"kvw.ico", "config"/"settings.ini"), or unset
// when the file is in none of the three places. A built-in file is written to a fresh
// temporary file on every call that reaches it, and that file is left in place.
std::optional<std::string> get_data_file_path(std::string_view module, std::string_view data_file);

}  // namespace kv
