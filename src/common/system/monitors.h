// Monitor selection above the platform's monitor enumeration.
#pragma once

#include <vector>

#include "base/error.h"
#include "common/system/os.h"

namespace qv::common::system {

// One monitor as the platform reports it.
struct DisplayMonitor {
  // False when the monitor's geometry could not be read; such a monitor is
  // left out.
  bool info_ok = true;
  int left = 0, top = 0, right = 0, bottom = 0;
  bool primary = false;
  // Effective horizontal DPI; 0 when it could not be read (taken as 96).
  unsigned dpi = 0;
};

class MonitorEnumerator {
 public:
  virtual ~MonitorEnumerator() = default;
  // Every monitor in the platform's order. An error means the display could
  // not be reached.
  virtual Result<std::vector<DisplayMonitor>> EnumerateMonitors() = 0;
};

// The monitors with readable geometry, converted; "no monitors found" when
// none (or when the display cannot be reached).
Result<std::vector<MonitorInfo>> GetAvailableMonitors(MonitorEnumerator& enumerator);

// Picks one monitor: 0 = the first primary, else the first; n in 1..count =
// the n-th; any other number = the first. "no monitors found" when none.
Result<MonitorInfo> GetMonitorInfo(MonitorEnumerator& enumerator, int screen);

}  // namespace qv::common::system
