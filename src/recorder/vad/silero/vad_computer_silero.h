// The neural speech detector as the rest of the recorder uses it: one
// instance with the built-in weights at 16 kHz, windows of 512 samples, a
// decision threshold, and the rule that a window of exact digital silence
// returns 0 without running the network (the first such window after sound
// also resets the network's state, so speech after a muted stretch starts
// from a clean state).
//
// Not safe for concurrent use: its owner calls it from one task at a time.
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "recorder/vad/silero/silero_vad.h"

namespace qv::recorder::vad::silero {

class VADComputerSilero {
 public:
  ~VADComputerSilero();
  VADComputerSilero(const VADComputerSilero&) = delete;
  VADComputerSilero& operator=(const VADComputerSilero&) = delete;

  // Releases the network; later calls do nothing, and Process fails.
  void Close();
  float GetThreshold() const { return threshold_; }
  // True after an all-zero window reset the state, until the next window
  // with sound.
  bool IsPassive() const { return passive_; }
  // The speech probability of one window of 512 samples. A window whose
  // samples are all exactly zero gives 0 without running the network (NaN
  // counts as sound).
  qv::Result<float> Process(std::span<const float> window);
  // 1 when Process's probability is at least the threshold, else 0.
  qv::Result<int> ProcessBinary(std::span<const float> window);
  // Zeroes the network's state and clears the passive flag.
  void Reset();
  // Accepts thresholds from 0 to 1; others are ignored.
  void SetThreshold(float threshold);
  int WindowSize() const { return windowSize_; }

 private:
  friend qv::Result<std::unique_ptr<VADComputerSilero>> NewVADComputerSilero(int sampleRate,
                                                                             float threshold);
  VADComputerSilero(SileroVad* vad, float threshold);

  SileroVad* vad_;
  int sampleRate_ = 16000;
  int windowSize_ = 512;
  float threshold_;
  bool passive_ = false;
};

// A computer at 16000 Hz with the built-in weights. Other rates fail with
// "invalid sample rate %d, must be 16000"; a threshold outside 0..1 becomes
// 0.5.
qv::Result<std::unique_ptr<VADComputerSilero>> NewVADComputerSilero(int sampleRate,
                                                                   float threshold);

}  // namespace qv::recorder::vad::silero
