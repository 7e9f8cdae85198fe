// The device-error and suspend guards, with recording fakes of the session
// manager, the panel and the notifications, on a real event bus.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/module/device_error_handler.h"
#include "app/module/fakes.h"
#include "app/module/suspend_handler.h"
#include "service/eventbus/event_bus.h"
#include "service/stall_detector/sleep_detector.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app::module {
namespace {

namespace ev = service::eventbus;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Events of one name as they reach a back-end subscriber.
class Collector {
 public:
  // The callback captures this, so the collector must still exist whenever the bus delivers the
  // event.
  Collector(ev::EventBus& bus, std::string_view name) {
    EXPECT_TRUE(bus.SubscribeExact(name, [this](const ev::Event& e) {
      std::lock_guard lock(mu_);
      for (const auto& v : e.Data) values_.push_back(v.dump());
      // Counts deliveries rather than values, so an event without data is counted as well.
      ++count_;
      cv_.notify_all();
    }));
  }
  // Waits (bounded) for n deliveries.
  std::vector<std::string> WaitFor(int n) {
    std::unique_lock lock(mu_);
    // On timeout the values that did arrive are returned, so a missing event shows up as a failed
    // expectation in the test and not as a hang.
    cv_.wait_for(lock, 10s, [&] { return count_ >= n; });
    return values_;
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> values_;
  int count_ = 0;
};

ev::Event DeviceError(std::vector<ev::Value> data) { return ev::Event{"device:error", std::move(data)}; }

// Passing nullopt leaves the deviceName key out altogether, which differs from an empty name.
ev::Value ErrorPayload(std::string reason, std::optional<std::string> name = "USB Mic") {
  ev::Value v = ev::Value::object();
  v["deviceId"] = "dev-1";
  if (name) v["deviceName"] = *name;
  v["reason"] = std::move(reason);
  v["error"] = "boom";
  return v;
}

class DeviceErrorHandlerTest : public ::testing::Test {
 protected:
  // Declared first, so it captures from before the handler is built and is destroyed after it.
  qv::testing::LogCapture log_;
  std::shared_ptr<ev::EventBus> bus_ = ev::New();
  std::shared_ptr<fakes::FakeRecordingManager> manager_ = std::make_shared<fakes::FakeRecordingManager>();
  std::shared_ptr<fakes::FakePanelController> panel_ = std::make_shared<fakes::FakePanelController>();
  std::shared_ptr<fakes::FakeDeviceErrorNotificationShower> notes_ =
      std::make_shared<fakes::FakeDeviceErrorNotificationShower>();
  // Has to stay below the bus and the fakes: members are initialised in declaration order, and
  // this one copies their pointers. It is not started here, so tests call onDeviceError directly
  // unless they need the bus.
  std::shared_ptr<DeviceErrorHandler> handler_ = NewDeviceErrorHandler(manager_, bus_, panel_, notes_);
};

TEST_F(DeviceErrorHandlerTest, OtherReasonsAreOnlyLogged) {
  struct Case {
    std::vector<ev::Value> data;
    std::string reason;
  };
  // The reason must match exactly: another case or a trailing space makes it a different reason.
  // The last three payloads have no readable reason (no data, a bare text instead of a map, a
  // number), so it is logged as empty.
  const Case cases[] = {
      {{ErrorPayload("EXCLUSIVE_MODE")}, "EXCLUSIVE_MODE"},
      {{ErrorPayload("OTHER")}, "OTHER"},
      {{ErrorPayload("access_denied")}, "access_denied"},
      {{ErrorPayload("ACCESS_DENIED ")}, "ACCESS_DENIED "},
      {{ErrorPayload("write_failed")}, "write_failed"},
      {{}, ""},
      {{ev::Value("ACCESS_DENIED")}, ""},
      {{ev::Value::object({{"reason", 5}})}, ""},
  };
  Collector denied(*bus_, "device:access_denied");
  manager_->SetRecording(true);
  for (const auto& c : cases) {
    handler_->onDeviceError(DeviceError(c.data));
    // Taking the lines in each round lets every case be checked for exactly its own two lines.
    auto lines = log_.Take();
    ASSERT_EQ(lines.size(), 2u) << c.reason;
    EXPECT_TRUE(lines[0].starts_with("[DeviceErrorHandler] Received device:error event: [")) << lines[0];
    EXPECT_EQ(lines[1], "[DeviceErrorHandler] Ignoring non-access-denied error: reason=" + c.reason);
  }
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  EXPECT_THAT(panel_->Calls(), IsEmpty());
  EXPECT_THAT(notes_->Calls(), IsEmpty());
  EXPECT_TRUE(manager_->IsRecording());
  // The handler shares ownership of the bus, so it has to be released first; otherwise resetting
  // the test's pointer would not destroy the bus, and the zero count below could be read too
  // early.
  handler_.reset();
  bus_.reset();  // waits for deliveries
  EXPECT_EQ(denied.Count(), 0);
}

// The direct call runs the stop and the panel step before it returns, so those are checked at
// once. Only the page's event travels over the bus and has to be waited for.
TEST_F(DeviceErrorHandlerTest, AccessDeniedStopsTheRecordingShowsThePanelAndTellsThePage) {
  Collector denied(*bus_, "device:access_denied");
  manager_->SetRecording(true);
  handler_->onDeviceError(DeviceError({ErrorPayload("ACCESS_DENIED")}));
  // The end time passed is 0, as an access error carries no earlier moment at which the recording
  // should end.
  EXPECT_THAT(manager_->Stops(), ElementsAre(0));
  EXPECT_FALSE(manager_->IsRecording());
  // The fake panel starts hidden, which is why it is brought up here.
  EXPECT_THAT(panel_->Calls(), ElementsAre("ShowPanel"));
  EXPECT_THAT(notes_->Calls(), IsEmpty());
  EXPECT_THAT(denied.WaitFor(1),
              ElementsAre(R"({"deviceName":"USB Mic","message":"Microphone access denied. Please enable microphone )"
                          R"(access in Windows Settings."})"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[DeviceErrorHandler] Received device:error event: [map[deviceId:dev-1 deviceName:USB Mic "
                          "error:boom reason:ACCESS_DENIED]]",
                          "[DeviceErrorHandler] ACCESS_DENIED for device 'USB Mic' - stopping recording and alerting "
                          "user",
                          "[DeviceErrorHandler] Stopping recording due to access denied error",
                          "[DeviceErrorHandler] Showing panel window"));
}

