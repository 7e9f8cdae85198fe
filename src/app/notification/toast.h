// The program's desktop notifications: their kinds, texts and buttons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace qv::app::notification {

// Kinds.
inline constexpr char kMicActivation[] = "mic_activation";
inline constexpr char kMicDeactivation[] = "mic_deactivation";
inline constexpr char kUpdateAvailable[] = "update_available";
inline constexpr char kUpdateReady[] = "update_ready";
inline constexpr char kSuspendDetected[] = "suspend_detected";
inline constexpr char kInactivityWarning[] = "inactivity_warning";
inline constexpr char kInactivityStopped[] = "inactivity_stopped";
// A file of the recording could not be written any further: the recording
// stopped with it, or only that file ended.
inline constexpr char kWriteFailedStopped[] = "write_failed_stopped";
inline constexpr char kWriteFailedFile[] = "write_failed_file";

// Action words of the buttons.
inline constexpr char kStartRecording[] = "start_recording";
inline constexpr char kStopRecording[] = "stop_recording";
inline constexpr char kStopInactivity[] = "stop_inactivity";
inline constexpr char kContinueRecording[] = "continue_recording";
inline constexpr char kDownloadUpdate[] = "download_update";
inline constexpr char kApplyUpdate[] = "apply_update";

// The application id of every notification.
inline constexpr char kAppID[] = "Quorvane";

struct ToastButton {
  std::string label;
  std::string action;  // the action word the press brings back
};

struct Toast {
  std::string app_id = kAppID;
  std::string title;
  std::string body;  // empty: the title alone
  std::vector<ToastButton> buttons;
  std::string icon_path;  // empty: none
  bool silent = true;
};

// A Russian duration text for a number of seconds: "0 минут", "45 секунд",
// "1 минуту", "2 минуты", "5 минут", "21 минуту".
std::string FormatMinutes(int64_t seconds);

// Title, body and buttons of a kind; the durations come from `settings`. An
// unknown kind gives "Quorvane" with no body and no buttons.
Toast BuildToast(std::string_view kind, const common::RecorderSettings& settings);

}  // namespace qv::app::notification
