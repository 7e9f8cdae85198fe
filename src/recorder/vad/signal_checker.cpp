/*
 * Turns 48 kHz stereo blocks into speech start and stop events for the microphone and the
 * system-sound side. Each block is split into its two channels; each channel is resampled to 16
 * kHz, cut into windows, judged by its own voice detector and passed through a four-state machine
 * that filters out short bursts and short pauses. The factory at the end picks the detectors and
 * falls back to WebRTC for the microphone. One mutex guards all of it and is held while events are
 * published, so a publish callback must not call back into the checker.
 */
#include "recorder/vad/signal_checker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "recorder/common/resampler.h"
#include "recorder/common/sample_ops.h"
#include "recorder/vad/vad_detector/vad_computers.h"
#include "service/eventbus/events.h"

namespace qv::recorder::vad {

namespace {

namespace ev = service::eventbus;

constexpr int kInputRate = 48000;
constexpr int kInputChannels = 2;
constexpr int kVADRate = 16000;
constexpr int kDiagIntervalSec = 30;

// Time is counted in windows: `currentChunk` is the index of the window being judged, and the two
// temp fields remember the index at which a possible start or stop began.
struct channelState {
  vadState state = vadStateSilence;
  int tempStartChunk = 0;
  int tempStopChunk = 0;
  int currentChunk = 0;
  int chunksToStart = 1;
  int chunksToStop = 1;
  // True from the start event to the stop event, including a pause that may yet turn out short.
  // Reset and close use it to tell whether a stop event is still owed.
  bool speechInProgress = false;
};

// One side of the stream: its computer, resampler, pending 16 kHz samples and
// state machine.
struct side {
  const char* name;  // "mic" or "mon"
  std::string_view startEvent;
  std::string_view stopEvent;
  std::unique_ptr<IVADComputer> computer;
  int windowSize = 0;
  common::StreamResampler resampler = common::NewStreamResampler(kInputRate, kVADRate);
  // This side's samples of the current block, before resampling.
  std::shared_ptr<std::vector<float>> input = std::make_shared<std::vector<float>>();
  // Samples before `bufferOffset` are already consumed; those after it wait for a full window.
  std::vector<float> buffer;
  size_t bufferOffset = 0;
  channelState state;
  int diagChunks = 0;
  int diagVoiceChunks = 0;
  float diagMaxLevel = 0;

  // Needs `computer` to be set, since the window size comes from it. Durations are rounded down to
  // whole windows, but to no less than one: with 512 samples a window lasts 32 ms, so 250 ms
  // becomes 7 windows.
  void init(int minSpeechMs, int minSilenceMs) {
    windowSize = computer->WindowSize();
    const double chunkMs = static_cast<double>(windowSize) * 1000.0 / kVADRate;
    state.chunksToStart = std::max(1, static_cast<int>(minSpeechMs / chunkMs));
    state.chunksToStop = std::max(1, static_cast<int>(minSilenceMs / chunkMs));
    buffer.reserve(static_cast<size_t>(windowSize) * 2);
  }

  void clearBuffer() {
    buffer.clear();
    bufferOffset = 0;
  }
};

class signalChecker final : public SignalChecker {
 public:
  signalChecker(std::shared_ptr<ev::EventBus> bus, const SignalCheckerConfig& config, std::shared_ptr<qv::Clock> clock,
                std::function<void(std::string_view)> publish, std::unique_ptr<IVADComputer> mic,
                const char* micKind, std::unique_ptr<IVADComputer> mon)
      : eventBus_(std::move(bus)), config_(config), clock_(std::move(clock)), publish_(std::move(publish)) {
    mic_.name = "mic";
    mic_.startEvent = ev::kEventSpeechStartMic;
    mic_.stopEvent = ev::kEventSpeechStopMic;
    mic_.computer = std::move(mic);
    mic_.init(config.MinSpeechDurationMs, config.MinSilenceDurationMs);
    mon_.name = "mon";
    mon_.startEvent = ev::kEventSpeechStartMon;
    mon_.stopEvent = ev::kEventSpeechStopMon;
    mon_.computer = std::move(mon);
    mon_.init(config.MinSpeechDurationMs, config.MinSilenceDurationMs);
    qv::Logf(
        "[SignalChecker] Created, mic={} (window={}, chunks: start={} stop={}), mon=webrtc (window={}, chunks: "
        "start={} stop={}), minSpeech={}ms, minSilence={}ms",
        micKind, mic_.windowSize, mic_.state.chunksToStart, mic_.state.chunksToStop, mon_.windowSize,
        mon_.state.chunksToStart, mon_.state.chunksToStop, config.MinSpeechDurationMs, config.MinSilenceDurationMs);
  }

  // Closing may publish owed stop events, so dropping the last reference can still call the
  // publish callback.
  ~signalChecker() override { Close(); }