TEST_F(DeviceErrorHandlerTest, AccessDeniedWhileIdleWithAVisiblePanelAndNoName) {
  Collector denied(*bus_, "device:access_denied");
  panel_->SetVisible(true);
  // Nothing is recording and the panel is already visible, so neither step has work to do, yet the
  // page is still told. The missing device name reads as an empty text.
  handler_->onDeviceError(DeviceError({ErrorPayload("ACCESS_DENIED", std::nullopt)}));
  // The fake logs only StopRecordingAt, not the queries, so an empty list means that no stop was
  // attempted.
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  EXPECT_THAT(panel_->Calls(), IsEmpty());
  EXPECT_TRUE(log_.Contains("[DeviceErrorHandler] ACCESS_DENIED for device '' - stopping recording"));
  auto values = denied.WaitFor(1);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].starts_with(R"({"deviceName":"","message":)")) << values[0];
}

TEST_F(DeviceErrorHandlerTest, FailuresAreLoggedAndTheRemainingStepsRun) {
  Collector denied(*bus_, "device:access_denied");
  manager_->SetRecording(true);
  // The failing fake returns before it changes its state, so this stands for a recording that
  // could not be stopped. The panel and the page's event must still follow.
  manager_->FailWith("StopRecordingAt", "pipeline stuck");
  panel_->FailWith("ShowPanel", "settings not saved");
  handler_->onDeviceError(DeviceError({ErrorPayload("ACCESS_DENIED")}));
  EXPECT_TRUE(log_.Contains("[DeviceErrorHandler] Error stopping recording: pipeline stuck"));
  EXPECT_TRUE(log_.Contains("[DeviceErrorHandler] Error showing panel: settings not saved"));
  EXPECT_EQ(denied.WaitFor(1).size(), 1u);

  // A crash inside the handler ends only that delivery.
  class Throwing final : public PanelController {
   public:
    bool IsPanelVisible() override { throw std::runtime_error("window gone"); }
    Status ShowPanel() override { return Ok(); }
  };
  // With no manager, bus or notifications, the panel query is the only collaborator call left that
  // can throw. The exception must end inside onDeviceError, or it would fail this test.
  auto crashing = NewDeviceErrorHandler(nullptr, nullptr, std::make_shared<Throwing>(), nullptr);
  crashing->onDeviceError(DeviceError({ErrorPayload("ACCESS_DENIED")}));
  EXPECT_TRUE(log_.Contains("[DeviceErrorHandler] PANIC in onDeviceError: window gone"));
}

