/*
 * Drives the adjuster with synthetic blocks on a fake clock and checks gains, log lines, saved
 * values and forwarded samples, then runs it once on generated speech. In Rig, Segment sends a
 * start event, calls Chunk for each peak and sends the end event, and Chunk moves the clock by the
 * 20 ms its block lasts. Times in these tests therefore follow from the number of chunks plus the
 * explicit advances. VolumeStat is also tested by itself.
 */
#include "recorder/autogain/auto_gain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "recorder/vad/audio_fixture.h"
#include "recorder/vad/vad_detector/vad_detector.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::autogain {
namespace {

using namespace std::chrono_literals;

// Returns fixed values and records each save. SetDeviceGain reports failure every time, so the
// tests that change the gain also show that a failed save does not stop the adjuster.
class FakeSettings final : public SettingsProvider {
 public:
  FakeSettings(double gain, bool suppression) : gain_(gain), suppression_(suppression) {}
  double GetDeviceGain(const std::string&) override { return gain_; }
  bool GetMicNoiseSuppression() override { return suppression_; }
  qv::Status SetDeviceGain(const std::string&, double gain) override {
    saved.push_back(gain);
    return qv::Fail("settings file is read-only");  // ignored by the adjuster
  }
  std::vector<double> saved;

 private:
  double gain_;
  bool suppression_;
};

class Sink final : public multi_record::DeviceDataSubscriber {
 public:
  void OnAudioData(const multi_record::AudioData& data) override {
    const auto s = common::SamplesOf(data.Samples);
    last.assign(s.begin(), s.end());
    all.insert(all.end(), s.begin(), s.end());
    ++blocks;
  }
  std::vector<float> last;
  std::vector<float> all;
  int blocks = 0;
};

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr size_t kChunkSamples = 1920;  // 20 ms of 48 kHz stereo

// Builds an adjuster for "mic" on the fakes. A saved gain of 0 is not taken, so the default rig
// begins at gain 1.0.
struct Rig {
  explicit Rig(double savedGain = 0, bool suppression = false, bool withSettings = true)
      : clock(std::make_shared<qv::testing::FakeClock>()),
        settings(withSettings ? std::make_shared<FakeSettings>(savedGain, suppression) : nullptr),
        sink(std::make_shared<Sink>()),
        gain(NewAutoGainAdjuster("mic", kRate, kChannels, settings, clock)) {
    gain->Subscribe(sink);
  }

  // One 20 ms block whose samples alternate between +amplitude and
  // -amplitude, so its peak is the amplitude; then the clock moves 20 ms.
  void Chunk(float amplitude) {
    std::vector<float> s(kChunkSamples);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 2 ? -amplitude : amplitude);
    multi_record::AudioData data{"mic", position, common::MakeSampleBlock(std::move(s)), kRate, kChannels};
    position += static_cast<int64_t>(kChunkSamples / kChannels);
    gain->OnAudioData(data);
    clock->Advance(20ms);
  }

  // One speech segment with chunk peaks (after the gain) as listed.
  void Segment(const std::vector<float>& peaks) {
    // Dividing by the gain makes the peaks after the gain come out as listed: at gain 2.0 a wanted
    // 0.3 is sent as 0.15. This holds while no ramp runs and the gate is at 1.0.
    const double g = gain->GetCurrentGain();
    gain->OnVADSegmentStart("mic", 0);
    for (float p : peaks) Chunk(static_cast<float>(p / g));
    gain->OnVADSegmentEnd("mic", 0);
  }

  // Members are built in this order, so the capture is in place when the adjuster logs its start,
  // and the clock, settings and sink exist before `gain` needs them.
  qv::testing::LogCapture log;
  std::shared_ptr<qv::testing::FakeClock> clock;
  std::shared_ptr<FakeSettings> settings;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<AutoGainAdjuster> gain;
  int64_t position = 0;
};

