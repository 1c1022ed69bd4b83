#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "sharing/error_trap_x11.h"
#include "sharing/input.h"

namespace kv::sharing {

namespace {

struct DisplayCloser {
  const bool* lost = nullptr;
  void operator()(Display* d) const {
    XCloseDisplay(d);
    x11::release_connection(d, lost);
  }
};

KeySym named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::ctrl: return XK_Control_L;
    case NamedKey::shift: return XK_Shift_L;
    case NamedKey::alt: return XK_Alt_L;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::enter: return XK_Return;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::delete_key: return XK_Delete;
    case NamedKey::pause: return XK_Pause;
    case NamedKey::end: return XK_End;
    case NamedKey::home: return XK_Home;
    case NamedKey::left: return XK_Left;
    case NamedKey::up: return XK_Up;
    case NamedKey::right: return XK_Right;
    case NamedKey::down: return XK_Down;
    case NamedKey::insert: return XK_Insert;
    case NamedKey::page_up: return XK_Prior;
    case NamedKey::page_down: return XK_Next;
    default: return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::f1));
  }
}

// The keysym of a character: Latin-1 keysyms equal their code point, everything else
// above U+00FF has the Unicode keysym 0x01000000 + code point. Control characters that
// have keys are those keys.
KeySym char_keysym(char32_t c) {
  switch (c) {
    case U'\t': return XK_Tab;
    case U'\n':
    case U'\r': return XK_Return;
    case U'\b': return XK_BackSpace;
    case 0x1b: return XK_Escape;
    case 0x7f: return XK_Delete;
    default: break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
    throw std::runtime_error(fmt::format("no key produces U+{:04X}", static_cast<std::uint32_t>(c)));
  }
  return c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 + c);
}

unsigned button_number(MouseButton button) {
  switch (button) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
  }
  return 1;
}

// XTest on one display connection. A keysym that no key of the current map produces is
// typed through a spare key code (one with no symbols) mapped to it. Clients translate
// a key event with the map they fetch when they get to the event, not the map of the
// moment it was sent, so a code is not emptied right after its key press: up to
// kMaxSpares codes stay mapped, the least recently used is taken over when another
// character needs one, and all are emptied again when this object goes away, leaving
// the user's map as it was. Used by one thread at a time.
class X11Input final : public SyntheticInput {
 public:
  explicit X11Input(const std::optional<std::string>& name)
      : display_(XOpenDisplay(name ? name->c_str() : nullptr), DisplayCloser{&lost_}) {
    if (!display_) {
      throw std::runtime_error(fmt::format("Cannot open X display {}", name.value_or("(default)")));
    }
    x11::keep_process_on_connection_loss(display_.get(), &lost_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (XTestQueryExtension(display_.get(), &event, &error, &major, &minor) == 0) {
      throw std::runtime_error("The X display has no XTest extension");
    }
    XDisplayKeycodes(display_.get(), &min_keycode_, &max_keycode_);
  }

  ~X11Input() override {
    if (lost_) return;
    for (const Spare& spare : spares_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d(), spare.code, 1, &none, 1);
    }
    XSync(d(), False);
  }

  void move_to(int x, int y) override {
    send([&] { XTestFakeMotionEvent(d(), DefaultScreen(d()), x, y, CurrentTime); }, "pointer move");
  }
  void press(MouseButton button) override {
    send([&] { XTestFakeButtonEvent(d(), button_number(button), True, CurrentTime); }, "button press");
  }
  void release(MouseButton button) override {
    send([&] { XTestFakeButtonEvent(d(), button_number(button), False, CurrentTime); }, "button release");
  }
  void click(MouseButton button, int count) override {
    for (int i = 0; i < count; ++i) {
      press(button);
      release(button);
    }
  }
  void scroll(int horizontal, int vertical) override {
    // One wheel step is one click of the wheel's button: 4 up, 5 down, 6 left, 7 right.
    auto steps = [&](unsigned button, int count) {
      for (int i = 0; i < count; ++i) {
        send([&] {
          XTestFakeButtonEvent(d(), button, True, CurrentTime);
          XTestFakeButtonEvent(d(), button, False, CurrentTime);
        }, "wheel");
      }
    };
    steps(vertical > 0 ? 4 : 5, vertical > 0 ? vertical : -vertical);
    steps(horizontal > 0 ? 7 : 6, horizontal > 0 ? horizontal : -horizontal);
  }

  void key_press(const Key& key) override {
    KeySym sym = keysym_of(key);
    KeyCode code = code_for(sym);
    send([&] { XTestFakeKeyEvent(d(), code, True, CurrentTime); }, "key press");
  }

  void key_release(const Key& key) override {
    KeySym sym = keysym_of(key);
    KeyCode code = XKeysymToKeycode(d(), sym);
    if (code == 0) {
      throw std::runtime_error(fmt::format("no key produces keysym 0x{:x}", sym));
    }
    send([&] { XTestFakeKeyEvent(d(), code, False, CurrentTime); }, "key release");
    for (Spare& spare : spares_) {
      if (spare.code == code) spare.pressed = false;
    }
  }

