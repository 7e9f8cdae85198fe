#include "recorder/multi_record/multi_audio_recorder.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "recorder/multi_record/capture_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"
#include "testing/sim_audio/sim_engine.h"

namespace qv::recorder::multi_record {
namespace {

using namespace std::chrono_literals;
using qv::testing::FakeClock;
using qv::testing::SimAudioEngine;
using qv::testing::SimEndpointSpec;
using qv::testing::SimOpenFault;
using qv::testing::SimOpenStep;
using qv::testing::SimStreamScript;
using testutil::BlockRecorder;
using testutil::EventRecorder;
using testutil::WaitUntil;

constexpr char kMic[] = "{0.0.1.00000000}.mic";

// Throws from every event, after counting it.
class ThrowingEvents : public EventRecorder {
 public:
  void OnDeviceAdded(const DeviceInfo& d) override {
    EventRecorder::OnDeviceAdded(d);
    throw std::runtime_error("added broke");
  }
  void OnDeviceError(const DeviceError& e) override {
    EventRecorder::OnDeviceError(e);
    throw std::runtime_error("error broke");
  }
  void OnDeviceRemoved(const std::string& id) override {
    EventRecorder::OnDeviceRemoved(id);
    throw std::runtime_error("removed broke");
  }
};

// Attaches a data subscriber to every device that becomes active, through
// the facade, from inside OnDeviceAdded (as the recording pipelines do).
class AttachingEvents : public EventRecorder {
 public:
  AttachingEvents(MultiAudioRecorder* facade, std::shared_ptr<BlockRecorder> data)
      : facade_(facade), data_(std::move(data)) {}
  void OnDeviceAdded(const DeviceInfo& d) override {
    attach = facade_->SubscribeToData(d.DeviceID, data_);
    EventRecorder::OnDeviceAdded(d);
  }
  Status attach = Ok();

 private:
  MultiAudioRecorder* facade_;
  std::shared_ptr<BlockRecorder> data_;
};

// Takes its owner's lock in OnDeviceAdded, as a recording pipeline does with
// the lock it also holds around the facade's Stop.
class LockingEvents : public EventRecorder {
 public:
  explicit LockingEvents(std::mutex& ownerMu) : ownerMu_(ownerMu) {}
  void OnDeviceAdded(const DeviceInfo& d) override {
    entered = true;
    std::lock_guard lock(ownerMu_);
    EventRecorder::OnDeviceAdded(d);
  }
  std::atomic<bool> entered{false};

 private:
  std::mutex& ownerMu_;
};

class FacadeTest : public ::testing::Test {
 protected:
  FacadeTest() {
    deps.clock = clock;
    deps.reaper = &reaper;
    deps.newAudioBackend = [this]() -> Result<std::shared_ptr<platform::AudioBackend>> {
      if (backendError) return Fail(*backendError);
      return platform::NewAudioBackendWithEngine(engine, clock);
    };
    facade = NewMultiAudioRecorder(deps);
  }
  ~FacadeTest() override {
    if (stopping.valid()) stopping.wait();
    if (facade) (void)facade->Stop();
    engine->ReleaseHangingOpens();
    reaper.JoinAll();
  }

  // Runs the facade's Stop on another thread; true when it returned within
  // the watchdog's limit (a Stop that did not return is waited for at the
  // end of the test).
  bool StopReturns() {
    stopping = std::async(std::launch::async, [&] { return facade->Stop(); });
    return stopping.wait_for(20s) == std::future_status::ready;
  }

  void AddMic() {
    engine->AddEndpoint(SimEndpointSpec{.id = kMic, .name = "Mic"});
    engine->SetStreamScript(kMic, SimStreamScript{.manual = true});  // packets only from the test
  }
  // Lets the next poll run and the microphone deliver its first packet. The
  // session's processing lane reads the devices at its ticks.
  void ActivateMic(size_t stream = 1) {
    clock->Advance(100ms);
    auto s = engine->WaitForStream(kMic, stream);
    ASSERT_TRUE(s) << "watchdog: the microphone was not opened";
    ASSERT_TRUE(WaitUntil([&] { return s->Started(); }));
    s->PushSignal(480, 0);
    ASSERT_TRUE(WaitUntil([&] {
      if (s->Queued() == 0) return true;
      clock->Advance(10ms);
      return false;
    })) << "watchdog: the packet was not read";
  }

