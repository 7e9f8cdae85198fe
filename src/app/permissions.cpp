/*
 * Answers whether the microphone, notifications and screen capture are available, and opens the
 * desktop's settings programs for the first two. Each check uses its probe if one is set and
 * otherwise asks the system; GetPermissionsStatus gathers the three results into one record. The
 * request functions walk a list of candidate commands and start the first one installed. They
 * report failure only in the log.
 */
#include "app/permissions.h"

#include <cstdlib>

#include "base/guard.h"
#include "base/log.h"
#include "base/process.h"
#include "common/system/linux/x11_monitors.h"
#include "recorder/platform/permissions.h"

namespace qv::app {

namespace {

std::string SearchPath(const PermissionProbes& p) {
  if (p.search_path) return *p.search_path;
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// Runs the first of `commands` that exists; an error names them all when
// none does.
Status OpenFirst(const PermissionProbes& p, const std::vector<std::vector<std::string>>& commands,
                 const char* what) {
  std::string path = SearchPath(p);
  std::string names;
  for (const auto& argv : commands) {
    // The first program found decides the result: if it fails to start, that error is returned and
    // later candidates are not tried.
    if (auto found = FindExecutable(argv[0], path)) {
      std::vector<std::string> command = argv;
      command[0] = found->string();
      if (p.start) return p.start(command);
      auto pid = StartDetached(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
      if (!pid) return Fail(pid.error());
      return Ok();
    }
    // A substring search keeps repeated names out. "systemsettings" is listed before
    // "systemsettings5", so both get named.
    if (names.find(argv[0]) == std::string::npos) names += (names.empty() ? "" : ", ") + argv[0];
  }
  return Failf("no {} program found ({})", what, names);
}

}  // namespace

nlohmann::ordered_json PermissionsStatus::ToJson() const {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["is_macos"] = is_macos;
  j["is_windows"] = is_windows;
  j["microphone_granted"] = microphone_granted;
  j["screen_capture_granted"] = screen_capture_granted;
  j["screen_picker_bypass_granted"] = screen_picker_bypass_granted;
  j["notification_granted"] = notification_granted;
  return j;
}

std::vector<std::vector<std::string>> SoundSettingsCommands() {
  return {{"gnome-control-center", "sound"},
          {"pavucontrol", "--tab=4"},  // its input devices
          {"systemsettings", "kcm_pulseaudio"},
          {"systemsettings5", "kcm_pulseaudio"}};
}

std::vector<std::vector<std::string>> NotificationSettingsCommands() {
  return {{"gnome-control-center", "notifications"},
          {"systemsettings", "kcm_notifications"},
          {"systemsettings5", "kcm_notifications"}};
}

bool CheckMicrophonePermission(const PermissionProbes& p) {
  return p.microphone ? p.microphone() : recorder::platform::CheckMicrophonePermissions();
}

bool CheckNotificationPermission(const PermissionProbes& p) {
  // Stays true if the check below throws, because RunGuarded logs the exception and only an
  // explicit finding sets it to false.
  bool granted = true;
  RunGuarded("[Permissions] PANIC in checkNotificationPermissions: ", [&] {
    Log("[Permissions] Checking Windows notification permissions...");
    notification::NotificationServerState state =
        p.notification_server ? p.notification_server() : notification::ReadNotificationServerState();
    if (!state.present) {
      Logf("[Permissions] Notifications DISABLED: no notification server answers ({})", state.error);
      granted = false;
      return;
    }
    // A switch that could not be read counts as no objection: unknown inhibition reads as false,
    // unknown banner and program switches as true.
    if (state.inhibited.value_or(false)) {
      Log("[Permissions] Notifications DISABLED globally (do not disturb: Inhibited=true)");
      granted = false;
      return;
    }
    if (!state.show_banners.value_or(true)) {
      Log("[Permissions] Notifications DISABLED globally (do not disturb: show-banners=false)");
      granted = false;
      return;
    }
    if (!state.app_enabled.value_or(true)) {
      Log("[Permissions] Notifications DISABLED for Quorvane app (enable=false)");
      granted = false;
      return;
    }
    Log("[Permissions] Notification permissions OK");
  });
  return granted;
}

bool CheckScreenCapturePermission(const PermissionProbes& p) {
  if (p.display) return p.display();
  // Only the success of the enumeration matters; the monitors themselves are dropped.
  return common::system::linux::X11MonitorEnumerator().EnumerateMonitors().has_value();
}

PermissionsStatus GetPermissionsStatus(const PermissionProbes& p) {
  // The platform flags and the screen picker field are not probed and keep their defaults.
  PermissionsStatus s;
  s.microphone_granted = CheckMicrophonePermission(p);
  s.screen_capture_granted = CheckScreenCapturePermission(p);
  s.notification_granted = CheckNotificationPermission(p);
  return s;
}

bool RequestMicrophonePermission(const PermissionProbes& p) {
  if (auto st = OpenFirst(p, SoundSettingsCommands(), "sound settings"); !st) {
    Logf("[Permissions] Failed to open microphone settings: {}", st.error());
  }
  // False even when the program started, since opening the settings does not show what the user
  // will choose there.
  return false;
}

bool RequestNotificationPermission(const PermissionProbes& p) {
  if (auto st = OpenFirst(p, NotificationSettingsCommands(), "notification settings"); !st) {
    Logf("[Permissions] Failed to open notification settings: {}", st.error());
  }
  return false;
}

}  // namespace qv::app
