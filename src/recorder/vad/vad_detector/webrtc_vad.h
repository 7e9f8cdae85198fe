// A small C++ front to the WebRTC voice activity detector that
// libwebrtc-audio-processing exports (the package ships no header for it):
// the operations a libfvad user has — create, set the aggressiveness mode,
// check a rate and frame length, classify one frame of 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

// The C library's instance type (opaque).
struct WebRtcVadInst;

namespace qv::recorder::vad::vad_detector {

class WebRtcVad {
 public:
  ~WebRtcVad();
  WebRtcVad(const WebRtcVad&) = delete;
  WebRtcVad& operator=(const WebRtcVad&) = delete;

  // A new, initialised instance (mode 0).
  static qv::Result<std::unique_ptr<WebRtcVad>> Create();
  // Aggressiveness 0 (least) to 3 (most); other values fail.
  qv::Status SetMode(int mode);
  // Whether the detector accepts frames of `frameLength` samples at `rate`
  // (8, 16, 32 or 48 kHz; 10, 20 or 30 ms).
  static bool ValidRateAndFrameLength(int rate, size_t frameLength);
  // 1 for speech, 0 for none.
  qv::Result<int> Process(int rate, std::span<const int16_t> frame);

 private:
  explicit WebRtcVad(WebRtcVadInst* inst) : inst_(inst) {}
  WebRtcVadInst* inst_;
};

}  // namespace qv::recorder::vad::vad_detector
