// Two people, two machines: one kestrelview on its own X server and session bus asks for
// help, a second one on another X server joins it through a real relay. Both programs are
// driven from the outside as a person would drive them: widgets are found through the
// accessibility tree (the way screen readers and GUI test tools find them), the mouse and
// keyboard go through XTest (xdotool), and the ID and password are read off the first
// screen by clicking them and reading the clipboard. Screenshots of what was seen are kept
// in the build tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/relay_process.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtest::eventually;

const std::string desk_script = std::string(KV_SOURCE_DIR) + "/src/app/testing/desk.py";
const std::string screenshots = std::string(KV_BINARY_DIR) + "/screenshots";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Widget {
  std::string role, name;
  int x = 0, y = 0, w = 0, h = 0;
  std::string states;
  bool has(const std::string& state) const { return ("," + states + ",").find("," + state + ",") != std::string::npos; }
  bool on_screen() const { return w > 1 && h > 1 && x >= 0 && y >= 0; }
};

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// One person's machine: an X server, a session bus (the programs' accessibility bridge
// registers there), a private per-user directory and, once started, kestrelview.
class Desk {
 public:
  Desk(int width, int height) : xvfb_(width, height) {
    bus_ = std::make_unique<kvtest::Process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        std::vector<std::string>{"DISPLAY=" + xvfb_.display()});
    EXPECT_TRUE(bus_->wait_for_output("\n", 10s)) << bus_->output();
    const std::string out = bus_->output();
    bus_address_ = out.substr(0, out.find('\n'));
  }
  ~Desk() {
    if (app_ && app_->running()) app_->kill();
    // A polite end lets the accessibility bus helpers it started go with it.
    bus_->signal(SIGTERM);
    bus_->wait(5s);
  }

  const std::string& display() const { return xvfb_.display(); }
  std::vector<std::string> env() const {
    return {"DISPLAY=" + xvfb_.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "XDG_DATA_HOME=" + home_.path(),
            "HOME=" + home_.path(), "NO_AT_BRIDGE=", "GTK_THEME=Adwaita"};
  }

  void start(const std::string& settings_file, std::vector<std::string> extra_env = {}) {
    auto e = env();
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    app_ = std::make_unique<kvtest::Process>(
        std::vector<std::string>{std::string(KV_BINARY_DIR) + "/bin/kestrelview", "--config", settings_file}, e);
  }
  kvtest::Process& app() { return *app_; }
  std::string log() const { return app_->output(); }

  // A tool run against this desk; its standard output once it has ended.
  std::string run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s) const {
    kvtest::Process p(std::move(argv), env());
    const auto status = p.wait(timeout);
    EXPECT_TRUE(status.has_value()) << "tool did not end: " << p.output();
    return p.output();
  }

  // The accessibility tree as text, for failure messages.
  std::string tree() const { return run({"/usr/bin/python3", desk_script, "widgets"}); }

  std::vector<Widget> widgets() const {
    std::vector<Widget> out;
    std::istringstream lines(run({"/usr/bin/python3", desk_script, "widgets"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        f.push_back(line.substr(start, tab - start));
      f.push_back(line.substr(start));
      if (f.size() != 7) continue;  // warnings of the accessibility library
      out.push_back({f[0], f[1], std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), f[6]});
    }
    return out;
  }

  // The first widget with this role and name that comes after the widget named `after`
  // (any role) in tree order; `after` empty means from the start.
  std::optional<Widget> find(const std::string& role, const std::string& name, const std::string& after = "") const {
    bool past = after.empty();
    for (const auto& w : widgets()) {
      if (!past) {
        past = w.name == after;
        continue;
      }
      if (w.role == role && (name.empty() || w.name == name) && w.on_screen()) return w;
    }
    return std::nullopt;
  }

  std::optional<Widget> wait_for(const std::string& role, const std::string& name, const std::string& after = "",
                                 std::chrono::milliseconds timeout = 30s) const {
    std::optional<Widget> found;
    eventually([&] { return (found = find(role, name, after)).has_value(); }, timeout);
    return found;
  }

  void click_at(int x, int y) const {
    run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  }
  void click(const Widget& w) const { click_at(w.x + w.w / 2, w.y + w.h / 2); }
  void type(const std::string& text) const { run({"xdotool", "type", "--delay", "60", text}); }
  void key(const std::string& keys) const { run({"xdotool", "key", "--delay", "60", keys}); }
  // Replaces a text field's content: click into it, select all, type.
  void fill(const Widget& field, const std::string& text) const {
    click(field);
    key("ctrl+a");
    type(text);
  }
  // Brings the main window to the front and puts the pointer on it, so keys reach it.
  void bring_main_window_up() const {
    std::string id = run({"xdotool", "search", "--name", "^Kestrelview$"});
    id = id.substr(0, id.find('\n'));
    if (!id.empty()) run({"xdotool", "windowraise", id});
    if (auto main = find("frame", "Kestrelview")) click_at(main->x + main->w / 2, main->y + main->h - 5);
  }
  std::string clipboard() const { return run({"xclip", "-o", "-selection", "clipboard"}, 10s); }

  std::optional<Box> colour_box(int r, int g, int b, const Widget& area) const {
    std::istringstream out(run({"/usr/bin/python3", desk_script, "box", std::to_string(r), std::to_string(g),
                                std::to_string(b), std::to_string(area.x), std::to_string(area.y),
                                std::to_string(area.w), std::to_string(area.h)}));
    Box box;
    if (!(out >> box.x >> box.y >> box.w >> box.h)) return std::nullopt;
    return box;
  }

  void screenshot(const std::string& file) const {
    ::mkdir(screenshots.c_str(), 0755);
    run({"/usr/bin/python3", desk_script, "shot", screenshots + "/" + file});
  }

  // Answers every message box titled `title` with its OK button; how many were answered.
  int answer_boxes(const std::string& title) const {
    int answered = 0;
    while (auto box = find("frame", title)) {
      auto ok = find("push button", "OK", title);
      if (!ok) break;
      click(*ok);
      ++answered;
      std::this_thread::sleep_for(300ms);
    }
    return answered;
  }

  // The text of the labels inside the dialog titled `title`, joined by newlines.
  std::string dialog_text(const std::string& title) const {
    std::string text;
    bool inside = false;
    for (const auto& w : widgets()) {
      if (w.role == "dialog" || w.role == "frame") inside = w.name == title;
      if (inside && w.role == "label") text += w.name + "\n";
    }
    return text;
  }

 private:
  kvtest::Xvfb xvfb_;
  kvtest::TempDir home_;
  std::unique_ptr<kvtest::Process> bus_;
  std::string bus_address_;
  std::unique_ptr<kvtest::Process> app_;
};

