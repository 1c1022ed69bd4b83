/*
 * Checks the pure input functions against fixed cases: the picture-to-remote mapping, the action
 * table with its thinning of plain moves, and the CHAR body with its modifier order, escaping and
 * code point limit. Each table case pairs an input with the exact body string, or with nullopt
 * where nothing is sent.
 */
#include "viewer/input_forwarding.h"

#include <gtest/gtest.h>

namespace kv::viewer {
namespace {

TEST(MapMousePosition, UndoesTheScalingAndTruncatesTowardZero) {
  // Half-size picture: 100 × 1920 / 960 = 200 and 51 × 1080 / 540 = 102.
  EXPECT_EQ(map_mouse_position(100, 51, 1920, 1080, 960, 540), (std::pair{200, 102}));
  EXPECT_EQ(map_mouse_position(7, 7, 14055, 100, 10000, 100), (std::pair{9, 7}));  // 9.8385
  // −7 × 14055 / 10000 = −9.8385 becomes −9, toward zero rather than down to −10.
  EXPECT_EQ(map_mouse_position(-7, 3, 14055, 100, 10000, 100), (std::pair{-9, 3}));
  EXPECT_EQ(map_mouse_position(5, 5, 800, 600, 800, 600), (std::pair{5, 5}));
  // A picture of size zero gives no position, so no event would be sent.
  EXPECT_FALSE(map_mouse_position(5, 5, 800, 600, 0, 0));
}

TEST(MouseBody, ActionTableAndMotionThinning) {
  struct Case {
    const char* name;
    MouseInput in;
    std::optional<std::string> body;
  };
  // Plain moves pass only when x or y is a multiple of 25, with 0 and −25 counted, so 24,24 is
  // dropped; drags pass anywhere. Names the table does not hold give nullopt whatever the
  // position, LEFT_DOWN among them.
  const Case cases[] = {
      {"MOUSE_EVT_MOTION", {24, 24, 0, true}, std::nullopt},
      {"MOUSE_EVT_MOTION", {25, 24, 0, true}, "MOUSE_EVT_MOTION (lp0\nI25\naI24\na."},
      {"MOUSE_EVT_MOTION", {24, 50, 0, true}, "MOUSE_EVT_MOTION (lp0\nI24\naI50\na."},
      {"MOUSE_EVT_MOTION", {0, 7, 0, true}, "MOUSE_EVT_MOTION (lp0\nI0\naI7\na."},
      {"MOUSE_EVT_MOTION", {-25, 7, 0, true}, "MOUSE_EVT_MOTION (lp0\nI-25\naI7\na."},
      {"MOUSE_EVT_MOTION", {24, 24, 0, false}, "MOUSE_EVT_MOTION (lp0\nI24\naI24\na."},  // drag
      {"MOUSE_EVT_MOTION", {10, 20, 0, false}, "MOUSE_EVT_MOTION (lp0\nI10\naI20\na."},
      {"MOUSE_EVT_MOUSE_EVENTS", {10, 20, 0, false}, "MOUSE_EVT_MOUSE_EVENTS (I10\nI20\ntp0\n."},
      {"MOUSE_EVT_LEFT_UP", {3, 4, 0, false}, "MOUSE_EVT_LEFT_UP (I3\nI4\ntp0\n."},
      {"MOUSE_EVT_LEFT_DCLICK", {3, 4, 0, false}, "MOUSE_EVT_LEFT_DCLICK (I3\nI4\ntp0\n."},
      {"MOUSE_EVT_MIDDLE_DOWN", {3, 4, 0, false}, "MOUSE_EVT_MIDDLE_DOWN (I3\nI4\ntp0\n."},
      {"MOUSE_EVT_MIDDLE_UP", {3, 4, 0, false}, "MOUSE_EVT_MIDDLE_UP (I3\nI4\ntp0\n."},
      {"MOUSE_EVT_RIGHT_DOWN", {3, 4, 0, false}, "MOUSE_EVT_RIGHT_DOWN (I3\nI4\ntp0\n."},
      {"MOUSE_EVT_RIGHT_UP", {3, 4, 0, false}, "MOUSE_EVT_RIGHT_UP (I3\nI4\ntp0\n."},
      {"MOUSE_EVT_MOUSEWHEEL", {3, 4, 120, false}, "MOUSE_EVT_MOUSEWHEEL (lp0\nI120\na."},
      {"MOUSE_EVT_MOUSEWHEEL", {3, 4, -120, false}, "MOUSE_EVT_MOUSEWHEEL (lp0\nI-120\na."},
      {"MOUSE_EVT_MIDDLE_DCLICK", {3, 4, 0, false}, std::nullopt},
      {"MOUSE_EVT_RIGHT_DCLICK", {3, 4, 0, false}, std::nullopt},
      {"MOUSE_EVT_ENTER_WINDOW", {25, 25, 0, false}, std::nullopt},
      {"MOUSE_EVT_LEAVE_WINDOW", {25, 25, 0, false}, std::nullopt},
      {"MOUSE_EVT_MOUSE_AUX1_DOWN", {3, 4, 0, false}, std::nullopt},
      {"MOUSE_EVT_LEFT_DOWN", {3, 4, 0, false}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mouse_body(c.name, c.in), c.body) << c.name << " " << c.in.x << "," << c.in.y;
}

TEST(CharBody, ModifiersInOrderThenCharacterAndKeyCode) {
  struct Case {
    KeySnapshot key;
    std::optional<std::string> body;
  };
  // Sets only the fields these cases vary; the key code always ends the body as an integer item,
  // e.g. 'A' becomes I65.
  auto key = [](bool ctrl, bool alt, bool shift, std::uint32_t raw, int code) {
    KeySnapshot k;
    k.ControlDown = ctrl;
    k.AltDown = alt;
    k.ShiftDown = shift;
    k.GetRawKeyCode = raw;
    k.GetKeyCode = code;
    return k;
  };
  const Case cases[] = {
      {key(false, false, false, 'a', 'A'), "CHAR (lp0\nVa\np1\naI65\na."},
      {key(true, false, false, 'c', 99), "CHAR (lp0\nVctrl\np1\naVc\np2\naI99\na."},
      {key(false, false, true, 'A', 'A'), "CHAR (lp0\nVshift\np1\naVA\np2\naI65\na."},
      {key(true, true, true, 'Q', 17),
       "CHAR (lp0\nVctrl\np1\naValt\np2\naVshift\np3\naVQ\np4\naI17\na."},
      {key(false, false, false, '\\', '\\'), "CHAR (lp0\nV\\u005c\np1\naI92\na."},
      {key(false, false, false, 0xE9, 0xE9), "CHAR (lp0\nV\xE9\np1\naI233\na."},
      {key(false, false, false, 0xFFBE, 340), "CHAR (lp0\nV\\uffbe\np1\naI340\na."},  // F1's raw code
      {key(false, false, false, 0x1F600, 0), "CHAR (lp0\nV\\U0001f600\np1\naI0\na."},
      {key(false, false, false, 0x110000, 65), std::nullopt},
      {key(true, false, false, 0xFFFFFFFF, 65), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(char_body(c.key), c.body) << c.key.GetRawKeyCode;
}

}  // namespace
}  // namespace kv::viewer
