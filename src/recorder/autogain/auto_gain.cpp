/*
 * Multiplies a microphone's blocks by gain and gate, measures the result while the microphone
 * speaks and derives the next gain from it. OnAudioData asks gateGain and effectiveGain for the
 * factors of the moment, hands the scaled block to VolumeStat and lets checkClipping act before it
 * forwards the block. The speech events switch the measuring on and off and move the gate, and a
 * segment's end runs analyse. Both decisions go through transition, which starts a ramp and
 * empties the statistics. The peaks are taken after the gain, so a new gain is target level x
 * currentGain_ / measured peak.
 */
#include "recorder/autogain/auto_gain.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "recorder/common/sample_ops.h"

namespace qv::recorder::autogain {

namespace {

constexpr double kGateOutsideSpeech = 0.3;
constexpr double kGateInSpeech = 1.0;
constexpr double kClippingThreshold = 0.99;
constexpr double kAnalysisPercentile = 0.7;
constexpr double kPercentileTarget = 0.6;
constexpr double kPercentileTrigger = 0.35;
constexpr double kPeakTarget = 0.9;
constexpr qv::Duration kSmoothing = std::chrono::milliseconds(smoothingDurationMs);
constexpr qv::Duration kGateSmoothing = std::chrono::milliseconds(noiseSuppressionSmoothingMs);

// std::clamp lets a NaN through, so the constructor, transition and SetGain test for a finite
// value first.
double clampGain(double gain) { return std::clamp(gain, minGain, maxGain); }

}  // namespace

// For 48 kHz stereo and 20 ms this gives 48000 x 2 x 20 / 1000 = 1920 samples. The lower bound of
// 1 matters to Put, whose loop removes samplesPerChunk_ samples a turn and would not end with 0.
VolumeStat::VolumeStat(int sampleRate, int channels, int chunkLen)
    : sampleRate_(sampleRate),
      channels_(channels),
      chunkLenMs_(chunkLen),
      samplesPerChunk_(static_cast<size_t>(std::max(1, sampleRate * channels * chunkLen / 1000))) {}

void VolumeStat::Put(std::span<const float> samples) {
  // Samples that complete the held partial chunk first, then whole chunks
  // straight from the block; only the remainder is held.
  if (!buffer_.empty()) {
    // buffer_ is shorter than a chunk between calls, so the subtraction cannot wrap. With 100
    // samples held and 1820 arriving, all 1820 are taken and one chunk of 1920 is complete.
    const size_t take = std::min(samplesPerChunk_ - buffer_.size(), samples.size());
    buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (buffer_.size() < samplesPerChunk_) return;
    addPeak(common::FinitePeak(buffer_));
    buffer_.clear();
  }
  while (samples.size() >= samplesPerChunk_) {
    addPeak(common::FinitePeak(samples.first(samplesPerChunk_)));
    samples = samples.subspan(samplesPerChunk_);
  }
  buffer_.assign(samples.begin(), samples.end());
}

void VolumeStat::addPeak(float peak) {
  amplitudes_.push_back(peak);
  // front() is the smallest kept peak, so once the list is full a peak that does not exceed it
  // cannot change the ranks. With {0.2, 0.3, 0.4, 0.5, 0.6} kept, 0.45 is inserted in order and
  // 0.2 drops out.
  if (top_.size() < static_cast<size_t>(clippingChunks) || peak > top_.front()) {
    top_.insert(std::upper_bound(top_.begin(), top_.end(), static_cast<double>(peak)), peak);
    if (top_.size() > static_cast<size_t>(clippingChunks)) top_.erase(top_.begin());
  }
}

void VolumeStat::Reset() {
  buffer_.clear();
  amplitudes_.clear();
  top_.clear();
}

double VolumeStat::GetPercentile(double p) const {
  if (amplitudes_.empty()) return 0;
  p = std::clamp(p, 0.0, 1.0);
  auto sorted = amplitudes_;
  std::sort(sorted.begin(), sorted.end());
  // The index is truncated, not rounded: for 100 peaks and p = 0.7 it is 0.7 x 99 = 69.3, so
  // element 69.
  return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

double VolumeStat::GetTopMinusN(int n) const {
  if (n <= 0 || static_cast<int>(amplitudes_.size()) < n) return 0;
  if (n <= static_cast<int>(top_.size())) return top_[top_.size() - static_cast<size_t>(n)];
  auto sorted = amplitudes_;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() - static_cast<size_t>(n)];
}

double VolumeStat::GetMax() const {
  if (amplitudes_.empty()) return 0;
  return *std::max_element(amplitudes_.begin(), amplitudes_.end());
}

AutoGainAdjuster::AutoGainAdjuster(std::string deviceID, int sampleRate, int channels,
                                   std::shared_ptr<SettingsProvider> settings, std::shared_ptr<qv::Clock> clock)
    : deviceID_(std::move(deviceID)),
      sampleRate_(sampleRate),
      channels_(channels),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : qv::SystemClock()),
      volumeStat_(sampleRate, channels, chunkLenMs) {
  if (settings_) {
    const double saved = settings_->GetDeviceGain(deviceID_);
    // A saved gain that is not a positive finite number is not taken.
    if (std::isfinite(saved) && saved > 0) currentGain_ = clampGain(saved);
    noiseSuppressionEnabled_ = settings_->GetMicNoiseSuppression();
  }
  targetGain_ = currentGain_;
  smoothingStartGain_ = currentGain_;
  suppressionGain_ = suppressionGainTarget_ = noiseSuppressionEnabled_ ? kGateOutsideSpeech : kGateInSpeech;
  windowStartTime_ = clock_->Monotonic();
  qv::Logf("[AutoGain] Device {}: initialized with gain={:.2f}, noiseSuppression={}", deviceID_, currentGain_,
           noiseSuppressionEnabled_);
}

