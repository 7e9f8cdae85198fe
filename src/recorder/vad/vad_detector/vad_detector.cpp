/*
 * Finds speech segments in a device's audio stream and reports them to subscribers. Incoming
 * blocks are cut to their first channel, resampled to 16 kHz if needed and written to a ring
 * buffer, from which full windows are read and passed to a speech computer. Each successful result
 * becomes a frame report and drives a state machine that opens and closes segments. Reports are
 * gathered during a call and sent at its end, once the detector's state is settled. Close handles
 * the remaining audio and ends an open segment.
 */
#include "recorder/vad/vad_detector/vad_detector.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "base/copy_on_write.h"
#include "base/guard.h"
#include "base/log.h"
#include "recorder/common/resampler.h"
#include "recorder/common/ring_buffer.h"
#include "recorder/common/sample_ops.h"
#include "recorder/vad/vad_detector/vad_computers.h"

namespace qv::recorder::vad::vad_detector {

VADParams DefaultVADParamsSilero() {
  return VADParams{VADTypeSilero, 0.35f, 0.1f, 100, 300, 100};
}

namespace {

constexpr int kRate = 16000;

// The reports collected during one call, dispatched after it.
struct pendingEvents {
  // A start when the flag is true, otherwise an end. One list for both keeps their order when a
  // single call closes one segment and opens the next.
  struct Segment {
    bool start;
    int64_t position;
  };
  std::vector<VADFrameData> frames;
  // Starts and ends in the order they occurred.
  std::vector<Segment> segments;

  void addFrame(VADFrameData frame) { frames.push_back(std::move(frame)); }
  void addSegmentStart(int64_t position) { segments.push_back({true, position}); }
  void addSegmentEnd(int64_t position) { segments.push_back({false, position}); }
};

// Owns its computer, resampler and ring buffer. OnAudioData and Close change the same fields
// without a lock, so they must not overlap.
class vadDetector final : public VADDetector {
 public:
  vadDetector(std::string deviceID, std::unique_ptr<IVADComputer> computer, const VADParams& params,
              int inputSampleRate, int inputChannels,
              std::optional<common::StreamResampler> resampler,
              std::unique_ptr<common::AudioRingBuffer> ring)
      : deviceID_(std::move(deviceID)),
        vadComputer_(std::move(computer)),
        params_(params),
        inputSampleRate_(inputSampleRate),
        inputChannels_(inputChannels),
        resampler_(std::move(resampler)),
        ringBuffer_(std::move(ring)) {
    const int window = vadComputer_->WindowSize();
    // A window of 512 samples lasts 32 ms, one of 320 lasts 20 ms.
    const double chunkMs = static_cast<double>(window) * 1000.0 / kRate;
    // Converts a window to samples at the input rate: 32 ms at 48000 Hz is 1536.
    inputSamplesPerChunk_ = static_cast<int64_t>(inputSampleRate_ * chunkMs / 1000.0);
    // Durations are rounded down to whole chunks: with 32 ms chunks, 100 ms gives 3 and 300 ms
    // gives 9. Start and stop need at least one chunk, while padding may be zero.
    chunksToStart_ = std::max(1, static_cast<int>(params_.MinSpeechDurationMs / chunkMs));
    chunksToStop_ = std::max(1, static_cast<int>(params_.MinSilenceDurationMs / chunkMs));
    chunksForPadding_ = static_cast<int>(params_.SpeechPadMs / chunkMs);
  }

  ~vadDetector() override {
    if (vadComputer_) vadComputer_->Close();
  }

  std::string DeviceID() const override { return deviceID_; }

  void Subscribe(std::shared_ptr<VADEventSubscriber> subscriber) override {
    if (subscriber) subscribers_.Add(std::move(subscriber));
  }

