/*
 * Drives the system-sound selector through its public interface only, on a fake clock that moves
 * when a test advances it, so hold times can be checked to the exact fragment. The fixture builds
 * a selector with a 2000 ms interval and subscribes a recorder that stamps each notification with
 * that clock. A typical test registers devices, feeds them constant-level fragments and compares
 * the active id, the recorded changes and the captured log. Registration has to come before
 * feeding, because blocks of unknown ids are ignored.
 */
#include "recorder/vad/mon_selector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/vad/audio_fixture.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::vad {
namespace {

using namespace std::chrono_literals;

// One notification as the listener got it. `at` is the fake clock's reading inside the callback,
// so subtracting two of them gives exact stream time.
struct Change {
  std::string id;
  std::string reason;
  qv::Duration at;
};

class Recorder final : public MonSelectorSubscriber {
 public:
  explicit Recorder(std::shared_ptr<qv::testing::FakeClock> clock) : clock_(std::move(clock)) {}
  void OnActiveMonitorChanged(const std::string& id, const std::string& reason) override {
    std::lock_guard lock(mu_);
    changes_.push_back({id, reason, clock_->Monotonic()});
  }
  // Hands out a copy made under the lock. An expression such as `Changes()[0].id` reads a
  // temporary, so a reference into it must not be kept past the statement.
  std::vector<Change> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  std::shared_ptr<qv::testing::FakeClock> clock_;
  std::mutex mu_;
  std::vector<Change> changes_;
};

class MonSelectorTest : public ::testing::Test {
 protected:
  MonSelectorTest()
      : clock_(std::make_shared<qv::testing::FakeClock>()),
        selector_(NewMonSelector(MonSelectorConfig{2000}, clock_)),
        recorder_(std::make_shared<Recorder>(clock_)) {
    selector_->SubscribeToSelectorEvents(recorder_);
  }

  // One 100 ms fragment of constant level per device (so its RMS is the
  // level), then the clock moves 100 ms.
  void Fragment(const std::vector<std::pair<std::string, float>>& levels) {
    // All devices of one call are processed at the same clock reading, in list order; time moves
    // only after the last of them. A change caused by this fragment is therefore stamped 100 ms
    // before the clock value seen after the call.
    for (const auto& [id, level] : levels) {
      multi_record::AudioData data;
      data.DeviceID = id;
      // 4800 samples are one whole fragment only for a device registered as 48 kHz mono; at
      // another format this block would not end on a fragment boundary. Rate and channels are left
      // unset, so the registered format applies.
      data.Samples = common::MakeSampleBlock(std::vector<float>(monFragmentSamples48k, level));
      selector_->ProcessAudio(id, data);
    }
    clock_->Advance(100ms);
  }

