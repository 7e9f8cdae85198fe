// Conversion of one device's blocks to 48 kHz.
//
// The merger and the Opus tracks run at one rate, 48000 Hz, while devices
// deliver at their own rate and channel count. A converter serves one device:
// it is a stage of that device's chain and hands every block on at 48 kHz.
//  - Converter48Mono down-mixes to one channel (the mean of each frame) and
//    resamples; it feeds the device's source in the timeline merger.
//  - Converter48 resamples every channel and keeps the channel count; it
//    feeds the per-device tracks.
// The Position of an output block is its place on the input's timeline, in
// 48 kHz frames: the first block the converter takes (after it was made or
// reset) sets where its output starts (that block's Position scaled to
// 48 kHz), and each output block follows the one before. A device's stream
// is gap-free, so later input positions are not looked at. Whoever places the
// audio on the session timeline (the merger's sources, the files' start
// times) thus sees where the device's sound lies, not when it arrived.
// Each resampler keeps a few input samples as look-ahead; they are never
// flushed, so a stream's last few milliseconds do not come out.
//
// A block is refused (dropped, with a rate-limited error line) when it states
// a rate or channel count other than the converter's, or when its samples are
// not a whole number of frames: a device that came back in another format is
// never misread.
//
// OnAudioData runs on the device's processing task, one block at a time.
// Subscribe, Unsubscribe, Reset, GetPosition and Close may be called from
// other tasks; the subscriber list is copy-on-write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/copy_on_write.h"
#include "recorder/common/resampler.h"
#include "recorder/multi_record/capture_types.h"

namespace qv::recorder::merger {

using multi_record::AudioData;
using multi_record::DeviceDataSubscriber;

// The rate of every converter's output, of the merger and of Opus tracks.
inline constexpr int targetSampleRate = 48000;

namespace detail {

// A position at `rate` Hz as 48 kHz frames, rounded to the nearest frame;
// negative positions count as 0.
int64_t To48k(int64_t position, int rate);

// The format check shared by both converters, with its rate-limited report.
class FormatGuard {
 public:
  FormatGuard(std::string tag, std::string deviceID, int sampleRate, int channels, std::shared_ptr<Clock> clock)
      : tag_(std::move(tag)), deviceID_(std::move(deviceID)), rate_(sampleRate), channels_(channels),
        clock_(std::move(clock)) {}
  // True when the block can be read in the converter's format; otherwise
  // reports it (the first time, then at most every 3 s with the count of
  // refused blocks) and returns false.
  bool Accept(const AudioData& data);

 private:
  const std::string tag_;
  const std::string deviceID_;
  const int rate_;
  const int channels_;
  const std::shared_ptr<Clock> clock_;
  std::optional<Duration> lastReport_;
  int64_t refusedSinceReport_ = 0;
};

}  // namespace detail

class Converter48Mono final : public DeviceDataSubscriber {
 public:
  // Appends a subscriber (one added twice is called twice).
  void Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber);
  // Removes every entry that is this subscriber.
  void Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber);
  void OnAudioData(const AudioData& data) override;
  // Starts the output over with an empty resampler: the next block sets
  // where the output lies again (0 until then).
  void Reset();
  // The Position of the next output block.
  int64_t GetPosition() const { return position48k_.load(std::memory_order_acquire); }
  // Logs the close; the subscribers stay.
  void Close();

 private:
  friend std::shared_ptr<Converter48Mono> NewConverter48Mono(const std::string& deviceID, int sampleRate,
                                                             int channels, std::shared_ptr<Clock> clock);
  Converter48Mono(std::string deviceID, int sampleRate, int channels, std::shared_ptr<Clock> clock);

  const std::string deviceID_;
  const int sampleRate_;
  const int channels_;
  const std::shared_ptr<Clock> clock_;
  // Guards the resampler, the position's advance and the diagnostics.
  std::mutex mu_;
  std::optional<common::StreamResampler> resampler_;
  // The down-mix on its way into the resampler, which copies it.
  std::shared_ptr<std::vector<float>> scratch_ = std::make_shared<std::vector<float>>();
  std::atomic<int64_t> position48k_{0};
  bool anchored_ = false;  // the output's place is set
  CopyOnWriteList<DeviceDataSubscriber> subscribers_;
  int64_t diagLastLogTime_ = 0;
  int64_t diagInputSamples_ = 0;
  int64_t diagCallCount_ = 0;
  detail::FormatGuard format_;
};

// A mono 48 kHz converter for a device delivering `channels` channels
// (0 or less counts as 1) at `sampleRate` Hz, with no subscribers.
std::shared_ptr<Converter48Mono> NewConverter48Mono(const std::string& deviceID, int sampleRate, int channels,
                                                    std::shared_ptr<Clock> clock = SystemClock());

class Converter48 final : public DeviceDataSubscriber {
 public:
  void Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber);
  void Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber);
  void OnAudioData(const AudioData& data) override;
  void Reset();
  int64_t GetPosition() const { return position48k_.load(std::memory_order_acquire); }
  // Drops every subscriber: later blocks go nowhere.
  void Close();

 private:
  friend std::shared_ptr<Converter48> NewConverter48(const std::string& deviceID, int sampleRate, int channels,
                                                     std::shared_ptr<Clock> clock);
  Converter48(std::string deviceID, int sampleRate, int channels, std::shared_ptr<Clock> clock);

  const std::string deviceID_;
  const int sampleRate_;
  const int channels_;
  std::mutex mu_;
  // One per channel; empty at 48000 Hz.
  std::vector<common::StreamResampler> resamplers_;
  // One channel's input on its way into its resampler, which copies it: kept
  // from block to block so splitting a block allocates nothing.
  std::shared_ptr<std::vector<float>> scratch_ = std::make_shared<std::vector<float>>();
  std::atomic<int64_t> position48k_{0};
  bool anchored_ = false;  // the output's place is set
  CopyOnWriteList<DeviceDataSubscriber> subscribers_;
  detail::FormatGuard format_;
};

// A 48 kHz converter keeping the device's `channels` channels.
std::shared_ptr<Converter48> NewConverter48(const std::string& deviceID, int sampleRate, int channels,
                                            std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::recorder::merger