  void OnAudioData(const multi_record::AudioData& data) override {
    const auto samples = common::SamplesOf(data.Samples);
    // A null computer means the detector was closed, so late audio is dropped.
    if (samples.empty() || !vadComputer_) return;
    const auto frames = static_cast<int64_t>(samples.size()) / inputChannels_;
    if (!hasFirstData_) {
      hasFirstData_ = true;
      inputPosition_ = data.Position;
      expectedPosition_ = data.Position;
    }
    inputPosition_ = data.Position;
    expectedPosition_ = data.Position + frames;

    common::SampleBlock mono = extractFirstChannel(data.Samples, samples);
    std::span<const float> out = common::SamplesOf(mono);
    if (resampler_) {
      resampler_->PutData(mono);
      out = resampler_->GetDataView(false);
    }
    if (out.empty()) return;
    ringBuffer_->Write(out);
    pendingEvents events;
    processAvailableWindows(events);
    dispatch(events);
  }

  // The order matters. The resampler's tail can still fill windows, so it is processed while the
  // computer exists, and those windows may themselves open or end a segment. After that an open
  // segment is ended, the computer is released and the reports go out. A second call returns at
  // once.
  void Close() override {
    if (!vadComputer_) return;
    pendingEvents events;
    if (resampler_) {
      const auto rest = resampler_->GetData(true);
      const auto out = common::SamplesOf(rest);
      if (!out.empty()) {
        ringBuffer_->Write(out);
        processAvailableWindows(events);
      }
    }
    if (segmentStarted_) {
      // The end is the count of chunks processed so far, without padding, because no audio follows
      // it.
      events.addSegmentEnd(static_cast<int64_t>(currentChunk_) * inputSamplesPerChunk_);
      segmentStarted_ = false;
    }
    state_ = VADStateSilence;
    vadComputer_->Close();
    vadComputer_.reset();
    dispatch(events);
  }

 private:
  // The first channel goes through a block that is reused: the resampler and
  // the ring both copy what they are given.
  common::SampleBlock extractFirstChannel(const common::SampleBlock& block, std::span<const float> samples) {
    if (inputChannels_ == 1) return block;
    const auto channels = static_cast<size_t>(inputChannels_);
    std::vector<float>& mono = *firstChannel_;
    // Rounds up so that a trailing incomplete frame still gives a sample. Seven stereo samples
    // make room for four: three come from the pairs and the loop below adds the last one from
    // index 6.
    mono.resize((samples.size() + channels - 1) / channels);
    const float* in = samples.data();
    size_t f = 0;
    if (channels == 2) {
      common::LeftOfStereo(samples, mono.data());
      f = samples.size() / 2;
    }
    for (; f < mono.size(); ++f) mono[f] = in[f * channels];
    // The next call overwrites this block, so the result must be used before then.
    return firstChannel_;
  }

  // Positions here count 16 kHz samples in the ring. With 1200 written and a window of 512, two
  // windows are processed and 176 samples wait for the next call, which resumes from
  // processedPosition_.
  void processAvailableWindows(pendingEvents& events) {
    const int64_t window = vadComputer_->WindowSize();
    int64_t readPos = processedPosition_;
    while (ringBuffer_->GetPosition() >= readPos + window) {
      auto samples = ringBuffer_->Read(readPos, readPos + window);
      if (!samples) {
        qv::Logf("[VAD] Buffer overflow, skipping to current position: {}", samples.error());
        // Jumps to the newest full window: at ring position 20000 with a window of 512, reading
        // resumes at 19488.
        readPos = std::max<int64_t>(0, ringBuffer_->GetPosition() - window);
        continue;
      }
      processWindow(*samples, events);
      readPos += window;
    }
    processedPosition_ = readPos;
  }

  void processWindow(const std::vector<float>& window, pendingEvents& events) {
    auto result = vadComputer_->Process(window);
    // A failed window yields no report and leaves the state machine and the chunk count unchanged.
    if (!result) return;
    double sum = 0;
    for (float s : window) sum += static_cast<double>(s) * s;
    const float rms = window.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / window.size()));
    const int64_t held = ringBuffer_->Available();
    // The ring counts at 16 kHz but the position is in input samples, so the held amount is
    // scaled: 1600 held samples at 48000 Hz are 4800. Multiplying before dividing keeps the
    // precision.
    const int64_t position = std::max<int64_t>(0, inputPosition_ - held * inputSampleRate_ / kRate);
    events.addFrame(VADFrameData{deviceID_, position, *result, rms});
    step(*result, events);
    // Advances after step, which needs the index of the window just computed.
    ++currentChunk_;
  }

