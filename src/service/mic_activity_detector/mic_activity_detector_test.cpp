// The microphone-in-use prompt on a fake clock with a scripted
// operating-system answer.
#include "service/mic_activity_detector/mic_activity_detector.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::service::mic_activity_detector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Answers CheckMicActivity as scripted; nothing else is used.
class FakeOS final : public common::system::OS {
 public:
  // The test thread sets the answer while the detector's thread reads it, hence the lock in each
  // of these methods.
  void SetActive(bool a) {
    std::lock_guard lock(mu_);
    active_ = a;
  }
  void SetFailing(bool f) {
    std::lock_guard lock(mu_);
    failing_ = f;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Result<bool> CheckMicActivity() override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so failed queries count as well and an unchanged total
    // means the detector did not ask.
    ++calls_;
    if (failing_) return Fail("failed to connect to sound server: refused");
    return active_;
  }
  Result<bool> CheckIsRunning() override { return Fail("unused"); }
  Result<std::vector<common::system::MonitorInfo>> GetAvailableMonitors() override { return Fail("unused"); }
  Result<std::string> GetLocalDataFolder() override { return Fail("unused"); }
  Result<common::system::MonitorInfo> GetMonitorInfo(int) override { return Fail("unused"); }
  Status Release() override { return Ok(); }
  Status RemoveAutostart() override { return Ok(); }
  Status RestartApplication() override { return Ok(); }
  Status SetupAutostart() override { return Ok(); }

 private:
  std::mutex mu_;
  bool active_ = false, failing_ = false;
  int calls_ = 0;
};

TEST(SignalDetectorTest, SeventeenAgreeingSamplesConfirmAChange) {
  int on = 0, off = 0;
  auto d = NewSignalDetector(17, [&] { ++on; }, [&] { ++off; });
  // The first sample sets the count to 1 and the other 15 bring it to 16, one short of the
  // threshold.
  for (int i = 0; i < 16; ++i) d->Tick(true);
  EXPECT_EQ(d->State(), SignalDetectingOn);
  EXPECT_FALSE(d->IsActive());
  d->Tick(false);  // one disagreeing sample cancels
  EXPECT_EQ(d->State(), SignalIdle);
  for (int i = 0; i < 17; ++i) d->Tick(true);
  EXPECT_EQ(d->State(), SignalActive);
  EXPECT_EQ(on, 1);
  // Sixteen inactive samples leave the switch-off unconfirmed, so the signal still reads as
  // active.
  for (int i = 0; i < 16; ++i) d->Tick(false);
  EXPECT_EQ(d->State(), SignalDetectingOff);
  EXPECT_TRUE(d->IsActive());
  d->Tick(true);
  EXPECT_EQ(d->State(), SignalActive);
  EXPECT_EQ(d->StableCount(), 0);
  // The cancelled switch-off left nothing behind: all 17 samples are needed again.
  for (int i = 0; i < 17; ++i) d->Tick(false);
  EXPECT_EQ(d->State(), SignalIdle);
  EXPECT_EQ(off, 1);
  EXPECT_EQ(on, 1);
  d->Tick(true);
  d->Reset();
  EXPECT_EQ(d->State(), SignalIdle);
  EXPECT_EQ(d->StableCount(), 0);
  // The enums have int as their fixed underlying type, so they can hold values without an
  // enumerator, and the fallback texts can be reached.
  EXPECT_EQ(String(static_cast<SignalState>(7)), "UNKNOWN");
  EXPECT_EQ(substateStr(static_cast<Substate>(9)), "UNKNOWN");
  EXPECT_EQ(superstateStr(static_cast<Superstate>(5)), "NOT_RECORDING");
}

