#include "recorder/merger/left_right_merger.h"

#include <gtest/gtest.h>

#include "recorder/merger/test_util.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::merger {
namespace {

using namespace std::chrono_literals;
using test::Ramp;

std::shared_ptr<common::AudioRingBuffer> Ring(const std::string& name, double startSec = 0) {
  return std::move(*common::NewAudioRingBuffer(48000, 5, startSec, {.Channels = 1, .Name = name}));
}

class LeftRightMergerTest : public ::testing::Test {
 protected:
  // A timed tick `ms` after the first one.
  AudioData Tick(int64_t ms) { return lr.ProcessTick(t0 + std::chrono::milliseconds(ms)); }
  AudioData Drain() { return lr.ProcessTick(std::nullopt); }

  static std::vector<float> Channel(const AudioData& block, int ch) {
    std::vector<float> out;
    for (size_t i = static_cast<size_t>(ch); i < block.Samples->size(); i += 2) out.push_back((*block.Samples)[i]);
    return out;
  }
  static int64_t Frames(const AudioData& block) { return static_cast<int64_t>(block.Samples->size() / 2); }

  qv::testing::LogCapture log;
  LeftRightMerger lr;
  const Duration t0 = 5000h;
  std::shared_ptr<common::AudioRingBuffer> left = Ring("left");
  std::shared_ptr<common::AudioRingBuffer> right = Ring("right");
  std::vector<qv::Error> fatal;
};

TEST_F(LeftRightMergerTest, FirstTickStartsAtTheOldestFrameAndKeeps100msFromTheClock) {
  lr.SetLeft(left);
  lr.SetRight(right);
  EXPECT_TRUE(Tick(0).DeviceID.empty()) << "no input holds data yet";
  EXPECT_FALSE(lr.Started());
  left->Write(Ramp(0, 9600));
  right->Write(Ramp(500000, 9600));
  const auto none = Tick(0);  // starts the stream at frame 0, clock origin now
  EXPECT_TRUE(lr.Started());
  EXPECT_TRUE(none.DeviceID.empty());
  EXPECT_EQ(none.Position, 0);
  EXPECT_TRUE(Tick(100).Samples->empty()) << "nothing until 100 ms of clock time";
  const auto block = Tick(150);
  EXPECT_EQ(block.DeviceID, "merged");
  EXPECT_EQ(block.Position, 0);
  EXPECT_EQ(block.SampleRate, 48000);
  EXPECT_EQ(block.Channels, 2);
  EXPECT_EQ(Channel(block, 0), Ramp(0, 2400));
  EXPECT_EQ(Channel(block, 1), Ramp(500000, 2400));
  const auto next = Tick(170);
  EXPECT_EQ(next.Position, 2400);
  EXPECT_EQ(Channel(next, 0), Ramp(2400, 960));
}

TEST_F(LeftRightMergerTest, TheStreamFollowsTheLowestHeadAndSilenceForAMissingInput) {
  // Only the left input: the right channel is silence.
  lr.SetLeft(left);
  left->Write(Ramp(0, 4800));
  Tick(0);
  const auto only = Tick(500);  // clock allows 19200, the left head is at 4800
  EXPECT_EQ(Channel(only, 0), Ramp(0, 4800));
  EXPECT_EQ(Channel(only, 1), std::vector<float>(4800, 0.0f));

  // Both inputs, the right one 200 ms behind the left: the stream follows the
  // right head; the left frames beyond it wait.
  auto r = Ring("right", 0.1);  // starts at frame 4800
  lr.SetRight(r);
  left->Write(Ramp(4800, 14400));  // left head 19200
  r->Write(Ramp(900000, 4800));    // right head 9600
  const auto both = Tick(520);
  EXPECT_EQ(both.Position, 4800);
  EXPECT_EQ(Channel(both, 0), Ramp(4800, 4800));
  EXPECT_EQ(Channel(both, 1), Ramp(900000, 4800));
  r->Write(Ramp(904800, 9600));  // right head 19200
  const auto rest = Tick(540);
  EXPECT_EQ(rest.Position, 9600);
  EXPECT_EQ(Channel(rest, 0), Ramp(9600, 9600));
  EXPECT_EQ(Channel(rest, 1), Ramp(904800, 9600));
}

TEST_F(LeftRightMergerTest, ALaggingInputIsLoggedEvery3sAndStillWaitedFor) {
  lr.SetLeft(left);
  left->Write(Ramp(0, 960));
  Tick(0);
  // 400 ms behind: 0.5 s of clock, head at 960 + 4800 = 5760, nowFrames 24000.
  left->Write(Ramp(960, 4800));
  const auto block = Tick(500);
  EXPECT_EQ(block.Position + Frames(block), 5760) << "the stream waits for the lagging input";
  EXPECT_EQ(log.Count("[LeftRightMerger] DIAG: left buffer lagging, head=5760 nowFrames=24000 lag=380ms available=5760 "
                      "processedPos=0"),
            1);
  Tick(520);
  left->Write(Ramp(5760, 148800 - 5760));  // keep it about 400 ms behind
  Tick(3499);
  EXPECT_EQ(log.Count("left buffer lagging"), 1);
  Tick(3500);
  EXPECT_EQ(log.Count("left buffer lagging"), 2);
  EXPECT_FALSE(log.Contains("stalled"));
}

// A device that stops delivering: the stream waits until it is more than 1 s
// behind, then moves on with silence for it by at most 500 ms a tick; that
// silence moves its head, so it holds the stream again until 1 s behind.
TEST_F(LeftRightMergerTest, AStalledInputIsReadAsSilenceAtMost500msATick) {
  lr.SetLeft(left);
  lr.SetRight(right);
  left->Write(Ramp(0, 4800));
  right->Write(Ramp(0, 4800));
  Tick(0);
  ASSERT_EQ(Frames(Tick(200)), 4800);
  EXPECT_TRUE(Tick(1100).Samples->empty()) << "held back until the input is 1 s behind";
  // Keep the right input live: it follows the clock.
  right->Write(Ramp(4800, 52800 - 4800));  // head 52800 = 1.1 s
  const auto block = Tick(1101);  // left head 4800, nowFrames 52848: stalled
  EXPECT_EQ(log.Count("[LeftRightMerger] ERROR: left channel stalled, head=4800 nowFrames=52848 diff=1001ms"), 1);
  EXPECT_EQ(block.Position, 4800);
  EXPECT_EQ(Frames(block), 24000) << "at most 500 ms per tick";
  EXPECT_EQ(Channel(block, 0), std::vector<float>(24000, 0.0f));
  EXPECT_EQ(Channel(block, 1), Ramp(4800, 24000));
  EXPECT_EQ(left->GetPosition(), 28800) << "the silence moved the stalled ring's head";
  // The left head is now 0.5 s behind: live again, it holds the stream.
  EXPECT_TRUE(Tick(1120).Samples->empty());
  EXPECT_EQ(log.Count("stalled"), 1);
  EXPECT_FALSE(log.Contains("both channels stalled"));
}

TEST_F(LeftRightMergerTest, BothStalledLogsOnceEvery3s) {
  lr.SetLeft(left);
  lr.SetRight(right);
  left->Write(Ramp(0, 480));
  right->Write(Ramp(0, 480));
  Tick(0);
  const auto block = Tick(2000);  // both 1.99 s behind
  EXPECT_EQ(block.Position, 0);
  EXPECT_EQ(Frames(block), 24000);
  EXPECT_EQ(Channel(block, 0)[479], Ramp(479, 1)[0]);
  EXPECT_EQ(Channel(block, 0)[480], 0.0f);
  EXPECT_EQ(log.Count("[LeftRightMerger] ERROR: both channels stalled"), 1);
  Tick(2020);
  EXPECT_EQ(log.Count("both channels stalled"), 1);
}

TEST_F(LeftRightMergerTest, WithBothInputsUnsetTimedTicksEmitSilenceAndDrainNothing) {
  lr.SetLeft(left);
  left->Write(Ramp(0, 4800));
  Tick(0);
  ASSERT_EQ(Frames(Tick(200)), 4800);
  lr.SetLeft(nullptr);
  const auto silence = Tick(400);
  EXPECT_EQ(silence.Position, 4800);
  EXPECT_EQ(Frames(silence), 19200 - 4800 - 4800) << "up to 100 ms behind the clock";
  EXPECT_EQ(*silence.Samples, std::vector<float>(2 * 9600, 0.0f));
  EXPECT_TRUE(Drain().Samples->empty());
}

TEST_F(LeftRightMergerTest, DrainEmitsUpToTheLowestHeadInOneBlock) {
  lr.SetLeft(left);
  lr.SetRight(right);
  left->Write(Ramp(0, 960));
  right->Write(Ramp(100, 960));
  Tick(0);
  left->Write(Ramp(960, 100000));  // 2 s more than the clock allows, and more than 500 ms
  right->Write(Ramp(1060, 90000));
  const auto block = Drain();
  EXPECT_EQ(block.Position, 0);
  EXPECT_EQ(Frames(block), 90960) << "no 500 ms limit, up to the lowest head";
  EXPECT_EQ(Channel(block, 0), Ramp(0, 90960));
  EXPECT_EQ(Channel(block, 1), Ramp(100, 90960));
  EXPECT_TRUE(Drain().Samples->empty());
}

// Frames overwritten before they were read are lost: the error is logged, the
// lost stretch becomes silence, what the ring still holds is kept, and the
// owner hears of the loss once, however many ticks meet it.
TEST_F(LeftRightMergerTest, OverwrittenInputReportsTheLossOnceAndKeepsWhatIsHeld) {
  lr.SetLeft(left);
  lr.SetOnFatalError([&](const qv::Error& e) { fatal.push_back(e); });
  left->Write(Ramp(0, 960));
  Tick(0);
  left->Write(Ramp(960, 299040));  // head 300000: frames below 60000 are gone
  const auto first = Tick(6300);   // allows up to 24000 frames from 0
  EXPECT_EQ(first.Position, 0);
  EXPECT_EQ(Channel(first, 0), std::vector<float>(24000, 0.0f));
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_TRUE(fatal[0].Is(common::ErrBufferOverflow));
  EXPECT_EQ(log.Count("[LeftRightMerger] FATAL: buffer overflow detected"), 1);
  EXPECT_EQ(log.Count("[LeftRightMerger] read error: ring buffer overflow: requested data was overwritten: "
                      "buffer=left, requested from=0 but tail=60000"),
            1);

  // The next tick straddles the tail: silence below it, the data above it.
  const auto second = Tick(6320);
  EXPECT_EQ(second.Position, 24000);
  std::vector<float> expected(36000, 0.0f);
  const auto held = Ramp(60000, 12000);
  expected.insert(expected.end(), held.begin(), held.end());
  EXPECT_EQ(Frames(second), 24000);
  EXPECT_EQ(Channel(second, 0), std::vector<float>(expected.begin() + 0, expected.begin() + 24000))
      << "frames 24000..48000 are all lost";
  const auto third = Tick(6340);
  EXPECT_EQ(third.Position, 48000);
  EXPECT_EQ(Channel(third, 0), std::vector<float>(expected.begin() + 24000, expected.end()));
  EXPECT_EQ(fatal.size(), 1u) << "reported once";
  EXPECT_EQ(log.Count("FATAL"), 1);
  EXPECT_EQ(log.Count("read error"), 3) << "every failed read is logged";
}

}  // namespace
}  // namespace qv::recorder::merger
