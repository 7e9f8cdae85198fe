/*
 * Feeds hand-built sample blocks into a MicEnhancer and checks the audio it forwards together with
 * the log lines it writes. The fixture swaps in a CapturedLog as log output for the length of a
 * test, and a Recorder subscribed to the enhancer keeps the blocks it is handed. Forwarding
 * happens inside the call that sends a block, so results can be read right after Send. The
 * expected values rest on frame counts: the 100 ms fade is 100 frames at 1000 Hz and 4800 frames
 * at 48000 Hz.
 */
#include "recorder/multi_record/mic_enhancer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.h"

namespace qv::recorder::multi_record {
namespace {

// Collects log lines without their time prefix.
class CapturedLog final : public qv::LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. substr
    // throws std::out_of_range for a shorter line, so a line without the prefix breaks the
    // capture.
    std::string text(line.substr(20));  // "YYYY/MM/DD hh:mm:ss "
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines_.push_back(std::move(text));
  }
  // Hands out a copy taken under the lock, so a caller can walk it while other threads still log.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Stores blocks without a lock of its own: a test that feeds from another thread has to join that
// thread before it reads them.
class Recorder final : public DeviceDataSubscriber {
 public:
  void OnAudioData(const AudioData& data) override { blocks.push_back(data); }
  // All forwarded samples in order.
  std::vector<float> All() const {
    std::vector<float> v;
    for (const auto& b : blocks) v.insert(v.end(), b.Samples->begin(), b.Samples->end());
    return v;
  }
  std::vector<AudioData> blocks;
};

class MicEnhancerTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = qv::SetLogOutput(log_); }
  void TearDown() override { qv::SetLogOutput(previous_); }

  std::shared_ptr<MicEnhancer> Make(int rate, int channels) {
    auto e = NewMicEnhancer({.DeviceID = "mic1"}, rate, channels);
    e->Subscribe(out_);
    // Drops the "subscriber added, total=1" line, so the logs a test compares begin after the
    // setup.
    log_->Clear();
    return e;
  }

  // Sends one block at position `pos`.
  static void Send(MicEnhancer& e, int64_t pos, std::vector<float> samples) {
    // SampleRate and Channels stay unset; the enhancer works from the rate and channel count it
    // was built with.
    e.OnAudioData({.DeviceID = "mic1", .Position = pos, .Samples = MakeSampleBlock(std::move(samples))});
  }

  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::shared_ptr<qv::LogOutput> previous_;
  std::shared_ptr<Recorder> out_ = std::make_shared<Recorder>();
};

TEST_F(MicEnhancerTest, ClippingThresholdAndItsLogLines) {
  auto e = Make(1000, 1);
  Send(*e, 0, std::vector<float>(200, 0.1f));  // finishes the 100-frame fade-in
  log_->Clear();

  // The clipped share is judged as a whole percentage: 610 of 1000 samples give 61 and mute the
  // block, while 609 give 60.9, which is logged as 60 and passes.
  std::vector<float> clip61(1000, 0.2f), clip60(1000, 0.2f);
  for (int i = 0; i < 610; ++i) clip61[i] = (i % 2) ? 1.0f : -1.0f;
  // The 305 samples of -0.99995 must count as clipped too: without them the share would be 30 %,
  // not the 60 % in the log.
  for (int i = 0; i < 609; ++i) clip60[i] = (i % 2) ? 1.0f : -0.99995f;
  Send(*e, 200, clip61);
  Send(*e, 1200, clip61);  // still clipping: no second line
  Send(*e, 2200, clip60);
  ASSERT_EQ(out_->blocks.size(), 4u);
  EXPECT_EQ(*out_->blocks[1].Samples, std::vector<float>(1000, 0.0f));
  EXPECT_EQ(*out_->blocks[2].Samples, std::vector<float>(1000, 0.0f));
  EXPECT_EQ(*out_->blocks[3].Samples, clip60);  // 60 % passes unchanged
  // The frame in the last line counts frames the fade has handled, not the stream position: 200
  // from the first block and none from the two muted ones, although this block sits at position
  // 2200.
  EXPECT_EQ(log_->Lines(), (std::vector<std::string>{
                               "[MicEnhancer] Device mic1: CLIPPING DETECTED (61% samples clipped), muting output",
                               "[MicEnhancer] Device mic1: clipping ended (60% samples clipped), resuming normal output",
                               // The first clean block that begins after the fade marks it complete.
                               "[MicEnhancer] Device mic1: fadein complete at frame 200",
                           }));
}

