#include "recorder/vad/vad_detector/vad_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "recorder/common/resampler.h"
#include "recorder/common/sample_block.h"
#include "recorder/vad/silero/test_util.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::vad::vad_detector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A computer that answers from a script, one result per call (0 after the
// script runs out), with chosen calls failing.
class ScriptedComputer final : public IVADComputer {
 public:
  struct Script {
    std::vector<float> results;
    std::vector<int> failing;
    int calls = 0;
    bool closed = false;
    std::vector<std::vector<float>> windows;
  };
  ScriptedComputer(std::shared_ptr<Script> script, int window) : script_(std::move(script)), window_(window) {}
  void Close() override { script_->closed = true; }
  qv::Result<float> Process(std::span<const float> window) override {
    const int call = script_->calls++;
    script_->windows.emplace_back(window.begin(), window.end());
    if (std::count(script_->failing.begin(), script_->failing.end(), call)) return qv::Fail("scripted failure");
    return call < static_cast<int>(script_->results.size()) ? script_->results[call] : 0.0f;
  }
  int WindowSize() const override { return window_; }

 private:
  std::shared_ptr<Script> script_;
  int window_;
};

struct Event {
  std::string kind;
  std::string device;
  int64_t position;
  bool operator==(const Event&) const = default;
};
void PrintTo(const Event& e, std::ostream* os) { *os << e.kind << "@" << e.position; }
Event Start(int64_t p) { return {"start", "mic-1", p}; }
Event End(int64_t p) { return {"end", "mic-1", p}; }

class Recorder final : public VADEventSubscriber {
 public:
  void OnVADFrame(const VADFrameData& frame) override { frames.push_back(frame); }
  void OnVADSegmentEnd(const std::string& device, int64_t position) override {
    segments.push_back({"end", device, position});
  }
  void OnVADSegmentStart(const std::string& device, int64_t position) override {
    segments.push_back({"start", device, position});
  }
  std::vector<VADFrameData> frames;
  std::vector<Event> segments;
};

// 1 for the windows in [from, to) of each run, else 0.
std::vector<float> Ones(std::initializer_list<std::pair<int, int>> runs, int total) {
  std::vector<float> r(total, 0.0f);
  for (auto [from, to] : runs) std::fill(r.begin() + from, r.begin() + to, 1.0f);
  return r;
}

// A detector on a 16 kHz mono device whose computer follows a script.
struct Scripted {
  std::shared_ptr<ScriptedComputer::Script> script = std::make_shared<ScriptedComputer::Script>();
  std::shared_ptr<VADDetector> detector;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  int64_t position = 0;

  explicit Scripted(std::vector<float> results, VADParams params = DefaultVADParamsSilero(),
                    int rate = 16000, int channels = 1) {
    script->results = std::move(results);
    auto d = NewVADDetectorWithComputer("mic-1", rate, channels, params,
                                        std::make_unique<ScriptedComputer>(script, 512));
    EXPECT_TRUE(d);
    detector = *d;
    detector->Subscribe(rec);
  }
  // `windows` windows of 16 kHz samples, in blocks of at most `perBlock`
  // windows (the ring holds 31).
  void Feed(int windows, int perBlock = 10) {
    while (windows > 0) {
      const int n = std::min(windows, perBlock);
      std::vector<float> s(static_cast<size_t>(n) * 512, 0.1f);
      detector->OnAudioData({"mic-1", position, common::MakeSampleBlock(s)});
      position += static_cast<int64_t>(s.size());
      windows -= n;
    }
  }
};

TEST(VADDetector, DefaultsAndConstructionErrors) {
  const VADParams p = DefaultVADParamsSilero();
  EXPECT_EQ(p.VADType, VADTypeSilero);
  EXPECT_FLOAT_EQ(p.Threshold, 0.35f);
  EXPECT_FLOAT_EQ(p.NegThreshold, 0.1f);
  EXPECT_EQ(p.MinSpeechDurationMs, 100);
  EXPECT_EQ(p.MinSilenceDurationMs, 300);
  EXPECT_EQ(p.SpeechPadMs, 100);

  const struct {
    int rate, channels, type;
    const char* message;
  } cases[] = {
      {0, 1, VADTypeSilero, "invalid input sample rate: 0"},
      {-8000, 1, VADTypeSilero, "invalid input sample rate: -8000"},
      {48000, 0, VADTypeSilero, "invalid input channels: 0"},
      {48000, 2, 2, "unknown VAD type: 2"},
  };
  for (const auto& c : cases) {
    VADParams params = DefaultVADParamsSilero();
    params.VADType = static_cast<VADType>(c.type);
    auto d = NewVADDetector("mic", c.rate, c.channels, params);
    ASSERT_FALSE(d) << c.message;
    EXPECT_EQ(d.error().Message(), c.message);
  }
  for (VADType type : {VADTypeSilero, VADTypeWebRTC}) {
    VADParams params = DefaultVADParamsSilero();
    params.VADType = type;
    auto d = NewVADDetector("mic", 44100, 2, params);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ((*d)->DeviceID(), "mic");
    (*d)->Close();
  }
}

