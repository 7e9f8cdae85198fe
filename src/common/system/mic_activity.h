// Detection of another program holding a microphone, above the platform's
// view of capture streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::common::system {

// A capture stream (session) on a microphone.
struct CaptureSession {
  uint32_t pid = 0;  // 0 when the owner is unknown
  // An expired session no longer counts; an inactive (paused) one still does.
  bool expired = false;
};

// One active microphone (never a playback monitor) with its sessions in order.
struct CaptureEndpoint {
  std::string name;
  std::vector<CaptureSession> sessions;
};

class CaptureSessionSource {
 public:
  virtual ~CaptureSessionSource() = default;
  // The active microphones in order. An error means the sound system could
  // not be asked at all.
  virtual Result<std::vector<CaptureEndpoint>> ListCaptureEndpoints() = 0;
  // The process's executable name, or nothing when it cannot be read.
  virtual std::optional<std::string> ProcessName(uint32_t pid) = 0;
};

// Keeps the name of the process last reported, so that a process is logged
// once when it starts using a microphone and once when no process does any
// more. Called from one polling task; not locked.
class MicActivityChecker {
 public:
  MicActivityChecker(CaptureSessionSource& source, uint32_t own_pid);

  // True when a session of another process (not 0, not own_pid) exists on an
  // active microphone. Errors come with false; a crash inside the check is
  // logged and returned as an error.
  Result<bool> Check();

  // The remembered name ("" when none).
  const std::string& LastDetected() const { return last_detected_; }

 private:
  Result<bool> CheckUnguarded();

  CaptureSessionSource& source_;
  uint32_t own_pid_;
  std::string last_detected_;
};

}  // namespace qv::common::system