  void type_char(char32_t character) override {
    KeySym sym = char_keysym(character);
    KeyCode code = XKeysymToKeycode(d(), sym);
    int level = -1;
    if (code != 0) {
      if (XkbKeycodeToKeysym(d(), code, 0, 0) == sym) {
        level = 0;
      } else if (XkbKeycodeToKeysym(d(), code, 0, 1) == sym) {
        level = 1;
      }
    }
    if (level < 0) {
      // Not reachable with at most Shift: a spare code produces it at every level.
      KeyCode spare = map_spare(sym);
      send([&] {
        XTestFakeKeyEvent(d(), spare, True, CurrentTime);
        XTestFakeKeyEvent(d(), spare, False, CurrentTime);
      }, "key");
      return;
    }
    KeyCode shift = XKeysymToKeycode(d(), XK_Shift_L);
    send([&] {
      if (level == 1) XTestFakeKeyEvent(d(), shift, True, CurrentTime);
      XTestFakeKeyEvent(d(), code, True, CurrentTime);
      XTestFakeKeyEvent(d(), code, False, CurrentTime);
      if (level == 1) XTestFakeKeyEvent(d(), shift, False, CurrentTime);
    }, "key");
  }

 private:
  Display* d() const { return display_.get(); }

  template <class F>
  void send(F&& requests, const char* what) {
    if (lost_) {
      throw std::runtime_error("The connection to the X display is lost");
    }
    x11::ErrorTrap trap(d());
    requests();
    std::string error = trap.sync_and_take_error();
    if (lost_) {
      throw std::runtime_error("The connection to the X display is lost");
    }
    if (!error.empty()) {
      throw std::runtime_error(fmt::format("XTest {} failed: {}", what, error));
    }
  }

  static KeySym keysym_of(const Key& key) {
    if (const auto* c = std::get_if<char32_t>(&key)) {
      return char_keysym(*c);
    }
    return named_keysym(std::get<NamedKey>(key));
  }

  KeyCode code_for(KeySym sym) {
    KeyCode code = XKeysymToKeycode(d(), sym);
    bool ours = false;
    for (const Spare& spare : spares_) ours = ours || spare.code == code;
    if (code == 0 || ours) {
      code = map_spare(sym);
      for (Spare& spare : spares_) {
        if (spare.code == code) spare.pressed = true;
      }
    }
    return code;
  }

  // A key code that produces sym at every level: one of ours already mapped to it, a
  // code without symbols, or our least recently used one that is not held down.
  KeyCode map_spare(KeySym sym) {
    ++clock_;
    for (Spare& spare : spares_) {
      if (spare.sym == sym) {
        spare.last_use = clock_;
        return spare.code;
      }
    }
    Spare* target = nullptr;
    if (spares_.size() < kMaxSpares) {
      int code = find_empty_code();
      if (code != 0) {
        spares_.push_back(Spare{static_cast<KeyCode>(code), NoSymbol, 0, false});
        target = &spares_.back();
      }
    }
    if (target == nullptr) {
      for (Spare& spare : spares_) {
        if (!spare.pressed && (target == nullptr || spare.last_use < target->last_use)) target = &spare;
      }
    }
    if (target == nullptr) {
      throw std::runtime_error(fmt::format("no spare key code to type keysym 0x{:x}", sym));
    }
    KeySym syms[2] = {sym, sym};
    send([&] { XChangeKeyboardMapping(d(), target->code, 2, syms, 1); }, "key map change");
    target->sym = sym;
    target->last_use = clock_;
    return target->code;
  }

  int find_empty_code() {
    int per = 0;
    const int count = max_keycode_ - min_keycode_ + 1;
    KeySym* map = XGetKeyboardMapping(d(), static_cast<KeyCode>(min_keycode_), count, &per);
    if (map == nullptr) {
      return 0;
    }
    std::unique_ptr<KeySym, int (*)(void*)> owner(map, XFree);
    for (int code = max_keycode_; code >= min_keycode_; --code) {
      bool empty = true;
      for (int i = 0; i < per && empty; ++i) {
        empty = map[(code - min_keycode_) * per + i] == NoSymbol;
      }
      if (empty) return code;
    }
    return 0;
  }

  struct Spare {
    KeyCode code;
    KeySym sym;
    unsigned long last_use;
    bool pressed;
  };
  static constexpr std::size_t kMaxSpares = 16;

  bool lost_ = false;  // declared before display_: the handler writes it until the close
  std::unique_ptr<Display, DisplayCloser> display_;
  int min_keycode_ = 8, max_keycode_ = 255;
  std::vector<Spare> spares_;
  unsigned long clock_ = 0;
};

}  // namespace

std::unique_ptr<SyntheticInput> make_x11_input(const std::optional<std::string>& display) {
  return std::make_unique<X11Input>(display);
}

}  // namespace kv::sharing