// `count` peaks: all at `p70` but the five largest at `top5`.
std::vector<float> Peaks(int count, float p70, float top5) {
  std::vector<float> peaks(static_cast<size_t>(count), p70);
  // Spreads the loud peaks: for 100 chunks they sit at 0, 20, 40, 60 and 80, so the analysis has
  // to find them by rank and not as a run.
  for (int i = 0; i < 5 && i < count; ++i) peaks[static_cast<size_t>(i * count / 5)] = top5;
  return peaks;
}

TEST(AutoGainTest, AnalysisExamples) {
  struct Case {
    const char* name;
    double savedGain;
    int chunks;
    float p70;
    float top5;
    double newTarget;  // the gain the adjuster heads for afterwards
    const char* logLine;
  };
  // The logged numbers follow from 0.6 x gain / p70 and 0.9 x gain / top5, of which the smaller is
  // used. For the 8 % case that is 0.9 x 2 / 0.8333 = 2.16 against 2.0. For the ceiling it is 0.9
  // x 0.5 / 0.02 = 22.5, which is clamped to 10. In the silence case only 5 of 100 peaks are above
  // 0, so the 70th percentile is 0.
  const std::vector<Case> cases = {
      {"raise by the peak target", 0, 100, 0.2f, 0.5f, 1.8,
       "[AutoGain] Device mic: Gain adjusted 1.00 → 1.80 (+80.0%, gainFor70=3.00, gainForTop5=1.80)"},
      {"raise by the percentile target", 0, 100, 0.3f, 0.32f, 2.0,
       "[AutoGain] Device mic: Gain adjusted 1.00 → 2.00 (+100.0%, gainFor70=2.00, gainForTop5=2.81)"},
      {"small cut is ignored", 2.0, 250, 0.3f, 0.95f, 2.0, "[AutoGain] Device mic: Change ignored (5.3% < 10%)"},
      {"8 % is ignored", 2.0, 250, 0.3f, 0.8333333f, 2.0, "[AutoGain] Device mic: Change ignored (8.0% < 10%)"},
      {"loud enough", 0, 100, 0.4f, 0.6f, 1.0,
       "[AutoGain] Device mic: No adjustment needed (p70=0.400, top5=0.600)"},
      {"too few chunks at gain 1", 0, 99, 0.1f, 0.2f, 1.0,
       "[AutoGain] Device mic: Not enough data (99/100 chunks), waiting"},
      {"too few chunks at another gain", 1.5, 249, 0.1f, 0.2f, 1.5,
       "[AutoGain] Device mic: Not enough data (249/250 chunks), waiting"},
      {"ceiling", 0.5, 250, 0.01f, 0.02f, maxGain,
       "[AutoGain] Device mic: Gain adjusted 0.50 → 10.00 (+1900.0%, gainFor70=30.00, gainForTop5=22.50)"},
      {"digital silence", 0, 100, 0.0f, 0.5f, 1.0,
       "[AutoGain] Device mic: Skipping adjustment, no signal level (p70=0.000, top5=0.500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.savedGain);
    rig.Segment(Peaks(c.chunks, c.p70, c.top5));
    EXPECT_TRUE(rig.log.Contains(c.logLine)) << rig.log.Text();
    // The target is checked and not the current gain, because a ramp has only just started when
    // the segment ends.
    EXPECT_NEAR(rig.gain->GetTargetGain(), c.newTarget, 1e-4);
    for (double saved : rig.settings->saved) EXPECT_TRUE(std::isfinite(saved));
  }
}

TEST(AutoGainTest, RaiseRampsOverTwoHundredMillisecondsAndStartsANewWindow) {
  Rig rig;
  rig.Segment(Peaks(100, 0.2f, 0.5f));
  EXPECT_TRUE(rig.log.Contains("Speech ended, chunks=100/250, p70=0.200, top5=0.500, max=0.500"));
  EXPECT_EQ(rig.settings->saved, std::vector<double>({1.8}));
  EXPECT_TRUE(rig.gain->IsSmoothing());
  EXPECT_EQ(rig.gain->GetVolumeStats().Chunks, 0);
  EXPECT_DOUBLE_EQ(rig.gain->GetCurrentGain(), 1.0);
  rig.clock->Advance(100ms);
  EXPECT_NEAR(rig.gain->GetEffectiveGain(), 1.4, 1e-9);
  rig.clock->Advance(100ms);
  // At exactly 200 ms the ramp counts as over. This query completes it, so the two checks below
  // must come after it.
  EXPECT_DOUBLE_EQ(rig.gain->GetEffectiveGain(), 1.8);
  EXPECT_FALSE(rig.gain->IsSmoothing());
  EXPECT_DOUBLE_EQ(rig.gain->GetCurrentGain(), 1.8);
  // Now 250 chunks are needed.
  rig.Segment(Peaks(120, 0.1f, 0.2f));
  EXPECT_TRUE(rig.log.Contains("Not enough data (120/250 chunks), waiting"));
}

TEST(AutoGainTest, ClippingCutsAtOnceAndWaitsForTheRamp) {
  Rig rig(2.0);
  rig.gain->OnVADSegmentStart("mic", 0);
  for (int i = 0; i < 4; ++i) rig.Chunk(0.5f);  // 1.0 after gain: clamped
  EXPECT_DOUBLE_EQ(rig.gain->GetTargetGain(), 2.0);
  rig.Chunk(0.5f);
  // Four peaks were one short of the count checkClipping needs. The fifth gives 0.9 x 2.0 / 1.0 =
  // 1.8 without waiting for the segment to end.
  EXPECT_DOUBLE_EQ(rig.gain->GetTargetGain(), 1.8);
  EXPECT_TRUE(rig.log.Contains(
      "[AutoGain] Device mic: CLIPPING reduction 2.00 → 1.80 (amplitude=1.000, duration=100ms)"))
      << rig.log.Text();
  // More clipping during the ramp does not cut again.
  for (int i = 0; i < 9; ++i) rig.Chunk(0.9f);
  // These nine chunks are sent 20 to 180 ms after the cut, still inside its 200 ms ramp. Their
  // peaks are gathered all the same.
  EXPECT_DOUBLE_EQ(rig.gain->GetTargetGain(), 1.8);
  EXPECT_EQ(rig.log.Count("CLIPPING"), 1);
  // Once it is over, clipped chunks cut again, from 1.8.
  for (int i = 0; i < 6; ++i) rig.Chunk(0.9f);
  // The first of the six falls on 200 ms, where the ramp ends and the nine gathered peaks plus
  // this one allow a cut: 0.9 x 1.8 = 1.62. The other five fall within the new ramp and change
  // nothing more.
  EXPECT_NEAR(rig.gain->GetTargetGain(), 1.62, 1e-9);
  EXPECT_EQ(rig.log.Count("CLIPPING"), 2);
}

TEST(AutoGainTest, ClampingAndNonFiniteSamples) {
  Rig rig(3.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  rig.gain->OnVADSegmentStart("mic", 0);
  // A full chunk, so that a peak is recorded. At gain 3 the plain samples come out as 0.3, while
  // 0.5 would reach 1.5 and is clamped.
  std::vector<float> s(kChunkSamples, 0.1f);
  s[0] = 0.5f;
  s[1] = -0.5f;
  s[2] = nan;
  s[3] = inf;
  s[4] = -inf;
  s[5] = 3e38f;  // overflows at gain 3
  rig.gain->OnAudioData({"mic", 0, common::MakeSampleBlock(s), kRate, kChannels});
  ASSERT_EQ(rig.sink->last.size(), s.size());
  EXPECT_FLOAT_EQ(rig.sink->last[0], 1.0f);
  EXPECT_FLOAT_EQ(rig.sink->last[1], -1.0f);
  EXPECT_EQ(rig.sink->last[2], 0.0f);
  EXPECT_EQ(rig.sink->last[3], 0.0f);
  EXPECT_EQ(rig.sink->last[4], 0.0f);
  EXPECT_EQ(rig.sink->last[5], 0.0f);
  EXPECT_NEAR(rig.sink->last[6], 0.3f, 1e-6);
  EXPECT_DOUBLE_EQ(rig.gain->GetVolumeStats().Max, 1.0);
}

TEST(AutoGainTest, SilentChunksNeverMakeTheGainNonFinite) {
  Rig rig;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Long speech segments of digital silence and broken samples.
  for (int segment = 0; segment < 3; ++segment) {
    rig.gain->OnVADSegmentStart("mic", 0);
    // At gain 1.0 an analysis needs 100 chunks, so each segment of 120 gets past the count check
    // and reaches the p70 test.
    for (int i = 0; i < 120; ++i) rig.Chunk(i % 2 ? 0.0f : nan);
    rig.gain->OnVADSegmentEnd("mic", 0);
  }
  EXPECT_DOUBLE_EQ(rig.gain->GetTargetGain(), 1.0);
  EXPECT_TRUE(rig.settings->saved.empty());
  for (float v : rig.sink->all) ASSERT_EQ(v, 0.0f);
  // Each segment has enough chunks, so each is judged on its own.
  EXPECT_EQ(rig.log.Count("Skipping adjustment"), 3);
  EXPECT_EQ(rig.log.Count("Speech started (accumulated chunks: 0)"), 3);
}

TEST(AutoGainTest, InitialAndManualGainsStayFiniteAndInRange) {
  struct Case {
    double saved;
    double gain;
  };
  for (const Case c : {Case{0, 1.0}, Case{-2, 1.0}, Case{std::nan(""), 1.0},
                       Case{std::numeric_limits<double>::infinity(), 1.0}, Case{0.05, 0.1}, Case{50, maxGain},
                       Case{2.5, 2.5}}) {
    SCOPED_TRACE(c.saved);
    Rig rig(c.saved);
    EXPECT_DOUBLE_EQ(rig.gain->GetCurrentGain(), c.gain);
  }
  Rig rig;
  EXPECT_TRUE(rig.log.Contains("[AutoGain] Device mic: initialized with gain=1.00, noiseSuppression=false"));
  rig.gain->SetGain(0.05);
  EXPECT_DOUBLE_EQ(rig.gain->GetCurrentGain(), 0.1);
  EXPECT_TRUE(rig.log.Contains("[AutoGain] Device mic: Gain manually set to 0.10"));
  rig.gain->SetGain(std::nan(""));
  rig.gain->SetGain(-std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(rig.gain->GetCurrentGain(), 0.1);
  rig.gain->SetGain(40);
  EXPECT_DOUBLE_EQ(rig.gain->GetCurrentGain(), maxGain);
  // The NaN and the infinity left no entry, and 0.05 and 40 were saved as clamped.
  EXPECT_EQ(rig.settings->saved, std::vector<double>({0.1, maxGain}));

  Rig none(0, false, false);
  EXPECT_DOUBLE_EQ(none.gain->GetCurrentGain(), 1.0);
}

TEST(AutoGainTest, NoiseSuppressionGate) {
  Rig rig(2.0, true);
  rig.Chunk(0.1f);
  EXPECT_NEAR(rig.sink->last[0], 0.06f, 1e-6);  // 0.3 x 2 x 0.1
  rig.gain->OnVADSegmentStart("mic", 0);
  rig.clock->Advance(25ms);
  rig.Chunk(0.1f);
  EXPECT_NEAR(rig.sink->last[0], 0.13f, 1e-6);  // gate half way: 0.65
  // The first of these two runs at 45 ms, with the gate at 0.93, and the second at 65 ms, past the
  // 50 ms transition, so only the second gives the full 2 x 0.1.
  rig.Chunk(0.1f);
  rig.Chunk(0.1f);
  EXPECT_NEAR(rig.sink->last[0], 0.2f, 1e-6);
  rig.gain->OnVADSegmentEnd("mic", 0);
  rig.clock->Advance(50ms);
  rig.Chunk(0.1f);
  EXPECT_NEAR(rig.sink->last[0], 0.06f, 1e-6);
  rig.gain->Reset();
  EXPECT_TRUE(rig.log.Contains("[AutoGain] Device mic: State reset"));
}

TEST(AutoGainTest, WindowGrowsAcrossSegmentsUntilItExpires) {
  Rig rig;
  // 60 chunks last 1.2 s and the 30 below 0.6 s. With the 10 s pause the window is 11.8 s old at
  // the second end, so the 90 chunks are kept.
  rig.Segment(Peaks(60, 0.2f, 0.3f));
  rig.clock->Advance(10s);
  rig.Segment(Peaks(30, 0.2f, 0.3f));
  EXPECT_TRUE(rig.log.Contains("Not enough data (90/100 chunks), waiting"));
  // 11.8 s + 60 s make 71.8 s at the next start, beyond the 60 s limit, hence the 1m11.8s in the
  // log.
  rig.clock->Advance(60s);
  rig.Segment(Peaks(5, 0.2f, 0.3f));
  EXPECT_TRUE(rig.log.Contains("[AutoGain] Device mic: Window expired (90 chunks in 1m11.8s), resetting"))
      << rig.log.Text();
  EXPECT_TRUE(rig.log.Contains("Not enough data (5/100 chunks), waiting"));
  rig.clock->Advance(61s);
  // An end event without a start still analyses the 5 held chunks, which is how this test reaches
  // the expiry check in analyse.
  rig.gain->OnVADSegmentEnd("mic", 0);
  EXPECT_TRUE(rig.log.Contains("Window expired, resetting (5/100 chunks)")) << rig.log.Text();
}

TEST(AutoGainTest, EnoughChunksWithoutChangeOpenANewWindowAtNextSpeech) {
  Rig rig;
  rig.Segment(Peaks(100, 0.4f, 0.6f));
  EXPECT_EQ(rig.gain->GetVolumeStats().Chunks, 100);
  rig.gain->OnVADSegmentStart("mic", 0);
  EXPECT_TRUE(rig.log.Contains("Speech started (accumulated chunks: 0)"));
}

TEST(AutoGainTest, OtherDevicesAndNoSubscribers) {
  Rig rig;
  rig.gain->OnVADSegmentStart("other", 0);
  EXPECT_FALSE(rig.gain->InSpeech());
  rig.gain->OnVADSegmentStart("mic", 0);
  rig.gain->OnVADSegmentEnd("other", 0);
  EXPECT_TRUE(rig.gain->InSpeech());
  rig.gain->Unsubscribe(rig.sink);
  rig.Chunk(0.5f);
  EXPECT_EQ(rig.sink->blocks, 0);
  // The microphone is still in speech, but without subscribers the block is neither scaled nor
  // measured.
  EXPECT_EQ(rig.gain->GetVolumeStats().Chunks, 0);
}

TEST(VolumeStatTest, ChunksAndRanks) {
  VolumeStat stat(48000, 2, 20);
  std::vector<float> samples(1920 * 3 + 100, 0.0f);
  samples[5] = -0.7f;
  samples[1920 + 3] = 0.2f;
  stat.Put(samples);
  EXPECT_EQ(stat.ChunkCount(), 3);
  EXPECT_FLOAT_EQ(static_cast<float>(stat.GetMax()), 0.7f);
  EXPECT_EQ(stat.GetTopMinusN(4), 0);
  EXPECT_FLOAT_EQ(static_cast<float>(stat.GetTopMinusN(2)), 0.2f);
  EXPECT_EQ(stat.GetTopMinusN(0), 0);
  // Index 1 (1.4 truncated) of {0, 0.2, 0.7}.
  EXPECT_FLOAT_EQ(static_cast<float>(stat.GetPercentile(0.7)), 0.2f);
  // The 100 samples held from the first call and these 1820 make 1920, which completes the fourth
  // chunk.
  stat.Put(std::vector<float>(1820, 0.0f));
  EXPECT_EQ(stat.ChunkCount(), 4);
  stat.Reset();
  EXPECT_EQ(stat.GetPercentile(0.7), 0);
  EXPECT_EQ(stat.GetMax(), 0);
}

// Real sound: a quiet talker (a sentence at a tenth of its level, over room
// noise) through the real speech detector; the gain goes up in steps and the
// speech comes out louder, never clipped for long and never non-finite.
TEST(AutoGainSpeechTest, QuietTalkerIsRaised) {
  auto speech = vad::testutil::MakeSpeech48("Good morning everyone, thank you for joining the call today.", 0.5);
  if (!speech) GTEST_SKIP() << "espeak-ng or sox missing";
  std::vector<float> mono;
  // The repetitions add up speech: a first analysis needs 100 chunks, and once the gain has left
  // 1.0 another needs 250.
  for (int r = 0; r < 4; ++r) mono.insert(mono.end(), speech->samples.begin(), speech->samples.end());
  for (float& v : mono) v *= 0.1f;
  // Added after the scaling, so the noise keeps its own level and is not cut to a tenth with the
  // speech.
  vad::testutil::AddNoise(mono, 0.002f);
  const auto stereo = vad::testutil::Interleave(mono, mono);

  auto clock = std::make_shared<qv::testing::FakeClock>();
  qv::testing::LogCapture log;
  auto settings = std::make_shared<FakeSettings>(0, false);
  auto gain = NewAutoGainAdjuster("mic", kRate, 2, settings, clock);
  auto sink = std::make_shared<Sink>();
  gain->Subscribe(sink);
  auto detector = vad::vad_detector::NewVADDetector("mic", kRate, 2, vad::vad_detector::DefaultVADParamsSilero());
  ASSERT_TRUE(detector);
  (*detector)->Subscribe(gain);
  // 480 samples per channel are 10 ms at 48 kHz, so two blocks make one 20 ms chunk and the
  // statistics have to work across blocks.
  const int64_t block = 480;
  const int64_t blocks = static_cast<int64_t>(mono.size()) / block;
  // The detector gets each block first, so a segment event it raises during the call reaches the
  // adjuster before that block is measured. The clock moves by the block's 10 ms, which keeps the
  // ramps in step with the sound.
  for (int64_t i = 0; i < blocks; ++i) {
    const auto data = vad::testutil::Block("mic", stereo, 2, kRate, i, block);
    (*detector)->OnAudioData(data);
    gain->OnAudioData(data);
    clock->Advance(10ms);
  }
  (*detector)->Close();
  ASSERT_FALSE(settings->saved.empty()) << log.Text();
  EXPECT_GT(gain->GetTargetGain(), 3.0);
  EXPECT_LE(gain->GetTargetGain(), maxGain);
  EXPECT_GE(log.Count("Gain adjusted"), 1);
  EXPECT_GE(log.Count("Speech started"), 4);
  for (double g : settings->saved) EXPECT_TRUE(std::isfinite(g));
  // The last repetition comes out several times louder than it went in.
  float inPeak = 0, outPeak = 0;
  // Output and input share indexes, since the sink was subscribed before the first block. The
  // position is counted back from the end of the output, which lacks a last incomplete block, and
  // the length is doubled because the samples are stereo.
  const size_t lastRep = sink->all.size() - speech->samples.size() * 2;
  for (size_t i = lastRep; i < sink->all.size(); ++i) {
    ASSERT_TRUE(std::isfinite(sink->all[i]));
    outPeak = std::max(outPeak, std::fabs(sink->all[i]));
    inPeak = std::max(inPeak, std::fabs(stereo[i]));
  }
  EXPECT_GT(outPeak, 3 * inPeak);
}

}  // namespace
}  // namespace qv::recorder::autogain
