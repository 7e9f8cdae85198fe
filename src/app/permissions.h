// What the page's permissions screen asks of the system: whether the program
// may record from microphones, show notifications and capture the screen, and
// the desktop's settings pages for the first two.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/notification/notifier.h"
#include "base/error.h"

namespace qv::app {

struct PermissionsStatus {
  bool is_macos = false;
  bool is_windows = true;
  bool microphone_granted = true;
  bool screen_capture_granted = true;
  bool screen_picker_bypass_granted = true;
  bool notification_granted = true;

  // The page's record, keys in this order.
  nlohmann::ordered_json ToJson() const;
};

// The system probes behind the checks; every empty one takes the real
// system's (tests put their own in).
struct PermissionProbes {
  // False only when the sound server refuses the default microphone.
  std::function<bool()> microphone;
  std::function<notification::NotificationServerState()> notification_server;
  // Whether an X display is reachable.
  std::function<bool()> display;
  // Starts a settings program detached (argv[0] looked up on PATH).
  std::function<Status(const std::vector<std::string>& argv)> start;
  // The folders searched for the settings programs (default: PATH).
  std::optional<std::string> search_path;
};

// The checks; each reads the system afresh.
bool CheckMicrophonePermission(const PermissionProbes& probes = {});
bool CheckNotificationPermission(const PermissionProbes& probes = {});
bool CheckScreenCapturePermission(const PermissionProbes& probes = {});
PermissionsStatus GetPermissionsStatus(const PermissionProbes& probes = {});

// Open the desktop's sound (input) or notification settings; both answer
// false whatever happens (the page asks again to learn the new state), and
// failures are only logged.
bool RequestMicrophonePermission(const PermissionProbes& probes = {});
bool RequestNotificationPermission(const PermissionProbes& probes = {});

// The settings programs tried in order, each with its arguments.
std::vector<std::vector<std::string>> SoundSettingsCommands();
std::vector<std::vector<std::string>> NotificationSettingsCommands();

}  // namespace qv::app