void AutoGainAdjuster::Subscribe(std::shared_ptr<multi_record::DeviceDataSubscriber> subscriber) {
  if (subscriber) dataSubscribers_.Add(std::move(subscriber));
}

void AutoGainAdjuster::Unsubscribe(const std::shared_ptr<multi_record::DeviceDataSubscriber>& subscriber) {
  dataSubscribers_.Remove(subscriber);
}

void AutoGainAdjuster::SubscribeEvents(std::shared_ptr<EventSubscriber> subscriber) {
  if (subscriber) eventSubscribers_.Add(std::move(subscriber));
}

// Interpolates from smoothingStartGain_ to targetGain_. currentGain_ keeps the old gain during the
// ramp and takes the new one in the first call at or after 200 ms, so a ramp that has run out
// still shows in IsSmoothing until such a call is made.
double AutoGainAdjuster::effectiveGain(qv::Duration now) {
  if (!smoothingActive_) return currentGain_;
  const auto t = now - smoothingStartTime_;
  if (t < kSmoothing) {
    const double fraction = std::chrono::duration<double>(t) / std::chrono::duration<double>(kSmoothing);
    // For a ramp from 1.0 to 1.8, 100 ms give a fraction of 0.5 and a gain of 1.4. The lower bound
    // of 0 holds the start gain if `now` lies before the start.
    return smoothingStartGain_ + (targetGain_ - smoothingStartGain_) * std::max(0.0, fraction);
  }
  currentGain_ = targetGain_;
  smoothingActive_ = false;
  return targetGain_;
}

double AutoGainAdjuster::gateGain(qv::Duration now) {
  if (!noiseSuppressionEnabled_) return 1.0;
  if (suppressionGain_ == suppressionGainTarget_) return suppressionGain_;
  const auto t = now - suppressionTransitionStart_;
  if (t < kGateSmoothing) {
    const double fraction = std::chrono::duration<double>(t) / std::chrono::duration<double>(kGateSmoothing);
    return suppressionGain_ + (suppressionGainTarget_ - suppressionGain_) * std::max(0.0, fraction);
  }
  suppressionGain_ = suppressionGainTarget_;
  return suppressionGainTarget_;
}

