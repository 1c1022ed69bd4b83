#pragma once
// The process-wide translation function. Texts are translated as templates: pass the
// English text exactly as written (placeholders included) and fill the result, e.g.
//   fmt::format(fmt::runtime(kv::_("Connection {} closed")), word)
// Until the translation set-up has run, _ returns its argument unchanged.
#include <functional>
#include <string>
#include <string_view>

namespace kv {

std::string _(std::string_view text);

// Installs the translator used by _ from now on (the translation set-up does this once).
void set_translator(std::function<std::string(std::string_view)> translator);

}  // namespace kv
