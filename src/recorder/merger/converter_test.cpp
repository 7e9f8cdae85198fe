/*
 * Checks both converters by pushing blocks in and comparing what a recording sink receives, the
 * position counter and the captured log lines. Resampled output must equal, sample for sample,
 * that of a bare stream resampler fed the same blocks, so no filter values are written into the
 * tests. A fake clock drives the warning and refusal intervals, so the tests need not wait in real
 * time.
 */
#include "recorder/merger/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "recorder/merger/test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::merger {
namespace {

using namespace std::chrono_literals;
using test::Block;
using test::Sink;

std::vector<float> Sine(double freq, int rate, int64_t n, double phase = 0) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    v[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * double(i) / rate + phase));
  }
  return v;
}

// Feeds `signal` (interleaved, `channels`) in 10 ms blocks, the first at
// timeline position `start` (frames at `rate`).
template <typename C>
void FeedInBlocks(C& conv, const std::vector<float>& signal, int rate, int channels, int64_t start = 0) {
  // step counts samples while the stated position counts frames, hence the division by channels
  // below: at 44100 Hz stereo a block is 882 samples and the second one lies at start + 441. A
  // step of whole frames keeps the partial-frame check from firing. rate must be at least 100, or
  // step is 0 and the loop never ends.
  const size_t step = static_cast<size_t>(rate / 100 * channels);
  for (size_t pos = 0; pos < signal.size(); pos += step) {
    const size_t end = std::min(signal.size(), pos + step);
    conv.OnAudioData(Block(std::vector<float>(signal.begin() + pos, signal.begin() + end), "mic",
                           start + static_cast<int64_t>(pos) / channels));
  }
}

// The output a bare resampler gives for the same blocks.
std::vector<float> Reference(const std::vector<float>& mono, int rate, int blockFrames) {
  auto r = common::NewStreamResampler(rate, 48000);
  std::vector<float> out;
  for (size_t pos = 0; pos < mono.size(); pos += static_cast<size_t>(blockFrames)) {
    const size_t end = std::min(mono.size(), pos + blockFrames);
    r.PutData(common::MakeSampleBlock(std::vector<float>(mono.begin() + pos, mono.begin() + end)));
    // Output is taken after each block without a flush, as the converters do, so both sides
    // withhold the same look-ahead and the lengths match as well as the values.
    auto got = r.GetData(false);
    out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

// gtest builds a new fixture for each test, so log, clock and sink do not carry over from one to
// the next.
class ConverterTest : public ::testing::Test {
 protected:
  qv::testing::LogCapture log;
  std::shared_ptr<qv::testing::FakeClock> clock = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

// The blocks follow one another from `start` (48 kHz frames), in the
// converter's output format.
void ExpectContiguous(const std::vector<AudioData>& blocks, int channels, int64_t start = 0) {
  // An empty list passes, so a test that needs output has to check for that itself.
  int64_t next = start;
  for (const auto& b : blocks) {
    EXPECT_EQ(b.Position, next);
    EXPECT_EQ(b.SampleRate, 48000);
    EXPECT_EQ(b.Channels, channels);
    next += static_cast<int64_t>(b.Samples->size()) / channels;
  }
}

// The first block sets where the output lies; later blocks follow it, as the
// device's stream has no gaps (a later input position is not looked at).
TEST_F(ConverterTest, MonoAt48kPassesTheBlockItselfAtItsPlaceOnTheTimeline) {
  auto conv = NewConverter48Mono("mic", 48000, 1, clock);
  conv->Subscribe(sink);
  const auto first = Block(test::Ramp(0, 480), "mic", 123456);
  conv->OnAudioData(first);
  // Position 999 disagrees with the first block, yet the output must go on at 123936, 480 frames
  // after 123456.
  conv->OnAudioData(Block(test::Ramp(480, 480), "mic", 999));
  const auto blocks = sink->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Samples.get(), first.Samples.get()) << "mono 48 kHz input is not copied";
  EXPECT_EQ(blocks[0].DeviceID, "mic");
  ExpectContiguous(blocks, 1, 123456);
  EXPECT_EQ(conv->GetPosition(), 123456 + 960);
  EXPECT_EQ(log.Count("[Converter48Mono] Device mic: created (rate=48000→48000, ch=1→1)"), 1);
  EXPECT_EQ(log.Count("[Converter48Mono] Device mic: subscriber added, total=1"), 1);
}

TEST_F(ConverterTest, MonoDownMixesTheMeanOfEachFrame) {
  auto conv = NewConverter48Mono("mic", 48000, 3, clock);
  conv->Subscribe(sink);
  // Three channels take the general summing loop; two would go to MixStereo. The expected values
  // add in the same order as that loop, so exact float equality holds.
  conv->OnAudioData(Block({0.3f, 0.6f, 0.9f, -1.0f, 0.5f, 0.2f}));
  const auto samples = sink->Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0], (0.3f + 0.6f + 0.9f) / 3.0f);
  EXPECT_EQ(samples[1], (-1.0f + 0.5f + 0.2f) / 3.0f);
}

