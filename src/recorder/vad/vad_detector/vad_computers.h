// The two speech computers of the detector: the neural network behind an
// adapter, and the WebRTC voice activity detector. Both decide 0 or 1 per
// window at 16 kHz.
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "recorder/vad/silero/vad_computer_silero.h"
#include "recorder/vad/vad_detector/vad_types.h"
#include "recorder/vad/vad_detector/webrtc_vad.h"

namespace qv::recorder::vad::vad_detector {

// The neural computer: 512-sample windows; Process gives 1 when the network's
// probability is at least the threshold, else 0.
class VADComputerSilero final : public IVADComputer {
 public:
  void Close() override;
  qv::Result<float> Process(std::span<const float> window) override;
  int WindowSize() const override { return windowSize_; }

  // The network's raw probability for the window.
  qv::Result<float> ProcessProbability(std::span<const float> window);
  // Accepts 0..1 (others are ignored); also sets the wrapped computer's.
  void SetThreshold(float threshold);
  float GetThreshold() const { return threshold_; }

 private:
  friend qv::Result<std::unique_ptr<VADComputerSilero>> NewVADComputerSilero(int sampleRate,
                                                                             float threshold);
  VADComputerSilero(std::unique_ptr<silero::VADComputerSilero> vad, float threshold)
      : vad_(std::move(vad)), threshold_(threshold) {}
  qv::Status CheckWindow(std::span<const float> window) const;

  std::unique_ptr<silero::VADComputerSilero> vad_;
  int sampleRate_ = SampleRate16KSilero;
  int windowSize_ = WindowSize16KSilero;
  float threshold_;
};

// Rates other than 16000 fail with "invalid sample rate %d, must be %d".
qv::Result<std::unique_ptr<VADComputerSilero>> NewVADComputerSilero(int sampleRate, float threshold);
// The same with threshold 0.5.
qv::Result<std::unique_ptr<VADComputerSilero>> NewVADComputerSileroDefault(int sampleRate);

// The WebRTC computer: 320-sample windows (20 ms).
class VADComputer final : public IVADComputer {
 public:
  // Does nothing: the detector instance is released with the computer.
  void Close() override {}
  // Samples are clamped to -1..1 (a NaN counts as 0), scaled by 32767 and
  // truncated toward zero to 16 bits.
  qv::Result<float> Process(std::span<const float> window) override;
  int WindowSize() const override { return windowSize_; }
  int Mode() const { return mode_; }

 private:
  friend qv::Result<std::unique_ptr<VADComputer>> NewVADComputer(int sampleRate, int mode);
  VADComputer(std::unique_ptr<WebRtcVad> vad, int mode) : vad_(std::move(vad)), mode_(mode) {}

  std::unique_ptr<WebRtcVad> vad_;
  int sampleRate_ = SampleRate16K;
  int windowSize_ = WindowSize16K;
  int mode_;
};

// Mode outside 0..3 becomes 2.
qv::Result<std::unique_ptr<VADComputer>> NewVADComputer(int sampleRate, int mode);
// The same with mode 2.
qv::Result<std::unique_ptr<VADComputer>> NewVADComputerDefault(int sampleRate);

}  // namespace qv::recorder::vad::vad_detector