  void OnAudioData(const multi_record::AudioData& data) override {
    std::lock_guard lock(mu_);
    const auto samples = common::SamplesOf(data.Samples);
    if (samples.empty() || closed_) return;
    // A rate or channel count of 0 means the block does not state it and is accepted as 48 kHz
    // stereo.
    if ((data.SampleRate != 0 && data.SampleRate != kInputRate) ||
        (data.Channels != 0 && data.Channels != kInputChannels)) {
      // Warned once per checker, as a source in the wrong format would otherwise log on each
      // block.
      if (!formatWarned_) {
        formatWarned_ = true;
        qv::Logf("[SignalChecker] Warning: ignoring blocks of {} Hz with {} channels, expected {} Hz stereo",
                 data.SampleRate, data.Channels, kInputRate);
      }
      return;
    }
    if (!hasFirstData_) {
      hasFirstData_ = true;
      qv::Logf("[SignalChecker] First data received, samples={}", samples.size());
    }
    const size_t half = samples.size() / 2;
    // Each side's samples go through a block of its own that is reused: the
    // resampler copies what it is given.
    mic_.input->resize(half);
    mon_.input->resize(half);
    common::SplitStereo(samples, mic_.input->data(), mon_.input->data());
    processSide(mic_);
    processSide(mon_);
  }

  void ResetChannel(bool mic) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    side& s = mic ? mic_ : mon_;
    if (s.state.speechInProgress) {
      qv::Log(mic ? "[SignalChecker] Mic device removed, sending stop event"
                  : "[SignalChecker] Mon device removed, sending stop event");
      publish(s.stopEvent);
    }
    // The fresh state below would set both thresholds back to 1, so the values worked out at
    // construction are carried over.
    const int toStart = s.state.chunksToStart;
    const int toStop = s.state.chunksToStop;
    s.state = channelState{};
    s.state.chunksToStart = toStart;
    s.state.chunksToStop = toStop;
    s.clearBuffer();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (side* s : {&mic_, &mon_}) {
      if (s->state.speechInProgress) {
        qv::Logf("[SignalChecker] Closing with {} speech in progress, sending stop event", s->name);
        // An owed stop goes out before the side's computer is closed. `closed_` then makes later
        // blocks, resets and a second close return early.
        s->state.speechInProgress = false;
        publish(s->stopEvent);
      }
      s->computer->Close();
    }
    closed_ = true;
    qv::Log("[SignalChecker] Closed");
  }

 private:
  void processSide(side& s) {
    s.resampler.PutData(s.input);
    const auto at16k = s.resampler.GetDataView(false);
    s.buffer.insert(s.buffer.end(), at16k.begin(), at16k.end());
    const auto window = static_cast<size_t>(s.windowSize);
    // One block rarely holds a whole number of windows. A 10 ms block gives about 160 samples, so
    // a 512-sample window is filled by the fourth block, and the remaining 128 or so wait for the
    // next.
    while (s.buffer.size() - s.bufferOffset >= window) {
      const std::span<const float> w(s.buffer.data() + s.bufferOffset, window);
      // Advanced before the window is judged, so a window whose detector fails is dropped and the
      // loop still moves on. Such a window does not advance `currentChunk` either, and so does not
      // count towards any duration.
      s.bufferOffset += window;
      const float level = common::FinitePeak(w);
      auto result = s.computer->Process(w);
      if (!result) {
        qv::Logf("[SignalChecker] VAD error on {}: {}", s.name, result.error());
        continue;
      }
      const bool speech = *result >= 0.5f;
      s.diagChunks++;
      if (speech) s.diagVoiceChunks++;
      s.diagMaxLevel = std::max(s.diagMaxLevel, level);
      maybeLogDiag();
      step(s, speech);
      s.state.currentChunk++;
    }
    // Keep the tail at the front once the consumed part is large.
    if (s.bufferOffset > 0 && s.bufferOffset >= s.buffer.size() / 2) {
      // Waiting until about half is consumed keeps the moved tail no longer, roughly, than the
      // part dropped, instead of shifting samples after each window.
      s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(s.bufferOffset));
      s.bufferOffset = 0;
    }
  }

  void maybeLogDiag() {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    // The last time starts at 0, so on a clock showing present-day time the first judged window
    // logs at once; after that the counters cover at least 30 s.
    if (now - diagLastLogTime_ < kDiagIntervalSec) return;
    qv::Logf("[SignalChecker] DIAG: mic(chunks={}, voice={}, maxLvl={:.3f}) mon(chunks={}, voice={}, maxLvl={:.3f})",
             mic_.diagChunks, mic_.diagVoiceChunks, mic_.diagMaxLevel, mon_.diagChunks, mon_.diagVoiceChunks,
             mon_.diagMaxLevel);
    diagLastLogTime_ = now;
    for (side* s : {&mic_, &mon_}) {
      s->diagChunks = 0;
      s->diagVoiceChunks = 0;
      s->diagMaxLevel = 0;
    }
  }

