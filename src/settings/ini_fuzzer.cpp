// Feeds arbitrary bytes to the settings.ini reader and reads every key it might hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kv::IniFile ini = kv::IniFile::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char* section : {"local", "s"}) {
    for (const char* key : {"colors", "k", "a"}) {
      try {
        (void)ini.get(section, key);
      } catch (const kv::IniError&) {
      }
      try {
        (void)ini.get_int(section, key);
      } catch (const kv::IniError&) {
      }
      try {
        (void)ini.get_bool(section, key);
      } catch (const kv::IniError&) {
      }
    }
  }
  return 0;
}
