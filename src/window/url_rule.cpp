#include "window/url_rule.h"

namespace kv {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

bool server_url_has_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(url[i])) return false;
  const std::string_view rest = url.substr(colon + 1);
  if (rest.empty()) return true;
  // True when something other than a digit follows the colon.
  return rest.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace kv
