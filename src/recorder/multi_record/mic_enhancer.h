// The first stage of every microphone chain.
//
// MicEnhancer receives one microphone's blocks, cleans them in a copy and
// hands the copy on to its own subscribers (a block it leaves unchanged goes
// on as it came: blocks are immutable):
//  - a block in which more than 60 % of the samples sit at full scale (heavy
//    clipping) becomes silence;
//  - at the start of the stream it fades in: when the first processed block
//    holds a peak above half of full scale, the first 200 ms are muted and then
//    faded in over 100 ms; otherwise it only fades in over the first 100 ms;
//  - after the fade-in, blocks pass unchanged (clipping detection stays on).
// Positions pass through unchanged: no frame is dropped or delayed.
//
// OnAudioData runs on its device's processing thread, one block at a time. The
// subscriber list is copy-on-write: Subscribe and Unsubscribe publish a new
// list, OnAudioData takes the current one once per block without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/copy_on_write.h"
#include "recorder/multi_record/capture_types.h"

namespace qv::recorder::multi_record {

struct MicEnhancerConfig {
  // The microphone's id, used in log lines.
  std::string DeviceID;
};

class MicEnhancer final : public DeviceDataSubscriber {
 public:
  static constexpr int clippingThresholdPercent = 60;
  static constexpr int muteWithPeakMs = 200;
  static constexpr int fadeinWithPeakMs = 100;
  static constexpr int fadeinNoPeakMs = 100;

  // Adds a subscriber at the end of the list (one added twice is called twice).
  void Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber);
  // Removes every entry that is this subscriber.
  void Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber);
  // Processes one block and forwards the processed copy. Without subscribers
  // the block is dropped and nothing changes.
  void OnAudioData(const AudioData& data) override;
  // Starts over: the next processed block is treated as the first. The
  // subscribers stay. Safe to call from any thread: the state is cleared by
  // the processing thread before its next block.
  void Reset();

 private:
  friend std::shared_ptr<MicEnhancer> NewMicEnhancer(const MicEnhancerConfig& config, int sampleRate,
                                                     int channels);
  MicEnhancer(std::string deviceID, int sampleRate, int channels);

  void ClearState();
  void CheckClipping(std::span<const float> samples);
  void DetectPeak(std::span<const float> samples);
  // Mutes and fades the block in place; false when the fade is over and the
  // block was left as it came.
  bool ApplyFade(std::vector<float>& samples, int64_t frames, int channels);

  const std::string deviceID_;
  const int sampleRate_;
  const int channels_;
  // State of the processing thread.
  bool isClipping_ = false;
  int64_t processedFrames_ = 0;
  bool fadeinComplete_ = false;
  bool peakDetected_ = false;
  bool peakDetectionComplete_ = false;
  int64_t muteFrames_ = 0;
  int64_t fadeinFrames_ = 0;
  std::atomic<bool> resetRequested_{false};

  CopyOnWriteList<DeviceDataSubscriber> subscribers_;
};

// A new enhancer for the config's microphone at `sampleRate` Hz with
// `channels` channels (0 or less counts as 1), with no subscribers.
std::shared_ptr<MicEnhancer> NewMicEnhancer(const MicEnhancerConfig& config, int sampleRate, int channels);

}  // namespace qv::recorder::multi_record