TEST_F(MicEnhancerTest, PeakOfExactlyHalfIsNoPeak) {
  auto e = Make(48000, 1);
  Send(*e, 0, std::vector<float>(6000, 0.5f));
  const auto& s = *out_->blocks.at(0).Samples;
  // Frame 0 is scaled by 1e-7 rather than by zero. Frame 2400 gets 2400 / 4800 = 0.5, so 0.25
  // comes out, and from frame 4800 on samples pass exactly.
  EXPECT_EQ(s[0], 0.5f * 1e-7f);
  EXPECT_NEAR(s[2400], 0.25f, 1e-6f);
  EXPECT_LT(s[4799], 0.5f);
  EXPECT_EQ(s[4800], 0.5f);
  EXPECT_EQ(s[5999], 0.5f);
  EXPECT_EQ(log_->Lines().at(0), "[MicEnhancer] Device mic1: no peak, fadein=100ms");
}

TEST_F(MicEnhancerTest, PeakMutesThenFadesIn) {
  auto e = Make(48000, 1);
  for (int64_t pos = 0; pos < 20000; pos += 480) {
    std::vector<float> block(480, 0.25f);
    // The magnitude decides: a single sample of -0.6 in the first block is enough to mute.
    if (pos == 0) block[0] = -0.6f;
    Send(*e, pos, block);
  }
  const auto all = out_->All();
  EXPECT_EQ(all[0], -0.6f * 1e-7f);
  // The 200 ms mute covers frames 0 to 9599. Frame 9600 is the fade's own frame 0, whose factor is
  // the same 1e-7.
  for (int f : {1, 5000, 9599, 9600}) EXPECT_EQ(all[f], 0.25f * 1e-7f) << f;
  // 2400 frames into a fade of 4800: 0.25 * 0.5 = 0.125.
  EXPECT_NEAR(all[12000], 0.125f, 1e-6f);
  for (int f : {14400, 14401, 19999}) EXPECT_EQ(all[f], 0.25f) << f;
  // Frame 14400 is 9600 + 4800 and also the start of block 30 (30 * 480), so that block reports
  // the completion.
  EXPECT_EQ(log_->Lines(), (std::vector<std::string>{
                               "[MicEnhancer] Device mic1: peak detected, mute=200ms + fadein=100ms",
                               "[MicEnhancer] Device mic1: fadein complete at frame 14400",
                           }));
  // Positions and the device id pass through.
  EXPECT_EQ(out_->blocks[3].Position, 1440);
  EXPECT_EQ(out_->blocks[3].DeviceID, "mic1");
}

TEST_F(MicEnhancerTest, BlocksWithoutSubscribersAreDroppedWithoutEffect) {
  // Built without Make, which would subscribe out_ before the first block.
  auto e = NewMicEnhancer({.DeviceID = "mic1"}, 1000, 1);
  Send(*e, 0, std::vector<float>(500, 0.9f));  // a peak nobody hears
  EXPECT_TRUE(log_->Lines().empty());
  e->Subscribe(out_);
  Send(*e, 500, std::vector<float>(200, 0.1f));  // the first examined block: no peak
  ASSERT_EQ(out_->blocks.size(), 1u);
  EXPECT_EQ(out_->blocks[0].Position, 500);
  const auto& s = *out_->blocks[0].Samples;
  EXPECT_EQ(s[0], 0.1f * 1e-7f);  // the fade starts here, not 500 frames earlier
  EXPECT_EQ(s[100], 0.1f);
  EXPECT_EQ(log_->Lines(), (std::vector<std::string>{
                               "[MicEnhancer] Device mic1: subscriber added, total=1",
                               "[MicEnhancer] Device mic1: no peak, fadein=100ms",
                           }));
}