TEST_F(ConverterTest, MonoResamplesLikeTheStreamResampler) {
  struct Case {
    int rate;
    int channels;
  };
  for (const Case c : {Case{16000, 1}, Case{44100, 2}, Case{96000, 1}}) {
    SCOPED_TRACE(c.rate);
    auto out = std::make_shared<Sink>();
    auto conv = NewConverter48Mono("mic", c.rate, c.channels, clock);
    conv->Subscribe(out);
    const auto mono = Sine(440, c.rate, c.rate / 2);
    std::vector<float> interleaved;
    for (float s : mono) {
      // Identical channels have the signal itself as their mean, so the mono reference applies to
      // the stereo case too.
      for (int ch = 0; ch < c.channels; ++ch) interleaved.push_back(s);
    }
    FeedInBlocks(*conv, interleaved, c.rate, c.channels);
    EXPECT_EQ(out->Samples(), Reference(mono, c.rate, c.rate / 100));
    ExpectContiguous(out->Blocks(), 1);
    // Half a second in; all but the resampler's look-ahead comes out.
    EXPECT_NEAR(static_cast<double>(conv->GetPosition()), 24000, 200);
  }
}

// A device that starts 12.5 s (or a fraction of a frame) into the session:
// its 48 kHz output lies at the same moment, whatever the device's rate, also
// when the resampler holds the first block back as look-ahead, and again
// after a reset.
TEST_F(ConverterTest, OutputStartsWhereTheFirstInputLiesOnTheTimeline) {
  struct Case {
    int rate;
    int64_t start;     // at the device's rate
    int64_t start48k;  // the same moment at 48 kHz, to the nearest frame
  };
  // 12.5 s is 200000 frames at 16000 Hz and 551250 at 44100 Hz, both 600000 at 48 kHz. Two cases
  // test the rounding: 7 at 44100 Hz scales to 7.62 and becomes 8, and 1200001 at 96000 Hz scales
  // to 600000.5 and rounds up.
  for (const Case c : {Case{16000, 200000, 600000}, Case{44100, 551250, 600000}, Case{44100, 7, 8},
                       Case{96000, 1200001, 600001}, Case{48000, 600000, 600000}}) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.start);
    auto mono = NewConverter48Mono("mic", c.rate, 1, clock);
    auto stereo = NewConverter48("mic", c.rate, 2, clock);
    auto monoOut = std::make_shared<Sink>();
    auto stereoOut = std::make_shared<Sink>();
    mono->Subscribe(monoOut);
    stereo->Subscribe(stereoOut);
    const auto signal = Sine(440, c.rate, c.rate / 5);
    std::vector<float> interleaved;
    for (float s : signal) interleaved.insert(interleaved.end(), {s, s});
    FeedInBlocks(*mono, signal, c.rate, 1, c.start);
    FeedInBlocks(*stereo, interleaved, c.rate, 2, c.start);
    ASSERT_FALSE(monoOut->Blocks().empty());
    ExpectContiguous(monoOut->Blocks(), 1, c.start48k);
    ExpectContiguous(stereoOut->Blocks(), 2, c.start48k);

    mono->Reset();
    stereo->Reset();
    // The old sink stays subscribed, so a fresh one is needed to see just the blocks after the
    // reset.
    monoOut = std::make_shared<Sink>();
    mono->Subscribe(monoOut);
    // A whole second more of input moves the output by exactly 48000 frames, whatever fraction
    // start leaves, so the expected value needs no rounding of its own.
    FeedInBlocks(*mono, signal, c.rate, 1, c.start + c.rate);  // a second later
    ASSERT_FALSE(monoOut->Blocks().empty());
    EXPECT_EQ(monoOut->Blocks().front().Position, c.start48k + 48000) << "a reset places the output again";
  }
}

TEST_F(ConverterTest, ShortFirstBlockGivesNothingAndKeepsThePosition) {
  auto conv = NewConverter48Mono("mic", 16000, 1, clock);
  conv->Subscribe(sink);
  // Four samples are 0.25 ms, too few to get past the look-ahead; with nothing put out, the
  // position must not advance.
  conv->OnAudioData(Block(Sine(300, 16000, 4)));
  EXPECT_TRUE(sink->Blocks().empty());
  EXPECT_EQ(conv->GetPosition(), 0);
}