  TaskGroup reaper;  // destroyed last: stopped detectors are torn down here
  qv::testing::LogCapture log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SimAudioEngine> engine = std::make_shared<SimAudioEngine>(clock);
  std::optional<Error> backendError;
  CaptureDeps deps;
  std::shared_ptr<MultiAudioRecorder> facade;
  std::future<Status> stopping;
};

TEST_F(FacadeTest, LifecycleRules) {
  EXPECT_TRUE(facade->Stop());  // never started
  EXPECT_TRUE(log.Lines().empty());
  auto early = facade->SubscribeToData(kMic, std::make_shared<BlockRecorder>());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "recorder not started");
  EXPECT_TRUE(facade->GetSessionStartTime().IsZero());

  ASSERT_TRUE(facade->Start({}));
  const SessionStartTime first = facade->GetSessionStartTime();
  EXPECT_EQ(first, (SessionStartTime{clock->Now(), clock->Monotonic()}));
  clock->Advance(1s);
  auto twice = facade->Start({});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "multi audio recorder already running");
  EXPECT_EQ(facade->GetSessionStartTime(), first);
  auto unknown = facade->SubscribeToData("nope", std::make_shared<BlockRecorder>());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "device not found: nope");
  facade->UnsubscribeFromData("nope", std::make_shared<BlockRecorder>());  // nothing happens

  ASSERT_TRUE(facade->Stop());
  EXPECT_TRUE(facade->GetDevices().empty());
  EXPECT_EQ(facade->GetSessionStartTime(), first);
  EXPECT_EQ(log.Count("[multi_record.MultiAudioRecorder] Stopping..."), 1u);
  EXPECT_EQ(log.Count("[multi_record.MultiAudioRecorder] Stopped"), 1u);
}

TEST_F(FacadeTest, BackendFailureLeavesTheFacadeIdle) {
  backendError = Error("no audio service");
  auto st = facade->Start({.DevicesWhiteList = {"a"}, .DevicesBlackList = {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to create device detector: failed to init audio backend: no audio service");
  EXPECT_FALSE(facade->GetSessionStartTime().IsZero());
  EXPECT_EQ(log.Count("[multi_record.MultiAudioRecorder] Starting with whitelist=1, blacklist=0"), 1u);
  backendError.reset();
  EXPECT_TRUE(facade->Start({}));  // still idle, so it can start
}

TEST_F(FacadeTest, DevicesAreAnnouncedAndStagesAttachFromTheEvent) {
  auto data = std::make_shared<BlockRecorder>();
  auto events = std::make_shared<AttachingEvents>(facade.get(), data);
  facade->SubscribeToDevice(events);
  AddMic();
  ASSERT_TRUE(facade->Start({}));
  ActivateMic();
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMic));
  ASSERT_TRUE(events->attach);
  EXPECT_EQ(log.Count("[multi_record.MultiAudioRecorder] Device added: 'Mic' (ID={0.0.1.00000000}.mic), "
                             "notifying 1 subscribers"),
            1u);
  auto stream = engine->WaitForStream(kMic);
  stream->PushSignal(480, 480);
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(10ms);  // processing ticks until the packet has reached the ring
    return data->Samples() > 0;
  })) << "watchdog: no audio";

  // A late subscriber is not told about the active device; GetDevices lists it.
  auto late = std::make_shared<EventRecorder>();
  facade->SubscribeToDevice(late);
  const auto devices = facade->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].State, DeviceState::Active);
  EXPECT_TRUE(late->Events().empty());

  // Stop drops the event subscribers: a new Start begins without them.
  ASSERT_TRUE(facade->Stop());
  ASSERT_TRUE(facade->Start({}));
  ActivateMic(2);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("notifying 0 subscribers") == 1; }));
  EXPECT_EQ(events->Count(std::string("added:") + kMic), 1u);
}

