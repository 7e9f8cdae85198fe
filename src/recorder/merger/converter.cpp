/*
 * Turns one device's audio blocks into 48 kHz blocks for its subscribers, either mixed down to
 * mono or with the channels kept. OnAudioData works in a fixed order: take the subscriber list,
 * lock mu_, check the format, anchor the output position on the first non-empty block, mix or
 * split the channels, resample, then stamp the result and advance the position. Delivery comes
 * after the lock is released. Reset clears the anchor and the resamplers but leaves the
 * subscribers in place.
 */
#include "recorder/merger/converter.h"

#include <chrono>
#include <span>
#include <utility>

#include "base/log.h"
#include "recorder/common/sample_ops.h"

namespace qv::recorder::merger {

using common::MakeSampleBlock;
using common::SampleBlock;
using common::SamplesOf;

namespace {

constexpr auto kFormatReportInterval = std::chrono::seconds(3);
constexpr int64_t kNoSubscribersWarnIntervalSec = 30;

}  // namespace

namespace detail {

int64_t To48k(int64_t position, int rate) {
  // A rate of 0 or less has no time scale and would break the division below, so it maps to 0 as
  // well.
  if (position <= 0 || rate <= 0) return 0;
  if (rate == targetSampleRate) return position;
  // position * 48000 / rate without overflowing the product.
  const int64_t whole = position / rate;
  const int64_t rest = position % rate;
  // The remainder is below rate, so its product fits in 64 bits. Adding rate / 2 rounds to
  // nearest, halves up: 7 at 44100 Hz gives (336000 + 22050) / 44100 = 8, and 1200001 at 96000 Hz
  // gives 576000 + 24001 = 600001.
  return whole * targetSampleRate + (rest * targetSampleRate + rate / 2) / rate;
}

// Has no lock of its own: both converters call it while holding mu_. A rate or channel count of 0
// in the block counts as not stated and passes. channels_ must be at least 1 for the remainder,
// which the converters' constructors ensure.
bool FormatGuard::Accept(const AudioData& data) {
  const size_t samples = SamplesOf(data.Samples).size();
  const bool rateDiffers = data.SampleRate != 0 && data.SampleRate != rate_;
  const bool channelsDiffer = data.Channels != 0 && data.Channels != channels_;
  const bool partialFrame = samples % static_cast<size_t>(channels_) != 0;
  if (!rateDiffers && !channelsDiffer && !partialFrame) return true;

  ++refusedSinceReport_;
  const Duration now = clock_->Monotonic();
  // The refusal is already counted here, so silent ones show up in the next line: refusals at 0 s,
  // 0 s, 2 s and 3 s log a count of 1, then 3.
  if (lastReport_ && now - *lastReport_ < kFormatReportInterval) return false;
  lastReport_ = now;
  if (rateDiffers || channelsDiffer) {
    Logf("{} ERROR: Device {}: block of {} Hz, {} ch refused, expected {} Hz, {} ch (refused blocks: {})",
         tag_, deviceID_, data.SampleRate, data.Channels, rate_, channels_, refusedSinceReport_);
  } else {
    Logf("{} ERROR: Device {}: block of {} samples is not whole {}-channel frames, refused (refused blocks: {})", tag_,
         deviceID_, samples, channels_, refusedSinceReport_);
  }
  refusedSinceReport_ = 0;
  return false;
}

}  // namespace detail

// --- Converter48Mono ---------------------------------------------------------

Converter48Mono::Converter48Mono(std::string deviceID, int sampleRate, int channels, std::shared_ptr<Clock> clock)
    : deviceID_(std::move(deviceID)), sampleRate_(sampleRate), channels_(channels > 0 ? channels : 1),
      clock_(std::move(clock)), format_("[Converter48Mono]", deviceID_, sampleRate_, channels_, clock_) {
  // At 48000 Hz the optional stays empty, which later lets a mono block pass through uncopied.
  if (sampleRate_ != targetSampleRate) resampler_.emplace(common::NewStreamResampler(sampleRate_, targetSampleRate));
}

std::shared_ptr<Converter48Mono> NewConverter48Mono(const std::string& deviceID, int sampleRate, int channels,
                                                    std::shared_ptr<Clock> clock) {
  // The constructor is private and this function is a friend, so std::make_shared could not reach
  // it.
  std::shared_ptr<Converter48Mono> c(new Converter48Mono(deviceID, sampleRate, channels, std::move(clock)));
  Logf("[Converter48Mono] Device {}: created (rate={}→48000, ch={}→1)", deviceID, sampleRate, c->channels_);
  return c;
}

void Converter48Mono::Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber) {
  const size_t total = subscribers_.Add(std::move(subscriber));
  Logf("[Converter48Mono] Device {}: subscriber added, total={}", deviceID_, total);
}