// Speech from window 10: the start is decided at window 13 and placed three
// windows of padding before the candidate, at window 7.
TEST(VADDetectorStateMachine, StartIsDecidedAfterMinimumSpeechAndPadded) {
  Scripted s(Ones({{10, 14}}, 14));
  s.Feed(13);
  EXPECT_TRUE(s.rec->segments.empty());
  s.Feed(1);
  EXPECT_THAT(s.rec->segments, ElementsAre(Start(7 * 512)));
  EXPECT_EQ(s.rec->frames.size(), 14u);
}

// A start candidate that meets non-speech is dropped only once 9 / 2 = 4
// windows have passed: a speech result at elapsed 3 still starts the segment,
// one at elapsed 5 begins a new candidate.
TEST(VADDetectorStateMachine, StartCandidateDroppedAtHalfTheStopWindows) {
  {
    std::vector<float> r(30, 0.0f);
    r[20] = r[23] = 1.0f;
    Scripted s(r);
    s.Feed(30);
    EXPECT_THAT(s.rec->segments, ElementsAre(Start(17 * 512)));
  }
  {
    std::vector<float> r = Ones({{25, 29}}, 30);
    r[20] = 1.0f;  // dropped at window 24
    Scripted s(r);
    s.Feed(30);
    EXPECT_THAT(s.rec->segments, ElementsAre(Start(22 * 512)));
  }
}

// Speech followed by non-speech from window 50: the end is decided at window
// 59 and placed at 50 + 3 = 53. A speech result anywhere in 51..58 cancels
// that pause.
TEST(VADDetectorStateMachine, EndAfterMinimumSilenceAndCancelledPause) {
  {
    Scripted s(Ones({{0, 50}}, 70));
    s.Feed(59);
    EXPECT_THAT(s.rec->segments, ElementsAre(Start(0)));
    s.Feed(1);
    EXPECT_THAT(s.rec->segments, ElementsAre(Start(0), End(53 * 512)));
  }
  for (int k = 51; k <= 58; ++k) {
    SCOPED_TRACE(k);
    auto r = Ones({{0, 50}}, 80);
    r[k] = 1.0f;
    Scripted s(r);
    s.Feed(80);
    EXPECT_THAT(s.rec->segments, ElementsAre(Start(0), End((k + 1 + 3) * 512)));
  }
}

// A start is never placed at or before the previous end (here: 2 chunks of
// silence end a segment, 5 of padding).
TEST(VADDetectorStateMachine, StartRaisedPastThePreviousEndAndReportedInOrder) {
  VADParams p{VADTypeSilero, 0.5f, 0.1f, 96, 64, 160};
  // 0..3 speech: start at 0; 4..6 silence: end decided at 6, placed at 4 + 5
  // = 9; 7..10 speech: start decided at 10, padding gives 2, raised to 10.
  Scripted s(Ones({{0, 4}, {7, 11}}, 11), p);
  s.Feed(11, 11);  // all in one block: reported in the order they occurred
  EXPECT_THAT(s.rec->segments, ElementsAre(Start(0), End(9 * 512), Start(10 * 512)));
}

TEST(VADDetectorStateMachine, CloseEndsAnOpenSegment) {
  const struct {
    const char* name;
    std::vector<float> results;
    std::vector<Event> expected;
  } cases[] = {
      {"speaking", Ones({{0, 20}}, 20), {Start(0), End(20 * 512)}},
      {"pause candidate", Ones({{0, 10}}, 15), {Start(0), End(15 * 512)}},
      {"silence", std::vector<float>(15, 0.0f), {}},
      {"start candidate", Ones({{13, 15}}, 15), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.results);
    s.Feed(static_cast<int>(c.results.size()));
    s.detector->Close();
    EXPECT_EQ(s.rec->segments, c.expected);
    EXPECT_TRUE(s.script->closed);
    s.detector->Close();
    s.Feed(5);
    EXPECT_EQ(s.rec->segments, c.expected);
    EXPECT_EQ(s.script->calls, static_cast<int>(c.results.size()));
  }
}

