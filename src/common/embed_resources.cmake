# Writes a C++ source holding the given files as byte arrays, for the built-in data tree.
# Run in script mode:  cmake -DOUTPUT=<file.cpp> -DROOTS=<dir;dir> -DFILES=<rel;rel> -P this
# Each relative path is taken from the first root that has it.
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS FILES)
  set(found "")
  foreach(root IN LISTS ROOTS)
    if(EXISTS "${root}/${rel}" AND NOT found)
      set(found "${root}/${rel}")
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "built-in resource ${rel} not found")
  endif()
  file(READ "${found}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char r${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${rel}\", {r${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from share/; do not edit.
#include \"common/resources.h\"

namespace kv {
namespace {
${body}
const BuiltinResource table[] = {
${table}};
}  // namespace

std::span<const BuiltinResource> builtin_resources() { return table; }

}  // namespace kv
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
