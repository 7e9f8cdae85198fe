/*
 * Runs one microphone's blocks through clipping detection and a start-up fade, then hands the
 * result to the current subscribers. OnAudioData drives it: it takes a snapshot of the list,
 * carries out a pending reset, lets CheckClipping choose between silence and normal output, and
 * has DetectPeak fix the fade lengths before ApplyFade uses them. The fade position,
 * processedFrames_, lives across blocks, so blocks must arrive in order and one at a time. Reset
 * only raises an atomic flag, which keeps the remaining state on the processing thread.
 */
#include "recorder/multi_record/mic_enhancer.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "recorder/common/sample_ops.h"

namespace qv::recorder::multi_record {
namespace {

constexpr float kClipLevel = 0.9999f;
constexpr float kPeakLevel = 0.5f;
constexpr float kMuteFloor = 1e-7f;  // about -140 dB
// Added to kMuteFloor at the top of the ramp this gives about 1, so the fade joins unchanged audio
// without a step.
constexpr float kRampSpan = 1.0f - 1e-7f;

}  // namespace

std::shared_ptr<MicEnhancer> NewMicEnhancer(const MicEnhancerConfig& config, int sampleRate, int channels) {
  // The constructor is private, so std::make_shared could not reach it; this function is a friend
  // and calls new itself.
  return std::shared_ptr<MicEnhancer>(new MicEnhancer(config.DeviceID, sampleRate, channels));
}

MicEnhancer::MicEnhancer(std::string deviceID, int sampleRate, int channels)
    : deviceID_(std::move(deviceID)),
      sampleRate_(sampleRate),
      channels_(channels) {}

void MicEnhancer::Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber) {
  const size_t total = subscribers_.Add(std::move(subscriber));
  qv::Logf("[MicEnhancer] Device {}: subscriber added, total={}", deviceID_, total);
}

void MicEnhancer::Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber) {
  const size_t total = subscribers_.Remove(subscriber);
  qv::Logf("[MicEnhancer] Device {}: subscriber removed, total={}", deviceID_, total);
}

void MicEnhancer::Reset() {
  resetRequested_.store(true, std::memory_order_release);
  qv::Logf("[MicEnhancer] Device {}: state reset", deviceID_);
}

// muteFrames_ must be zeroed here because DetectPeak leaves it alone when it finds no peak; an old
// mute would otherwise return after a reset.
void MicEnhancer::ClearState() {
  isClipping_ = false;
  processedFrames_ = 0;
  fadeinComplete_ = false;
  peakDetected_ = false;
  peakDetectionComplete_ = false;
  muteFrames_ = 0;
  fadeinFrames_ = 0;
}

void MicEnhancer::CheckClipping(std::span<const float> samples) {
  if (samples.empty()) return;  // keeps the last verdict
  const size_t clipped = common::CountAtLeast(samples, kClipLevel);
  // Integer division drops the fraction: of 480 samples, 292 clipped give 60 and pass, 293 give 61
  // and mute the block.
  const auto percent = static_cast<int64_t>(clipped) * 100 / static_cast<int64_t>(samples.size());
  const bool clipping = percent > clippingThresholdPercent;
  if (clipping && !isClipping_) {
    qv::Logf("[MicEnhancer] Device {}: CLIPPING DETECTED ({}% samples clipped), muting output", deviceID_,
             percent);
  } else if (!clipping && isClipping_) {
    qv::Logf("[MicEnhancer] Device {}: clipping ended ({}% samples clipped), resuming normal output",
             deviceID_, percent);
  }
  isClipping_ = clipping;
}

void MicEnhancer::DetectPeak(std::span<const float> samples) {
  peakDetectionComplete_ = true;
  const bool peak = std::any_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > kPeakLevel; });
  if (peak) {
    peakDetected_ = true;
    // At 48000 Hz the mute lasts 9600 frames and the fade 4800, so full level is reached at frame
    // 14400.
    muteFrames_ = static_cast<int64_t>(sampleRate_) * muteWithPeakMs / 1000;
    fadeinFrames_ = static_cast<int64_t>(sampleRate_) * fadeinWithPeakMs / 1000;
    qv::Logf("[MicEnhancer] Device {}: peak detected, mute={}ms + fadein={}ms", deviceID_, muteWithPeakMs,
             fadeinWithPeakMs);
  } else {
    fadeinFrames_ = static_cast<int64_t>(sampleRate_) * fadeinNoPeakMs / 1000;
    qv::Logf("[MicEnhancer] Device {}: no peak, fadein={}ms", deviceID_, fadeinNoPeakMs);
  }
}

bool MicEnhancer::ApplyFade(std::vector<float>& samples, int64_t frames, int channels) {
  const int64_t fadeEnd = muteFrames_ + fadeinFrames_;
  // An empty block must not end the fade, hence the test on frames.
  if (frames > 0 && processedFrames_ >= fadeEnd) {
    // The first block that begins at or after the end of the fade.
    fadeinComplete_ = true;
    qv::Logf("[MicEnhancer] Device {}: fadein complete at frame {}", deviceID_, processedFrames_);
    return false;
  }
  // Frames from the end of the fade on keep a factor of 1.
  const int64_t last = std::min(frames, fadeEnd - processedFrames_);
  // A block that crosses the end is scaled only in part: with fadeEnd 4800 and 4700 frames
  // processed, a 480-frame block has its first 100 frames scaled.
  for (int64_t f = 0; f < last; ++f) {
    const int64_t a = processedFrames_ + f;
    float factor;
    if (a < muteFrames_) {
      factor = kMuteFloor;
    } else {
      // With 9600 mute and 4800 fade frames, frame 12000 gets (12000 - 9600) / 4800, a factor of
      // about 0.5.
      factor = static_cast<float>(a - muteFrames_) / static_cast<float>(fadeinFrames_) * kRampSpan + kMuteFloor;
    }
    float* frame = samples.data() + f * channels;
    for (int c = 0; c < channels; ++c) frame[c] *= factor;
  }
  return true;
}

void MicEnhancer::OnAudioData(const AudioData& data) {
  const auto subscribers = subscribers_.Load();
  // Returning before the exchange leaves a requested reset pending until a block arrives with a
  // subscriber present.
  if (subscribers->empty()) return;
  if (resetRequested_.exchange(false, std::memory_order_acq_rel)) ClearState();

  const std::span<const float> input = SamplesOf(data.Samples);
  const int channels = channels_ > 0 ? channels_ : 1;
  const auto frames = static_cast<int64_t>(input.size()) / channels;

  // Once the fade-in is over a clean block passes unchanged, so the block
  // itself (shared and immutable) goes on instead of a copy of it.
  SampleBlock processed = data.Samples;
  CheckClipping(input);
  // A clipped block does not advance processedFrames_, so a fade in progress pauses and later
  // resumes where it stopped.
  if (isClipping_) {
    processed = MakeSampleBlock(std::vector<float>(input.size(), 0.0f));
  } else {
    if (!peakDetectionComplete_) DetectPeak(input);
    if (!fadeinComplete_) {
      std::vector<float> samples(input.begin(), input.end());
      if (ApplyFade(samples, frames, channels)) processed = MakeSampleBlock(std::move(samples));
    }
    // Advanced only after ApplyFade, which needs the position of this block's first frame.
    processedFrames_ += frames;
  }

  const AudioData out{.DeviceID = data.DeviceID, .Position = data.Position, .Samples = std::move(processed),
                      .SampleRate = data.SampleRate, .Channels = data.Channels};
  for (const auto& subscriber : *subscribers) subscriber->OnAudioData(out);
}

}  // namespace qv::recorder::multi_record
