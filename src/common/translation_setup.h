#pragma once
// Chooses the message catalogue for this user and installs it as the process-wide _.
// The main window runs setup_translation() first thing in its constructor, on the GUI
// thread, once per process; until then _ returns its argument unchanged.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

// Reads one environment variable; unset when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

inline constexpr const char* translation_domain = "kestrelview";

// The user's default locale as language_TERRITORY (fr_FR.UTF-8 gives fr_FR), unset for
// the C locale. Throws std::runtime_error when the locale cannot be interpreted.
std::optional<std::string> default_locale_code(const EnvLookup& env);

// Every form of a language to try, most specific first: fr_BE.UTF-8, fr_BE, fr.UTF-8, fr.
std::vector<std::string> expand_language(const std::string& language);

// The catalogue gettext's environment rules choose under locale_dir, if any.
std::optional<std::string> find_catalogue(const std::string& locale_dir, const EnvLookup& env);

// The whole set-up with the locale directory and environment given; installs _ each time.
void setup_translation(const std::string& locale_dir, const EnvLookup& env);

// The set-up with get_locale_path() and the process environment; does its work once.
void setup_translation();

}  // namespace kv
