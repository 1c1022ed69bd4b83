/*
 * Builds the text of an INI settings file. The relay and download URLs and safe_mode come from the
 * struct, and every other key has a fixed value, with booleans written as True/False.
 */
#include "support/settings_file.h"

namespace kvtest {

std::string settings_ini(const SettingsFile& file) {
  return "[auth_server]\n"
         "host = " + file.relay_url + "\n"
         "download = " + file.download_url + "\n"
         "\n"
         "[proxy]\n"
         "use_proxy = False\n"
         "host = None\n"
         "port = None\n"
         "\n"
         "[local]\n"
         "color_mode = RGB\n"
         "colors = 32\n"
         "format = BMP\n"
         "safe_mode = " + (file.safe_mode ? "True" : "False") + "\n"
         "auto_adapt = False\n";
}

}  // namespace kvtest
