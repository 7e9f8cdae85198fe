/*
 * Puts two different speech detectors behind one interface whose Process returns 0 or 1 as a
 * float. The network adapter checks the window and its own open state, then forwards to the
 * wrapped computer, while the WebRTC one converts float samples to 16-bit integers first. Both
 * factories replace out-of-range settings before the object is made, so the getters report the
 * values in use.
 */
#include "recorder/vad/vad_detector/vad_computers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qv::recorder::vad::vad_detector {

qv::Result<std::unique_ptr<VADComputerSilero>> NewVADComputerSilero(int sampleRate, float threshold) {
  if (sampleRate != SampleRate16KSilero) {
    return qv::Failf("invalid sample rate {}, must be {}", sampleRate, SampleRate16KSilero);
  }
  auto vad = silero::NewVADComputerSilero(sampleRate, threshold);
  if (!vad) return qv::WrapFail("failed to create Silero VAD", vad.error());
  // The wrapped factory may have replaced the threshold, for example 1.5 by 0.5, so it is read
  // back to keep both copies equal.
  const float used = (*vad)->GetThreshold();
  return std::unique_ptr<VADComputerSilero>(new VADComputerSilero(std::move(*vad), used));
}

qv::Result<std::unique_ptr<VADComputerSilero>> NewVADComputerSileroDefault(int sampleRate) {
  return NewVADComputerSilero(sampleRate, 0.5f);
}

// Must run before vad_ is used, because Close leaves it null. The size is tested first, so a wrong
// window on a closed computer reports the mismatch.
qv::Status VADComputerSilero::CheckWindow(std::span<const float> window) const {
  if (window.size() != static_cast<size_t>(windowSize_)) {
    return qv::Failf("window size mismatch: got {}, expected {}", window.size(), windowSize_);
  }
  if (!vad_) return qv::Fail("silero VAD is closed");
  return qv::Ok();
}

qv::Result<float> VADComputerSilero::Process(std::span<const float> window) {
  if (auto ok = CheckWindow(window); !ok) return std::unexpected(ok.error());
  auto decision = vad_->ProcessBinary(window);
  if (!decision) return std::unexpected(decision.error());
  return static_cast<float>(*decision);
}

qv::Result<float> VADComputerSilero::ProcessProbability(std::span<const float> window) {
  if (auto ok = CheckWindow(window); !ok) return std::unexpected(ok.error());
  return vad_->Process(window);
}

void VADComputerSilero::SetThreshold(float threshold) {
  // Same range test as in the wrapped computer, NaN included, so the two thresholds cannot drift
  // apart.
  if (!(threshold >= 0.0f && threshold <= 1.0f)) return;
  threshold_ = threshold;
  if (vad_) vad_->SetThreshold(threshold);
}

void VADComputerSilero::Close() {
  if (vad_) vad_->Close();
  vad_.reset();
}

qv::Result<std::unique_ptr<VADComputer>> NewVADComputer(int sampleRate, int mode) {
  if (sampleRate != SampleRate16K) {
    return qv::Failf("invalid sample rate {}, must be {}", sampleRate, SampleRate16K);
  }
  auto vad = WebRtcVad::Create();
  if (!vad) return qv::WrapFail("failed to create WebRTC VAD", vad.error());
  // Done before SetMode so that the detector and Mode() agree: 99 is set and reported as 2.
  if (mode < 0 || mode > 3) mode = 2;
  if (auto ok = (*vad)->SetMode(mode); !ok) return qv::WrapFail("failed to set VAD mode", ok.error());
  if (!WebRtcVad::ValidRateAndFrameLength(SampleRate16K, WindowSize16K)) {
    return qv::Failf("invalid sample rate {} or frame size {}", SampleRate16K, WindowSize16K);
  }
  return std::unique_ptr<VADComputer>(new VADComputer(std::move(*vad), mode));
}

qv::Result<std::unique_ptr<VADComputer>> NewVADComputerDefault(int sampleRate) {
  return NewVADComputer(sampleRate, 2);
}

qv::Result<float> VADComputer::Process(std::span<const float> window) {
  if (window.size() != static_cast<size_t>(windowSize_)) {
    return qv::Failf("window size mismatch: got {}, expected {}", window.size(), windowSize_);
  }
  int16_t frame[WindowSize16K];
  for (int i = 0; i < WindowSize16K; ++i) {
    // NaN is handled before the clamp, which would let it through, and converting NaN to an
    // integer is undefined. With the clamp, 0.5 becomes 16383 and -1 becomes -32767, so the
    // product fits in 16 bits.
    const float s = std::isnan(window[i]) ? 0.0f : std::clamp(window[i], -1.0f, 1.0f);
    frame[i] = static_cast<int16_t>(s * 32767.0f);  // truncates toward zero
  }
  auto speech = vad_->Process(sampleRate_, frame);
  if (!speech) return qv::WrapFail("VAD process error", speech.error());
  return static_cast<float>(*speech);
}

}  // namespace qv::recorder::vad::vad_detector
