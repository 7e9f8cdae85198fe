// The operating-system services the program needs beyond the data folder and
// the OS version text: start at sign-in, the single-instance marker, monitor
// geometry and scale, and detection of another program using a microphone.
//
// One implementation per platform (common/system/linux). Tests of the logic
// above the platform use MonitorEnumerator (monitors.h) and
// CaptureSessionSource (mic_activity.h) fakes.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::common::system {

// One monitor. JSON keys in this order: width, height, x, y, is_primary,
// scale_factor.
struct MonitorInfo {
  int width = 0;   // physical pixels
  int height = 0;  // physical pixels
  int x = 0;       // left edge in virtual-screen coordinates
  int y = 0;       // top edge in virtual-screen coordinates
  bool is_primary = false;
  double scale_factor = 1;  // effective horizontal DPI / 96

  bool operator==(const MonitorInfo&) const = default;
};

// The record as the settings page hands it on, keys in their fixed order.
nlohmann::ordered_json MonitorInfoToJson(const MonitorInfo& monitor);

class OS {
 public:
  virtual ~OS() = default;

  // Takes the program's single-instance marker and keeps it until Release;
  // true when another holder (another instance) already had it.
  virtual Result<bool> CheckIsRunning() = 0;
  // Whether some other process holds a capture stream on a microphone. Logs
  // once when a new process is found and once when none is found any more.
  virtual Result<bool> CheckMicActivity() = 0;
  // Every monitor in enumeration order; "no monitors found" when none.
  virtual Result<std::vector<MonitorInfo>> GetAvailableMonitors() = 0;
  // The data folder (see data_folder.h).
  virtual Result<std::string> GetLocalDataFolder() = 0;
  // 0: the first primary monitor, else the first; 1..count: that monitor;
  // any other number: the first. "no monitors found" when none.
  virtual Result<MonitorInfo> GetMonitorInfo(int screen) = 0;
  // Drops the single-instance marker taken by CheckIsRunning, if any.
  virtual Status Release() = 0;
  // Removes the start-at-sign-in entry; a missing entry is success.
  virtual Status RemoveAutostart() = 0;
  // Does nothing (a second launch is handled by the application host).
  virtual Status RestartApplication() = 0;
  // Writes (or replaces) the entry that starts the program with
  // "--autostart" when the user signs in.
  virtual Status SetupAutostart() = 0;
};

}  // namespace qv::common::system