  // Declared first, so it is constructed before the selector and destroyed after it. `clock_` in
  // turn has to precede the two members whose initializers use it.
  qv::testing::LogCapture log_;
  std::shared_ptr<qv::testing::FakeClock> clock_;
  std::shared_ptr<MonSelector> selector_;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(MonSelectorTest, FirstDeviceIsActiveAndAloneNeverSwitches) {
  ASSERT_TRUE(selector_->RegisterMonitor("a", 48000, 1));
  // Thirty fragments are 3 s, longer than the 2000 ms hold, so the hold cannot be what keeps the
  // active device in place here.
  for (int i = 0; i < 30; ++i) Fragment({{"a", i % 2 ? 0.5f : 0.0f}});
  ASSERT_EQ(recorder_->Changes().size(), 1u);
  EXPECT_EQ(recorder_->Changes()[0].id, "a");
  EXPECT_EQ(recorder_->Changes()[0].reason, "initial");
  EXPECT_EQ(selector_->GetActiveMonitor(), "a");
  EXPECT_TRUE(log_.Contains("[MonSelector] Initial active: a"));
  EXPECT_TRUE(log_.Contains("[MonSelector] Registered: a (rate=48000, ch=1)"));
}

// Ten fragments of each device at fixed levels (the candidate's levels may
// differ per slot); whether the candidate takes over.
TEST_F(MonSelectorTest, CandidateMustBeLouderInEverySlot) {
  struct Case {
    const char* name;
    float active;
    std::vector<float> candidate;
    bool switches;
  };
  // The limit for an active level of 0.1 is 0.1 x 1.1 = 0.11: 0.12 passes, 0.11 itself does not,
  // as the comparison is strict. In the third case the candidate averages (0.05 + 9 x 0.9) / 10 =
  // 0.815, yet its one quiet slot blocks the switch, so the average alone never decides. With both
  // silent, 0 is not more than 0.
  const std::vector<Case> cases = {
      {"12 % louder everywhere", 0.1f, std::vector<float>(10, 0.12f), true},
      {"exactly 10 % louder", 0.1f, std::vector<float>(10, 0.11f), false},
      {"one quieter slot", 0.1f, {0.05f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, false},
      {"both silent", 0.0f, std::vector<float>(10, 0.0f), false},
      {"louder than silence", 0.0f, std::vector<float>(10, 0.01f), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new selector and recorder per case keep fragments and hold from carrying over. The clock
    // is shared and runs on by 1 s per case.
    auto selector = NewMonSelector(MonSelectorConfig{2000}, clock_);
    auto recorder = std::make_shared<Recorder>(clock_);
    selector->SubscribeToSelectorEvents(recorder);
    ASSERT_TRUE(selector->RegisterMonitor("a", 48000, 1));
    ASSERT_TRUE(selector->RegisterMonitor("b", 48000, 1));
    for (int i = 0; i < 10; ++i) {
      // "a" is fed first, so the active device's slot is already filled when the candidate's block
      // completes the same slot. The switch is expected 900 ms after "a" became active, which is
      // less than the interval: the initial choice must not start a hold.
      for (const auto& [id, level] : {std::pair<std::string, float>{"a", c.active}, {"b", c.candidate[i]}}) {
        multi_record::AudioData data;
        data.DeviceID = id;
        data.Samples = common::MakeSampleBlock(std::vector<float>(monFragmentSamples48k, level));
        selector->ProcessAudio(id, data);
      }
      clock_->Advance(100ms);
    }
    EXPECT_EQ(selector->GetActiveMonitor(), c.switches ? "b" : "a");
    const auto changes = recorder->Changes();
    // The "initial" notification for "a" is counted too, hence 2 with a switch and 1 without.
    ASSERT_EQ(changes.size(), c.switches ? 2u : 1u);
    if (c.switches) {
      EXPECT_EQ(changes[1].reason, "louder source");
    }
  }
}

TEST_F(MonSelectorTest, SwitchLogsAveragesAndIncrease) {
  ASSERT_TRUE(selector_->RegisterMonitor("a", 48000, 1));
  for (int i = 0; i < 10; ++i) Fragment({{"a", 0.1f}});
  ASSERT_TRUE(selector_->RegisterMonitor("b", 48000, 1));
  for (int i = 0; i < 10; ++i) Fragment({{"a", 0.1f}, {"b", 0.15f}});
  // The increase compares the averages: 0.15 / 0.10 - 1 = 50 %.
  EXPECT_TRUE(log_.Contains("[MonSelector] Switched: a (avg=0.1000) -> b (avg=0.1500), +50.0%")) << log_.Text();
}

TEST_F(MonSelectorTest, NewDeviceCannotTakeOverBeforeItsTenFragments) {
  ASSERT_TRUE(selector_->RegisterMonitor("a", 48000, 1));
  for (int i = 0; i < 10; ++i) Fragment({{"a", 0.1f}});
  ASSERT_TRUE(selector_->RegisterMonitor("b", 48000, 1));
  // "a" already has ten fragments, so only the nine of "b" hold the switch back; the tenth below
  // completes the set.
  for (int i = 0; i < 9; ++i) Fragment({{"a", 0.1f}, {"b", 0.5f}});
  EXPECT_EQ(selector_->GetActiveMonitor(), "a");
  Fragment({{"a", 0.1f}, {"b", 0.5f}});
  EXPECT_EQ(selector_->GetActiveMonitor(), "b");
}

// After a switch the next one waits the full interval, and neither adding
// nor removing devices during the hold shortens it.
TEST_F(MonSelectorTest, HoldSurvivesRegistrationAndRemoval) {
  ASSERT_TRUE(selector_->RegisterMonitor("a", 48000, 1));
  for (int i = 0; i < 10; ++i) Fragment({{"a", 0.1f}});
  ASSERT_TRUE(selector_->RegisterMonitor("b", 48000, 1));
  for (int i = 0; i < 10; ++i) Fragment({{"a", 0.1f}, {"b", 0.5f}});
  ASSERT_EQ(selector_->GetActiveMonitor(), "b");
  // Equals the clock reading while the tenth fragment of "b" was processed. That fragment then
  // advanced the clock, so the loop below starts at 100 ms into the hold.
  const auto switchedAt = recorder_->Changes().back().at;

  // "a" becomes far louder at once; a third device comes and goes, and comes
  // back, during the hold.
  for (int i = 0; i < 19; ++i) {
    if (i == 3) {
      ASSERT_TRUE(selector_->RegisterMonitor("c", 48000, 1));
    }
    if (i == 6) selector_->UnregisterMonitor("c");
    if (i == 9) {
      ASSERT_TRUE(selector_->RegisterMonitor("c", 48000, 1));
    }
    // Pass i runs at 100 x (i + 1) ms after the switch, so the last one, i = 18, is at 1900 ms.
    // "a" has been louder in ten fragments since i = 9; from then on only the hold keeps "b"
    // active.
    Fragment({{"a", 0.9f}, {"b", 0.1f}});
    EXPECT_EQ(selector_->GetActiveMonitor(), "b") << "fragment " << i;
  }
  // Processed exactly 2000 ms after the switch: an interval that has just elapsed is enough.
  Fragment({{"a", 0.9f}, {"b", 0.1f}});
  EXPECT_EQ(selector_->GetActiveMonitor(), "a");
  EXPECT_GE(recorder_->Changes().back().at - switchedAt, 2s);
}

TEST_F(MonSelectorTest, RemovalRestartsTheHold) {
  ASSERT_TRUE(selector_->RegisterMonitor("a", 48000, 1));
  ASSERT_TRUE(selector_->RegisterMonitor("b", 48000, 1));
  ASSERT_TRUE(selector_->RegisterMonitor("c", 48000, 1));
  // Nobody is louder than "a", so it stays active until removed, and "b" (0.05) has a higher
  // average than "c" (0.0).
  for (int i = 0; i < 10; ++i) Fragment({{"a", 0.1f}, {"b", 0.05f}, {"c", 0.0f}});
  selector_->UnregisterMonitor("a");
  // The remaining device with the highest average takes over, even silent
  // ones qualify; here "b".
  ASSERT_EQ(selector_->GetActiveMonitor(), "b");
  EXPECT_EQ(recorder_->Changes().back().reason, "device removed");
  EXPECT_TRUE(log_.Contains("[MonSelector] Switched to b (device removed)"));
  // Removal does not move the clock, so this is also the time of the change to "b". "c" is louder
  // in ten fragments after 900 ms, which leaves the hold as the reason for the rest of the wait.
  const auto removedAt = clock_->Monotonic();
  while (selector_->GetActiveMonitor() == "b") Fragment({{"b", 0.01f}, {"c", 0.9f}});
  EXPECT_GE(recorder_->Changes().back().at - removedAt, 2s);
}

TEST_F(MonSelectorTest, RemovingLastLeavesNoneAndNotifiesNobody) {
  ASSERT_TRUE(selector_->RegisterMonitor("a", 48000, 1));
  selector_->UnregisterMonitor("a");
  selector_->UnregisterMonitor("unknown");
  EXPECT_EQ(selector_->GetActiveMonitor(), "");
  // Still just the "initial" of "a": losing the last device empties the active id without a call
  // to the listener.
  EXPECT_EQ(recorder_->Changes().size(), 1u);
  EXPECT_TRUE(log_.Contains("[MonSelector] Unregistered: a"));
  // The next registration starts over.
  ASSERT_TRUE(selector_->RegisterMonitor("b", 48000, 1));
  EXPECT_EQ(recorder_->Changes().back().reason, "initial");
}

TEST_F(MonSelectorTest, FragmentLengthFollowsTheRateAndChannelsAreAveraged) {
  // 44,100 Hz: 4410 frames per fragment. Stereo frames are averaged into
  // one sample before squaring; a block that states another format is
  // refused.
  ASSERT_TRUE(selector_->RegisterMonitor("a", 48000, 1));
  for (int i = 0; i < 10; ++i) Fragment({{"a", 0.1f}});
  ASSERT_TRUE(selector_->RegisterMonitor("b", 44100, 2));
  // Feeds interleaved stereo frames. A stated rate of 0 means the block names none and is taken at
  // the registered one.
  auto feedB = [&](int frames, float left, float right, int statedRate = 0) {
    std::vector<float> s;
    for (int i = 0; i < frames; ++i) {
      s.push_back(left);
      s.push_back(right);
    }
    multi_record::AudioData data;
    data.DeviceID = "b";
    data.Samples = common::MakeSampleBlock(std::move(s));
    data.SampleRate = statedRate;
    selector_->ProcessAudio("b", data);
  };
  // The clock stands still in this loop, so fragments must be measured in samples and not in
  // elapsed time.
  for (int i = 0; i < 10; ++i) {
    multi_record::AudioData a;
    a.DeviceID = "a";
    a.Samples = common::MakeSampleBlock(std::vector<float>(4800, 0.1f));
    selector_->ProcessAudio("a", a);
    // If this block were accepted, "b" would fill its ten slots in half the passes and the check
    // below would fail.
    feedB(4410, 0.5f, 0.5f, 48000);  // refused
    // One frame short of a fragment, so in the last pass "b" still has nine. Averaging gives (0.7
    // + 0.1) / 2 = 0.4 per frame, the level expected in the log; squaring the channels separately
    // would give 0.5.
    feedB(4409, 0.7f, 0.1f);
    EXPECT_EQ(selector_->GetActiveMonitor(), "a");
    feedB(1, 0.7f, 0.1f);  // completes the fragment
  }
  EXPECT_EQ(selector_->GetActiveMonitor(), "b");
  EXPECT_TRUE(log_.Contains("-> b (avg=0.4000)")) << log_.Text();
}

TEST_F(MonSelectorTest, ClosedSelectorIgnoresEverything) {
  ASSERT_TRUE(selector_->RegisterMonitor("a", 48000, 1));
  selector_->Close();
  EXPECT_TRUE(log_.Contains("[MonSelector] Closed"));
  ASSERT_TRUE(selector_->RegisterMonitor("b", 48000, 1));
  // 2.5 s at a far higher level would be enough for a switch on both counts, fragments and hold,
  // if the selector were still open.
  for (int i = 0; i < 25; ++i) Fragment({{"a", 0.1f}, {"b", 0.9f}});
  selector_->UnregisterMonitor("a");
  // Closing freezes the last answer: even the ignored removal of "a" leaves it reported as active.
  EXPECT_EQ(selector_->GetActiveMonitor(), "a");
  EXPECT_EQ(recorder_->Changes().size(), 1u);
}

// Real sound: one loopback plays a spoken sentence, the other is silent at
// first and then plays music-like tones louder than the speech.
TEST_F(MonSelectorTest, LouderToneTakesOverFromSpeech) {
  auto speech = testutil::MakeSpeech48("The quarterly numbers look good, let us move on to the next topic.", 0.2);
  if (!speech) GTEST_SKIP() << "espeak-ng or sox missing";
  const size_t n = speech->samples.size();
  std::vector<float> music(n, 0.0f);
  const size_t toneStart = 48000;  // 1 s
  const auto chord = testutil::Tone(n, 440.0, 0.5f);
  const auto fifth = testutil::Tone(n, 660.0, 0.4f);
  for (size_t i = toneStart; i < n; ++i) music[i] = chord[i] + fifth[i];

  ASSERT_TRUE(selector_->RegisterMonitor("speech", 48000, 1));
  ASSERT_TRUE(selector_->RegisterMonitor("music", 48000, 1));
  const int64_t block = 480;  // 10 ms
  // Whole blocks only; a remainder shorter than 10 ms is not fed.
  const int64_t blocks = static_cast<int64_t>(n) / block;
  for (int64_t i = 0; i < blocks; ++i) {
    selector_->ProcessAudio("speech", testutil::Block("speech", speech->samples, 1, 48000, i, block));
    selector_->ProcessAudio("music", testutil::Block("music", music, 1, 48000, i, block));
    clock_->Advance(10ms);
  }
  const auto changes = recorder_->Changes();
  ASSERT_EQ(changes.size(), 2u) << log_.Text();
  EXPECT_EQ(changes[1].id, "music");
  EXPECT_EQ(changes[1].reason, "louder source");
  // Ten full fragments of tone are needed: at 2 s of stream, within the
  // fragment that follows.
  const auto start = clock_->Monotonic() - std::chrono::milliseconds(blocks * 10);
  // The tone's tenth fragment ends with block 199, which covers 1990 to 2000 ms. The clock
  // advances after each pair of blocks, so it reads 1990 ms when that block is processed.
  EXPECT_GE(changes[1].at - start, 1990ms);
  EXPECT_LE(changes[1].at - start, 2100ms);
}

}  // namespace
}  // namespace qv::recorder::vad