TEST_F(MicEnhancerTest, ClippedBlocksDoNotAdvanceTheFade) {
  auto e = Make(1000, 1);
  // Takes the fade through frames 0 to 49. With the clipped block not counted, the next clean one
  // covers frames 50 to 99, with factors from 0.5 to 0.99.
  Send(*e, 0, std::vector<float>(50, 0.2f));
  Send(*e, 50, std::vector<float>(50, 1.0f));  // clipped: zeroed
  Send(*e, 100, std::vector<float>(50, 0.2f));
  ASSERT_EQ(out_->blocks.size(), 3u);
  EXPECT_EQ(*out_->blocks[1].Samples, std::vector<float>(50, 0.0f));
  const auto& resumed = *out_->blocks[2].Samples;
  // Frame 50 of the fade, not frame 100.
  EXPECT_NEAR(resumed[0], 0.2f * 0.5f, 1e-6f);
  EXPECT_NEAR(resumed[49], 0.2f * 0.99f, 1e-6f);
  // The fade ends with the next clean frames; the block starting at 100
  // processed frames reports completion.
  Send(*e, 150, std::vector<float>(10, 0.2f));
  EXPECT_EQ(log_->Lines().back(), "[MicEnhancer] Device mic1: fadein complete at frame 100");
}

TEST_F(MicEnhancerTest, ChannelLayouts) {
  // Channels 0 is mono.
  auto mono = Make(1000, 1);
  auto zero = NewMicEnhancer({.DeviceID = "mic1"}, 1000, 0);
  auto zeroOut = std::make_shared<Recorder>();
  zero->Subscribe(zeroOut);
  std::vector<float> in(150, 0.3f);
  Send(*mono, 0, in);
  Send(*zero, 0, in);
  EXPECT_EQ(zeroOut->All(), out_->All());

  // Stereo: one factor per frame; the fade counts frames, not samples.
  auto stereoOut = std::make_shared<Recorder>();
  auto stereo = NewMicEnhancer({.DeviceID = "mic1"}, 1000, 2);
  stereo->Subscribe(stereoOut);
  // 300 interleaved samples are 150 frames; samples 100 and 101 are the two channels of frame 50.
  Send(*stereo, 0, std::vector<float>(300, 0.3f));
  const auto& s = *stereoOut->blocks[0].Samples;
  EXPECT_EQ(s[100], s[101]);
  EXPECT_NEAR(s[100], 0.3f * 0.5f, 1e-6f);  // frame 50 of 100
  EXPECT_EQ(s[200], 0.3f);                  // frame 100
}

TEST_F(MicEnhancerTest, EmptyFirstBlockEndsThePeakCheck) {
  auto e = Make(1000, 1);
  // The peak decision falls on the first block whatever its size. An empty one holds no peak and
  // is still forwarded, so the 0.9 that follows merely fades in.
  Send(*e, 0, {});
  Send(*e, 0, std::vector<float>(200, 0.9f));  // a peak, but too late
  const auto& s = *out_->blocks.at(1).Samples;
  EXPECT_EQ(out_->blocks[0].Samples->size(), 0u);
  EXPECT_NEAR(s[50], 0.45f, 1e-6f);  // fading, not muted
  EXPECT_EQ(s[100], 0.9f);
  EXPECT_EQ(log_->Lines().at(0), "[MicEnhancer] Device mic1: no peak, fadein=100ms");
}

