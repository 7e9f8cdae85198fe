// Capture streams of other programs, as the PulseAudio server (or PipeWire's
// PulseAudio service) sees them.
#pragma once

#include <chrono>
#include <memory>

#include "common/system/mic_activity.h"

namespace qv::common::system::linux {

// Keeps one connection to the sound server between calls (the activity check
// runs every 300 ms) and reconnects after the server went away. A real input
// is a source that is not a sink's monitor and whose active port is not
// reported unplugged; its streams are the source
// outputs with the owning process id, corked (paused) ones included. Every
// exchange with the server is bounded by `timeout`. Not thread-safe: one
// polling task uses it.
class PulseCaptureSessions : public CaptureSessionSource {
 public:
  explicit PulseCaptureSessions(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  ~PulseCaptureSessions() override;
  PulseCaptureSessions(const PulseCaptureSessions&) = delete;
  PulseCaptureSessions& operator=(const PulseCaptureSessions&) = delete;

  Result<std::vector<CaptureEndpoint>> ListCaptureEndpoints() override;
  std::optional<std::string> ProcessName(uint32_t pid) override;

  // Whether a connection is currently held (for tests).
  bool Connected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The executable's file name of a process ("/proc/<pid>/exe"), else its
// command name ("/proc/<pid>/comm"); nothing when neither can be read.
std::optional<std::string> ProcessNameFromProc(uint32_t pid);

}  // namespace qv::common::system::linux