// A plain red window on the asking person's screen that records the clicks and key presses
// it receives: what the helper does must land here.
class Target {
 public:
  Target(const std::string& display, int x, int y, int w, int h) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    XColor red{};
    red.red = 0xffff;
    XAllocColor(dpy_, DefaultColormap(dpy_, screen), &red);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = red.pixel;
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask,
                         &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~Target() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  struct Seen {
    std::vector<std::pair<int, int>> presses;  // window coordinates of button 1 presses
    int releases = 0;
    std::string typed;
  };
  // Collects events until `done` says enough or the time-out passes.
  Seen collect(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done(seen_) && Clock::now() < deadline) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ButtonPress && e.xbutton.button == Button1) seen_.presses.emplace_back(e.xbutton.x, e.xbutton.y);
        if (e.type == ButtonRelease && e.xbutton.button == Button1) ++seen_.releases;
        if (e.type == KeyPress) {
          char buf[8];
          KeySym sym;
          const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
          seen_.typed.append(buf, static_cast<std::size_t>(std::max(n, 0)));
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return seen_;
  }
  // Keys go to this window while it has the focus; afterwards back to the window under the
  // pointer, as on a screen without a window manager.
  void focus(bool on) {
    XSetInputFocus(dpy_, on ? win_ : PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  Seen seen_;
};

// Asks the window manager's way for a window to close: WM_DELETE_WINDOW, as a title bar's
// close button sends it.
bool ask_window_to_close(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const int sent = XSendEvent(dpy, window, False, NoEventMask, &e);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent != 0;
}

// The viewer window: its title starts "Kestrelview:".
std::optional<Widget> find_viewer(const Desk& desk) {
  for (const auto& w : desk.widgets())
    if (w.role == "frame" && w.name.rfind("Kestrelview:", 0) == 0 && w.on_screen()) return w;
  return std::nullopt;
}

bool ended_with_zero(kvtest::Process& p, std::chrono::milliseconds timeout) {
  const auto status = p.wait(timeout);
  return status && *status == 0;
}

// What a person reads off the asking screen: click the field, take the clipboard.
std::string read_field_by_clipboard(const Desk& desk, const std::string& label) {
  auto field = desk.wait_for("text", "", label);
  if (!field) return {};
  std::string got;
  eventually(
      [&] {
        desk.click(*field);
        got = desk.clipboard();
        return !got.empty();
      },
      10s);
  return got;
}

TEST(Desktop, TwoKestrelviewsHelpEachOtherThroughTheRelay) {
  kvtest::RelayProcess relay;
  kvtest::TempDir files;
  const std::string settings =
      files.write("settings.ini", kvtest::settings_ini({relay.ws_url(), relay.http_url(), true}));
  // The asking screen is smaller than the helping one, so the viewer is a window on the
  // helping screen rather than a copy covering all of it.
  Desk asking(1024, 640), helping(1280, 800);
  asking.start(settings);
  helping.start(settings);
  ASSERT_TRUE(asking.app().wait_for_output("] Waiting for connection ...\n", 30s)) << asking.log();
  ASSERT_TRUE(helping.app().wait_for_output("] Waiting for connection ...\n", 30s)) << helping.log();

  // Something to look at and to click on, on the asking screen, away from the window.
  Target target(asking.display(), 600, 320, 360, 240);
  ASSERT_TRUE(target.ok());

  // The asking person reads the ID and password out; clicking them copies them.
  const std::string id = read_field_by_clipboard(asking, "Your ID :");
  ASSERT_TRUE(asking.app().wait_for_output("] Copied " + id + " into clipboard\n", 10s)) << asking.log();
  const std::string password = read_field_by_clipboard(asking, "Your password :");
  ASSERT_EQ(id.size(), 11u) << id;  // nine digits grouped by three
  EXPECT_EQ(id[3], ' ');
  EXPECT_EQ(id[7], ' ');
  ASSERT_GE(password.size(), 8u);
  asking.screenshot("main-window.png");

  // The helping person looks at the settings first, and leaves them as they are.
  helping.bring_main_window_up();
  helping.key("ctrl+p");
  auto cancel = helping.wait_for("push button", "Cancel", "Settings");
  EXPECT_TRUE(cancel) << helping.log();
  if (cancel) {
    helping.screenshot("settings-dialog.png");
    helping.click(*cancel);
    EXPECT_TRUE(eventually([&] { return !helping.find("push button", "Cancel", "Settings"); }, 20s));
  }

  auto remote_id = helping.wait_for("text", "", "Type the remote ID :");
  auto remote_pwd = helping.wait_for("password text", "", "Type the password :");
  auto connect = helping.wait_for("push button", "Connect", "Type the password :");
  ASSERT_TRUE(remote_id && remote_pwd && connect);

  // A wrong password first: the helper is told the session was not found.
  helping.fill(*remote_id, id);
  helping.fill(*remote_pwd, "not" + password);
  helping.click(*connect);
  ASSERT_TRUE(helping.wait_for("frame", "Error")) << helping.tree();
  EXPECT_NE(helping.dialog_text("Error").find("Session not found"), std::string::npos) << helping.dialog_text("Error");
  EXPECT_GE(helping.answer_boxes("Error"), 1);
  EXPECT_TRUE(helping.wait_for("frame", "Info"));
  helping.answer_boxes("Info");
  ASSERT_TRUE(eventually([&] { return helping.find("push button", "Connect", "Type the password :")->has("enabled"); },
                         20s));

  // Now the right one: the viewer opens and shows the red window of the asking screen.
  helping.fill(*remote_pwd, password);
  helping.click(*connect);
  std::optional<Widget> viewer;
  std::optional<Box> red;
  ASSERT_TRUE(eventually(
      [&] {
        viewer = find_viewer(helping);
        return viewer && (red = helping.colour_box(255, 0, 0, *viewer)).has_value() && red->w > 20 && red->h > 20;
      },
      60s))
      << helping.log();
  EXPECT_TRUE(asking.app().wait_for_output("] Remote user is helping you...\n", 30s)) << asking.log();
  helping.screenshot("viewer.png");
  // The red window is 360x240 at (600, 320) of a 1024x640 screen: the viewer shows it in
  // the same place and proportions, scaled.
  const double scale = static_cast<double>(red->w) / 360.0;
  EXPECT_NEAR(red->h, 240.0 * scale, 4.0);
  EXPECT_NEAR(red->x - viewer->x, 600.0 * scale, 6.0 + 0.05 * viewer->w);

  // A click in the middle of the red area lands in the middle of the red window.
  helping.click_at(red->x + red->w / 2, red->y + red->h / 2);
  auto seen = target.collect([](const Target::Seen& s) { return !s.presses.empty() && s.releases > 0; }, 20s);
  ASSERT_FALSE(seen.presses.empty()) << helping.log();
  EXPECT_NEAR(seen.presses[0].first, 180, 20);
  EXPECT_NEAR(seen.presses[0].second, 120, 20);
  EXPECT_EQ(seen.releases, 1);

  // Typing in the viewer types on the asking screen.
  target.focus(true);
  helping.type("hi");
  seen = target.collect([](const Target::Seen& s) { return s.typed.size() >= 2; }, 20s);
  EXPECT_EQ(seen.typed, "hi");
  target.focus(false);

  // Closing the viewer ends the outgoing session: "Info" box, panel back to Stopped.
  std::string viewer_id = helping.run({"xdotool", "search", "--name", "^Kestrelview: "});
  viewer_id = viewer_id.substr(0, viewer_id.find('\n'));
  ASSERT_FALSE(viewer_id.empty());
  ASSERT_TRUE(ask_window_to_close(helping.display(), std::stoul(viewer_id)));
  ASSERT_TRUE(helping.wait_for("frame", "Info")) << helping.log();
  EXPECT_NE(helping.dialog_text("Info").find("Connection OUTGOING closed"), std::string::npos);
  helping.answer_boxes("Info");
  EXPECT_TRUE(eventually(
      [&] {
        auto c = helping.find("push button", "Connect", "Type the password :");
        auto d = helping.find("push button", "Disconnect", "Type the password :");
        return c && d && c->has("enabled") && !d->has("enabled");
      },
      20s));
  EXPECT_EQ(count(asking.log(), "] Remote user is helping you...\n"), 1u);

  // The session is over for the asking side too: it tells so, and the asking person
  // starts a new one with Connect.
  ASSERT_TRUE(asking.wait_for("frame", "Info")) << asking.log();
  EXPECT_NE(asking.dialog_text("Info").find("Connection INCOMING closed"), std::string::npos);
  asking.answer_boxes("Info");
  auto ask_connect = asking.wait_for("push button", "Connect", "Your password :");
  ASSERT_TRUE(ask_connect && ask_connect->has("enabled"));
  asking.click(*ask_connect);
  ASSERT_TRUE(eventually([&] { return count(asking.log(), "] Waiting for connection ...\n") == 2; }, 30s))
      << asking.log();

  // Join again, then quit the helping side with both of its sessions running.
  const std::string id2 = read_field_by_clipboard(asking, "Your ID :");
  const std::string password2 = read_field_by_clipboard(asking, "Your password :");
  ASSERT_EQ(id2.size(), 11u) << id2;
  EXPECT_NE(id2, id);
  helping.fill(*remote_id, id2);
  helping.fill(*remote_pwd, password2);
  helping.click(*connect);
  // The notice is given once per program run, so the viewer tells that the session runs.
  ASSERT_TRUE(eventually([&] { return find_viewer(helping).has_value(); }, 60s)) << helping.log();
  EXPECT_EQ(count(asking.log(), "] Remote user is helping you...\n"), 1u);
  helping.bring_main_window_up();
  const auto quit_at = Clock::now();
  helping.key("ctrl+q");
  EXPECT_TRUE(ended_with_zero(helping.app(), 15s)) << helping.log();
  EXPECT_LT(Clock::now() - quit_at, 10s);
  EXPECT_EQ(count(helping.log(), "] Closing connections\n"), 1u);
  EXPECT_EQ(count(helping.log(), "] Connections closed\n"), 1u);

  // Nothing of the secrets reached either log.
  for (const auto* desk : {&asking, &helping}) {
    EXPECT_EQ(desk->log().find(password), std::string::npos);
    EXPECT_EQ(desk->log().find(password2), std::string::npos);
  }

  // The helper leaving ends the asking side's session with its "Info" box; then the asking
  // person quits too, with nothing left running.
  EXPECT_TRUE(asking.wait_for("frame", "Info")) << asking.log();
  asking.answer_boxes("Info");
  asking.bring_main_window_up();
  asking.key("ctrl+q");
  EXPECT_TRUE(ended_with_zero(asking.app(), 15s)) << asking.tree() << asking.log();
}

TEST(Desktop, WithoutScreenCaptureOnlyTheIncomingPanelIsUnsupported) {
  kvtest::RelayProcess relay;
  kvtest::TempDir files;
  const std::string settings =
      files.write("settings.ini", kvtest::settings_ini({relay.ws_url(), relay.http_url(), true}));
  Desk desk(1024, 640);
  desk.start(settings, {"XDG_SESSION_TYPE=wayland"});
  auto unsupported = desk.wait_for("push button", "Your system is unsupported");
  ASSERT_TRUE(unsupported) << desk.log();
  EXPECT_FALSE(unsupported->has("enabled"));
  // The incoming Disconnect button is hidden; the outgoing panel's buttons stay usable.
  int disconnects_shown = 0;
  for (const auto& w : desk.widgets())
    if (w.role == "push button" && w.name == "Disconnect" && w.has("showing")) ++disconnects_shown;
  EXPECT_EQ(disconnects_shown, 1);  // only the outgoing one
  auto connect = desk.find("push button", "Connect", "Type the password :");
  ASSERT_TRUE(connect);
  EXPECT_TRUE(connect->has("enabled"));
  EXPECT_EQ(desk.log().find("Asking session"), std::string::npos);
  desk.bring_main_window_up();
  desk.key("ctrl+q");
  EXPECT_TRUE(ended_with_zero(desk.app(), 15s)) << desk.log();
}

}  // namespace