  // Uses two levels so that a result between them does not flip the state: with Threshold 0.35 and
  // NegThreshold 0.1, speech begins at 0.35 and is doubted below 0.25. The temporary states hold a
  // change until it has lasted long enough.
  void step(float result, pendingEvents& events) {
    const float startLevel = params_.Threshold;
    const float stopLevel = params_.Threshold - params_.NegThreshold;
    switch (state_) {
      case VADStateSilence:
        if (result >= startLevel) {
          state_ = VADStateTempStart;
          tempStartChunk_ = currentChunk_;
        }
        break;
      case VADStateTempStart: {
        const int elapsed = currentChunk_ - tempStartChunk_;
        if (result >= startLevel) {
          // If the candidate began at chunk 10 and chunksToStart_ is 3, a result at or above the
          // start level at chunk 13 confirms it. With 3 chunks of padding the segment then starts
          // at chunk 7.
          if (elapsed >= chunksToStart_) {
            state_ = VADStateSpeaking;
            int start = tempStartChunk_ - chunksForPadding_;
            // Padding must not reach into the previous segment: if that ended at chunk 8, this one
            // starts at 9 at the earliest.
            if (start < lastStopChunk_ + 1) start = lastStopChunk_ + 1;
            if (start < 0) start = 0;
            segmentStartChunk_ = start;
            events.addSegmentStart(static_cast<int64_t>(segmentStartChunk_) * inputSamplesPerChunk_);
            segmentStarted_ = true;
          }
        } else if (elapsed >= chunksToStop_ / 2) {
          // A weak result soon after the candidate began is forgiven. With chunksToStop_ at 9 the
          // half is 4, so a dip 1 to 3 chunks in keeps the candidate and one at 4 or later drops
          // it.
          state_ = VADStateSilence;
        }
        break;
      }
      case VADStateSpeaking:
        if (result < stopLevel) {
          state_ = VADStateTempStop;
          tempStopChunk_ = currentChunk_;
        }
        break;
      case VADStateTempStop:
        if (result >= stopLevel) {
          // The pause was too short to count, so the segment goes on and nothing is reported.
          state_ = VADStateSpeaking;
        } else if (currentChunk_ - tempStopChunk_ >= chunksToStop_) {
          state_ = VADStateSilence;
          // The end is measured from where the quiet began, not from where it was confirmed. Quiet
          // from chunk 40 with chunksToStop_ at 9 is confirmed at 49, and 3 chunks of padding put
          // the end at 43.
          const int end = tempStopChunk_ + chunksForPadding_;
          events.addSegmentEnd(static_cast<int64_t>(end) * inputSamplesPerChunk_);
          segmentStarted_ = false;
          lastStopChunk_ = end;
        }
        break;
    }
  }

  void dispatch(const pendingEvents& events) {
    if (events.frames.empty() && events.segments.empty()) return;
    // Loaded once, so the whole batch goes to the same list of subscribers. Frame reports go out
    // before segment reports, even if a segment began before the last frame.
    const auto subscribers = subscribers_.Load();
    for (const auto& frame : events.frames) {
      for (const auto& s : *subscribers) {
        qv::RunGuarded("[PANIC] VAD OnVADFrame panic: ", [&] { s->OnVADFrame(frame); });
      }
    }
    for (const auto& segment : events.segments) {
      for (const auto& s : *subscribers) {
        if (segment.start) {
          qv::RunGuarded("[PANIC] VAD OnVADSegmentStart panic: ",
                         [&] { s->OnVADSegmentStart(deviceID_, segment.position); });
        } else {
          qv::RunGuarded("[PANIC] VAD OnVADSegmentEnd panic: ",
                         [&] { s->OnVADSegmentEnd(deviceID_, segment.position); });
        }
      }
    }
  }