TEST_F(FacadeTest, ACrashingSubscriberDoesNotStopTheFanOut) {
  auto thrower = std::make_shared<ThrowingEvents>();
  auto second = std::make_shared<EventRecorder>();
  facade->SubscribeToDevice(thrower);
  facade->SubscribeToDevice(second);
  // The error event: an open that fails.
  engine->AddEndpoint(SimEndpointSpec{.id = "{0.0.1.00000000}.bad", .name = "Bad"});
  engine->AddOpenFault("{0.0.1.00000000}.bad",
                       SimOpenFault{.step = SimOpenStep::kInitialize, .error = SimAudioEngine::AccessDenied()});
  AddMic();
  ASSERT_TRUE(facade->Start({}));
  ActivateMic();
  ASSERT_TRUE(second->WaitFor("error:{0.0.1.00000000}.bad:ACCESS_DENIED"));
  ASSERT_TRUE(second->WaitFor(std::string("added:") + kMic));
  // The removal event: the microphone leaves.
  engine->RemoveEndpoint(kMic);
  clock->Advance(100ms);
  ASSERT_TRUE(second->WaitFor(std::string("removed:") + kMic));
  EXPECT_EQ(thrower->Events().size(), 3u);
  EXPECT_EQ(log.Count("[multi_record.MultiAudioRecorder] PANIC in OnDeviceError subscriber: error broke"), 1u);
  EXPECT_EQ(log.Count("[multi_record.MultiAudioRecorder] PANIC in OnDeviceAdded subscriber: added broke"), 1u);
  EXPECT_EQ(log.Count("[multi_record.MultiAudioRecorder] PANIC in OnDeviceRemoved subscriber: removed broke"),
            1u);
  EXPECT_EQ(log.Count("Device error: 'Bad' (ID={0.0.1.00000000}.bad), reason=ACCESS_DENIED, err=failed to open "
                             "device: "),
            1u);
}

TEST_F(FacadeTest, UnsubscribeFromDeviceRemovesOneRegistration) {
  auto events = std::make_shared<EventRecorder>();
  facade->SubscribeToDevice(events);
  facade->SubscribeToDevice(events);
  facade->UnsubscribeFromDevice(events);
  AddMic();
  ASSERT_TRUE(facade->Start({}));
  ActivateMic();
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMic));
  EXPECT_EQ(log.Count("notifying 1 subscribers"), 1u);
}

TEST_F(FacadeTest, StopDoesNotWaitForADeliveryThatWaitsForTheCallersLock) {
  std::mutex ownerMu;
  auto events = std::make_shared<LockingEvents>(ownerMu);
  facade->SubscribeToDevice(events);
  AddMic();
  ASSERT_TRUE(facade->Start({}));
  std::unique_lock owner(ownerMu);
  ActivateMic();
  ASSERT_TRUE(WaitUntil([&] { return events->entered.load(); }));
  // The owner stops capture under its own lock while the announcement of the
  // microphone waits for that lock.
  const bool returned = StopReturns();
  owner.unlock();
  EXPECT_TRUE(returned) << "Stop waited for an event delivery";
  // The delivery copied before Stop may still arrive afterwards.
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMic));
  reaper.JoinAll();
  EXPECT_EQ(engine->LiveStreams(kMic), 0);
}

TEST_F(FacadeTest, StopDoesNotWaitForAnOpenThatHangs) {
  AddMic();
  engine->AddOpenFault(kMic, SimOpenFault{.step = SimOpenStep::kInitialize, .hang = true});
  auto events = std::make_shared<EventRecorder>();
  facade->SubscribeToDevice(events);
  ASSERT_TRUE(facade->Start({}));
  clock->Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return engine->HangingOpens() == 1; }));
  EXPECT_TRUE(StopReturns()) << "Stop waited for an open";
  // The stopped detector is torn down without the open; only the open is
  // left, and it closes its device once it returns.
  ASSERT_TRUE(WaitUntil([&] { return reaper.Running() == 1; }));
  EXPECT_EQ(engine->HangingOpens(), 1);
  engine->ReleaseHangingOpens();
  ASSERT_TRUE(reaper.JoinAllFor(20s));
  EXPECT_EQ(engine->LiveStreams(kMic), 0);
  EXPECT_TRUE(events->Events().empty());
}

TEST_F(FacadeTest, StopDoesNotWaitForAnOpenAbandonedAfterItsTimeOut) {
  AddMic();
  engine->AddOpenFault(kMic, SimOpenFault{.step = SimOpenStep::kInitialize, .hang = true});
  auto events = std::make_shared<EventRecorder>();
  facade->SubscribeToDevice(events);
  ASSERT_TRUE(facade->Start({}));
  clock->Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return engine->HangingOpens() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return clock->Waiters() == 2; }));  // the poll and the open's 3 s limit
  clock->Advance(3s);
  ASSERT_TRUE(events->WaitFor(std::string("error:") + kMic + ":OTHER"));
  EXPECT_TRUE(StopReturns()) << "Stop waited for an abandoned open";
  ASSERT_TRUE(WaitUntil([&] { return reaper.Running() == 1; }));
  engine->ReleaseHangingOpens();
  ASSERT_TRUE(reaper.JoinAllFor(20s));
  EXPECT_EQ(engine->LiveStreams(kMic), 0);
}

}  // namespace
}  // namespace qv::recorder::multi_record
