#pragma once
// The number of this program's release, compared as a number by the update check and
// shown as text in the about box.
namespace kv {

inline constexpr double program_version = 0.1;

}  // namespace kv
