/*
 * Decides which MO catalogue the user gets and installs it as the translator behind _. The locale
 * is read from the environment (or the Windows user locale), parsed into language, territory,
 * codeset and modifier, and expanded into candidate directory names under the locale directory. A
 * French-France default locale is looked up directly first; otherwise, or after that fails with a
 * warning, gettext-style variables choose the catalogue. A missing or unreadable catalogue leaves
 * _ returning English.
 */
#include "common/translation_setup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>

#include "common/data_files.h"
#include "common/logger.h"
#include "common/mo_catalog.h"
#include "common/translate.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv {

namespace fs = std::filesystem;

namespace {

struct LocaleName {
  std::string language, territory, codeset, modifier;
};

// A bare language stands for its main country, as the usual locale aliases say.
std::string default_territory(const std::string& language) {
  // Languages outside this list get no territory, which makes default_locale_code throw for them.
  static const std::pair<const char*, const char*> aliases[] = {
      {"fr", "FR"}, {"de", "DE"}, {"en", "US"}, {"es", "ES"}, {"it", "IT"}, {"nl", "NL"}, {"pt", "PT"},
  };
  for (auto [lang, territory] : aliases) {
    if (language == lang) return territory;
  }
  return {};
}

std::string normal_codeset(std::string codeset) {
  std::string key;
  for (char c : codeset) {
    if (c != '-' && c != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Case and '-' or '_' are ignored in the test, so "utf8", "UTF-8" and "utf_8" all become
  // "UTF-8"; other codesets are kept as written.
  return key == "utf8" ? "UTF-8" : codeset;
}

// language[_TERRITORY][.codeset][@modifier]; unset when the text has another shape.
std::optional<LocaleName> parse_locale(const std::string& text) {
  // The language is two or three letters, the territory two letters or three digits, and the
  // codeset runs up to '@'; "fr_BE.utf8@euro" gives fr, BE, UTF-8 and euro.
  static const std::regex shape(R"(([A-Za-z]{2,3})(?:_([A-Za-z]{2}|\d{3}))?(?:\.([^@]+))?(?:@(.+))?)");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  LocaleName n{m[1].str(), m[2].str(), m[3].matched ? normal_codeset(m[3].str()) : "", m[4].str()};
  for (auto& c : n.language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : n.territory) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return n;
}

void install_catalogue(std::shared_ptr<const MoCatalog> catalogue) {
  // The lambda holds the catalogue, keeping it alive while installed; a null catalogue makes _ the
  // identity.
  set_translator([catalogue](std::string_view text) {
    if (catalogue) {
      if (auto t = catalogue->find(text)) return *t;
    }
    return std::string(text);
  });
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

std::optional<std::string> default_locale_code(const EnvLookup& env) {
#ifdef _WIN32
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) throw std::runtime_error("unknown locale");
  std::string text;
  // Windows names such as fr-FR become fr_FR for the parser.
  for (wchar_t* p = name; *p; ++p) text += *p == L'-' ? '_' : static_cast<char>(*p);
#else
  std::string text;
  // The first non-empty variable wins, in this order; from LANGUAGE only the part before the first
  // colon is used, so "fr:de" reads as "fr".
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
    auto v = env(var);
    if (v && !v->empty()) {
      text = std::string(var) == "LANGUAGE" ? v->substr(0, v->find(':')) : *v;
      break;
    }
  }
  // C, POSIX and no locale at all mean no translation rather than an error.
  if (text.empty() || text == "C" || text == "POSIX" || text.starts_with("C.")) return std::nullopt;
#endif
  auto name_parts = parse_locale(text);
  if (!name_parts) throw std::runtime_error(fmt::format("unknown locale: {}", text));
  // A bare language takes its default territory: "fr" becomes fr_FR, while "xx" has none and
  // throws.
  if (name_parts->territory.empty()) name_parts->territory = default_territory(name_parts->language);
  if (name_parts->territory.empty()) throw std::runtime_error(fmt::format("unknown locale: {}", text));
  return name_parts->language + "_" + name_parts->territory;
}

std::vector<std::string> expand_language(const std::string& language) {
  auto n = parse_locale(language);
  // Text the parser rejects is tried as the single directory name it is.
  if (!n) return {language};
  if (n->territory.empty()) n->territory = default_territory(n->language);
  std::vector<std::string> forms;
  // Every combination of the optional parts, the most specific first.
  for (int mask = 7; mask >= 0; --mask) {
    const bool modifier = mask & 4, territory = mask & 2, codeset = mask & 1;
    if ((modifier && n->modifier.empty()) || (territory && n->territory.empty()) || (codeset && n->codeset.empty())) {
      continue;
    }
    std::string form = n->language;
    if (territory) form += "_" + n->territory;
    if (codeset) form += "." + n->codeset;
    if (modifier) form += "@" + n->modifier;
    forms.push_back(form);
  }
  return forms;
}

std::optional<std::string> find_catalogue(const std::string& locale_dir, const EnvLookup& env) {
  std::vector<std::string> languages;
  // Only the first non-empty variable counts, split at colons with empty items dropped; lower
  // variables are not consulted.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(var);
    if (v && !v->empty()) {
      std::size_t start = 0;
      while (start <= v->size()) {
        std::size_t colon = v->find(':', start);
        std::string part = v->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) languages.push_back(part);
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      break;
    }
  }
  // The appended "C" ends the list, and any C or POSIX entry stops the search, so "C:fr" gives no
  // catalogue.
  languages.push_back("C");
  std::error_code ec;
  for (const auto& language : languages) {
    if (language == "C" || language == "POSIX" || language.starts_with("C.") || language.starts_with("C@")) break;
    for (const auto& form : expand_language(language)) {
      fs::path mo = fs::path(locale_dir) / form / "LC_MESSAGES" / (std::string(translation_domain) + ".mo");
      if (fs::exists(mo, ec)) return mo.string();
    }
  }
  return std::nullopt;
}

void setup_translation(const std::string& locale_dir, const EnvLookup& env) {
  try {
    // A French-France locale looks only for the fr_FR and fr catalogues, ignoring LANGUAGE;
    // finding none throws, which is logged as a warning before the general search runs.
    if (default_locale_code(env) == "fr_FR") {
      std::optional<std::string> found;
      std::error_code ec;
      for (const auto& form : expand_language("fr")) {
        fs::path mo = fs::path(locale_dir) / form / "LC_MESSAGES" / (std::string(translation_domain) + ".mo");
        if (fs::exists(mo, ec)) {
          found = mo.string();
          break;
        }
      }
      if (!found) throw std::runtime_error(fmt::format("No translation file found for domain: '{}'", translation_domain));
      install_catalogue(std::make_shared<const MoCatalog>(MoCatalog::load(*found)));
      return;
    }
  } catch (const std::exception& e) {
    // An uninterpretable locale also lands here, so the environment still decides afterwards.
    KV_LOG_WARNING("{}", e.what());
  }
  std::shared_ptr<const MoCatalog> catalogue;
  if (auto mo = find_catalogue(locale_dir, env)) {
    try {
      catalogue = std::make_shared<const MoCatalog>(MoCatalog::load(*mo));
    } catch (const std::exception& e) {
      KV_LOG_WARNING("{}", e.what());
    }
  }
  // Installed even when null, so each call replaces any earlier translator.
  install_catalogue(std::move(catalogue));
}

void setup_translation() {
  static std::once_flag once;
  // Later calls do nothing, so the locale directory is logged and the catalogue chosen once per
  // process.
  std::call_once(once, [] {
    const std::string locale_dir = get_locale_path();
    KV_LOG_INFO("{}", locale_dir);
    setup_translation(locale_dir, process_environment());
  });
}

}  // namespace kv
