/*
 * Tests the data-file lookup against two temporary trees that stand in for the system share
 * directory and the program's directory, so results do not depend on what the machine has
 * installed. The tests fix the order of the three places, the skipping of directories, the copying
 * of built-in files to fresh temporary files, and the choice of locale directory. TearDown
 * restores the real roots so later tests see the normal lookup.
 */
#include "common/data_files.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <sstream>

#include "common/data_files_testing.h"
#include "common/logger.h"
#include "common/resources.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The system place and a program directory whose share sits three levels up; both empty
// until a test puts files there.
class DataFilesTest : public testing::Test {
 protected:
  // The debug level lets the built-in copy test see the debug line logged for each copy. The
  // program directory is checkout/build/preset/bin, so three levels up is the checkout and its
  // share is checkout/share.
  void SetUp() override {
    kv::set_debug_level();
    kv::testing_only::set_data_roots(system_.path(), checkout_.path() + "/build/preset/bin");
  }
  void TearDown() override { kv::testing_only::reset_data_roots(); }

  kvtest::TempDir system_, checkout_;
};

TEST_F(DataFilesTest, SystemPlaceThenRelativePlace) {
  // At first only the relative place has the file; once the system place has it too, the system
  // place wins.
  std::string relative = checkout_.write("share/images/kvw.ico", "relative");
  EXPECT_EQ(kv::get_data_file_path("images", "kvw.ico"), relative);
  std::string system = system_.write("images/kvw.ico", "system");
  EXPECT_EQ(kv::get_data_file_path("images", "kvw.ico"), system);
  // A directory of that name is no data file.
  fs::create_directories(system_.path() + "/config/settings.ini");
  // With only a directory at the system place, the checkout's file is the one returned.
  checkout_.write("share/config/settings.ini", "x");
  EXPECT_EQ(kv::get_data_file_path("config", "settings.ini"), checkout_.path() + "/share/config/settings.ini");
}

TEST_F(DataFilesTest, BuiltInCopiedToANewTemporaryFileEachTime) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l|%v");
  kv::logger().sinks().push_back(sink);
  // Nothing is on disk for this file, so both calls reach the built-in tree; each must write its
  // own copy and log that copy's path once at debug level, in the "%l|%v" form set above.
  auto first = kv::get_data_file_path("config", "settings.ini");
  auto second = kv::get_data_file_path("config", "settings.ini");
  kv::logger().sinks().pop_back();

  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(fs::path(*first).has_extension());
  const std::string shipped = kvtest::read_file(KV_SOURCE_DIR "/share/config/settings.ini");
  EXPECT_EQ(kvtest::read_file(*first), shipped);
  EXPECT_EQ(kvtest::read_file(*second), shipped);
  EXPECT_EQ(out.str(), "debug|" + *first + "\ndebug|" + *second + "\n");
  // The lookup leaves its copies in place, so the test removes them itself.
  fs::remove(*first);
  fs::remove(*second);

  EXPECT_EQ(kv::get_data_file_path("config", "nothing.ini"), std::nullopt);
}

TEST_F(DataFilesTest, BuiltInTreeMatchesShare) {
  for (const char* rel : {"config/settings.ini", "images/preferences_system-mini.png", "images/exit-mini.png",
                          "images/get_info-mini.png", "images/kvw.ico", "images/logo-medium.png"}) {
    auto bytes = kv::find_builtin_resource(rel);
    ASSERT_TRUE(bytes) << rel;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kvtest::read_file(KV_SOURCE_DIR "/share/" + std::string(rel)))
        << rel;
  }
  auto mo = kv::find_builtin_resource("locale/fr/LC_MESSAGES/kestrelview.mo");
  ASSERT_TRUE(mo);
  ASSERT_GE(mo->size(), 4u);
  EXPECT_EQ((*mo)[0], 0xde);  // little-endian MO magic 0x950412de
}

TEST_F(DataFilesTest, LocalePathInThreePlaces) {
  std::string builtin = kv::get_locale_path();
  EXPECT_TRUE(fs::is_regular_file(builtin + "fr/LC_MESSAGES/kestrelview.mo")) << builtin;
  // Unlike data files, the locale tree is not copied again on a second call.
  EXPECT_EQ(kv::get_locale_path(), builtin) << "the built-in tree is written once";

  // A share/locale directory in the checkout now wins over the built-in tree, and below that the
  // system locale directory wins over both.
  fs::create_directories(checkout_.path() + "/share/locale");
  EXPECT_EQ(kv::get_locale_path(), checkout_.path() + "/share/locale/");

  fs::create_directories(system_.path() + "/locale");
  EXPECT_EQ(kv::get_locale_path(), system_.path() + "/locale");
}

}  // namespace