// A window whose computer fails is skipped: no frame, and the window count
// and state stay as they were.
TEST(VADDetectorStateMachine, FailedWindowIsSkipped) {
  Scripted s(Ones({{10, 15}}, 15));
  s.script->failing = {11};
  s.Feed(14);
  EXPECT_TRUE(s.rec->segments.empty());
  EXPECT_EQ(s.rec->frames.size(), 13u);
  s.Feed(1);
  EXPECT_THAT(s.rec->segments, ElementsAre(Start(7 * 512)));
}

// 16 kHz mono: no resampling; the first window is exactly the first 512
// samples. Frames carry the RMS of the window and a timeline position.
TEST(VADDetectorFrames, SixteenKilohertzMono) {
  Scripted s({0.0f});
  std::vector<float> first(511);
  for (size_t i = 0; i < first.size(); ++i) first[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  s.detector->OnAudioData({"mic-1", 1000, common::MakeSampleBlock(first)});
  EXPECT_TRUE(s.rec->frames.empty());
  s.detector->OnAudioData({"mic-1", 1511, common::MakeSampleBlock({0.25f})});
  ASSERT_EQ(s.rec->frames.size(), 1u);
  std::vector<float> expected = first;
  expected.push_back(0.25f);
  EXPECT_EQ(s.script->windows[0], expected);
  double sum = 0;
  for (float v : expected) sum += static_cast<double>(v) * v;
  const auto& f = s.rec->frames[0];
  EXPECT_EQ(f.DeviceID, "mic-1");
  EXPECT_FLOAT_EQ(f.RMSLevel, static_cast<float>(std::sqrt(sum / 512)));
  EXPECT_EQ(f.Probability, 0.0f);
  // The latest block's position minus the samples the ring holds.
  EXPECT_EQ(f.Position, 1511 - 512);
  // Empty blocks do nothing.
  s.detector->OnAudioData({"mic-1", 1512, common::EmptySampleBlock()});
  EXPECT_EQ(s.script->calls, 1);
}

// 48 kHz stereo: only the left channel is analysed, 1536 input frames per
// window.
TEST(VADDetectorFrames, FortyEightKilohertzStereoUsesTheLeftChannel) {
  const auto results = Ones({{10, 40}}, 40);
  Scripted stereo(results, DefaultVADParamsSilero(), 48000, 2);
  Scripted mono(results, DefaultVADParamsSilero(), 48000, 1);
  const int frames = 48000;
  std::vector<float> left(frames), interleaved(2 * frames);
  for (int i = 0; i < frames; ++i) {
    left[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.31f * static_cast<float>(i));
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = (i % 7) * 0.1f - 0.3f;  // must not matter
  }
  for (int at = 0; at < frames; at += 480) {
    stereo.detector->OnAudioData({"mic-1", at, common::MakeSampleBlock(std::vector<float>(
                                                   interleaved.begin() + 2 * at, interleaved.begin() + 2 * (at + 480)))});
    mono.detector->OnAudioData({"mic-1", at, common::MakeSampleBlock(std::vector<float>(
                                                 left.begin() + at, left.begin() + at + 480))});
  }
  ASSERT_GE(stereo.script->calls, 30);
  EXPECT_EQ(stereo.script->windows, mono.script->windows);
  EXPECT_THAT(stereo.rec->segments, ElementsAre(Start(7 * 1536)));
  // 1 s gives 16000 samples at 16 kHz: 31 whole windows, the last of them
  // complete only with the resampler's flush at Close; the open segment ends
  // there.
  stereo.detector->Close();
  EXPECT_EQ(stereo.script->calls, 31);
  EXPECT_EQ(stereo.rec->segments.back(), End(31 * 1536));
}

// More than the ring holds in one block: the detector logs the overflow and
// resumes at the newest complete window.
TEST(VADDetectorFrames, OverflowSkipsToTheNewestWindow) {
  qv::testing::LogCapture log;
  Scripted s({});
  std::vector<float> twoSeconds(32000, 0.1f);
  s.detector->OnAudioData({"mic-1", 0, common::MakeSampleBlock(twoSeconds)});
  EXPECT_EQ(s.rec->frames.size(), 1u);
  const auto lines = log.Matching("[VAD] Buffer overflow, skipping to current position: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ring buffer overflow"));
  // Later blocks continue from there.
  s.Feed(1);
  EXPECT_EQ(s.rec->frames.size(), 2u);
}