// A file that could not be written any further: the pipeline has already
// ended it (and for the merged file the recording); the guard only tells the
// user, once, which of the two happened.
TEST_F(DeviceErrorHandlerTest, WriteFailedShowsTheNoticeOnceAndStopsNothing) {
  // Only a real boolean true selects the "recording stopped" notice. The text "true" and an absent
  // key both fall back to the notice that just one file ended.
  struct Case {
    std::string name;
    std::optional<ev::Value> recordingStopped;  // none: the key is absent
    std::string notice;
  } cases[] = {
      {"merged file, recording stopped", true, "ShowWriteFailedStoppedNotification"},
      {"per-device file or screen video", false, "ShowWriteFailedFileNotification"},
      {"no key", std::nullopt, "ShowWriteFailedFileNotification"},
      {"not a boolean", "true", "ShowWriteFailedFileNotification"},
  };
  Collector denied(*bus_, "device:access_denied");
  manager_->SetRecording(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded calls so that ElementsAre sees this case's notice alone.
    notes_->Clear();
    ev::Value payload = ErrorPayload("WRITE_FAILED", "merged.ogg");
    if (c.recordingStopped) payload["recordingStopped"] = *c.recordingStopped;
    handler_->onDeviceError(DeviceError({payload}));
    EXPECT_THAT(notes_->Calls(), ElementsAre(c.notice));
  }
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  EXPECT_THAT(panel_->Calls(), IsEmpty());
  // The log is kept across all four cases, so a count of 1 shows that only the first one was
  // reported as a stopped recording.
  EXPECT_EQ(log_.Count("[DeviceErrorHandler] WRITE_FAILED for 'merged.ogg' - the recording stopped"), 1);

  // Delivered through the bus: one notice per event; a failed notice is logged.
  notes_->Clear();
  // Set after Clear, which empties the calls but leaves configured failures in place.
  notes_->FailWith("ShowWriteFailedStoppedNotification", "no desktop");
  ASSERT_TRUE(handler_->Start());
  ev::Value payload = ErrorPayload("WRITE_FAILED", "merged.ogg");
  payload["recordingStopped"] = true;
  bus_->Publish("device:error", {payload});
  // The error is logged after the notification call has returned, so once this line appears the
  // call is already recorded.
  ASSERT_TRUE(log_.WaitFor("[DeviceErrorHandler] Error showing notification: no desktop"));
  // Handler first, then bus: only when the last owner lets go is the bus destroyed, and after that
  // no second notice can arrive unseen.
  handler_.reset();
  bus_.reset();  // waits for deliveries
  EXPECT_THAT(notes_->Calls(), ElementsAre("ShowWriteFailedStoppedNotification"));
  EXPECT_EQ(denied.Count(), 0);
}