void Converter48Mono::Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber) {
  const size_t total = subscribers_.Remove(subscriber);
  Logf("[Converter48Mono] Device {}: subscriber removed, total={}", deviceID_, total);
}

void Converter48Mono::OnAudioData(const AudioData& data) {
  const std::span<const float> input = SamplesOf(data.Samples);
  // A snapshot: a subscriber added or removed while this block is converted takes effect with the
  // next one.
  const auto subscribers = subscribers_.Load();
  AudioData out;
  {
    std::lock_guard lock(mu_);
    ++diagCallCount_;
    diagInputSamples_ += static_cast<int64_t>(input.size());
    if (subscribers->empty()) {
      const int64_t nowSec =
          std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
      // diagLastLogTime_ starts at 0, so with a present-day wall clock the first block without
      // subscribers warns at once.
      if (nowSec - diagLastLogTime_ >= kNoSubscribersWarnIntervalSec) {
        Logf("[Converter48Mono] WARNING: Device {} has no subscribers! inputSamples={}, calls={}", deviceID_,
             diagInputSamples_, diagCallCount_);
        diagLastLogTime_ = nowSec;
        diagInputSamples_ = 0;
        diagCallCount_ = 0;
      }
      // Leaving before the format check and the anchor means that blocks with no listener neither
      // move the position nor set where the output starts.
      return;
    }
    if (!format_.Accept(data)) return;
    // Anchored on input, before the resampler runs, so a first block that is held back entirely
    // still fixes the start. An empty block carries no sound and leaves the anchor to a later one.
    if (!anchored_ && !input.empty()) {
      anchored_ = true;
      position48k_.store(detail::To48k(data.Position, sampleRate_), std::memory_order_release);
    }

    // Down-mix: the mean of each frame (a mono block is used as it is). When
    // a resampler takes it, the mix goes through the reused scratch block.
    SampleBlock mono = data.Samples;
    if (channels_ > 1) {
      const size_t frames = input.size() / static_cast<size_t>(channels_);
      std::vector<float> fresh;
      // Without a resampler the mix itself goes out to subscribers, which may keep the shared
      // block, so it needs its own vector; scratch_ is overwritten by later blocks.
      std::vector<float>& mixed = resampler_ ? *scratch_ : fresh;
      mixed.resize(frames);
      if (channels_ == 2) {
        common::MixStereo(input, mixed.data());
      } else {
        const float* frame = input.data();
        for (size_t f = 0; f < frames; ++f, frame += channels_) {
          float sum = 0;
          for (int c = 0; c < channels_; ++c) sum += frame[c];
          mixed[f] = sum / static_cast<float>(channels_);
        }
      }
      mono = resampler_ ? SampleBlock(scratch_) : MakeSampleBlock(std::move(fresh));
    }

    if (resampler_) {
      resampler_->PutData(mono);
      mono = resampler_->GetData(false);
      if (SamplesOf(mono).empty()) return;  // still gathering its look-ahead
    }
    const auto frames = static_cast<int64_t>(SamplesOf(mono).size());
    out = AudioData{.DeviceID = data.DeviceID,
                    .Position = position48k_.load(std::memory_order_relaxed),
                    .Samples = std::move(mono),
                    .SampleRate = targetSampleRate,
                    .Channels = 1};
    // Advancing by the frames actually produced keeps positions contiguous, with no rounding error
    // building up. The release store pairs with the acquire in GetPosition, which takes no lock;
    // the relaxed load above is enough because writers hold mu_.
    position48k_.store(out.Position + frames, std::memory_order_release);
  }
  // With mu_ released, a subscriber can call Reset on this converter without deadlocking.
  for (const auto& subscriber : *subscribers) subscriber->OnAudioData(out);
}

void Converter48Mono::Reset() {
  {
    // The lock keeps a reset out of the middle of a conversion, but a block already converted can
    // still reach subscribers after Reset returns.
    std::lock_guard lock(mu_);
    position48k_.store(0, std::memory_order_release);
    anchored_ = false;
    if (resampler_) resampler_->Reset();
  }
  Logf("[Converter48Mono] Device {}: state reset", deviceID_);
}

void Converter48Mono::Close() { Logf("[Converter48Mono] Device {}: closed", deviceID_); }

// --- Converter48 --------------------------------------------------------------

Converter48::Converter48(std::string deviceID, int sampleRate, int channels, std::shared_ptr<Clock> clock)
    : deviceID_(std::move(deviceID)), sampleRate_(sampleRate), channels_(channels > 0 ? channels : 1),
      format_("[Converter48]", deviceID_, sampleRate_, channels_, std::move(clock)) {
  if (sampleRate_ != targetSampleRate) {
    resamplers_.reserve(static_cast<size_t>(channels_));
    // A resampler carries look-ahead from one block to the next, so channels sharing one would run
    // into each other.
    for (int c = 0; c < channels_; ++c) resamplers_.push_back(common::NewStreamResampler(sampleRate_, targetSampleRate));
  }
}

