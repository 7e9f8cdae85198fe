/*
 * Turns the stored inactivity settings into the values in force each time they are read, leaving
 * the stored settings untouched.
 */
#include "app/module/interfaces.h"

#include <chrono>

#include "service/stall_detector/sleep_detector.h"

namespace qv::app::module {

int64_t InactivityWindowSec(const ::qv::common::AutoRecordingSettings& s) {
  return s.inactivity_detection_window_sec < 1 ? 120 : s.inactivity_detection_window_sec;
}

// Only the low end is corrected: 0 becomes 8, while 150 comes back as 150.
int64_t InactivityThresholdPercent(const ::qv::common::AutoRecordingSettings& s) {
  return s.inactivity_threshold_percent < 1 ? 8 : s.inactivity_threshold_percent;
}

int64_t InactivityConfirmationTimeoutSec(const ::qv::common::AutoRecordingSettings& s) {
  return s.inactivity_confirmation_timeout_sec <= 0 ? 60 : s.inactivity_confirmation_timeout_sec;
}

int64_t SuspendDetectionThresholdSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(service::stall_detector::kLongSuspendThreshold).count();
}

}  // namespace qv::app::module
