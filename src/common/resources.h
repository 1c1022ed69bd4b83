#pragma once
// The data tree (config, images, locale) carried inside the program, so that it runs
// without any installed data files. The table is generated at build time from share/;
// it is constant, so any thread may read it.
#include <optional>
#include <span>
#include <string_view>

namespace kv {

struct BuiltinResource {
  std::string_view path;  // relative to the data tree, e.g. "config/settings.ini"
  std::span<const unsigned char> bytes;
};

std::span<const BuiltinResource> builtin_resources();

std::optional<std::span<const unsigned char>> find_builtin_resource(std::string_view path);

}  // namespace kv