  // With `chunksToStart` at 7, speech first seen in window 10 is confirmed by a voiced window 17,
  // and only then is the start event sent. With `chunksToStop` at 15, a pause beginning in window
  // 100 ends the speech at a quiet window 115.
  void step(side& s, bool speech) {
    auto& st = s.state;
    switch (st.state) {
      case vadStateSilence:
        if (speech) {
          st.state = vadStateTempStart;
          st.tempStartChunk = st.currentChunk;
        }
        break;
      case vadStateTempStart: {
        const int elapsed = st.currentChunk - st.tempStartChunk;
        if (speech) {
          if (elapsed >= st.chunksToStart) {
            st.state = vadStateSpeaking;
            st.speechInProgress = true;
            qv::Logf("[SignalChecker] Speech started on {}", s.name);
            publish(s.startEvent);
          }
        } else if (elapsed >= st.chunksToStop / 2) {
          // The distance is counted from the first voiced window, not from the start of the gap.
          // With `chunksToStop` at 15 the limit is 7: a quiet window up to 6 after the first is
          // tolerated, a later one cancels the attempt. With 1 the limit is 0, so the first quiet
          // window cancels.
          st.state = vadStateSilence;
        }
        break;
      }
      case vadStateSpeaking:
        if (!speech) {
          st.state = vadStateTempStop;
          st.tempStopChunk = st.currentChunk;
        }
        break;
      case vadStateTempStop:
        if (speech) {
          // Speech resumed in time, so no event is sent; the next pause is measured afresh from
          // its own first quiet window.
          st.state = vadStateSpeaking;
        } else if (st.currentChunk - st.tempStopChunk >= st.chunksToStop) {
          st.state = vadStateSilence;
          st.speechInProgress = false;
          qv::Logf("[SignalChecker] Speech stopped on {}", s.name);
          publish(s.stopEvent);
        }
        break;
    }
  }

  // The callback takes precedence over the bus; with neither set, the event is dropped. Callers
  // hold `mu_`.
  void publish(std::string_view name) {
    if (publish_) {
      publish_(name);
    } else if (eventBus_) {
      eventBus_->Publish(name);
    }
  }

  std::mutex mu_;
  const std::shared_ptr<ev::EventBus> eventBus_;
  const SignalCheckerConfig config_;
  const std::shared_ptr<qv::Clock> clock_;
  const std::function<void(std::string_view)> publish_;
  side mic_;
  side mon_;
  bool hasFirstData_ = false;
  bool closed_ = false;
  bool formatWarned_ = false;
  int64_t diagLastLogTime_ = 0;
};

}  // namespace

qv::Result<std::shared_ptr<SignalChecker>> NewSignalChecker(std::shared_ptr<service::eventbus::EventBus> eventBus,
                                                            const SignalCheckerConfig& config, SignalCheckerDeps deps) {
  if (!deps.clock) deps.clock = qv::SystemClock();
  const int mode = config.VADMode;
  auto newWebRTC = [mode]() -> qv::Result<std::unique_ptr<IVADComputer>> {
    auto c = vad_detector::NewVADComputer(kVADRate, mode);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<IVADComputer>(std::move(*c));
  };
  // Computers supplied through `deps` take precedence; the defaults fill only the empty slots.
  if (!deps.newMicComputer) {
    deps.newMicComputer = []() -> qv::Result<std::unique_ptr<IVADComputer>> {
      auto c = vad_detector::NewVADComputerSileroDefault(kVADRate);
      if (!c) return std::unexpected(c.error());
      return std::unique_ptr<IVADComputer>(std::move(*c));
    };
  }
  if (!deps.newMonComputer) deps.newMonComputer = newWebRTC;

  const char* micKind = "silero";
  auto mic = deps.newMicComputer();
  if (!mic) {
    // Without the neural computer the microphone side still needs decisions:
    // the inactivity guard follows them.
    qv::Logf("[SignalChecker] Warning: neural VAD unavailable for mic ({}), falling back to webrtc", mic.error());
    // The fallback also covers a supplied factory that fails. Creation fails on the microphone
    // side only if WebRTC cannot be built either.
    mic = newWebRTC();
    if (!mic) return std::unexpected(mic.error());
    micKind = "webrtc";
  }
  auto mon = deps.newMonComputer();
  // No checker exists yet to own the microphone computer, so it is closed here before the error is
  // returned.
  if (!mon) {
    (*mic)->Close();
    return std::unexpected(mon.error());
  }
  return std::make_shared<signalChecker>(std::move(eventBus), config, deps.clock, std::move(deps.publish),
                                         std::move(*mic), micKind, std::move(*mon));
}

}  // namespace qv::recorder::vad