double AutoGainAdjuster::GetEffectiveGain() { return effectiveGain(clock_->Monotonic()); }

void AutoGainAdjuster::OnAudioData(const multi_record::AudioData& data) {
  const auto subscribers = dataSubscribers_.Load();
  // Without a subscriber the block is not measured either, so no peaks gather and no clipping is
  // seen.
  if (subscribers->empty()) return;
  const auto in = common::SamplesOf(data.Samples);
  const auto now = clock_->Monotonic();
  const double g = gateGain(now) * effectiveGain(now);
  // A broken sample (or one that overflows) becomes silence.
  std::vector<float> out(in.size());
  common::ScaleClamped(in, g, out.data());
  // The peaks include the gain and the gate, as they are taken from the scaled samples. This must
  // come before `out` is moved into the block. A cut made by checkClipping acts from the next
  // block on, because `g` is already applied to this one.
  if (inSpeech_) {
    volumeStat_.Put(out);
    checkClipping();
  }
  multi_record::AudioData processed;
  processed.DeviceID = data.DeviceID;
  processed.Position = data.Position;
  processed.Samples = common::MakeSampleBlock(std::move(out));
  processed.SampleRate = data.SampleRate;
  processed.Channels = data.Channels;
  for (const auto& s : *subscribers) {
    qv::RunGuarded("[PANIC] AutoGain OnAudioData panic: ", [&] { s->OnAudioData(processed); });
  }
}

// Looks at the fifth-largest peak since the statistics were last cleared, so the five loud chunks
// need not be adjacent and may come from several segments.
void AutoGainAdjuster::checkClipping() {
  if (volumeStat_.ChunkCount() < clippingChunks) return;
  const double top5 = volumeStat_.GetTopMinusN(clippingChunks);
  if (top5 <= kClippingThreshold) return;
  // A cut is still ramping down. currentGain_ holds the higher old gain until the ramp ends, so
  // chunks that clip meanwhile do not trigger a second cut.
  if (targetGain_ < currentGain_) return;
  const double oldGain = currentGain_;
  const double newGain = clampGain(kPeakTarget * currentGain_ / top5);
  // Taken before transition, which empties the statistics. It spans every chunk of the window, not
  // just the clipped ones.
  const int durationMs = volumeStat_.ChunkCount() * chunkLenMs;
  transition("clipping", newGain);
  qv::Logf("[AutoGain] Device {}: CLIPPING reduction {:.2f} → {:.2f} (amplitude={:.3f}, duration={}ms)", deviceID_,
           oldGain, newGain, top5, durationMs);
  const auto snapshot = eventSubscribers_.Load();
  for (const auto& s : *snapshot) {
    qv::RunGuarded("[PANIC] AutoGain event subscriber panic: ", [&] {
      s->OnClippingDetected(deviceID_, durationMs);
      s->OnGainChanged(deviceID_, oldGain, newGain, "clipping");
    });
  }
}

// Starts a ramp from currentGain_ but leaves currentGain_ itself to effectiveGain, which takes
// over the target when the ramp is done. The new gain is saved at once, not after the ramp, and a
// failed save does not stop it.
void AutoGainAdjuster::transition(const std::string& reason, double newGain) {
  // Every gain that leaves this stage is finite and within range.
  if (!std::isfinite(newGain)) return;
  newGain = clampGain(newGain);
  const auto now = clock_->Monotonic();
  smoothingStartGain_ = currentGain_;
  smoothingStartTime_ = now;
  smoothingActive_ = true;
  targetGain_ = newGain;
  lastGainChangeReason_ = reason;
  pendingReset_ = false;
  // Peaks gathered under the old gain would skew a calculation that multiplies by the new one.
  clearStats(now);
  if (settings_) (void)settings_->SetDeviceGain(deviceID_, newGain);
}

