/*
 * Decides whether another process is recording by taking the first foreign session in endpoint
 * order, and logs only when the remembered name changes. Check wraps CheckUnguarded and turns an
 * exception into an error result.
 */
#include "common/system/mic_activity.h"

#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"

namespace qv::common::system {

MicActivityChecker::MicActivityChecker(CaptureSessionSource& source, uint32_t own_pid)
    : source_(source), own_pid_(own_pid) {}

Result<bool> MicActivityChecker::Check() {
  try {
    return CheckUnguarded();
  } catch (...) {
    std::string cause = CurrentExceptionText();
    Logf("[MicActivity] PANIC in CheckMicActivity: {}", cause);
    return Failf("panic in CheckMicActivity: {}", cause);
  }
}

Result<bool> MicActivityChecker::CheckUnguarded() {
  auto endpoints = source_.ListCaptureEndpoints();
  // Leaves before last_detected_ is touched, so a failed poll neither logs a stop nor causes a
  // second detection line afterwards.
  if (!endpoints) return Fail(endpoints.error());

  std::optional<uint32_t> hit;
  for (const auto& endpoint : *endpoints) {
    for (const auto& session : endpoint.sessions) {
      if (session.expired) continue;
      if (session.pid != 0 && session.pid != own_pid_) {
        hit = session.pid;
        break;
      }
    }
    if (hit) break;
  }

  if (hit) {
    // An unreadable name becomes text such as "PID:4242", which keeps the remembered name
    // non-empty; empty means that nothing was detected.
    std::string name = source_.ProcessName(*hit).value_or(fmt::format("PID:{}", *hit));
    if (name != last_detected_) {
      Logf("[MicActivity] External mic activity detected: {}", name);
      last_detected_ = name;
    }
    return true;
  }
  if (!last_detected_.empty()) {
    Logf("[MicActivity] External mic activity stopped (was: {})", last_detected_);
    last_detected_.clear();
  }
  return false;
}

}  // namespace qv::common::system
