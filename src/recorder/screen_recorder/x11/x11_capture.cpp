#include "recorder/screen_recorder/x11/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib names its int result "Status"; ours is qv::Status.
#undef Status

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/log.h"
#include "common/system/linux/x11_monitors.h"
#include "common/system/monitors.h"

namespace qv::recorder::screen_recorder::x11 {

using capture::Bounds;
using capture::Picture;

namespace {

// X errors on our own connections are recorded for the thread that made the
// request instead of ending the process; other connections keep the handler
// they had.
std::mutex g_displays_mu;
std::set<::Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;
thread_local int t_last_error = 0;

int TrapError(::Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard lock(g_displays_mu);
    if (g_displays.contains(dpy)) {
      t_last_error = event->error_code;
      return 0;
    }
  }
  return g_previous_handler != nullptr ? g_previous_handler(dpy, event) : 0;
}

void RegisterDisplay(::Display* dpy) {
  std::lock_guard lock(g_displays_mu);
  static const bool installed = [] {
    g_previous_handler = XSetErrorHandler(TrapError);
    return true;
  }();
  (void)installed;
  g_displays.insert(dpy);
}

void UnregisterDisplay(::Display* dpy) {
  std::lock_guard lock(g_displays_mu);
  g_displays.erase(dpy);
}

// One channel of a visual: where it sits in the pixel and how to widen it
// to 8 bits.
struct Channel {
  int shift = 0;
  int bits = 0;
  uint32_t mask = 0;
  explicit Channel(unsigned long m) : mask(static_cast<uint32_t>(m)) {
    if (mask != 0) {
      shift = std::countr_zero(mask);
      bits = std::popcount(mask);
    }
  }
  uint8_t Get(uint32_t pixel) const {
    if (bits == 0) return 0;
    uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    // Widen by repeating the bits, so full scale stays 255.
    uint32_t out = 0;
    for (int filled = 0; filled < 8; filled += bits) out = (out << bits) | v;
    return static_cast<uint8_t>(out >> (((8 + bits - 1) / bits) * bits - 8));
  }
};

void ConvertImage(const XImage& image, Picture& picture) {
  const int w = image.width, h = image.height;
  picture.width = w;
  picture.height = h;
  picture.rgba.resize(static_cast<size_t>(w) * h * 4);
  uint8_t* out = picture.rgba.data();
  const bool host_lsb = std::endian::native == std::endian::little;
  const bool image_lsb = image.byte_order == LSBFirst;
  if (image.bits_per_pixel == 32 && image_lsb == host_lsb && image.red_mask == 0xff0000 &&
      image.green_mask == 0xff00 && image.blue_mask == 0xff) {
    // The common layout: B, G, R, X in memory.
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = reinterpret_cast<const uint8_t*>(image.data) + static_cast<size_t>(y) * image.bytes_per_line;
      for (int x = 0; x < w; ++x, out += 4) {
        out[0] = row[x * 4 + 2];
        out[1] = row[x * 4 + 1];
        out[2] = row[x * 4];
        out[3] = 255;
      }
    }
    return;
  }
  const Channel r(image.red_mask), g(image.green_mask), b(image.blue_mask);
  const int bytes = image.bits_per_pixel / 8;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(image.data) + static_cast<size_t>(y) * image.bytes_per_line;
    for (int x = 0; x < w; ++x, out += 4) {
      uint32_t pixel = 0;
      if (bytes >= 1 && bytes <= 4) {
        const uint8_t* p = row + static_cast<size_t>(x) * bytes;
        for (int i = 0; i < bytes; ++i) {
          const int byte = image_lsb ? bytes - 1 - i : i;
          pixel = (pixel << 8) | p[byte];
        }
      } else {
        pixel = static_cast<uint32_t>(XGetPixel(const_cast<XImage*>(&image), x, y));
      }
      out[0] = r.Get(pixel);
      out[1] = g.Get(pixel);
      out[2] = b.Get(pixel);
      out[3] = 255;
    }
  }
}

Result<std::vector<Bounds>> ListDisplays() {
  common::system::linux::X11MonitorEnumerator enumerator;
  auto monitors = common::system::GetAvailableMonitors(enumerator);
  if (!monitors) return Fail(monitors.error());
  std::vector<Bounds> out;
  for (const auto& m : *monitors) out.push_back({m.x, m.y, m.x + m.width, m.y + m.height});
  return out;
}

class X11ScreenCapture final : public capture::ScreenCapture {
 public:
  explicit X11ScreenCapture(X11CaptureOptions options) : options_(options) {}
  ~X11ScreenCapture() override { Close(); }

  Result<int> NumActiveDisplays() override {
    if (auto st = CheckDisplay(); !st) return Fail(st.error());
    auto displays = ListDisplays();
    if (!displays) return Fail(displays.error());
    return static_cast<int>(displays->size());
  }

  Result<Bounds> GetDisplayBounds(int index) override {
    if (auto st = CheckDisplay(); !st) return Fail(st.error());
    auto displays = ListDisplays();
    if (!displays) return Fail(displays.error());
    if (index < 0 || index >= static_cast<int>(displays->size())) return Failf("no display {}", index);
    return (*displays)[index];
  }