TEST_F(MicEnhancerTest, InputIsLeftUnchangedAndOneCopyIsShared) {
  auto e = Make(1000, 1);
  auto second = std::make_shared<Recorder>();
  e->Subscribe(second);
  e->Subscribe(second);  // added twice: called twice
  auto input = MakeSampleBlock(std::vector<float>(100, 0.7f));
  e->OnAudioData({.DeviceID = "mic1", .Position = 42, .Samples = input, .SampleRate = 1000, .Channels = 1});
  // The fade is applied to a copy; the block the caller still holds keeps its 0.7.
  EXPECT_EQ(*input, std::vector<float>(100, 0.7f));
  ASSERT_EQ(out_->blocks.size(), 1u);
  EXPECT_EQ(out_->blocks[0].SampleRate, 1000) << "the stated format travels with the copy";
  EXPECT_EQ(out_->blocks[0].Channels, 1);
  ASSERT_EQ(second->blocks.size(), 2u);
  EXPECT_NE(out_->blocks[0].Samples, input);
  // Handles are compared, not contents: both subscribers get the same block, so one that wrote to
  // its samples would change them for the other.
  EXPECT_EQ(out_->blocks[0].Samples, second->blocks[0].Samples);
  EXPECT_EQ(out_->blocks[0].Samples->size(), 100u);

  std::shared_ptr<DeviceDataSubscriber> handle = second;
  // One call takes out both registrations of second: the total falls from 3 to 1, and out_ goes on
  // receiving.
  e->Unsubscribe(handle);
  Send(*e, 142, std::vector<float>(10, 0.1f));
  EXPECT_EQ(second->blocks.size(), 2u);
  EXPECT_EQ(out_->blocks.size(), 2u);
  const auto lines = log_->Lines();
  EXPECT_EQ(lines[0], "[MicEnhancer] Device mic1: subscriber added, total=2");
  EXPECT_EQ(lines[1], "[MicEnhancer] Device mic1: subscriber added, total=3");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[MicEnhancer] Device mic1: subscriber removed, total=1"),
            lines.end());
}

TEST_F(MicEnhancerTest, ResetTreatsTheNextBlockAsTheFirst) {
  auto e = Make(1000, 1);
  Send(*e, 0, std::vector<float>(300, 0.2f));
  Send(*e, 300, std::vector<float>(10, 0.2f));
  EXPECT_EQ(out_->blocks[1].Samples->at(0), 0.2f);  // passing unchanged
  e->Reset();
  Send(*e, 310, std::vector<float>(400, 0.8f));  // first block again, with a peak
  // Frames count from 0 again after Reset: 0 to 199 are muted, 200 to 299 fade, so frame 250 is at
  // half (0.4) and frame 300 at full level.
  const auto& s = *out_->blocks[2].Samples;
  EXPECT_EQ(s[199], 0.8f * 1e-7f);  // muted for 200 frames
  EXPECT_NEAR(s[250], 0.4f, 1e-6f);
  EXPECT_EQ(s[300], 0.8f);
  const auto lines = log_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[MicEnhancer] Device mic1: state reset"), lines.end());
  // The fade ends inside this block, but completion is logged by a later block that begins after
  // it, so the peak line is still the last one.
  EXPECT_EQ(lines.back(), "[MicEnhancer] Device mic1: peak detected, mute=200ms + fadein=100ms");
}

TEST_F(MicEnhancerTest, SubscriptionsChangeWhileBlocksFlow) {
  auto e = Make(1000, 1);
  std::atomic<bool> done{false};
  std::jthread feeder([&] {
    for (int64_t pos = 0; pos < 20000; pos += 10) Send(*e, pos, std::vector<float>(10, 0.1f));
    done = true;
  });
  // Two threads subscribing and unsubscribing their own subscribers: no
  // subscription may be lost.
  auto churn = [&](std::shared_ptr<DeviceDataSubscriber> s) {
    // Each round leaves the list as it found it, and the final Subscribe leaves one registration
    // per thread.
    for (int i = 0; i < 200; ++i) {
      e->Subscribe(s);
      e->Unsubscribe(s);
    }
    e->Subscribe(s);
  };
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  {
    std::jthread ta(churn, a), tb(churn, b);
  }
  // The feeder appends to the recorders without a lock, so it has to end before their sizes are
  // read.
  feeder.join();
  const size_t aBefore = a->blocks.size(), bBefore = b->blocks.size();
  Send(*e, 20000, std::vector<float>(10, 0.1f));
  // Exactly one more block each shows that the final Subscribe held and that no earlier
  // registration was left behind.
  EXPECT_EQ(a->blocks.size(), aBefore + 1);
  EXPECT_EQ(b->blocks.size(), bBefore + 1);
  // 2000 blocks from the feeder plus the one above: out_ missed none while the list changed.
  EXPECT_EQ(out_->blocks.size(), 2001u);
}

}  // namespace
}  // namespace qv::recorder::multi_record
