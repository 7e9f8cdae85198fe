// Automatic gain of one microphone.
//
// Every block is multiplied by the microphone's gain (and, with noise
// suppression on, by a gate of 1.0 in speech and 0.3 outside it), both moved
// through short linear ramps, clamped to -1..1 and forwarded. While the
// microphone speaks (segment events of its speech detector), the peak of every
// 20 ms chunk is gathered; at each speech end the peaks decide whether the
// gain goes up or down, and during speech a run of clipped chunks cuts it at
// once. Every new gain goes to the SettingsProvider so the next session starts
// with it.
//
// The gain stays within [minGain, maxGain] and is always finite: a saved or
// manual gain outside that range is brought into it, a non-finite one is not
// taken, and an analysis that has nothing to measure (speech segments whose
// chunks are mostly digital silence) changes nothing. A non-finite input
// sample is written out as silence and counts as silence for the statistics.
//
// All calls for one adjuster come from its microphone's processing task (the
// blocks and its detector's events); events of other microphones only compare
// the device id. The adjuster has no lock: SetGain, Reset and the queries must
// be serialised with that task by their caller. Both subscriber lists are copy
// on write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/copy_on_write.h"
#include "base/error.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/vad/vad_detector/vad_types.h"

namespace qv::recorder::autogain {

inline constexpr int chunkLenMs = 20;
inline constexpr int clippingChunks = 5;
inline constexpr int minAnalysisChunksStart = 100;
inline constexpr int minAnalysisChunks = 250;
inline constexpr int smoothingDurationMs = 200;
inline constexpr int noiseSuppressionSmoothingMs = 50;
inline constexpr int minGainChangePercent = 10;
inline constexpr auto analysisWindowTimeout = std::chrono::seconds(60);

// The lowest gain.
inline constexpr double minGain = 0.1;
// The highest gain: +20 dB. Speech that needs more than that to reach the
// analysis target is below about -24 dBFS at its 70th-percentile peak, which is
// a microphone far from its speaker or muted in hardware; beyond +20 dB such a
// microphone's own noise floor (-60 to -70 dBFS on ordinary hardware) would be
// lifted to a clearly audible hiss, and a run of noise mistaken for speech
// could ramp it towards full scale.
inline constexpr double maxGain = 10.0;

// Where the gain of a microphone is kept between sessions.
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual double GetDeviceGain(const std::string& deviceID) = 0;
  virtual bool GetMicNoiseSuppression() = 0;
  // Called on the audio task with a finite gain within [minGain, maxGain].
  virtual qv::Status SetDeviceGain(const std::string& deviceID, double gain) = 0;
};

// Observer of the adjuster's decisions.
class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  virtual void OnClippingDetected(const std::string& deviceID, int durationMs) = 0;
  virtual void OnGainChanged(const std::string& deviceID, double oldGain, double newGain,
                             const std::string& reason) = 0;
  virtual void OnSpeechStateChanged(const std::string& deviceID, bool inSpeech) = 0;
};

// Peaks of consecutive 20 ms chunks of interleaved samples.
class VolumeStat {
 public:
  VolumeStat(int sampleRate, int channels, int chunkLenMs);
  // Appends samples; every full chunk leaves its peak (largest magnitude; a
  // non-finite sample counts as 0).
  void Put(std::span<const float> samples);
  void Reset();
  int ChunkCount() const { return static_cast<int>(amplitudes_.size()); }
  // The element at index p x (count - 1) of the ascending peaks; 0 without peaks.
  double GetPercentile(double p) const;
  // The n-th largest peak; 0 when n <= 0 or fewer than n peaks.
  double GetTopMinusN(int n) const;
  double GetMax() const;

 private:
  void addPeak(float peak);

  int sampleRate_;
  int channels_;
  int chunkLenMs_;
  size_t samplesPerChunk_;
  std::vector<float> buffer_;
  std::vector<double> amplitudes_;
  // The largest peaks, ascending (at most clippingChunks), so that the
  // clipping check after every block needs no sort.
  std::vector<double> top_;
};

struct VolumeStats {
  double P70 = 0;
  double Max = 0;
  int Chunks = 0;
};

class AutoGainAdjuster final : public multi_record::DeviceDataSubscriber,
                               public vad::vad_detector::VADEventSubscriber {
 public:
  AutoGainAdjuster(std::string deviceID, int sampleRate, int channels,
                   std::shared_ptr<SettingsProvider> settings, std::shared_ptr<qv::Clock> clock);

  void Subscribe(std::shared_ptr<multi_record::DeviceDataSubscriber> subscriber);
  void Unsubscribe(const std::shared_ptr<multi_record::DeviceDataSubscriber>& subscriber);
  void SubscribeEvents(std::shared_ptr<EventSubscriber> subscriber);

  void OnAudioData(const multi_record::AudioData& data) override;
  void OnVADSegmentStart(const std::string& deviceID, int64_t position) override;
  void OnVADSegmentEnd(const std::string& deviceID, int64_t position) override;
  void OnVADFrame(const vad::vad_detector::VADFrameData&) override {}

  // A manual gain, brought into [minGain, maxGain]; a non-finite one is ignored.
  void SetGain(double gain);
  // Leaves speech, clears the statistics and the ramp; the gain stays.
  void Reset();

  double GetCurrentGain() const { return currentGain_; }
  double GetTargetGain() const { return targetGain_; }
  // The ramped gain of this moment (completes a ramp that is over).
  double GetEffectiveGain();
  bool IsSmoothing() const { return smoothingActive_; }
  bool InSpeech() const { return inSpeech_; }
  VolumeStats GetVolumeStats() const;

 private:
  double effectiveGain(qv::Duration now);
  double gateGain(qv::Duration now);
  void checkClipping();
  void analyse();
  void transition(const std::string& reason, double newGain);
  void clearStats(qv::Duration now);

  const std::string deviceID_;
  const int sampleRate_;
  const int channels_;
  const std::shared_ptr<SettingsProvider> settings_;
  const std::shared_ptr<qv::Clock> clock_;
  bool noiseSuppressionEnabled_ = false;
  double currentGain_ = 1.0;
  double targetGain_ = 1.0;
  bool smoothingActive_ = false;
  double smoothingStartGain_ = 1.0;
  qv::Duration smoothingStartTime_{};
  bool inSpeech_ = false;
  VolumeStat volumeStat_;
  bool pendingReset_ = false;
  qv::CopyOnWriteList<multi_record::DeviceDataSubscriber> dataSubscribers_;
  qv::CopyOnWriteList<EventSubscriber> eventSubscribers_;
  double suppressionGain_ = 1.0;
  double suppressionGainTarget_ = 1.0;
  qv::Duration suppressionTransitionStart_{};
  qv::Duration windowStartTime_{};
  std::string lastGainChangeReason_;
};

// `clock` is the system clock when null.
std::shared_ptr<AutoGainAdjuster> NewAutoGainAdjuster(const std::string& deviceID, int sampleRate, int channels,
                                                      std::shared_ptr<SettingsProvider> settings,
                                                      std::shared_ptr<qv::Clock> clock = nullptr);

}  // namespace qv::recorder::autogain
