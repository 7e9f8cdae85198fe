// The inactivity guard on a fake clock: one check per second of fake time,
// the speech indicator's events handed in at exact moments.
#include "app/module/inactivity_handler.h"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/module/fakes.h"
#include "service/eventbus/event_bus.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app::module {
namespace {

namespace ev = service::eventbus;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

::qv::common::AutoRecordingSettings Auto(int64_t window, int64_t threshold, int64_t confirmation,
                                         bool enabled = true) {
  ::qv::common::AutoRecordingSettings a;
  a.inactivity_detection_enabled = enabled;
  a.inactivity_detection_window_sec = window;
  a.inactivity_threshold_percent = threshold;
  a.inactivity_confirmation_timeout_sec = confirmation;
  return a;
}

class InactivityHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_->SetRecording(true); }
  void TearDown() override { handler_.reset(); }

  void Started() {
    handler_->onRecordingStarted({"recording:started", {}});
    if (handler_->State() != stateIdle) {
      ASSERT_TRUE(clock_->BlockUntilWaiters(1));
    }
  }
  // n checks, one per second; the check task is back at its wait after each.
  void Checks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_->Advance(1s);
      ASSERT_TRUE(clock_->BlockUntilWaiters(1)) << "check " << i;
    }
  }
  // n seconds in which no check task must be waiting.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) clock_->Advance(1s);
  }
  void Speech(const char* name) { handler_->onSpeechEvent({name, {}}); }
  // Checks until the state changes (at most `limit`); returns how many ran.
  int ChecksUntilWarning(int limit) {
    for (int i = 1; i <= limit; ++i) {
      clock_->Advance(1s);
      EXPECT_TRUE(clock_->BlockUntilWaiters(1));
      if (handler_->State() == stateWarning) return i;
    }
    return -1;
  }

  qv::testing::LogCapture log_;
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<fakes::FakeRecordingManager> manager_ = std::make_shared<fakes::FakeRecordingManager>();
  std::shared_ptr<fakes::FakeInactivityNotificationShower> notes_ =
      std::make_shared<fakes::FakeInactivityNotificationShower>();
  std::shared_ptr<fakes::FakeSettingsProvider> settings_ = std::make_shared<fakes::FakeSettingsProvider>();
  std::shared_ptr<InactivityHandler> handler_ = NewInactivityHandler(manager_, nullptr, notes_, settings_, clock_);
};

// Stored defaults (300 s, 10 %, 120 s) and no speech: the warning at the
// first check past 270 s, the stop at the first check past the deadline.
TEST_F(InactivityHandlerTest, SilenceWarnsThenStopsWithTheDefaults) {
  Started();
  EXPECT_EQ(handler_->State(), stateMonitoring);
  Checks(150);
  EXPECT_EQ(log_.Count("[InactivityHandler] state="), 0);  // 50 % is not below 50 %
  Checks(3);
  EXPECT_THAT(log_.Matching("[InactivityHandler] state="),
              ElementsAre("[InactivityHandler] state=monitoring, speechPercent=49.0%, threshold=10%, events=0, "
                          "micSpeaking=false, monSpeaking=false"));
  Checks(270 - 153);
  EXPECT_EQ(handler_->State(), stateMonitoring);  // exactly 10 %
  Checks(1);
  EXPECT_EQ(handler_->State(), stateWarning);
  EXPECT_THAT(notes_->Calls(), ElementsAre("ShowInactivityWarningNotification"));
  EXPECT_EQ(log_.Count("[InactivityHandler] Inactivity detected, warning shown, deadline: 2026-01-01 "), 1);

  Checks(120);  // now equals the deadline: not past it
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  Checks(1);  // the check task waits for its next tick, which ends it
  EXPECT_TRUE(log_.Contains("[InactivityHandler] Confirmation timeout, stopping recording"));
  handler_->onRecordingStopped({"recording:stopped", {}});
  EXPECT_EQ(handler_->State(), stateIdle);
  EXPECT_THAT(manager_->Stops(), ElementsAre(0));
  EXPECT_THAT(notes_->Calls(), ElementsAre("ShowInactivityWarningNotification", "ShowInactivityStoppedNotification"));
  Seconds(600);
  EXPECT_EQ(manager_->Stops().size(), 1u);
}

