/*
 * Reads the monitors and the font DPI of an X display that is opened and closed within one call,
 * so no state is kept between calls. RandR 1.5 monitors are used when the server has them; if that
 * yields no entry, the whole default screen stands in. The single DPI value is copied to each
 * monitor.
 */
#include "common/system/linux/x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

namespace qv::common::system::linux {

// The first Xft.dpi line decides: "120.4" gives 120, and a bad value there gives 0 without looking
// at later lines.
unsigned XftDpiFromResources(const char* resources) {
  if (resources == nullptr) return 0;
  std::istringstream in(resources);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key != "Xft.dpi") continue;
    const char* value = line.c_str() + colon + 1;
    char* end = nullptr;
    double dpi = std::strtod(value, &end);
    // Rejecting NaN, infinities and values above 10000 also keeps the rounding and the cast to
    // unsigned in range.
    if (end == value || !std::isfinite(dpi) || dpi <= 0 || dpi > 10000) return 0;
    return static_cast<unsigned>(std::lround(dpi));
  }
  return 0;
}

Result<std::vector<DisplayMonitor>> X11MonitorEnumerator::EnumerateMonitors() {
  ::Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return Fail("cannot open X display");
  // Closes the display on each way out, exceptions included. The resource string belongs to the
  // display and is parsed before that.
  struct Closer {
    ::Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{dpy};

  unsigned dpi = XftDpiFromResources(XResourceManagerString(dpy));
  Window root = DefaultRootWindow(dpy);
  std::vector<DisplayMonitor> monitors;

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool randr15 = XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 5));
  if (randr15) {
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &count);
    for (int i = 0; list != nullptr && i < count; ++i) {
      const auto& m = list[i];
      // A monitor without area stays in the list but is marked, and GetAvailableMonitors drops it.
      // Since the list is then not empty, the whole-screen fallback is not used.
      monitors.push_back(DisplayMonitor{.info_ok = m.width > 0 && m.height > 0,
                                        .left = m.x,
                                        .top = m.y,
                                        .right = m.x + m.width,
                                        .bottom = m.y + m.height,
                                        .primary = m.primary != 0,
                                        .dpi = dpi});
    }
    if (list != nullptr) XRRFreeMonitors(list);
  }
  if (monitors.empty()) {
    int screen = DefaultScreen(dpy);
    monitors.push_back(DisplayMonitor{.left = 0,
                                      .top = 0,
                                      .right = DisplayWidth(dpy, screen),
                                      .bottom = DisplayHeight(dpy, screen),
                                      .primary = true,
                                      .dpi = dpi});
  }
  return monitors;
}

}  // namespace qv::common::system::linux