TEST_F(DeviceErrorHandlerTest, StartSubscribesOnceAndStopUnsubscribes) {
  handler_->Stop();  // never started: nothing
  // Compared relative to this count, so the test does not depend on how many subscriptions a new
  // bus starts with.
  const auto before = bus_->SubscriptionCount();
  ASSERT_TRUE(handler_->Start());
  // The second Start succeeds without subscribing again. A double subscription would handle each
  // error twice, and the single "Received" line at the end would become two.
  ASSERT_TRUE(handler_->Start());
  EXPECT_EQ(bus_->SubscriptionCount(), before + 1);

  manager_->SetRecording(true);
  bus_->Publish("device:error", {ErrorPayload("ACCESS_DENIED")});
  // The panel line is logged after the stop has been carried out, so when it appears Stops() can
  // be read without further waiting.
  ASSERT_TRUE(log_.WaitFor("[DeviceErrorHandler] Showing panel window"));
  EXPECT_THAT(manager_->Stops(), ElementsAre(0));

  handler_->Stop();
  EXPECT_EQ(bus_->SubscriptionCount(), before);
  ASSERT_TRUE(handler_->Start());  // can start again
  EXPECT_EQ(bus_->SubscriptionCount(), before + 1);
  // One event was published and one was handled, although Start was called three times in all.
  EXPECT_THAT(log_.Matching("[DeviceErrorHandler] Received"), ::testing::SizeIs(1));
}

// --- suspend -----------------------------------------------------------------

ev::Event Suspend(std::vector<ev::Value> data) { return ev::Event{"suspend_detected", std::move(data)}; }

class SuspendHandlerTest : public ::testing::Test {
 protected:
  qv::testing::LogCapture log_;
  std::shared_ptr<ev::EventBus> bus_ = ev::New();
  std::shared_ptr<fakes::FakeRecordingManager> manager_ = std::make_shared<fakes::FakeRecordingManager>();
  std::shared_ptr<fakes::FakeNotificationShower> notes_ = std::make_shared<fakes::FakeNotificationShower>();
  // Built last from the members above and not started, so the tests call onSuspendDetected
  // directly and can check the results as soon as it returns.
  std::shared_ptr<SuspendHandler> handler_ = NewSuspendHandler(manager_, bus_, notes_);
};

// The payload is complete and would give a usable end time; the idle manager alone is the reason
// that nothing is stopped or shown.
TEST_F(SuspendHandlerTest, WhileIdleOnlyLogs) {
  handler_->onSuspendDetected(Suspend({ev::Value::object({{"timeBeforeSleepMs", 1700000000000}, {"lagMs", 130000}})}));
  EXPECT_THAT(log_.Lines(), ElementsAre("[SuspendHandler] Received suspend_detected event: [map[lagMs:130000 "
                                        "timeBeforeSleepMs:1700000000000]]",
                                        "[SuspendHandler] Not recording, ignoring suspend event"));
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  EXPECT_THAT(notes_->Calls(), IsEmpty());
}

TEST_F(SuspendHandlerTest, StopsWithTheTimeBeforeTheSleep) {
  struct Case {
    ev::Value payload;
    int64_t end;
  };
  // A fraction is cut off, so 1700000000123.9 ends at 1700000000123. A time given as text, a
  // missing key or a payload that is no map gives 0, and the recording is stopped all the same.
  const Case cases[] = {
      {ev::Value::object({{"timeBeforeSleepMs", 1700000000123}}), 1700000000123},
      {ev::Value::object({{"timeBeforeSleepMs", 1700000000123.9}}), 1700000000123},
      {ev::Value::object({{"timeBeforeSleepMs", "1700000000123"}}), 0},
      {ev::Value::object({{"lagMs", 5}}), 0},
      {ev::Value("x"), 0},
  };
  for (const auto& c : cases) {
    // Each stop ends the fake's recording, so it has to be started again for every case; otherwise
    // the handler would ignore the next event as idle.
    manager_->SetRecording(true);
    handler_->onSuspendDetected(Suspend({c.payload}));
    EXPECT_TRUE(log_.Contains(fmt::format("[SuspendHandler] Recording active, stopping with endTime={}", c.end)))
        << c.payload.dump();
  }
  manager_->SetRecording(true);
  handler_->onSuspendDetected(Suspend({}));
  // Five cases plus the event without data make six stops, and each must have led to one
  // notification.
  EXPECT_THAT(manager_->Stops(), ElementsAre(1700000000123, 1700000000123, 0, 0, 0, 0));
  EXPECT_EQ(notes_->Count("ShowSuspendDetectedNotification"), 6);
}