// The warning's recording ended otherwise and the next one runs before the
// guard heard of it: the confirmation time-out stops nothing and tells no one.
TEST_F(InactivityHandlerTest, TimeoutOfAnEndedRecordingLeavesTheNextOneRunning) {
  settings_->Set(Auto(10, 50, 5));
  Started();
  EXPECT_EQ(ChecksUntilWarning(20), 6);
  manager_->SetRecording(false);
  manager_->SetRecording(true);  // recording 2, its start not yet handled
  Checks(6);
  EXPECT_THAT(manager_->StopIDs(), ElementsAre(1));
  EXPECT_TRUE(manager_->IsRecording());
  EXPECT_THAT(notes_->Calls(), ElementsAre("ShowInactivityWarningNotification"));
  EXPECT_TRUE(log_.Contains("[InactivityHandler] Recording 1 is no longer running, nothing stopped"));
  EXPECT_EQ(handler_->State(), stateIdle);
}

TEST_F(InactivityHandlerTest, StoredValuesBelowTheirMinimumUseTheReplacements) {
  settings_->Set(Auto(0, 0, -5));  // 120 s, 8 %, 60 s
  Started();
  EXPECT_EQ(ChecksUntilWarning(200), 111);  // past 110.4 s
  Checks(60);
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  Checks(1);
  EXPECT_TRUE(log_.Contains("[InactivityHandler] Confirmation timeout"));
  EXPECT_THAT(manager_->Stops(), ElementsAre(0));
}

// Window 100 s: the microphone speaks from 0 s to 130 s, the system sound from
// 120 s to 150 s. Overlapping sides count as the longer one (not the sum or
// the union); a repeated start keeps the segment, a lone stop is ignored.
TEST_F(InactivityHandlerTest, TheBusierSideCounts) {
  settings_->Set(Auto(100, 35, 60));
  Started();
  Speech("speech:start_mic");
  Checks(50);
  Speech("speech:stop_mon");
  Checks(70);
  Speech("speech:start_mon");
  Checks(5);
  Speech("speech:start_mic");
  Speech("speech:unknown");
  Checks(5);
  Speech("speech:stop_mic");
  Checks(20);
  Speech("speech:stop_mon");
  // At 195 s the microphone's 35 s is 35 %, not below; at 196 s 34 %.
  EXPECT_EQ(ChecksUntilWarning(100), 196 - 150);
}

TEST_F(InactivityHandlerTest, SpeechOnEitherSideOrContinueCancelsTheWarning) {
  settings_->Set(Auto(10, 50, 5));
  Started();
  handler_->onContinue({"inactivity:continue", {}});  // monitoring: nothing
  EXPECT_EQ(log_.Count("[InactivityHandler] Continue called but not in warning state"), 1);
  EXPECT_EQ(ChecksUntilWarning(20), 6);

  // System sound alone cancels; its speaker counts from that moment.
  Checks(1);
  Speech("speech:start_mon");
  EXPECT_EQ(handler_->State(), stateMonitoring);
  EXPECT_THAT(notes_->Calls(), ElementsAre("ShowInactivityWarningNotification", "HideInactivityWarningNotification"));
  Checks(1);
  Speech("speech:stop_mon");
  // 17 s - t of the window before the reset plus the 1 s spoken: below half
  // at the check past 13 s.
  EXPECT_EQ(ChecksUntilWarning(20), 14 - 8);

  handler_->onContinue({"inactivity:continue", {}});
  EXPECT_EQ(handler_->State(), stateMonitoring);
  EXPECT_TRUE(log_.Contains("[InactivityHandler] User clicked Continue, resuming monitoring"));
  EXPECT_EQ(ChecksUntilWarning(20), 6);  // a full window of silence again
  EXPECT_THAT(manager_->Calls(), IsEmpty());
}

// A speaker who is talking when the window starts afresh is not counted as
// silent, however long the talk goes on.
TEST_F(InactivityHandlerTest, ASpeakerAlreadyTalkingAtAResetKeepsCounting) {
  settings_->Set(Auto(10, 50, 5));
  Speech("speech:start_mic");  // before the recording's start reached the guard
  Started();
  Checks(40);
  EXPECT_EQ(handler_->State(), stateMonitoring);
  Speech("speech:stop_mic");
  EXPECT_EQ(ChecksUntilWarning(20), 6);

  // The start that cancels the warning keeps counting after the reset.
  Speech("speech:start_mic");
  Checks(40);
  EXPECT_EQ(handler_->State(), stateMonitoring);

  // Continue while someone talks: the same.
  Speech("speech:stop_mic");
  EXPECT_EQ(ChecksUntilWarning(20), 6);
  Speech("speech:start_mon");  // cancels
  Speech("speech:stop_mon");
  EXPECT_EQ(ChecksUntilWarning(20), 6);
  Speech("speech:start_mic");  // resets as well
  handler_->onContinue({"inactivity:continue", {}});
  Checks(40);
  EXPECT_EQ(handler_->State(), stateMonitoring);

  // A new recording after the talk ended starts without a speaker.
  handler_->onRecordingStopped({"recording:stopped", {}});
  Speech("speech:stop_mic");
  Started();
  EXPECT_EQ(ChecksUntilWarning(20), 6);
}