void AutoGainAdjuster::clearStats(qv::Duration now) {
  volumeStat_.Reset();
  windowStartTime_ = now;
}

void AutoGainAdjuster::OnVADSegmentStart(const std::string& deviceID, int64_t) {
  if (deviceID != deviceID_) return;
  const auto now = clock_->Monotonic();
  // The last analysis had enough chunks but kept the gain. Clearing waits until speech starts
  // again, so GetVolumeStats still reports the old window in between.
  if (pendingReset_) {
    clearStats(now);
    pendingReset_ = false;
  }
  const auto elapsed = now - windowStartTime_;
  if (volumeStat_.ChunkCount() > 0 && elapsed > analysisWindowTimeout) {
    qv::Logf("[AutoGain] Device {}: Window expired ({} chunks in {}), resetting", deviceID_,
             volumeStat_.ChunkCount(), qv::FormatDuration(elapsed));
    clearStats(now);
  }
  inSpeech_ = true;
  suppressionGainTarget_ = kGateInSpeech;
  suppressionTransitionStart_ = now;
  qv::Logf("[AutoGain] Device {}: Speech started (accumulated chunks: {})", deviceID_, volumeStat_.ChunkCount());
  const auto snapshot = eventSubscribers_.Load();
  for (const auto& s : *snapshot) {
    qv::RunGuarded("[PANIC] AutoGain event subscriber panic: ", [&] { s->OnSpeechStateChanged(deviceID_, true); });
  }
}

void AutoGainAdjuster::OnVADSegmentEnd(const std::string& deviceID, int64_t) {
  if (deviceID != deviceID_) return;
  inSpeech_ = false;
  suppressionGainTarget_ = kGateOutsideSpeech;
  suppressionTransitionStart_ = clock_->Monotonic();
  if (volumeStat_.ChunkCount() > 0) analyse();
  const auto snapshot = eventSubscribers_.Load();
  for (const auto& s : *snapshot) {
    qv::RunGuarded("[PANIC] AutoGain event subscriber panic: ", [&] { s->OnSpeechStateChanged(deviceID_, false); });
  }
}

