// Names of the events on the bus and the keys of their payloads.
//
// Event names are an area, a colon and an event; "suspend_detected" and
// "mic_activity_alert" have no area. Payloads are one map with the keys below
// (or no values at all).
#pragma once

#include <string_view>

namespace qv::service::eventbus {

// Recording session.
inline constexpr std::string_view kEventRecordingStarted = "recording:started";
inline constexpr std::string_view kEventRecordingStopped = "recording:stopped";

// Speech indicator of the recording pipeline; the inactivity guard subscribes
// by the prefix.
inline constexpr std::string_view kSpeechEventPrefix = "speech:";
inline constexpr std::string_view kEventSpeechStartMic = "speech:start_mic";
inline constexpr std::string_view kEventSpeechStartMon = "speech:start_mon";
inline constexpr std::string_view kEventSpeechStopMic = "speech:stop_mic";
inline constexpr std::string_view kEventSpeechStopMon = "speech:stop_mon";

// Device errors: "device:error" carries deviceId, deviceName, reason, error,
// and with the reason "WRITE_FAILED" also recordingStopped (whether the
// recording ended with the file or goes on without it);
// "device:access_denied" carries deviceName, message.
inline constexpr std::string_view kEventDeviceError = "device:error";
inline constexpr std::string_view kEventDeviceAccessDenied = "device:access_denied";

// Sign-in: "auth:required" (held back until the page is ready) carries reason.
inline constexpr std::string_view kEventAuthRequired = "auth:required";
inline constexpr std::string_view kEventAuthSuccess = "auth:success";

inline constexpr std::string_view kEventAudioSettingsActivated = "audio_settings:activated";
inline constexpr std::string_view kEventSettingsUpdated = "settings:updated";

// Self-update: available (version, buildDate, packageSize), progress
// (downloaded, total, percent), state (state).
inline constexpr std::string_view kEventUpdateAvailable = "update:available";
inline constexpr std::string_view kEventUpdateProgress = "update:progress";
inline constexpr std::string_view kEventUpdateState = "update:state";

inline constexpr std::string_view kEventInactivityContinue = "inactivity:continue";
inline constexpr std::string_view kEventMicActivityAlert = "mic_activity_alert";

// Sleep detector, back end only: timeBeforeSleepMs, lagMs.
inline constexpr std::string_view kEventSuspendDetected = "suspend_detected";

// Payload keys.
inline constexpr std::string_view kKeyDeviceID = "deviceId";
inline constexpr std::string_view kKeyDeviceName = "deviceName";
inline constexpr std::string_view kKeyReason = "reason";
inline constexpr std::string_view kKeyError = "error";
inline constexpr std::string_view kKeyMessage = "message";
inline constexpr std::string_view kKeyRecordingStopped = "recordingStopped";
inline constexpr std::string_view kKeyVersion = "version";
inline constexpr std::string_view kKeyBuildDate = "buildDate";
inline constexpr std::string_view kKeyPackageSize = "packageSize";
inline constexpr std::string_view kKeyDownloaded = "downloaded";
inline constexpr std::string_view kKeyTotal = "total";
inline constexpr std::string_view kKeyPercent = "percent";
inline constexpr std::string_view kKeyState = "state";
inline constexpr std::string_view kKeyTimeBeforeSleepMs = "timeBeforeSleepMs";
inline constexpr std::string_view kKeyLagMs = "lagMs";

// Texts carried in payloads.
inline constexpr std::string_view kUnknownDeviceError = "unknown error";  // "error" of device:error without a cause
inline constexpr std::string_view kDeviceErrorAccessDenied = "ACCESS_DENIED";  // "reason" values of device:error
inline constexpr std::string_view kDeviceErrorWriteFailed = "WRITE_FAILED";
inline constexpr std::string_view kMicAccessDeniedMessage =
    "Microphone access denied. Please enable microphone access in Windows Settings.";
inline constexpr std::string_view kAuthReasonInvalidKey = "Invalid auth key";
inline constexpr std::string_view kAuthReasonFailedAfterReconnection = "Authentication failed after reconnection";
inline constexpr std::string_view kAuthReasonFailedAfterNetworkReconnection =
    "Authentication failed after network reconnection";

}  // namespace qv::service::eventbus
