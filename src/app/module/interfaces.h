// What the session guards need of the rest of the program.
//
// The guards (device error, suspend, inactivity) end the running recording on
// an outside event and tell the user. They reach the session manager, the
// control panel and the desktop notifications only through the narrow
// interfaces below: the shell fills PanelController with its panel page and
// the notification interfaces with its notification facade, and
// RecordingManagerAdapter (recording_manager_adapter.h) fits the real session
// manager. fakes.h has a recording fake of each for tests.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "common/settings.h"

namespace qv::app::module {

// The guards' view of the recording session manager.
class RecordingManager {
 public:
  virtual ~RecordingManager() = default;
  virtual bool IsRecording() = 0;
  // The running recording's id; 0 when none runs.
  virtual int64_t CurrentRecordingID() = 0;
  // Ends the recording `recordingID` with the given end time in Unix
  // milliseconds (0 or less: now). True when this call ended it; false when
  // it was no longer the running recording by the time the stop got to it
  // (nothing changed then): a guard's stop never ends a later recording.
  virtual Result<bool> StopRecordingAt(int64_t recordingID, int64_t endTimeMs) = 0;
  // Whether the running recording publishes the "speech:" events, i.e. its
  // pipeline has a speech indicator. False when no recording runs.
  virtual bool HasSpeechIndicator() = 0;
};

// The control panel window.
class PanelController {
 public:
  virtual ~PanelController() = default;
  virtual bool IsPanelVisible() = 0;
  virtual Status ShowPanel() = 0;
};

// The notification of the suspend guard: the recording was stopped because
// the computer slept.
class NotificationShower {
 public:
  virtual ~NotificationShower() = default;
  virtual Status ShowSuspendDetectedNotification() = 0;
};

// The notifications of the inactivity guard: the warning (with the finish
// button, action "stop_inactivity", and the continue button, action
// "continue_recording", which publishes "inactivity:continue"), its removal,
// and the recording stopped for inactivity.
class InactivityNotificationShower {
 public:
  virtual ~InactivityNotificationShower() = default;
  virtual Status HideInactivityWarningNotification() = 0;
  virtual Status ShowInactivityStoppedNotification() = 0;
  virtual Status ShowInactivityWarningNotification() = 0;
};

// The inactivity guard reads the settings through this (the settings service
// fills it with a private copy per call).
using SettingsProvider = ::qv::common::SettingsProvider;

// The values in force for the auto_recording settings; user texts that name a
// duration must use these, not the stored numbers.
//
// Inactivity window in seconds: the stored value, or 120 when below 1.
int64_t InactivityWindowSec(const ::qv::common::AutoRecordingSettings& s);
// Share of speech below which the warning comes: the stored percentage, or 8
// when below 1.
int64_t InactivityThresholdPercent(const ::qv::common::AutoRecordingSettings& s);
// Time to answer the warning in seconds: the stored value, or 60 when 0 or
// below.
int64_t InactivityConfirmationTimeoutSec(const ::qv::common::AutoRecordingSettings& s);
// The sleep that ends a recording, in seconds: the sleep detector publishes
// "suspend_detected" after a gap of this length, whatever
// suspend_detection_timeout_sec holds.
int64_t SuspendDetectionThresholdSec();

}  // namespace qv::app::module
