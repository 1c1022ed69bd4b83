/*
 * Implements both X clients of a shared-screen test, each owning one Display connection that its
 * constructor opens and its destructor closes. AskScreen paints a grid of solid blocks on its root
 * window using block_colour. ViewScreen later reads pixels on its own display at the points
 * ShownScreen::view_point gives and compares them with the same block_colour, so the two sides
 * agree on the pattern only through that function and the block constants. XSync follows each
 * request that changes server state, so the test's next check sees its effect. Clicks and keys
 * reach presses and typed only when the test calls poll.
 */
#include "support/x_screens.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <stdexcept>

namespace kvtest {

namespace {

// Turns a failed connection into an exception, so neither class ever stores a null Display.
Display* open_display(const std::string& name) {
  Display* dpy = XOpenDisplay(name.c_str());
  if (!dpy) throw std::runtime_error("cannot open X display " + name);
  return dpy;
}

}  // namespace

// Column steps raise red by 30 and lower blue by 25, and row steps raise green by 70. Block 2,1 is
// 90,70,180, and the largest values, 240 red and 210 green, still fit in a byte.
Rgb block_colour(int col, int row) {
  return {static_cast<unsigned char>(30 + col * 30), static_cast<unsigned char>(row * 70),
          static_cast<unsigned char>(230 - col * 25)};
}

std::pair<int, int> display_size(const std::string& display) {
  Display* dpy = open_display(display);
  std::pair<int, int> size{DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
  XCloseDisplay(dpy);
  return size;
}

struct AskScreen::Connection {
  Display* dpy;
};

AskScreen::AskScreen(const std::string& display) : x_(std::make_unique<Connection>(Connection{open_display(display)})) {
  Display* dpy = x_->dpy;
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  // IncludeInferiors makes the fills draw over any mapped child windows as well as over the bare
  // root.
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  for (int r = 0; r < kPatternRows; ++r)
    for (int c = 0; c < kPatternCols; ++c) {
      auto rgb = block_colour(c, r);
      // Packs the colour as 0xRRGGBB, the same layout that ViewScreen::pixel unpacks.
      XSetForeground(dpy, gc, (static_cast<unsigned long>(rgb[0]) << 16) | (rgb[1] << 8) | rgb[2]);
      XFillRectangle(dpy, root, gc, c * kBlockW, r * kBlockH, kBlockW, kBlockH);
    }
  XFreeGC(dpy, gc);
  // Waits for the server, so the pattern is on screen before the constructor returns.
  XSync(dpy, False);
}

AskScreen::~AskScreen() { XCloseDisplay(x_->dpy); }

void AskScreen::open_window(int x, int y, int w, int h) {
  Display* dpy = x_->dpy;
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, 0, 0xffffff);
  XSelectInput(dpy, win, ButtonPressMask | KeyPressMask);
  XMapRaised(dpy, win);
  XSync(dpy, False);
}

void AskScreen::poll() {
  Display* dpy = x_->dpy;
  // Drains the queued events without blocking; presses keep root coordinates, so they compare
  // directly with shared-screen points.
  while (XPending(dpy)) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == ButtonPress) presses.emplace_back(e.xbutton.x_root, e.xbutton.y_root);
    if (e.type == KeyPress) {
      char buf[8];
      // n is the number of bytes the key produced, zero for keys such as Shift, so those keys add
      // nothing to typed.
      int n = XLookupString(&e.xkey, buf, sizeof buf, nullptr, nullptr);
      typed.append(buf, static_cast<std::size_t>(n));
    }
  }
}

unsigned AskScreen::buttons_down() {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(x_->dpy, DefaultRootWindow(x_->dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  // Keeps only the five button bits of the pointer state and drops the keyboard modifier bits.
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

struct ViewScreen::Connection {
  Display* dpy;
};

ViewScreen::ViewScreen(const std::string& display)
    : x_(std::make_unique<Connection>(Connection{open_display(display)})) {}

ViewScreen::~ViewScreen() {
  XTestFakeButtonEvent(x_->dpy, 1, False, CurrentTime);
  XCloseDisplay(x_->dpy);
}

void ViewScreen::move(int x, int y) {
  // Screen -1 moves the pointer to absolute x,y on the screen it is already on.
  XTestFakeMotionEvent(x_->dpy, -1, x, y, CurrentTime);
  XSync(x_->dpy, False);
}

void ViewScreen::button(bool down) {
  XTestFakeButtonEvent(x_->dpy, 1, down ? True : False, CurrentTime);
  XSync(x_->dpy, False);
}

void ViewScreen::click(int x, int y) {
  move(x, y);
  button(true);
  button(false);
}

void ViewScreen::type(unsigned long keysym) {
  KeyCode code = XKeysymToKeycode(x_->dpy, keysym);
  XTestFakeKeyEvent(x_->dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(x_->dpy, code, False, CurrentTime);
  XSync(x_->dpy, False);
}

bool ViewScreen::focus(const std::string& prefix) {
  Display* dpy = x_->dpy;
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned n = 0;
  bool found = false;
  // Looks only at direct children of the root, in stacking order from bottom to top, and stops at
  // the first matching title.
  XQueryTree(dpy, root, &root, &parent, &children, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      // rfind from position 0 can match only at the start, so this is a prefix test; an empty
      // prefix matches any named window.
      if (std::string(name).rfind(prefix, 0) == 0) {
        XSetInputFocus(dpy, children[i], RevertToParent, CurrentTime);
        found = true;
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  XSync(dpy, False);
  return found;
}

Rgb ViewScreen::pixel(int x, int y) {
  XImage* img = XGetImage(x_->dpy, DefaultRootWindow(x_->dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  // A failed read gives black instead of an exception, and pattern_mismatches reports it because
  // every block has blue of at least 55.
  if (!img) return {0, 0, 0};
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)};
}

std::vector<std::string> ViewScreen::pattern_mismatches(const ShownScreen& shown, int tolerance) {
  std::vector<std::string> out;
  for (int r = 0; r < kPatternRows; ++r)
    for (int c = 0; c < kPatternCols; ++c) {
      // Samples each block's centre, 80 and 90 pixels from its edges. For example, block 1,0 is at
      // shared point 240,90, which a picture at 0,0 with fx = fy = 2 shows at 120,45.
      const auto [vx, vy] = shown.view_point(c * kBlockW + kBlockW / 2, r * kBlockH + kBlockH / 2);
      const Rgb got = pixel(vx, vy);
      const Rgb want = block_colour(c, r);
      for (int k = 0; k < 3; ++k)
        if (std::abs(got[k] - want[k]) > tolerance)
          out.push_back("block " + std::to_string(c) + "," + std::to_string(r) + " channel " + std::to_string(k) +
                        ": " + std::to_string(got[k]) + " instead of " + std::to_string(want[k]));
    }
  return out;
}

}  // namespace kvtest