  const std::string deviceID_;
  std::unique_ptr<IVADComputer> vadComputer_;
  const VADParams params_;
  const int inputSampleRate_;
  const int inputChannels_;
  std::optional<common::StreamResampler> resampler_;
  std::unique_ptr<common::AudioRingBuffer> ringBuffer_;
  const std::shared_ptr<std::vector<float>> firstChannel_ = std::make_shared<std::vector<float>>();
  int64_t processedPosition_ = 0;
  int64_t expectedPosition_ = 0;
  bool hasFirstData_ = false;
  int64_t inputPosition_ = 0;
  // Turns chunk numbers into segment positions, which therefore count from the first chunk
  // processed.
  int64_t inputSamplesPerChunk_ = 0;
  VADState state_ = VADStateSilence;
  int tempStartChunk_ = 0;
  int segmentStartChunk_ = 0;
  int tempStopChunk_ = 0;
  int currentChunk_ = 0;
  // Far enough below zero that the first segment is not held back by an earlier one.
  int lastStopChunk_ = -1000;
  int chunksToStart_ = 1;
  int chunksToStop_ = 1;
  int chunksForPadding_ = 0;
  qv::CopyOnWriteList<VADEventSubscriber> subscribers_;
  // True from a reported start to its reported end, also during a possible stop, so Close knows
  // whether an end is still owed.
  bool segmentStarted_ = false;
};

qv::Status CheckInput(int inputSampleRate, int inputChannels) {
  if (inputSampleRate <= 0) return qv::Failf("invalid input sample rate: {}", inputSampleRate);
  if (inputChannels <= 0) return qv::Failf("invalid input channels: {}", inputChannels);
  return qv::Ok();
}

}  // namespace

qv::Result<std::shared_ptr<VADDetector>> NewVADDetectorWithComputer(
    const std::string& deviceID, int inputSampleRate, int inputChannels, const VADParams& params,
    std::unique_ptr<IVADComputer> computer) {
  if (auto ok = CheckInput(inputSampleRate, inputChannels); !ok) return std::unexpected(ok.error());
  // A window size of zero would make the chunk length zero, which the constructor divides by, and
  // the reading loop would never advance.
  if (!computer || computer->WindowSize() <= 0) return qv::Fail("invalid VAD computer");
  std::optional<common::StreamResampler> resampler;
  // Input already at 16 kHz goes to the ring without a resampler.
  if (inputSampleRate != kRate) resampler = common::NewStreamResampler(inputSampleRate, kRate);
  auto ring = common::NewAudioRingBuffer(kRate, 1.0, 0.0, {.Channels = 1, .Name = "vad " + deviceID});
  if (!ring) return std::unexpected(ring.error());
  return std::shared_ptr<VADDetector>(std::make_shared<vadDetector>(
      deviceID, std::move(computer), params, inputSampleRate, inputChannels, std::move(resampler),
      std::move(*ring)));
}

qv::Result<std::shared_ptr<VADDetector>> NewVADDetector(const std::string& deviceID,
                                                        int inputSampleRate, int inputChannels,
                                                        const VADParams& params) {
  // Checked here as well so that bad input fails before a computer is built.
  if (auto ok = CheckInput(inputSampleRate, inputChannels); !ok) return std::unexpected(ok.error());
  std::unique_ptr<IVADComputer> computer;
  switch (params.VADType) {
    case VADTypeSilero: {
      // This computer decides at its own threshold of 0.5. The one in params is applied later, in
      // step, to the 0 or 1 that comes back.
      auto c = NewVADComputerSileroDefault(kRate);
      if (!c) return qv::WrapFail("failed to create Silero VAD", c.error());
      computer = std::move(*c);
      break;
    }
    case VADTypeWebRTC: {
      auto c = NewVADComputerDefault(kRate);
      if (!c) return qv::WrapFail("failed to create WebRTC VAD", c.error());
      computer = std::move(*c);
      break;
    }
    default:
      return qv::Failf("unknown VAD type: {}", static_cast<int>(params.VADType));
  }
  return NewVADDetectorWithComputer(deviceID, inputSampleRate, inputChannels, params,
                                    std::move(computer));
}

}  // namespace qv::recorder::vad::vad_detector
