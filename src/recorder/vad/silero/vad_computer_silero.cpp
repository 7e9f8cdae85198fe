/*
 * Turns 16 kHz audio into speech probabilities by running one neural network instance over
 * consecutive windows. The factory loads the weights before it hands out an object, so Process can
 * rely on a ready network until Close. ProcessBinary builds on Process and compares its result
 * with the threshold. The network carries state between windows, so they must arrive in stream
 * order unless Reset or a silent window breaks the link.
 */
#include "recorder/vad/silero/vad_computer_silero.h"

#include <algorithm>

#include "base/guard.h"
#include "recorder/vad/silero/weights_data.h"

namespace qv::recorder::vad::silero {

namespace {
constexpr int kSampleRate = 16000;
constexpr int kWindowSize = 512;
}  // namespace

qv::Result<std::unique_ptr<VADComputerSilero>> NewVADComputerSilero(int sampleRate,
                                                                   float threshold) {
  if (sampleRate != kSampleRate) {
    return qv::Failf("invalid sample rate {}, must be {}", sampleRate, kSampleRate);
  }
  // The negated form also catches NaN: both comparisons are false for it, so NaN becomes 0.5 just
  // as 1.5 does.
  if (!(threshold >= 0.0f && threshold <= 1.0f)) threshold = 0.5f;
  SileroVad* vad = vad_create(kSampleRate);
  if (!vad) return qv::Fail("failed to create Silero VAD");
  const auto weights = WeightsData();
  if (vad_load_weights_mem(vad, weights.data(), weights.size()) != 0) {
    // No object owns the raw handle yet, so this path has to free it.
    vad_destroy(vad);
    return qv::Fail("failed to load Silero VAD weights");
  }
  return std::unique_ptr<VADComputerSilero>(new VADComputerSilero(vad, threshold));
}

VADComputerSilero::VADComputerSilero(SileroVad* vad, float threshold)
    : vad_(vad), threshold_(threshold) {}

VADComputerSilero::~VADComputerSilero() { Close(); }

void VADComputerSilero::Close() {
  vad_destroy(vad_);
  vad_ = nullptr;
}

qv::Result<float> VADComputerSilero::Process(std::span<const float> window) {
  // Checking the size first means a wrong window changes neither the passive flag nor the network
  // state.
  if (window.size() != static_cast<size_t>(windowSize_)) {
    return qv::Failf("window size mismatch: got {}, expected {}", window.size(), windowSize_);
  }
  if (!vad_) return qv::Fail("silero VAD is closed");
  const bool silent = std::all_of(window.begin(), window.end(), [](float s) { return s == 0.0f; });
  if (silent) {
    if (!passive_) {
      vad_reset(vad_);
      passive_ = true;
    }
    return 0.0f;
  }
  passive_ = false;
  float probability = 0.0f;
  try {
    probability = vad_process(vad_, window.data());
  } catch (...) {
    return qv::Failf("panic in VAD Process: {}", qv::CurrentExceptionText());
  }
  return probability;
}

qv::Result<int> VADComputerSilero::ProcessBinary(std::span<const float> window) {
  auto probability = Process(window);
  if (!probability) return std::unexpected(probability.error());
  return *probability >= threshold_ ? 1 : 0;
}

void VADComputerSilero::Reset() {
  vad_reset(vad_);
  passive_ = false;
}

void VADComputerSilero::SetThreshold(float threshold) {
  if (threshold >= 0.0f && threshold <= 1.0f) threshold_ = threshold;
}

}  // namespace qv::recorder::vad::silero