// Runs a real detector thread against the fake clock. The test changes the flags and reads the
// counters while the detector's thread calls the lambdas, so both are atomic.
class MicActivityDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MicActivityDetectorDeps deps;
    deps.os = os_;
    deps.clock = clock_;
    // Called at every poll, so a change of enabled_ or settingsBroken_ takes effect at the next
    // one.
    deps.loadSettings = [this]() -> Result<common::RecorderSettings> {
      if (settingsBroken_) return Fail("failed to parse config file: bad");
      common::RecorderSettings s;
      s.auto_recording.prompt_on_mic_activation = enabled_;
      return s;
    };
    detector_ = NewMicActivityDetector([this] { return recording_.load(); },
                                       [this]() -> Status {
                                         ++starts_;
                                         return Ok();
                                       },
                                       [this]() -> Status {
                                         // Counted before the failure is returned, so stops_
                                         // counts attempts, failed ones included.
                                         ++stops_;
                                         if (failStop_) return Fail("notification timeout");
                                         return Ok();
                                       },
                                       deps);
    ASSERT_TRUE(detector_->Start());
    // The ticker is created on the detector's thread, not in Start, so the clock must not move
    // until that thread waits on it; time advanced earlier would bring no poll.
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  }
  // Dropping the only reference stops and joins the thread while the members its lambdas use still
  // exist.
  void TearDown() override { detector_.reset(); }

  // One step is the default check interval, which SetUp leaves in place, so n polls take n * 0.3
  // s. A failed ASSERT leaves only this helper, not the test that called it.
  void Polls(int n) {
    for (int i = 0; i < n; ++i) {
      clock_->Advance(300ms);
      ASSERT_TRUE(clock_->BlockUntilWaiters(1));
    }
  }
  // Polls until a start prompt (at most `limit`); how many ran.
  int PollsUntil(std::atomic<int>& prompts, int limit) {
    // Compares with the count at the call, so earlier prompts do not matter. The result starts at
    // 1 for the first poll, and -1 means that no prompt came within the limit. EXPECT is used
    // because ASSERT does not compile in a function that returns a value.
    const int before = prompts.load();
    for (int i = 1; i <= limit; ++i) {
      clock_->Advance(300ms);
      EXPECT_TRUE(clock_->BlockUntilWaiters(1));
      if (prompts.load() != before) return i;
    }
    return -1;
  }

  qv::testing::LogCapture log_;
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<FakeOS> os_ = std::make_shared<FakeOS>();
  std::atomic<bool> recording_{false}, enabled_{true}, settingsBroken_{false}, failStop_{false};
  std::atomic<int> starts_{0}, stops_{0};
  std::shared_ptr<MicActivityDetector> detector_;
};

TEST_F(MicActivityDetectorTest, OutsideUseAfterTheGracePeriodPromptsOnce) {
  Polls(33);  // 9.9 s
  os_->SetActive(true);
  // Confirmed at poll 33 + 17 = 50, which is 15 s after Start and so past the grace period.
  EXPECT_EQ(PollsUntil(starts_, 40), 17);  // 4.8 s after the first active poll
  EXPECT_EQ(detector_->Sub(), SubActivated);
  EXPECT_TRUE(log_.Contains("[MicActivityDetector] Event: EXT_MIC_ACTIVATED (super=NOT_RECORDING, sub=IDLE)"));
  EXPECT_TRUE(log_.Contains("[MicActivityDetector] FIRE: Mic activation notification"));
  // The signal stays active and brings no new event, so continued use does not prompt again.
  Polls(50);
  EXPECT_EQ(starts_, 1);

  // The use ends: ready for the next one, which prompts again.
  os_->SetActive(false);
  Polls(17);
  EXPECT_EQ(detector_->Sub(), SubIdle);
  os_->SetActive(true);
  EXPECT_EQ(PollsUntil(starts_, 40), 17);
  EXPECT_EQ(stops_, 0);

  // Alternating answers never confirm anything.
  os_->SetActive(false);
  Polls(17);
  for (int i = 0; i < 60; ++i) {
    // Each active answer starts a count at 1 and the inactive one after it cancels that, so the
    // count never gets past 1.
    os_->SetActive(i % 2 == 0);
    Polls(1);
  }
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(detector_->Sub(), SubIdle);
}

TEST_F(MicActivityDetectorTest, UseAlreadyRunningAtStartIsConfirmedInsideTheGracePeriod) {
  os_->SetActive(true);
  Polls(17);  // 5.1 s
  EXPECT_EQ(detector_->Signal(), SignalActive);
  EXPECT_TRUE(log_.Contains("[MicActivityDetector] Skipping activation notification (startup grace period: 5.1s "
                            "elapsed, need 10s)"));
  // Another 30 s carry the clock well past the grace period, yet the substate is already
  // SubActivated and the skipped prompt is not made up for.
  Polls(100);
  EXPECT_EQ(starts_, 0);
  // Only a confirmed end followed by a fresh confirmed use prompts, here at 45.3 s.
  os_->SetActive(false);
  Polls(17);
  os_->SetActive(true);
  Polls(17);
  EXPECT_EQ(starts_, 1);
}