TEST_F(ConverterTest, StereoKeepsChannelsAndResamplesEachOnItsOwn) {
  auto conv = NewConverter48("spk", 44100, 2, clock);
  conv->Subscribe(sink);
  const auto left = Sine(440, 44100, 22050);
  // Pitch and phase differ from the left channel, so swapped or mixed channels would fail the
  // comparison.
  const auto right = Sine(1000, 44100, 22050, 1.0);
  std::vector<float> interleaved;
  for (size_t i = 0; i < left.size(); ++i) {
    interleaved.push_back(left[i]);
    interleaved.push_back(right[i]);
  }
  FeedInBlocks(*conv, interleaved, 44100, 2);
  // 441 frames match the 10 ms blocks of FeedInBlocks, so the reference resampler gets its input
  // in the same portions.
  const auto refL = Reference(left, 44100, 441);
  const auto refR = Reference(right, 44100, 441);
  const auto out = sink->Samples();
  ASSERT_EQ(out.size(), refL.size() * 2);
  for (size_t i = 0; i < refL.size(); ++i) {
    ASSERT_EQ(out[2 * i], refL[i]) << i;
    ASSERT_EQ(out[2 * i + 1], refR[i]) << i;
  }
  ExpectContiguous(sink->Blocks(), 2);
  // FeedInBlocks labels its blocks mic, so finding spk shows that Converter48 stamps its own
  // device name.
  for (const auto& b : sink->Blocks()) EXPECT_EQ(b.DeviceID, "spk");
  EXPECT_EQ(log.Count("[Converter48] Device spk: created (rate=44100→48000, ch=2 preserved, 2 resamplers)"), 1);
}

TEST_F(ConverterTest, StereoAt48kPassesTheBlockItself) {
  auto conv = NewConverter48("spk", 48000, 2, clock);
  conv->Subscribe(sink);
  const auto in = Block(test::Ramp(0, 960));
  conv->OnAudioData(in);
  ASSERT_EQ(sink->Blocks().size(), 1u);
  EXPECT_EQ(sink->Blocks()[0].Samples.get(), in.Samples.get());
  EXPECT_EQ(conv->GetPosition(), 480);
  EXPECT_EQ(log.Count("[Converter48] Device spk: created (rate=48000→48000, ch=2 preserved, no resampling)"), 1);
}

TEST_F(ConverterTest, WithoutSubscribersBlocksAreDroppedAndTheMonoConverterWarnsEvery30s) {
  auto mono = NewConverter48Mono("mic", 48000, 2, clock);
  auto stereo = NewConverter48("spk", 48000, 2, clock);
  // Only the first of these blocks warns, and warning clears the counters. That relies on the fake
  // clock starting at least 30 s after the epoch, because the last warning time starts at 0.
  for (int i = 0; i < 3; ++i) {
    mono->OnAudioData(Block(std::vector<float>(960, 0.1f)));
    stereo->OnAudioData(Block(std::vector<float>(960, 0.1f)));
  }
  EXPECT_EQ(mono->GetPosition(), 0);
  EXPECT_EQ(stereo->GetPosition(), 0);
  EXPECT_EQ(log.Count("[Converter48Mono] WARNING: Device mic has no subscribers! inputSamples=960, calls=1"), 1);
  clock->Advance(29s);
  mono->OnAudioData(Block(std::vector<float>(960, 0.1f)));
  EXPECT_EQ(log.Count("has no subscribers"), 1);
  clock->Advance(1s);
  mono->OnAudioData(Block(std::vector<float>(960, 0.1f)));
  // Two blocks left from the loop, one at 29 s and this one make 4 calls of 960 samples, 3840 in
  // all.
  EXPECT_EQ(log.Count("[Converter48Mono] WARNING: Device mic has no subscribers! inputSamples=3840, calls=4"), 1);
  // The closing bracket in the search text keeps the mono converter's lines out of the count.
  EXPECT_EQ(log.Count("[Converter48]"), 1) << "only its creation line";
}

