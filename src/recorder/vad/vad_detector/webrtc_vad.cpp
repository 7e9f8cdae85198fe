/*
 * Puts an owning C++ object around the C detector and turns its integer status codes into Result
 * and Status values. Create hands out only initialised instances, and the destructor frees the
 * handle, so the later calls need no null check.
 */
#include "recorder/vad/vad_detector/webrtc_vad.h"

// The detector's C interface as libwebrtc_audio_processing.so.1 exports it
// (WebRTC's common_audio/vad, 2016 API: Create returns the instance).
extern "C" {
WebRtcVadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);
}

namespace qv::recorder::vad::vad_detector {

qv::Result<std::unique_ptr<WebRtcVad>> WebRtcVad::Create() {
  WebRtcVadInst* raw = WebRtcVad_Create();
  if (!raw) return qv::Fail("cannot allocate the detector");
  if (WebRtcVad_Init(raw) != 0) {
    // No owner exists yet at this point, so the handle has to be freed by hand.
    WebRtcVad_Free(raw);
    return qv::Fail("cannot initialise the detector");
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<WebRtcVad>(new WebRtcVad(raw));
}

WebRtcVad::~WebRtcVad() { WebRtcVad_Free(inst_); }

qv::Status WebRtcVad::SetMode(int mode) {
  if (WebRtcVad_set_mode(inst_, mode) != 0) return qv::Failf("invalid mode {}", mode);
  return qv::Ok();
}

bool WebRtcVad::ValidRateAndFrameLength(int rate, size_t frameLength) {
  // The C function returns 0 for a valid combination, hence the comparison.
  return WebRtcVad_ValidRateAndFrameLength(rate, frameLength) == 0;
}

qv::Result<int> WebRtcVad::Process(int rate, std::span<const int16_t> frame) {
  const int r = WebRtcVad_Process(inst_, rate, frame.data(), frame.size());
  // Negative means an error, not silence, so it must not fall through to the 0 result.
  if (r < 0) return qv::Failf("invalid frame of {} samples at {} Hz", frame.size(), rate);
  return r > 0 ? 1 : 0;
}

}  // namespace qv::recorder::vad::vad_detector