  Status Capture(int index, Picture& picture, std::stop_token) override {
    std::lock_guard lock(mu_);
    if (auto st = Open(); !st) return st;
    // A RandR change (resolution, a monitor added or removed) re-reads the
    // monitors before the next picture.
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == randr_event_base_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        displays_.clear();
      }
    }
    if (displays_.empty()) {
      auto displays = ListDisplays();
      if (!displays) return Fail(displays.error());
      displays_ = std::move(*displays);
    }
    if (index < 0 || index >= static_cast<int>(displays_.size())) return Failf("no display {}", index);
    Bounds b = displays_[index];
    // Never ask beyond the screen: the request would fail as a whole.
    const int screen = DefaultScreen(dpy_);
    b.min_x = std::max(b.min_x, 0);
    b.min_y = std::max(b.min_y, 0);
    b.max_x = std::min(b.max_x, DisplayWidth(dpy_, screen));
    b.max_y = std::min(b.max_y, DisplayHeight(dpy_, screen));
    if (b.Width() <= 0 || b.Height() <= 0) return Failf("display {} is outside the screen", index);

    if (shm_ok_) {
      if (auto st = CaptureShm(b, picture); st) return st;
      Log("[ScreenRecorder] MIT-SHM capture failed; using XGetImage");
      DropShm();
      shm_ok_ = false;
    }
    t_last_error = 0;
    XImage* image = XGetImage(dpy_, root_, b.min_x, b.min_y, b.Width(), b.Height(), AllPlanes, ZPixmap);
    if (image == nullptr) return Failf("XGetImage failed (X error {})", t_last_error);
    ConvertImage(*image, picture);
    XDestroyImage(image);
    return Ok();
  }

 private:
  static Status CheckDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return Fail(ErrNoX11Display());
    return Ok();
  }

  Status Open() {
    if (dpy_ != nullptr) return Ok();
    if (auto st = CheckDisplay(); !st) return st;
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return Fail(ErrNoX11Display());
    RegisterDisplay(dpy_);
    root_ = DefaultRootWindow(dpy_);
    int error_base = 0;
    if (XRRQueryExtension(dpy_, &randr_event_base_, &error_base)) {
      XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
    }
    shm_ok_ = options_.use_shm && XShmQueryExtension(dpy_);
    return Ok();
  }

  Status CaptureShm(const Bounds& b, Picture& picture) {
    if (shm_image_ == nullptr || shm_image_->width != b.Width() || shm_image_->height != b.Height()) {
      DropShm();
      const int screen = DefaultScreen(dpy_);
      shm_image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, nullptr,
                                   &shm_info_, b.Width(), b.Height());
      if (shm_image_ == nullptr) return Fail("XShmCreateImage failed");
      shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shm_image_->bytes_per_line) * shm_image_->height,
                               IPC_CREAT | 0600);
      if (shm_info_.shmid < 0) {
        DropShm();
        return Fail("shmget failed");
      }
      void* addr = shmat(shm_info_.shmid, nullptr, 0);
      if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(shm_info_.shmid, IPC_RMID, nullptr);
        shm_info_.shmid = -1;
        DropShm();
        return Fail("shmat failed");
      }
      shm_info_.shmaddr = shm_image_->data = static_cast<char*>(addr);
      shm_info_.readOnly = False;
      t_last_error = 0;
      XShmAttach(dpy_, &shm_info_);
      XSync(dpy_, False);
      // Removed now; it goes once both sides have detached.
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      if (t_last_error != 0) {
        DropShm();
        return Fail("XShmAttach failed");
      }
      attached_ = true;
    }
    t_last_error = 0;
    if (!XShmGetImage(dpy_, root_, shm_image_, b.min_x, b.min_y, AllPlanes) || t_last_error != 0) {
      return Failf("XShmGetImage failed (X error {})", t_last_error);
    }
    ConvertImage(*shm_image_, picture);
    return Ok();
  }

  void DropShm() {
    if (attached_) {
      XShmDetach(dpy_, &shm_info_);
      XSync(dpy_, False);
      attached_ = false;
    }
    if (shm_info_.shmaddr != nullptr) {
      shmdt(shm_info_.shmaddr);
      shm_info_.shmaddr = nullptr;
    }
    if (shm_image_ != nullptr) {
      shm_image_->data = nullptr;
      XDestroyImage(shm_image_);
      shm_image_ = nullptr;
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (dpy_ == nullptr) return;
    DropShm();
    UnregisterDisplay(dpy_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  const X11CaptureOptions options_;
  std::mutex mu_;
  ::Display* dpy_ = nullptr;
  Window root_ = 0;
  int randr_event_base_ = 0;
  bool shm_ok_ = false;
  XShmSegmentInfo shm_info_{};
  XImage* shm_image_ = nullptr;
  bool attached_ = false;
  std::vector<Bounds> displays_;
};

}  // namespace

const Error& ErrNoX11Display() {
  static const Error err("screen capture needs an X11 display");
  return err;
}

std::shared_ptr<capture::ScreenCapture> NewX11ScreenCapture(X11CaptureOptions options) {
  return std::make_shared<X11ScreenCapture>(options);
}

}  // namespace qv::recorder::screen_recorder::x11