TEST_F(InactivityHandlerTest, WithoutASpeechIndicatorTheGuardStaysIdle) {
  manager_->SetRecording(true, /*speechIndicator=*/false);
  Started();
  EXPECT_EQ(handler_->State(), stateIdle);
  EXPECT_TRUE(log_.Contains("[InactivityHandler] No speech indicator for this recording"));
  Seconds(1000);
  EXPECT_THAT(notes_->Calls(), IsEmpty());
  EXPECT_THAT(manager_->Calls(), IsEmpty());

  manager_->SetRecording(true, true);  // the next recording has one
  Started();
  EXPECT_EQ(handler_->State(), stateMonitoring);
}

TEST_F(InactivityHandlerTest, TheSwitchIsReadAtRecordingStart) {
  settings_->Set(Auto(10, 50, 5, /*enabled=*/false));
  Started();
  EXPECT_EQ(handler_->State(), stateIdle);
  EXPECT_TRUE(log_.Contains("[InactivityHandler] Inactivity detection disabled"));
  settings_->Set(Auto(10, 50, 5, true));
  Seconds(100);
  EXPECT_THAT(notes_->Calls(), IsEmpty());
  Started();
  // Turning it off during a recording does not end the monitoring.
  settings_->Set(Auto(10, 50, 5, false));
  EXPECT_EQ(ChecksUntilWarning(20), 6);
}

TEST_F(InactivityHandlerTest, FailuresAreLoggedAndTheStateMovesOn) {
  settings_->Set(Auto(10, 50, 1));
  notes_->FailWith("ShowInactivityWarningNotification", "notification timeout");
  notes_->FailWith("ShowInactivityStoppedNotification", "notification timeout");
  manager_->FailWith("StopRecordingAt", "pipeline stuck");
  Started();
  EXPECT_EQ(ChecksUntilWarning(20), 6);
  EXPECT_TRUE(log_.Contains("[InactivityHandler] Warning: failed to show warning notification: notification timeout"));
  Checks(2);
  EXPECT_TRUE(log_.Contains("[InactivityHandler] Warning: failed to show stopped notification: notification timeout"));
  EXPECT_TRUE(log_.Contains("[InactivityHandler] Error stopping recording: pipeline stuck"));
  EXPECT_EQ(handler_->State(), stateIdle);
}

TEST_F(InactivityHandlerTest, EventsOnTheBus) {
  auto bus = ev::New();
  auto handler = NewInactivityHandler(manager_, bus, notes_, settings_, clock_);
  const auto before = bus->SubscriptionCount();
  ASSERT_TRUE(handler->Start());
  ASSERT_TRUE(handler->Start());
  EXPECT_EQ(bus->SubscriptionCount(), before + 4);
  EXPECT_EQ(log_.Count("[InactivityHandler] Started"), 1);

  settings_->Set(Auto(10, 50, 5));
  bus->Publish("recording:started");
  ASSERT_TRUE(log_.WaitFor("[InactivityHandler] Recording started, monitoring inactivity"));
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  for (int i = 0; i < 6; ++i) {
    clock_->Advance(1s);
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  }
  EXPECT_EQ(handler->State(), stateWarning);
  bus->Publish("inactivity:continue");
  ASSERT_TRUE(log_.WaitFor("[InactivityHandler] User clicked Continue, resuming monitoring"));
  bus->Publish("speech:start_mic");
  bus->Publish("recording:stopped");
  ASSERT_TRUE(log_.WaitFor("[InactivityHandler] Recording stopped, monitoring disabled"));
  EXPECT_EQ(handler->State(), stateIdle);

  handler->Stop();
  handler->Stop();
  EXPECT_EQ(bus->SubscriptionCount(), before);
  EXPECT_EQ(log_.Count("[InactivityHandler] Stopped"), 1);
}

}  // namespace
}  // namespace qv::app::module