// A device that came back in another format: its blocks are refused, not
// misread, with an error line at most every 3 s.
TEST_F(ConverterTest, BlocksOfAnotherFormatAreRefused) {
  struct Case {
    const char* name;
    AudioData block;
    const char* line;
  };
  // The last block conflicts in neither rate nor channel count, so only the frame check refuses
  // it: 961 samples are 480 stereo frames and one left over.
  const Case cases[] = {
      {"rate", Block(std::vector<float>(960, 0.1f), "mic", 0, 44100, 2),
       "ERROR: Device mic: block of 44100 Hz, 2 ch refused, expected 48000 Hz, 2 ch (refused blocks: 1)"},
      {"channels", Block(std::vector<float>(960, 0.1f), "mic", 0, 48000, 1),
       "ERROR: Device mic: block of 48000 Hz, 1 ch refused, expected 48000 Hz, 2 ch (refused blocks: 1)"},
      {"partial frame", Block(std::vector<float>(961, 0.1f)),
       "ERROR: Device mic: block of 961 samples is not whole 2-channel frames, refused (refused blocks: 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log counts would add up over the cases, so each starts from an empty log, and its new
    // converters have not reported a refusal yet.
    log.Clear();
    auto out = std::make_shared<Sink>();
    auto mono = NewConverter48Mono("mic", 48000, 2, clock);
    auto stereo = NewConverter48("mic", 48000, 2, clock);
    mono->Subscribe(out);
    stereo->Subscribe(out);
    mono->OnAudioData(c.block);
    stereo->OnAudioData(c.block);
    EXPECT_TRUE(out->Blocks().empty());
    EXPECT_EQ(mono->GetPosition(), 0);
    EXPECT_EQ(stereo->GetPosition(), 0);
    EXPECT_EQ(log.Count(std::string("[Converter48Mono] ") + c.line), 1);
    EXPECT_EQ(log.Count(std::string("[Converter48] ") + c.line), 1);
    // The refusals after the first come at 0 s, 2 s and 3 s. The limit runs from the first line,
    // so the last of them is reported, with all 3 counted.
    mono->OnAudioData(c.block);
    clock->Advance(2s);
    mono->OnAudioData(c.block);
    EXPECT_EQ(log.Count("[Converter48Mono] ERROR"), 1) << "rate-limited";
    clock->Advance(1s);
    mono->OnAudioData(c.block);
    EXPECT_EQ(log.Count("(refused blocks: 3)"), 1);
    // A block in the right format (stated or not) still passes.
    mono->OnAudioData(Block(std::vector<float>(960, 0.1f), "mic", 0, 48000, 2));
    mono->OnAudioData(Block(std::vector<float>(960, 0.1f)));
    // Two accepted blocks of 480 frames each; the refused ones added nothing.
    EXPECT_EQ(mono->GetPosition(), 960);
  }
}

TEST_F(ConverterTest, ResetStartsTheStreamOver) {
  auto conv = NewConverter48Mono("mic", 16000, 1, clock);
  conv->Subscribe(sink);
  const auto signal = Sine(440, 16000, 1600);
  FeedInBlocks(*conv, signal, 16000, 1);
  const auto firstRun = sink->Samples();
  ASSERT_GT(conv->GetPosition(), 0);
  conv->Reset();
  EXPECT_EQ(conv->GetPosition(), 0);
  auto again = std::make_shared<Sink>();
  conv->Unsubscribe(sink);
  conv->Subscribe(again);
  FeedInBlocks(*conv, signal, 16000, 1);
  // Equal samples show that the resampler's held input was dropped too; leftovers would change the
  // start of the second run.
  EXPECT_EQ(again->Samples(), firstRun);
  EXPECT_EQ(again->Blocks().front().Position, 0);
  EXPECT_EQ(log.Count("[Converter48Mono] Device mic: state reset"), 1);
}

TEST_F(ConverterTest, UnsubscribeRemovesEveryEntryAndCloseEndsStereoDelivery) {
  auto mono = NewConverter48Mono("mic", 48000, 1, clock);
  mono->Subscribe(sink);
  mono->Subscribe(sink);
  mono->OnAudioData(Block({0.5f}));
  EXPECT_EQ(sink->Blocks().size(), 2u) << "one subscriber added twice is called twice";
  mono->Unsubscribe(sink);
  EXPECT_EQ(log.Count("[Converter48Mono] Device mic: subscriber removed, total=0"), 1);

  auto stereo = NewConverter48("spk", 48000, 2, clock);
  auto out = std::make_shared<Sink>();
  stereo->Subscribe(out);
  // Closed before its first block, so anything in out would have come through a subscriber that
  // Close left behind.
  stereo->Close();
  stereo->OnAudioData(Block({0.5f, 0.5f}));
  EXPECT_TRUE(out->Blocks().empty());
  EXPECT_EQ(log.Count("[Converter48] Device spk: closed"), 1);
}

}  // namespace
}  // namespace qv::recorder::merger