TEST_F(SuspendHandlerTest, AStopThatFindsNoRecordingShowsNothing) {
  manager_->SetRecording(true);
  // Models another stop winning the race: IsRecording still says yes, but StopRecordingAt answers
  // false. The handler must go by that answer, or the user would be told of a stop that the
  // suspend did not cause.
  manager_->EndRecordingBeforeStop();
  handler_->onSuspendDetected(Suspend({ev::Value::object({{"timeBeforeSleepMs", 1700000000000}})}));
  EXPECT_THAT(manager_->Stops(), ElementsAre(1700000000000));
  EXPECT_THAT(notes_->Calls(), IsEmpty());
}

TEST_F(SuspendHandlerTest, FailuresAreLoggedAndTheNotificationStillShown) {
  manager_->SetRecording(true);
  // An error differs from the answer false in the test above: here the notification is still
  // attempted, and its own failure is only logged.
  manager_->FailWith("StopRecordingAt", "pipeline stuck");
  notes_->FailWith("ShowSuspendDetectedNotification", "notification timeout");
  handler_->onSuspendDetected(Suspend({ev::Value::object({{"timeBeforeSleepMs", 5}})}));
  EXPECT_TRUE(log_.Contains("[SuspendHandler] Error stopping recording: pipeline stuck"));
  EXPECT_TRUE(log_.Contains("[SuspendHandler] Warning: failed to show notification: notification timeout"));
  EXPECT_EQ(notes_->Count("ShowSuspendDetectedNotification"), 1);
}

// The sleep detector's own event ends the recording at the last tick before
// the machine slept, not at wake-up.
TEST(SuspendEndToEndTest, TheSleepDetectorsReportEndsTheRecordingBeforeTheSleep) {
  qv::testing::LogCapture log;
  auto clock = std::make_shared<qv::testing::FakeClock>();
  auto bus = ev::New();
  auto manager = std::make_shared<fakes::FakeRecordingManager>();
  auto notes = std::make_shared<fakes::FakeNotificationShower>();
  auto handler = NewSuspendHandler(manager, bus, notes);
  ASSERT_TRUE(handler->Start());
  // The repeated Start must neither fail nor log "Started" a second time.
  ASSERT_TRUE(handler->Start());
  EXPECT_EQ(log.Count("[SuspendHandler] Started, subscribed to suspend_detected"), 1);

  service::stall_detector::SleepDetector detector(clock);
  detector.SetEventBus(bus);
  ASSERT_TRUE(detector.Start());
  // The detector runs on its own task, so the clock may move only once it is waiting on it; an
  // earlier Advance could pass before the detector has begun to wait. The same holds before each
  // later step.
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  clock->Advance(20ms);
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  manager->SetRecording(true);
  const int64_t beforeSleep = clock->NowUnixMilli();

  // A sleep under the threshold is not one that ends recordings.
  clock->Suspend(60s);
  // Suspend only makes the clock jump; this further tick wakes the detector so that it can notice
  // the gap.
  clock->Advance(20ms);
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  // Read while the detector waits again after its latest tick, so this is the moment the recording
  // has to end at.
  const int64_t beforeLongSleep = clock->NowUnixMilli();
  // Five seconds over the threshold, so this sleep must be reported.
  clock->Suspend(std::chrono::seconds(SuspendDetectionThresholdSec()) + 5s);
  clock->Advance(20ms);
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  // The notification comes after the stop, so the recorded end time is complete once this returns.
  ASSERT_TRUE(notes->WaitForCount("ShowSuspendDetectedNotification", 1));
  ASSERT_TRUE(detector.Stop());
  handler->Stop();
  handler->Stop();
  EXPECT_EQ(log.Count("[SuspendHandler] Stopped"), 1);
  // Makes sure the two candidate times differ; otherwise the next check could not tell which of
  // the sleeps ended the recording.
  EXPECT_GT(beforeLongSleep, beforeSleep);
  EXPECT_THAT(manager->Stops(), ElementsAre(beforeLongSleep));
  EXPECT_EQ(notes->Count("ShowSuspendDetectedNotification"), 1);
}

}  // namespace
}  // namespace qv::app::module
