/*
 * Captures the X root window, or a fixed rectangle of it, into RGB images for the portable
 * ScreenCapture interface. X11Capture opens and owns the display connection and, when the server
 * offers MIT-SHM, a ShmImage that the server fills in place; otherwise, or once shared memory has
 * failed, each capture goes through XGetImage. Either path ends in to_rgb, which turns the
 * server's true-colour pixel layout into packed RGB. X requests that can fail run under an
 * ErrorTrap, and a lost connection sets a flag that each capture checks before and after talking
 * to the server.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <memory>
#include <stdexcept>

#include "common/logger.h"
#include "sharing/capture.h"
#include "sharing/error_trap_x11.h"

namespace kv::sharing {

namespace {

// Deleter for the display: closes the connection, then passes the display and the same lost-flag
// pointer that the capturer registered with keep_process_on_connection_loss to release_connection.
struct DisplayCloser {
  const bool* lost = nullptr;
  void operator()(Display* d) const {
    XCloseDisplay(d);
    x11::release_connection(d, lost);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Every capture failure is reported as std::runtime_error, the error type capture.h promises.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// One MIT-SHM image bound to one display: the X server writes captured pixels straight
// into memory shared with us, which saves a copy through the socket. The segment is
// marked for removal as soon as both sides are attached, so it cannot outlive us.
class ShmImage {
 public:
  // Returns nullptr when the server refuses the segment (for instance a display on
  // another machine); the caller then falls back to XGetImage.
  static std::unique_ptr<ShmImage> create(Display* display, int width, int height) {
    // The object exists before any X resource, so every early return below destroys a partly set
    // up object; the destructor checks each resource on its own and releases only what was
    // acquired.
    auto image = std::unique_ptr<ShmImage>(new ShmImage(display));
    int screen = DefaultScreen(display);
    image->image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &image->info_, width, height);
    if (image->image_ == nullptr) {
      return nullptr;
    }
    // The segment is sized from bytes_per_line, which includes any row padding, not from width
    // times pixel size.
    std::size_t size = static_cast<std::size_t>(image->image_->bytes_per_line) * height;
    image->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (image->info_.shmid < 0) {
      return nullptr;
    }
    void* address = shmat(image->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      // A segment that cannot be mapped is removed at once and shmid cleared; the destructor then
      // finds no address to detach.
      shmctl(image->info_.shmid, IPC_RMID, nullptr);
      image->info_.shmid = -1;
      return nullptr;
    }
    image->info_.shmaddr = image->image_->data = static_cast<char*>(address);
    image->info_.readOnly = False;
    {
      // The trap gathers any X error the attach raises once it syncs; a non-zero status alone is
      // not enough, the error string must also be empty.
      x11::ErrorTrap trap(display);
      Status ok = XShmAttach(display, &image->info_);
      std::string error = trap.sync_and_take_error();
      image->attached_ = ok != 0 && error.empty();
    }
    // Runs whether the attach worked or not, so a failed attach leaves no segment behind once the
    // destructor unmaps it.
    shmctl(image->info_.shmid, IPC_RMID, nullptr);
    if (!image->attached_) {
      return nullptr;
    }
    return image;
  }

  // Order matters: the server side is detached first (synced under a trap, its error ignored),
  // then Xlib's image header is freed without the pixels, and only then is the mapping dropped.
  ~ShmImage() {
    if (attached_) {
      x11::ErrorTrap trap(display_);
      XShmDetach(display_, &info_);
      trap.sync_and_take_error();
    }
    if (image_ != nullptr) {
      image_->data = nullptr;  // the pixels are the segment, not Xlib's to free
      XDestroyImage(image_);
    }
    if (info_.shmaddr != nullptr) {
      shmdt(info_.shmaddr);
    }
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* get() const { return image_; }

 private:
  explicit ShmImage(Display* display) : display_(display) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }

  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

// Position and width of a colour channel inside a pixel value, from the visual's mask.
struct Channel {
  int shift = 0;
  unsigned long max = 0;

  // A zero mask leaves max at 0, which value() turns into a channel that always reads 0.
  explicit Channel(unsigned long mask) {
    if (mask != 0) {
      shift = std::countr_zero(mask);
      max = mask >> shift;
    }
  }
  std::uint8_t value(unsigned long pixel, unsigned long mask) const {
    if (max == 0) {
      return 0;
    }
    // Scales the channel to 0..255: for a 16-bit red mask 0xf800, shift is 11 and max 31, so a raw
    // value of 16 gives 16 * 255 / 31 = 131 and 31 gives 255.
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  }
};

Image to_rgb(XImage* x, int width, int height) {
  Image out;
  out.width = width;
  out.height = height;
  out.mode = "RGB";
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  std::uint8_t* dst = out.pixels.data();
  // 32-bit little-endian pixels with red in 0xff0000 lie in memory as blue, green, red, padding,
  // so the bytes can be swapped directly without XGetPixel.
  bool plain_bgrx = x->bits_per_pixel == 32 && x->byte_order == LSBFirst && x->red_mask == 0xff0000 &&
                    x->green_mask == 0x00ff00 && x->blue_mask == 0x0000ff;
  if (plain_bgrx) {
    for (int row = 0; row < height; ++row) {
      // Each row starts at a multiple of bytes_per_line, which may exceed width times four.
      const auto* src = reinterpret_cast<const std::uint8_t*>(x->data) + static_cast<std::size_t>(row) * x->bytes_per_line;
      for (int col = 0; col < width; ++col, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    }
    return out;
  }
  // Any other true-colour layout (16-bit, other byte order): slower, but exact.
  Channel red(x->red_mask), green(x->green_mask), blue(x->blue_mask);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col, dst += 3) {
      unsigned long pixel = XGetPixel(x, col, row);
      dst[0] = red.value(pixel, x->red_mask);
      dst[1] = green.value(pixel, x->green_mask);
      dst[2] = blue.value(pixel, x->blue_mask);
    }
  }
  return out;
}

// Captures from the root window of one X display, through MIT-SHM when the server
// offers it and XGetImage otherwise. A fixed rectangle is the region backend; without
// one the whole root window is taken at its current size.
class X11Capture final : public ScreenCapture {
 public:
  // A capturer is usable only if the constructor returns: a missing display, a visual that is not
  // true colour or a non-positive fixed size throws first. Region capturers set up shared memory
  // here, once; whole-screen capturers do it on the first capture, when the size is known.
  X11Capture(const std::optional<std::string>& display_name, bool fixed, int left, int top, int width, int height)
      : display_(XOpenDisplay(display_name ? display_name->c_str() : nullptr), DisplayCloser{&lost_}),
        fixed_(fixed),
        left_(left),
        top_(top),
        width_(width),
        height_(height) {
    if (!display_) {
      fail(fmt::format("Cannot open X display {}", display_name.value_or(std::string("(default)"))));
    }
    // Hands lost_ to the connection-loss handling for this display; capture() reads it before and
    // after each request and fails with a runtime_error once it is set.
    x11::keep_process_on_connection_loss(display_.get(), &lost_);
    root_ = DefaultRootWindow(display_.get());
    int screen = DefaultScreen(display_.get());
    if (DefaultVisual(display_.get(), screen)->c_class != TrueColor) {
      fail("The X display does not use a true-colour visual");
    }
    // This only tells whether the server offers the extension; prepare_shm finds out whether a
    // segment can actually be attached.
    use_shm_ = XShmQueryExtension(display_.get()) != 0;
    if (fixed_) {
      if (width_ <= 0 || height_ <= 0) {
        fail(fmt::format("Invalid capture size {}x{}", width_, height_));
      }
      prepare_shm(width_, height_);
    }
  }

  // shm_ must be gone before display_ closes, because its destructor detaches through the display;
  // the explicit reset fixes that order whatever the member order.
  ~X11Capture() override { shm_.reset(); }

  Image capture() override {
    if (lost_) {
      fail("The connection to the X display is lost");
    }
    // A region capturer uses its fixed rectangle; a whole-screen one replaces it with the root
    // window's size at this moment.
    int left = left_, top = top_, width = width_, height = height_;
    if (!fixed_) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_.get(), root_, &attributes) == 0) {
        fail("Cannot read the size of the X root window");
      }
      left = top = 0;
      width = attributes.width;
      height = attributes.height;
      // The shared image is rebuilt whenever the root window changes size, for instance after a
      // resolution switch, because XShmGetImage fills exactly the image's own width and height.
      if (use_shm_ && (!shm_ || shm_->get()->width != width || shm_->get()->height != height)) {
        prepare_shm(width, height);
      }
    }
    // A capturer whose segment failed, or one made without shared memory, has no shm_ and falls
    // through to XGetImage.
    if (shm_) {
      x11::ErrorTrap trap(display_.get());
      Bool ok = XShmGetImage(display_.get(), root_, shm_->get(), left, top, AllPlanes);
      std::string error = trap.sync_and_take_error();
      if (lost_) {
        fail("The connection to the X display is lost");
      }
      if (ok == 0 || !error.empty()) {
        fail(fmt::format("XShmGetImage of {}x{} at {},{} failed: {}", width, height, left, top, error));
      }
      // The shared image is reused by the next capture, so only a converted copy leaves this
      // method.
      return to_rgb(shm_->get(), width, height);
    }
    x11::ErrorTrap trap(display_.get());
    XImage* image = XGetImage(display_.get(), root_, left, top, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::string error = trap.sync_and_take_error();
    // On a lost connection any image that did come back is discarded.
    if (lost_) {
      if (image != nullptr) XDestroyImage(image);
      fail("The connection to the X display is lost");
    }
    if (image == nullptr) {
      fail(fmt::format("XGetImage of {}x{} at {},{} failed: {}", width, height, left, top, error));
    }
    Image out = to_rgb(image, width, height);
    XDestroyImage(image);
    return out;
  }

  // Used by the without-shm factory right after construction: it drops the segment the constructor
  // set up and keeps every later capture on XGetImage.
  void disable_shm() {
    use_shm_ = false;
    shm_.reset();
  }

 private:
  // Once a segment cannot be created, use_shm_ stays false for the life of the capturer, so the
  // warning is logged at most once.
  void prepare_shm(int width, int height) {
    shm_.reset();
    if (use_shm_) {
      shm_ = ShmImage::create(display_.get(), width, height);
      if (!shm_) {
        KV_LOG_WARNING("MIT-SHM not usable on this display, capturing with XGetImage");
        use_shm_ = false;
      }
    }
  }

  bool lost_ = false;  // declared before display_: the handler writes it until the close
  DisplayPtr display_;
  Window root_ = 0;
  bool fixed_;
  int left_, top_, width_, height_;
  bool use_shm_ = false;
  std::unique_ptr<ShmImage> shm_;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_x11_region_capture(const std::optional<std::string>& display, int left, int top,
                                                       int width, int height) {
  return std::make_unique<X11Capture>(display, true, left, top, width, height);
}

std::unique_ptr<ScreenCapture> make_x11_fullscreen_capture(const std::optional<std::string>& display) {
  // The rectangle is never read: a capturer that is not fixed takes the root window's size at each
  // capture.
  return std::make_unique<X11Capture>(display, false, 0, 0, 0, 0);
}

std::unique_ptr<ScreenCapture> make_x11_region_capture_without_shm(const std::optional<std::string>& display,
                                                                   int left, int top, int width, int height) {
  auto capture = std::make_unique<X11Capture>(display, true, left, top, width, height);
  capture->disable_shm();
  return capture;
}

}  // namespace kv::sharing
