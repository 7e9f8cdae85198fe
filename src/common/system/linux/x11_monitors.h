// Monitors of the X display named by DISPLAY, through RandR.
#pragma once

#include "common/system/monitors.h"

namespace qv::common::system::linux {

// Each call opens the display, reads the active RandR monitors (physical
// pixels, primary flag) and the desktop's font DPI (the Xft.dpi resource, the
// desktop-wide scale setting; 0 when unset) and closes the display. Without
// RandR 1.5 the whole screen is one primary monitor.
class X11MonitorEnumerator : public MonitorEnumerator {
 public:
  Result<std::vector<DisplayMonitor>> EnumerateMonitors() override;
};

// The Xft.dpi value of a resource-manager string ("Xft.dpi:\t144\n..."),
// rounded; 0 when absent or not a positive number.
unsigned XftDpiFromResources(const char* resources);

}  // namespace qv::common::system::linux
