/*
 * Turns launch arguments and monitor data into start-up choices and window options, and routes
 * URLs of the program's scheme to App. ParseCommandLine and the templates serve start-up; the two
 * handlers serve the running event loop, one for this launch's arguments, one for a later
 * launch's.
 */
#include "app/startup.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "common/logging.h"

namespace qv::app {

// Expects args without the program name. Unknown arguments are ignored, and the first matching URL
// wins.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const auto& arg : args) {
    if (arg == "--autostart") {
      cl.autostart = true;
    } else if (arg == "--first-launch") {
      cl.first_launch = true;
    } else if (arg.starts_with(kURLScheme) && !cl.url) {
      cl.url = arg;
    }
  }
  return cl;
}

int PanelX(const Result<common::system::MonitorInfo>& monitor) {
  if (!monitor) return 100;
  // A missing or negative scale counts as 1, which avoids dividing by zero. Example: width 2880 at
  // scale 1.5 gives 1920 logical pixels, and half of what the panel leaves free is x.
  double scale = monitor->scale_factor <= 0 ? 1.0 : monitor->scale_factor;
  int logical = static_cast<int>(monitor->width / scale);
  int x = (logical - kPanelWidth) / 2;
  Logf("[main] Panel position calculated: X={} (screen width={}, virtual={}, scale={}, panel width={})", x,
       monitor->width, logical, FormatFixed(scale, 2), kPanelWidth);
  return x;
}

host::WindowOptions MainWindowTemplate() {
  host::WindowOptions o;
  o.title = "Quorvane";
  o.url = "/?mode=main";
  o.width = 800;
  o.height = 600;
  o.resizable = true;
  o.frameless = true;
  o.hidden = true;
  o.background = {27, 38, 54, 255};
  o.centered = true;
  return o;
}

host::WindowOptions PanelTemplate(int x) {
  host::WindowOptions o;
  o.title = "Quorvane Panel";
  o.url = "/?mode=panel";
  // Equal minimum and maximum pin the size.
  o.width = o.min_width = o.max_width = kPanelWidth;
  o.height = o.min_height = o.max_height = kPanelHeight;
  o.resizable = false;
  o.frameless = true;
  o.hidden = false;
  o.always_on_top = true;
  o.transparent = true;
  o.x = x;
  o.y = 100;
  return o;
}

std::string ArgsForLog(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // Drops URL queries so that their parameters stay out of the log.
    out += args[i].find("://") != std::string::npos ? common::StripURLQuery(args[i]) : args[i];
  }
  return out + "]";
}

void handleAuthCallback(App& app, const std::vector<std::string>& args) {
  // Skips the program name at index 0.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with(kURLScheme)) continue;
    Logf("[main] Received URL from launch args: {}", common::StripURLQuery(args[i]));
    if (auto st = app.HandleURLCallback(args[i]); !st) Logf("[main] Error handling URL callback: {}", st.error());
    return;
  }
}

void HandleSecondInstance(App& app, const host::HandOver& handover) {
  Logf("[main] Second instance detected, args: {}", ArgsForLog(handover.args));
  for (const auto& arg : handover.args) {
    if (!arg.starts_with(kURLScheme)) continue;
    Logf("[main] Received auth URL from second instance: {}", common::StripURLQuery(arg));
    if (auto st = app.HandleURLCallback(arg); !st) Logf("[main] Error handling URL callback: {}", st.error());
    // A URL ends the handling here, without raising a window.
    return;
  }
  Log("[main] Bringing first instance to front");
  if (app.IsPanelWindowVisible()) {
    (void)app.ShowPanelWindow();
  } else {
    app.ShowMainWindow();
  }
}

}  // namespace qv::app