std::shared_ptr<Converter48> NewConverter48(const std::string& deviceID, int sampleRate, int channels,
                                            std::shared_ptr<Clock> clock) {
  std::shared_ptr<Converter48> c(new Converter48(deviceID, sampleRate, channels, std::move(clock)));
  if (c->resamplers_.empty()) {
    Logf("[Converter48] Device {}: created (rate={}→48000, ch={} preserved, no resampling)", deviceID,
         targetSampleRate, c->channels_);
  } else {
    Logf("[Converter48] Device {}: created (rate={}→48000, ch={} preserved, {} resamplers)", deviceID, sampleRate,
         c->channels_, c->resamplers_.size());
  }
  return c;
}

void Converter48::Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber) {
  const size_t total = subscribers_.Add(std::move(subscriber));
  Logf("[Converter48] Device {}: subscriber added, total={}", deviceID_, total);
}

void Converter48::Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber) {
  const size_t total = subscribers_.Remove(subscriber);
  Logf("[Converter48] Device {}: subscriber removed, total={}", deviceID_, total);
}

void Converter48::OnAudioData(const AudioData& data) {
  const auto subscribers = subscribers_.Load();
  if (subscribers->empty()) return;
  const std::span<const float> input = SamplesOf(data.Samples);
  AudioData out;
  {
    std::lock_guard lock(mu_);
    if (!format_.Accept(data)) return;
    if (!anchored_ && !input.empty()) {
      anchored_ = true;
      position48k_.store(detail::To48k(data.Position, sampleRate_), std::memory_order_release);
    }
    const auto channels = static_cast<size_t>(channels_);
    SampleBlock samples = data.Samples;
    int64_t frames = static_cast<int64_t>(input.size() / channels);
    if (!resamplers_.empty()) {
      const size_t inFrames = input.size() / channels;
      std::vector<SampleBlock> outputs(channels);
      for (size_t c = 0; c < channels; ++c) {
        // One scratch vector can serve the channels in turn only because PutData copies what it is
        // given.
        std::vector<float>& channel = *scratch_;
        channel.resize(inFrames);
        // Starts at the channel's first sample and steps by the channel count: in L0 R0 L1 R1,
        // channel 1 begins at R0 and next reads R1.
        const float* in = input.data() + c;
        float* dst = channel.data();
        if (channels == 2) {
          for (size_t f = 0; f < inFrames; ++f) dst[f] = in[2 * f];
        } else {
          for (size_t f = 0; f < inFrames; ++f) dst[f] = in[f * channels];
        }
        resamplers_[c].PutData(scratch_);
        outputs[c] = resamplers_[c].GetData(false);
        const size_t len = SamplesOf(outputs[c]).size();
        if (len == 0) return;  // still gathering its look-ahead
        if (c > 0 && len != SamplesOf(outputs[0]).size()) {
          Logf("[Converter48] Device {}: WARNING channel {} has different output length {} vs {}", deviceID_, c,
               len, SamplesOf(outputs[0]).size());
          return;
        }
      }
      const size_t outFrames = SamplesOf(outputs[0]).size();
      std::vector<float> interleaved(outFrames * channels);
      float* out = interleaved.data();
      if (channels == 2) {
        const float* l = outputs[0]->data();
        const float* r = outputs[1]->data();
        for (size_t f = 0; f < outFrames; ++f) {
          out[2 * f] = l[f];
          out[2 * f + 1] = r[f];
        }
      } else {
        for (size_t c = 0; c < channels; ++c) {
          const float* src = outputs[c]->data();
          for (size_t f = 0; f < outFrames; ++f) out[f * channels + c] = src[f];
        }
      }
      samples = MakeSampleBlock(std::move(interleaved));
      // The position counts 48 kHz frames, so the output length must replace the input's.
      frames = static_cast<int64_t>(outFrames);
    }
    // Stamps the converter's own device name, whatever the input block says; the mono converter
    // passes the block's name on.
    out = AudioData{.DeviceID = deviceID_,
                    .Position = position48k_.load(std::memory_order_relaxed),
                    .Samples = std::move(samples),
                    .SampleRate = targetSampleRate,
                    .Channels = channels_};
    position48k_.store(out.Position + frames, std::memory_order_release);
  }
  for (const auto& subscriber : *subscribers) subscriber->OnAudioData(out);
}

void Converter48::Reset() {
  {
    std::lock_guard lock(mu_);
    position48k_.store(0, std::memory_order_release);
    anchored_ = false;
    for (auto& r : resamplers_) r.Reset();
  }
  Logf("[Converter48] Device {}: state reset", deviceID_);
}

void Converter48::Close() {
  // A call that has already loaded its list still delivers to it; later calls return early and the
  // position stands still.
  subscribers_.Clear();
  Logf("[Converter48] Device {}: closed", deviceID_);
}

}  // namespace qv::recorder::merger
