/*
 * Tests the MO reader on catalogues built in memory, the locale parsing and expansion rules, and
 * the whole set-up against a temporary locale directory holding the shipped French catalogue. The
 * fixture captures the log, so each set-up can be checked for exactly the warnings it prints, and
 * resets the translator afterwards so later tests see English. The last test runs gettext's msgcmp
 * on the source catalogue and its template.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/logger.h"
#include "common/mo_catalog.h"
#include "common/resources.h"
#include "common/translate.h"
#include "common/translation_setup.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

kv::EnvLookup lookup(const Env& env) {
  // The map is copied into the lambda, so the lookup outlives the caller's Env.
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// An MO file holding the given entries, in either byte order.
std::vector<unsigned char> make_mo(const std::vector<std::pair<std::string, std::string>>& entries, bool big_endian) {
  std::vector<unsigned char> out;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      int shift = big_endian ? (3 - i) * 8 : i * 8;
      out.push_back(static_cast<unsigned char>(v >> shift));
    }
  };
  const std::uint32_t n = static_cast<std::uint32_t>(entries.size());
  // Layout: a 28-byte header of seven words, then the originals table and the translations table
  // at 8 bytes per entry each, then the strings; with one entry the tables start at 28 and 36 and
  // the strings at 44.
  const std::uint32_t originals = 28, translations = originals + 8 * n;
  std::uint32_t data = translations + 8 * n;
  put(0x950412de);
  put(0);
  put(n);
  put(originals);
  put(translations);
  // No hash table; parse never reads these two words.
  put(0);
  put(0);
  std::string strings;
  std::vector<std::uint32_t> table;
  // All originals are written first, then all translations, each NUL-terminated, matching the
  // offsets put into the tables.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : entries) {
      const std::string& s = pass == 0 ? e.first : e.second;
      put(static_cast<std::uint32_t>(s.size()));
      put(data + static_cast<std::uint32_t>(strings.size()));
      strings += s;
      strings += '\0';
    }
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

TEST(MoCatalogTest, ReadsBothByteOrders) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"", "Content-Type: text/plain; charset=UTF-8\n"},
      {"Connect", "Connecter"},
      {"file", std::string("fichier\0fichiers", 16)},
      {"Untranslated", ""},
  };
  for (bool big : {false, true}) {
    auto c = kv::MoCatalog::parse(make_mo(entries, big));
    EXPECT_EQ(c.find("Connect"), "Connecter");
    EXPECT_EQ(c.find("file"), "fichier");
    EXPECT_EQ(c.find("Untranslated"), std::nullopt);
    EXPECT_EQ(c.find(""), std::nullopt);
    EXPECT_EQ(c.find("Missing"), std::nullopt);
  }
}

TEST(MoCatalogTest, DamagedFilesAreRejected) {
  auto good = make_mo({{"Connect", "Connecter"}}, false);
  // Every shorter prefix must fail, down to one that drops only the final NUL.
  for (std::size_t len = 0; len < good.size(); ++len) {
    std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_THROW(kv::MoCatalog::parse(cut), std::runtime_error) << "cut at " << len;
  }
  auto bad_magic = good;
  bad_magic[0] ^= 1;
  EXPECT_THROW(kv::MoCatalog::parse(bad_magic), std::runtime_error);
  auto huge_count = good;
  // Byte 11 is the high byte of the little-endian count word at offset 8, so the count becomes far
  // larger than the file size over 8.
  huge_count[11] = 0x7f;
  EXPECT_THROW(kv::MoCatalog::parse(huge_count), std::runtime_error);
  auto far_offset = good;
  // Byte 35 is the high byte of the offset word at 32, pushing the first original past the end of
  // the file.
  far_offset[28 + 4 + 3] = 0x40;  // first original's offset
  EXPECT_THROW(kv::MoCatalog::parse(far_offset), std::runtime_error);
  EXPECT_THROW(kv::MoCatalog::load("/nonexistent/kestrelview.mo"), std::runtime_error);
}

struct LocaleCase {
  Env env;
  std::optional<std::string> code;  // unset with error set: uninterpretable
  bool error = false;
};

TEST(TranslationSetupTest, DefaultLocaleCode) {
  // An empty LC_ALL is skipped, LC_ALL beats LANG, LANG=C beats LANGUAGE, "klingon!" fails the
  // shape and "xx" has no default territory.
  const LocaleCase cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "fr_FR.UTF-8"}}, "fr_FR"},
      {{{"LANG", "fr_BE.utf8"}}, "fr_BE"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR"}}, "fr_FR"},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "de_AT@euro"}, {"LANG", "fr_FR"}}, "de_AT"},
      {{{"LANGUAGE", "fr:de"}}, "fr_FR"},
      {{{"LANG", "C"}, {"LANGUAGE", "fr"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LANG", "klingon!"}}, std::nullopt, true},
      {{{"LANG", "xx"}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& [k, v] : c.env) shown += k + "=" + v + " ";
    if (c.error) {
      EXPECT_THROW(kv::default_locale_code(lookup(c.env)), std::runtime_error) << shown;
    } else {
      EXPECT_EQ(kv::default_locale_code(lookup(c.env)), c.code) << shown;
    }
  }
}

TEST(TranslationSetupTest, LanguageFormsMostSpecificFirst) {
  EXPECT_EQ(kv::expand_language("fr_BE.UTF-8"), (std::vector<std::string>{"fr_BE.UTF-8", "fr_BE", "fr.UTF-8", "fr"}));
  EXPECT_EQ(kv::expand_language("de_DE@euro"), (std::vector<std::string>{"de_DE@euro", "de@euro", "de_DE", "de"}));
  // A bare "fr" gains its default territory, so fr_FR is tried before fr.
  EXPECT_EQ(kv::expand_language("fr"), (std::vector<std::string>{"fr_FR", "fr"}));
}

// A locale directory holding the shipped French catalogue, and the log of each set-up.
class TranslationTest : public testing::Test {
 protected:
  void SetUp() override {
    // The catalogue is copied to fr/LC_MESSAGES only, so only forms that reduce to "fr" find it.
    auto mo = kv::find_builtin_resource("locale/fr/LC_MESSAGES/kestrelview.mo");
    ASSERT_TRUE(mo);
    std::filesystem::create_directories(locale_.path() + "/fr/LC_MESSAGES");
    std::ofstream(locale_.path() + "/fr/LC_MESSAGES/kestrelview.mo", std::ios::binary)
        .write(reinterpret_cast<const char*>(mo->data()), static_cast<std::streamsize>(mo->size()));
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l|%v");
    kv::logger().sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = kv::logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    // An empty function makes _ return its argument, keeping later tests in English.
    kv::set_translator({});
  }
  std::string setup(const Env& env, const std::string& dir = {}) {
    // The log is cleared so the returned text is this set-up's output alone.
    log_.str({});
    kv::setup_translation(dir.empty() ? locale_.path() : dir, lookup(env));
    return log_.str();
  }

  kvtest::TempDir locale_, empty_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(TranslationTest, LocaleChoosesCatalogue) {
  struct Case {
    Env env;
    bool french;
  };
  // fr_CA falls back to fr; with LANGUAGE "it:fr_CH:de", it misses and fr_CH reduces to fr; "C:fr"
  // stops at C; LC_MESSAGES beats LANG.
  const Case cases[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, true},
      {{{"LC_ALL", "fr_BE.UTF-8"}}, true},
      {{{"LANG", "fr_CA"}}, true},
      {{{"LANG", "de_DE.UTF-8"}}, false},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "it:fr_CH:de"}}, true},
      {{{"LANG", "fr_BE.UTF-8"}, {"LANGUAGE", "C:fr"}}, false},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_LU"}}, true},
      {{{"LANG", "C"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& [k, v] : c.env) shown += k + "=" + v + " ";
    // No case may warn: a missing catalogue is silent outside the French-France path.
    EXPECT_EQ(setup(c.env), "") << shown;
    EXPECT_EQ(kv::_("Connect"), c.french ? "Connecter" : "Connect") << shown;
    EXPECT_EQ(kv::_("A text no catalogue has"), "A text no catalogue has") << shown;
  }
  setup({{"LANG", "fr_FR.UTF-8"}});
  // Placeholders come through translation unchanged, ready to be filled afterwards.
  EXPECT_EQ(kv::_("Connection {} closed"), "Connexion {} fermée");
  EXPECT_EQ(kv::_("The relay server did not answer in time"), "Le serveur relais n'a pas répondu à temps");
}

TEST_F(TranslationTest, FrenchFranceWithoutCatalogueWarnsOnce) {
  // The empty directory makes the French-France path warn; the general search then finds nothing
  // without a warning, so exactly one line is logged.
  EXPECT_EQ(setup({{"LANG", "fr_FR.UTF-8"}}, empty_.path()),
            "warning|No translation file found for domain: 'kestrelview'\n");
  EXPECT_EQ(kv::_("Connect"), "Connect");
  // A locale that cannot be read warns too, then the environment still decides.
  EXPECT_EQ(setup({{"LANG", "bad locale"}, {"LANGUAGE", "fr"}}), "warning|unknown locale: bad locale\n");
  EXPECT_EQ(kv::_("Connect"), "Connecter");
}

TEST_F(TranslationTest, DamagedCatalogueWarnsAndKeepsEnglish) {
  std::ofstream(locale_.path() + "/fr/LC_MESSAGES/kestrelview.mo", std::ios::binary) << "not a catalogue";
  // fr_BE avoids the French-France path, so only the load in the general search warns, with
  // parse's magic-number message.
  EXPECT_EQ(setup({{"LANG", "fr_BE"}}), "warning|Bad magic number in MO file\n");
  EXPECT_EQ(kv::_("Connect"), "Connect");
}

TEST(FrenchCatalogueTest, TranslatesEveryTemplateEntry) {
  // gettext's own msgcmp: every message of the template has a French translation.
  kvtest::Process p({"msgcmp", KV_SOURCE_DIR "/share/locale/fr/LC_MESSAGES/kestrelview.po",
                     KV_SOURCE_DIR "/share/locale/kestrelview.pot"});
  EXPECT_EQ(p.wait(30s), 0) << p.output();
  // The reverse comparison, with untranslated entries allowed, checks that the catalogue holds no
  // message beyond the template.
  kvtest::Process q({"msgcmp", "--use-untranslated", KV_SOURCE_DIR "/share/locale/kestrelview.pot",
                     KV_SOURCE_DIR "/share/locale/fr/LC_MESSAGES/kestrelview.po"});
  EXPECT_EQ(q.wait(30s), 0) << "the catalogue holds messages the template lacks\n" << q.output();
}

}  // namespace