TEST_F(MicActivityDetectorTest, DuringARecordingOnlyTheEndOfOutsideUsePrompts) {
  // Takes 12 s, so that the missing start prompts below cannot be put down to the grace period.
  Polls(40);
  recording_ = true;
  Polls(1);
  EXPECT_EQ(detector_->Super(), Recording);
  EXPECT_EQ(detector_->Sub(), SubSolo);
  EXPECT_TRUE(log_.Contains("[MicActivityDetector] Superstate: NOT_RECORDING -> RECORDING, sub: SOLO"));

  os_->SetActive(true);  // joins: no prompt
  Polls(30);
  EXPECT_EQ(detector_->Sub(), SubWithExt);
  EXPECT_EQ(starts_, 0);
  os_->SetActive(false);  // leaves: the stop prompt
  EXPECT_EQ(PollsUntil(stops_, 40), 17);
  EXPECT_EQ(detector_->Sub(), SubDeactivated);

  // It comes back and leaves again: prompted again; a failing prompt is not
  // repeated.
  failStop_ = true;
  os_->SetActive(true);
  Polls(17);
  EXPECT_EQ(detector_->Sub(), SubWithExt);
  os_->SetActive(false);
  // The 17th poll makes the attempt that fails; the other 23 stay in SubDeactivated and make no
  // further one.
  Polls(40);
  EXPECT_EQ(stops_, 2);
  EXPECT_TRUE(log_.Contains("[MicActivityDetector] Failed to show deactivation notification: notification timeout"));

  // The recording ends while outside use goes on: no start prompt for it.
  os_->SetActive(true);
  Polls(17);
  recording_ = false;
  // One poll is enough: the new substate comes from the already confirmed signal, without another
  // count of 17.
  Polls(1);
  EXPECT_EQ(detector_->Sub(), SubActivated);
  Polls(40);
  EXPECT_EQ(starts_, 0);
  // A recording started alongside it, which then ends: the stop prompt.
  recording_ = true;
  Polls(1);
  EXPECT_EQ(detector_->Sub(), SubWithExt);
  os_->SetActive(false);
  Polls(17);
  // failStop_ is still set, but the failed attempt counts too.
  EXPECT_EQ(stops_, 3);
}

TEST_F(MicActivityDetectorTest, FailuresAndTheSwitch) {
  // A failing query skips the poll and changes nothing.
  os_->SetActive(true);
  // Leaves the count at 10, which the failing polls below must keep.
  Polls(10);
  os_->SetFailing(true);
  recording_ = true;
  log_.Clear();
  Polls(20);
  EXPECT_EQ(log_.Count("[MicActivityDetector] CheckMicActivity failed: failed to connect to sound server: refused"),
            20);
  EXPECT_EQ(detector_->Signal(), SignalDetectingOn);
  // recording_ is already true, but a failed query ends the poll before the recording state is
  // read.
  EXPECT_EQ(detector_->Super(), NotRecording);
  os_->SetFailing(false);
  // 10 + 7 = 17: counting goes on where it stood before the failures.
  Polls(7);
  EXPECT_EQ(detector_->Signal(), SignalActive);

  // Switched off (or unreadable settings): every poll resets; the OS is not
  // asked.
  enabled_ = false;
  // No poll can slip in between the switch and this reading, as the clock stands still.
  const int calls = os_->Calls();
  Polls(5);
  EXPECT_EQ(os_->Calls(), calls);
  EXPECT_EQ(detector_->Signal(), SignalIdle);
  // Holds although recording_ is still true, because a switched-off poll does not look at it.
  EXPECT_EQ(detector_->Super(), NotRecording);
  EXPECT_EQ(detector_->Sub(), SubIdle);
  enabled_ = true;
  settingsBroken_ = true;
  Polls(1);
  EXPECT_EQ(os_->Calls(), calls);
  EXPECT_TRUE(log_.Contains("[MicActivityDetector] Failed to get settings: failed to parse config file: bad"));

  // Switched on again: detection starts from nothing, no new grace period.
  settingsBroken_ = false;
  recording_ = false;
  // The outside use never ended, yet the count starts again from 1 and reaches 16 here.
  Polls(16);
  EXPECT_EQ(starts_, 0);
  Polls(1);
  // This is poll 60, 18 s after Start. A grace period begun at the switch-on would have suppressed
  // the prompt, as only 5.1 s have passed since then.
  EXPECT_EQ(starts_, 1);
}

TEST_F(MicActivityDetectorTest, StartAndStop) {
  auto again = detector_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "mic activity detector already running");
  EXPECT_TRUE(detector_->Stop());
  // Stopping twice is allowed; the second call returns early and logs nothing, hence the single
  // line counted below.
  EXPECT_TRUE(detector_->Stop());
  EXPECT_EQ(log_.Count("[MicActivityDetector] Stopped"), 1);

  // A new start resets everything and restarts the grace period.
  os_->SetActive(true);
  ASSERT_TRUE(detector_->Start());
  // The second run makes its own ticker on a new thread, so the wait from SetUp is needed again.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  Polls(17);
  // The use is confirmed 5.1 s after the second Start, inside its grace period.
  EXPECT_EQ(starts_, 0);
  // One line from SetUp and one from the restart; the refused call logged none.
  EXPECT_EQ(log_.Count("[MicActivityDetector] Started"), 2);
}

}  // namespace
}  // namespace qv::service::mic_activity_detector
