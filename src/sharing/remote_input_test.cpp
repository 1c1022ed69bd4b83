/*
 * Drives RemoteInput with payloads built by the test helpers and compares the lines a
 * RecordingInput writes down. The cases cover each mouse event and the modifier, named-key and
 * typed-character paths of CHAR messages. They also cover failures thrown by the backend or caught
 * by the strict parser, and release_all after a mix of presses and releases.
 */
#include "sharing/remote_input.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "sharing/recording_input.h"
#include "sharing/test_log_capture.h"
#include "sharing/test_payloads.h"

namespace kv::sharing {
namespace {

using testing::char_list;
using testing::int_list;
using testing::int_pair;
using Calls = std::vector<std::string>;

TEST(RemoteInputTest, MouseMessagesMoveThenAct) {
  struct Case {
    const char* type;
    std::string payload;
    Calls expected;
  };
  // Button events accept a list or a pair, and the wheel accepts a list of one integer.
  // MOUSE_EVT_MOUSE_EVENTS is expected to press left, and a zero rotation scrolls down because 0
  // is not positive. The unreplayed type and the one-integer motion produce no calls at all, not
  // even the move.
  for (const Case& c : {
           Case{"MOUSE_EVT_MOTION", int_list({10, 20}), {"move 10 20"}},
           Case{"MOUSE_EVT_MOUSE_EVENTS", int_pair(100, 200), {"move 100 200", "press left"}},
           Case{"MOUSE_EVT_LEFT_UP", int_pair(1, 2), {"move 1 2", "release left"}},
           Case{"MOUSE_EVT_MIDDLE_DOWN", int_pair(3, 4), {"move 3 4", "press middle"}},
           Case{"MOUSE_EVT_MIDDLE_UP", int_pair(3, 4), {"move 3 4", "release middle"}},
           Case{"MOUSE_EVT_RIGHT_DOWN", int_list({5, 6}), {"move 5 6", "press right"}},
           Case{"MOUSE_EVT_RIGHT_UP", int_pair(5, 6), {"move 5 6", "release right"}},
           Case{"MOUSE_EVT_LEFT_DCLICK", int_pair(10, 20), {"move 10 20", "click left 2"}},
           Case{"MOUSE_EVT_MOUSEWHEEL", int_list({120}), {"scroll 0 20"}},
           Case{"MOUSE_EVT_MOUSEWHEEL", int_list({-120}), {"scroll 0 -20"}},
           Case{"MOUSE_EVT_MOUSEWHEEL", int_list({0}), {"scroll 0 -20"}},
           Case{"MOUSE_EVT_ENTER_WINDOW", int_pair(1, 2), {}},
           Case{"MOUSE_EVT_MOTION", int_pair(7, 8), {"move 7 8"}},
           Case{"MOUSE_EVT_MOTION", int_list({7}), {}},
       }) {
    RecordingInput recorder;
    RemoteInput remote(recorder);
    remote.mouse_action(c.type, c.payload);
    EXPECT_EQ(recorder.calls(), c.expected) << c.type << " " << c.payload;
  }
}

TEST(RemoteInputTest, CharactersFollowTheModifierPaths) {
  struct Case {
    std::vector<std::string> words;
    std::string key;
    std::int64_t code;
    Calls expected;
  };
  const Calls ctrl_c{"key_press ctrl", "key_press 'c'", "key_release 'c'", "key_release ctrl"};
  for (const Case& c : {
           // With ctrl, 0x03 gives the same calls as 'c'; without modifiers it is typed. Ctrl+Alt
           // is dropped even with shift. A named key code beats the character, so 'x' with 343
           // gives F4, while 311 falls between the named codes and 'x' is typed. Ctrl takes the
           // hotkey path even with the named code 340, and shift with tab code 9 presses only tab.
           Case{{"ctrl"}, "c", 99, ctrl_c},
           Case{{"ctrl"}, "\x03", 3, ctrl_c},
           Case{{}, "\x03", 3, {"type 'c'"}},
           Case{{}, "\x16", 22, {"type 'v'"}},
           Case{{"ctrl", "alt"}, "e", 101, {"type 'e'"}},
           Case{{"ctrl", "alt", "shift"}, "E", 69, {"type 'E'"}},
           Case{{"shift"}, "E", 69, {"type 'E'"}},
           Case{{"alt"}, "f", 102, {"key_press alt", "key_press 'f'", "key_release 'f'", "key_release alt"}},
           Case{{"alt", "shift"},
                "x",
                88,
                {"key_press alt", "key_press shift", "key_press 'x'", "key_release 'x'", "key_release shift",
                 "key_release alt"}},
           Case{{"ctrl", "shift"},
                "\x13",
                19,
                {"key_press ctrl", "key_press shift", "key_press 's'", "key_release 's'", "key_release shift",
                 "key_release ctrl"}},
           Case{{}, "\x1b", 27, {"key_press escape", "key_release escape"}},
           Case{{}, "x", 343, {"key_press F4", "key_release F4"}},
           Case{{}, "x", 351, {"key_press F12", "key_release F12"}},
           Case{{}, "x", 367, {"key_press page_down", "key_release page_down"}},
           Case{{}, "x", 311, {"type 'x'"}},
           Case{{"shift"}, "\t", 9, {"key_press tab", "key_release tab"}},
           Case{{"ctrl"}, "\t", 9, {"key_press ctrl", "key_press tab", "key_release tab", "key_release ctrl"}},
           Case{{"ctrl"}, "x", 340, {"key_press ctrl", "key_press 'x'", "key_release 'x'", "key_release ctrl"}},
           Case{{}, "\xE9", 233, {"type U+00E9"}},
           Case{{}, "\\u2713", 0, {"type U+2713"}},
       }) {
    RecordingInput recorder;
    RemoteInput remote(recorder);
    remote.char_action(char_list(c.words, c.key, c.code));
    EXPECT_EQ(recorder.calls(), c.expected) << fmt::format("{} [{}] {}", fmt::join(c.words, ","), c.key, c.code);
  }
}

TEST(RemoteInputTest, KeyboardFailuresAreLoggedAndReleaseWhatWasPressed) {
  testing::LogCapture log;
  RecordingInput recorder;
  RemoteInput remote(recorder);
  // Refusing the third hotkey press: record throws before writing the line, so the calls show ctrl
  // and shift pressed and then released in reverse. char_action logs the error on the line after
  // its message.
  recorder.fail_on = "key_press 'x'";
  remote.char_action(char_list({"ctrl", "shift"}, "x", 88));
  EXPECT_EQ(recorder.calls(),
            (Calls{"key_press ctrl", "key_press shift", "key_release shift", "key_release ctrl"}));
  EXPECT_NE(log.text().find("error|except sending key: \nrefused: key_press 'x'\n"), std::string::npos) << log.text();

  recorder.clear();
  // 0x07 has no mapping and no named code, so it is typed; the refused type call is logged rather
  // than thrown and leaves no line.
  recorder.fail_on = "type U+0007";
  remote.char_action(char_list({}, "\x07", 7));
  remote.char_action(char_list({}, "z", 122));  // the next message is served as usual
  EXPECT_EQ(recorder.calls(), Calls{"type 'z'"});

  recorder.clear();
  // The modifier words are matched exactly, so "Ctrl" drops the whole message.
  remote.char_action(char_list({"Ctrl"}, "c", 99));
  EXPECT_TRUE(recorder.calls().empty());
  EXPECT_NE(log.text().find("error|Invalid CHAR payload dropped"), std::string::npos) << log.text();

  // Unlike char_action, mouse_action lets backend failures reach the caller.
  recorder.fail_on = "press right";
  EXPECT_THROW(remote.mouse_action("MOUSE_EVT_RIGHT_DOWN", int_pair(1, 1)), std::runtime_error);
}

TEST(RemoteInputTest, ReleaseAllLetsGoOfHeldButtonsOnce) {
  RecordingInput recorder;
  RemoteInput remote(recorder);
  // Left is pressed and later released, so only right and middle remain held, and release_all lets
  // go of them newest first.
  remote.mouse_action("MOUSE_EVT_MOUSE_EVENTS", int_pair(1, 1));
  remote.mouse_action("MOUSE_EVT_RIGHT_DOWN", int_pair(2, 2));
  remote.mouse_action("MOUSE_EVT_MIDDLE_DOWN", int_pair(3, 3));
  remote.mouse_action("MOUSE_EVT_LEFT_UP", int_pair(4, 4));
  recorder.clear();
  remote.release_all();
  EXPECT_EQ(recorder.calls(), (Calls{"release middle", "release right"}));
  recorder.clear();
  // The first release_all emptied the held lists, so this call releases nothing.
  remote.release_all();
  EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace kv::sharing