void AutoGainAdjuster::analyse() {
  const int n = volumeStat_.ChunkCount();
  const double p70 = volumeStat_.GetPercentile(kAnalysisPercentile);
  const double top5 = volumeStat_.GetTopMinusN(clippingChunks);
  const double max = volumeStat_.GetMax();
  qv::Logf("[AutoGain] Device {}: Speech ended, chunks={}/{}, p70={:.3f}, top5={:.3f}, max={:.3f}", deviceID_, n,
           minAnalysisChunks, p70, top5, max);
  // A gain of exactly 1.0, the value used without a saved one, is judged after 100 chunks (2 s of
  // speech); another gain needs 250 (5 s).
  const int required = currentGain_ == 1.0 ? minAnalysisChunksStart : minAnalysisChunks;
  // Clipping overrides the required count, so five loud chunks are enough to go down.
  const bool needDecrease = top5 > kClippingThreshold && n >= clippingChunks;
  const auto now = clock_->Monotonic();
  if (n < required && !needDecrease) {
    if (now - windowStartTime_ <= analysisWindowTimeout) {
      qv::Logf("[AutoGain] Device {}: Not enough data ({}/{} chunks), waiting", deviceID_, n, required);
    } else {
      qv::Logf("[AutoGain] Device {}: Window expired, resetting ({}/{} chunks)", deviceID_, n, required);
      clearStats(now);
    }
    return;
  }
  if (p70 <= 0) {
    // Most chunks of the speech were digital silence: there is no level to aim
    // at, and the 70th-percentile target would ask for an unbounded gain.
    qv::Logf("[AutoGain] Device {}: Skipping adjustment, no signal level (p70={:.3f}, top5={:.3f})", deviceID_,
             p70, top5);
  } else if (p70 < kPercentileTrigger || needDecrease) {
    // With gain 1.0, p70 = 0.2 and top5 = 0.5 the two limits are 0.6 / 0.2 = 3.0 and 0.9 / 0.5 =
    // 1.8. The smaller wins, so that raising the usual level does not push the loudest chunks past
    // 0.9.
    const double gainFor70 = kPercentileTarget * currentGain_ / p70;
    const double gainForTop5 = top5 > 0 ? kPeakTarget * currentGain_ / top5 : gainFor70;
    const double recommended = clampGain(std::min(gainFor70, gainForTop5));
    // Measured against targetGain_, the gain already being headed for. From 2.0 to about 1.895 is
    // a change of 5.3 %, which is ignored. targetGain_ is at least minGain, so the divisor is not
    // 0.
    const double changePercent = std::fabs(recommended - targetGain_) / targetGain_ * 100.0;
    if (changePercent >= minGainChangePercent) {
      const double oldGain = currentGain_;
      transition("amplitude optimization", recommended);
      qv::Logf("[AutoGain] Device {}: Gain adjusted {:.2f} → {:.2f} ({}{:.1f}%, gainFor70={:.2f}, gainForTop5={:.2f})",
               deviceID_, oldGain, recommended, recommended >= oldGain ? "+" : "", changePercent, gainFor70,
               gainForTop5);
      const auto snapshot = eventSubscribers_.Load();
      for (const auto& s : *snapshot) {
        qv::RunGuarded("[PANIC] AutoGain event subscriber panic: ",
                       [&] { s->OnGainChanged(deviceID_, oldGain, recommended, "amplitude optimization"); });
      }
      return;
    }
    qv::Logf("[AutoGain] Device {}: Change ignored ({:.1f}% < {}%)", deviceID_, changePercent, minGainChangePercent);
  } else {
    qv::Logf("[AutoGain] Device {}: No adjustment needed (p70={:.3f}, top5={:.3f})", deviceID_, p70, top5);
  }
  // A full window that led to no change is closed at the next speech start. With fewer chunks,
  // which happens when only clipping brought the analysis this far, the peaks are kept and go on
  // adding up.
  if (n >= required) pendingReset_ = true;
}

void AutoGainAdjuster::SetGain(double gain) {
  if (!std::isfinite(gain)) {
    qv::Logf("[AutoGain] Device {}: Warning: ignoring a gain that is not a number", deviceID_);
    return;
  }
  gain = clampGain(gain);
  // Current and target move together, so the gain applies from the next block without a ramp.
  currentGain_ = targetGain_ = gain;
  smoothingActive_ = false;
  clearStats(clock_->Monotonic());
  if (settings_) (void)settings_->SetDeviceGain(deviceID_, gain);
  qv::Logf("[AutoGain] Device {}: Gain manually set to {:.2f}", deviceID_, gain);
}

void AutoGainAdjuster::Reset() {
  inSpeech_ = false;
  const auto now = clock_->Monotonic();
  clearStats(now);
  smoothingActive_ = false;
  targetGain_ = currentGain_;
  pendingReset_ = false;
  // Equal values mean no gate transition. With noise suppression off they have no effect, since
  // gateGain returns 1.0 before reading them.
  suppressionGain_ = suppressionGainTarget_ = kGateOutsideSpeech;
  qv::Logf("[AutoGain] Device {}: State reset", deviceID_);
}

VolumeStats AutoGainAdjuster::GetVolumeStats() const {
  return VolumeStats{volumeStat_.GetPercentile(kAnalysisPercentile), volumeStat_.GetMax(), volumeStat_.ChunkCount()};
}

std::shared_ptr<AutoGainAdjuster> NewAutoGainAdjuster(const std::string& deviceID, int sampleRate, int channels,
                                                      std::shared_ptr<SettingsProvider> settings,
                                                      std::shared_ptr<qv::Clock> clock) {
  return std::make_shared<AutoGainAdjuster>(deviceID, sampleRate, channels, std::move(settings), std::move(clock));
}

}  // namespace qv::recorder::autogain