class Throwing final : public VADEventSubscriber {
 public:
  void OnVADFrame(const VADFrameData&) override { throw std::runtime_error("boom"); }
  void OnVADSegmentEnd(const std::string&, int64_t) override {}
  void OnVADSegmentStart(const std::string&, int64_t) override { throw std::runtime_error("boom"); }
};

TEST(VADDetectorSubscribers, LaterSubscribersAndMisbehavingOnes) {
  qv::testing::LogCapture log;
  Scripted s(Ones({{0, 8}}, 8));
  s.detector->Subscribe(std::make_shared<Throwing>());
  s.Feed(2);
  auto late = std::make_shared<Recorder>();
  s.detector->Subscribe(late);
  s.Feed(6);
  EXPECT_EQ(s.rec->frames.size(), 8u);
  EXPECT_EQ(late->frames.size(), 6u);
  EXPECT_THAT(s.rec->segments, ElementsAre(Start(0)));
  EXPECT_THAT(late->segments, ElementsAre(Start(0)));
  EXPECT_EQ(log.Count("[PANIC] VAD OnVADFrame panic: boom"), 8);
  EXPECT_EQ(log.Count("[PANIC] VAD OnVADSegmentStart panic: boom"), 1);
}

// The neural detector on a spoken sentence delivered as capture would: 48 kHz
// stereo in 10 ms blocks, with quiet-room noise around the speech. One
// segment, starting within 0.25 s of the speech and ending within 0.5 s after
// it (padding and the 300 ms minimum silence).
TEST(VADDetectorSpeech, NeuralDetectorFindsTheSentence) {
  auto speech = testutil::MakeSpeech("Could you share the slides after the call, please?");
  if (!speech) GTEST_SKIP() << "espeak-ng or sox is missing";
  testutil::AddNoise(speech->samples, 0.002f);
  auto up = common::NewStreamResampler(16000, 48000);
  up.PutData(common::MakeSampleBlock(speech->samples));
  const auto at48 = up.GetData(true);
  const auto samples = common::SamplesOf(at48);
  auto d = NewVADDetector("mic-1", 48000, 2, DefaultVADParamsSilero());
  ASSERT_TRUE(d) << d.error().Message();
  auto rec = std::make_shared<Recorder>();
  (*d)->Subscribe(rec);
  for (size_t at = 0; at + 480 <= samples.size(); at += 480) {
    std::vector<float> block(960);
    for (size_t i = 0; i < 480; ++i) {
      block[2 * i] = samples[at + i];
      block[2 * i + 1] = 0.0f;
    }
    (*d)->OnAudioData({"mic-1", static_cast<int64_t>(at), common::MakeSampleBlock(std::move(block))});
  }
  (*d)->Close();
  ASSERT_EQ(rec->segments.size(), 2u) << ::testing::PrintToString(rec->segments);
  const double begin = static_cast<double>(speech->speechBegin) / 16000.0;
  const double end = static_cast<double>(speech->speechEnd) / 16000.0;
  EXPECT_EQ(rec->segments[0].kind, "start");
  EXPECT_NEAR(static_cast<double>(rec->segments[0].position) / 48000.0, begin, 0.25);
  EXPECT_EQ(rec->segments[1].kind, "end");
  const double endAt = static_cast<double>(rec->segments[1].position) / 48000.0;
  EXPECT_GE(endAt, end - 0.1);
  EXPECT_LE(endAt, end + 0.5);
  // Frames: one per 32 ms window, probabilities 0 or 1.
  EXPECT_NEAR(static_cast<double>(rec->frames.size()), samples.size() / 1536.0, 2.0);
  for (const auto& f : rec->frames) EXPECT_TRUE(f.Probability == 0.0f || f.Probability == 1.0f);
}

}  // namespace
}  // namespace qv::recorder::vad::vad_detector
