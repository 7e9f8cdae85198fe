#include "app/page/settings_audio_page.h"
#include "app/page/fake_capture.h"

#include <cmath>
#include <future>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "common/settings_test_util.h"
#include "recorder/multi_record/capture_test_util.h"
#include "recorder/multi_record/multi_audio_recorder.h"
#include "recorder/platform/backend.h"
#include "base/task_group.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"
#include "testing/sim_audio/sim_engine.h"

namespace qv::app::page {
namespace {

namespace mr = recorder::multi_record;
using qv::testing::FakeClock;
using qv::testing::SimAudioEngine;
using qv::testing::SimEndpointSpec;
using qv::testing::SimStreamScript;

mr::DeviceInfo Device(std::string id, std::string name, bool loopback = false) {
  return mr::DeviceInfo{.DeviceID = std::move(id),
                        .Name = std::move(name),
                        .IsLoopback = loopback,
                        .Channels = 2,
                        .SampleRate = 44100,
                        .SupportedSampleRates = {44100}};
}

mr::AudioData Block(const std::string& id, std::vector<float> samples) {
  return mr::AudioData{.DeviceID = id, .Samples = mr::MakeSampleBlock(std::move(samples))};
}

// Moves fake time only once every worker is idle, so no worker misses its turn.
void Step(FakeClock& clock, Duration d) {
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
  clock.Advance(d);
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
}

// Runs fn on a task of its own while fake time moves in `step`s (fn sleeps on
// the clock); returns its result.
template <typename F>
auto WhileTimePasses(FakeClock& clock, F fn, Duration step = 10ms) {
  auto f = std::async(std::launch::async, std::move(fn));
  for (int i = 0; i < 2000 && f.wait_for(0s) != std::future_status::ready; ++i) Step(clock, step);
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready) << "watchdog: the call never returned";
  return f.get();
}

// --- the level meter ---------------------------------------------------------

class MonitorTest : public ::testing::Test {
 protected:
  qv::testing::LogCapture log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<DeviceActivityMonitor> monitor = NewDeviceActivityMonitor(capture, clock);
};

// 100 ms of a stereo 48 kHz signal, delivered as ten 10 ms blocks.
void Feed(DeviceActivityMonitor& m, const std::string& id, const std::function<float(int64_t frame)>& signal,
          int64_t& frame) {
  for (int b = 0; b < 10; ++b) {
    std::vector<float> s;
    for (int i = 0; i < 480; ++i, ++frame) {
      float v = signal(frame);
      s.push_back(v);
      s.push_back(v);
    }
    m.OnAudioData(Block(id, std::move(s)));
  }
}

TEST_F(MonitorTest, LevelsOfKnownSignalsOverEachWindow) {
  std::mt19937 rng(7);
  // Uniform noise with an RMS of 0.1 (-20 dB below full scale).
  const float noise_peak = 0.1f * std::sqrt(3.0f);
  std::uniform_real_distribution<float> noise(-noise_peak, noise_peak);
  struct Case {
    const char* name;
    std::function<float(int64_t)> signal;
    float level;
    float tolerance;
  } cases[] = {
      {"full-scale 1 kHz sine", [](int64_t n) { return float(std::sin(2 * std::numbers::pi * 1000 * n / 48000.0)); },
       float(std::numbers::sqrt2 / 2), 1e-4f},
      {"silence", [](int64_t) { return 0.0f; }, 0.0f, 0.0f},
      {"-20 dBFS noise", [&](int64_t) { return noise(rng); }, 0.1f, 0.003f},
  };
  monitor->OnDeviceAdded(Device("mic", "Mic"));
  ASSERT_TRUE(capture->dataSubscribers.contains("mic"));
  EXPECT_EQ(capture->dataSubscribers["mic"].get(), monitor.get());
  EXPECT_EQ(monitor->GetLevel("mic"), 0.0f);  // nothing measured yet
  int64_t frame = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed(*monitor, "mic", c.signal, frame);
    Step(*clock, 99ms);  // the window is not over yet: the level is the last one
    float before = monitor->GetLevel("mic");
    Step(*clock, 1ms);
    EXPECT_NEAR(monitor->GetLevel("mic"), c.level, c.tolerance);
    if (std::abs(before - c.level) > 0.01f) {
      EXPECT_NE(before, monitor->GetLevel("mic"));
    }
  }
}

TEST_F(MonitorTest, ShortBlockAndIdleWindowsKeepTheLastLevel) {
  monitor->OnDeviceAdded(Device("mic", "Mic"));
  monitor->OnAudioData(Block("mic", {0.5f, -0.5f, 0.5f, -0.5f}));
  Step(*clock, kLevelUpdatePeriod);
  EXPECT_FLOAT_EQ(monitor->GetLevel("mic"), 0.5f);
  Step(*clock, kLevelUpdatePeriod);  // no samples in this window
  EXPECT_FLOAT_EQ(monitor->GetLevel("mic"), 0.5f);

  // A device without a calculator reads 0 and its blocks are dropped.
  monitor->OnAudioData(Block("other", {1.0f}));
  EXPECT_FALSE(monitor->HasDevice("other"));
  EXPECT_EQ(monitor->GetLevel("other"), 0.0f);

  // A device announced again starts from 0; a removed one is forgotten.
  monitor->OnDeviceAdded(Device("mic", "Mic"));
  EXPECT_EQ(monitor->GetLevel("mic"), 0.0f);
  monitor->OnDeviceRemoved("mic");
  EXPECT_FALSE(monitor->HasDevice("mic"));
  EXPECT_FALSE(capture->dataSubscribers.contains("mic"));
}

TEST_F(MonitorTest, ClearEndsRefreshAndSubscriptions) {
  monitor->OnDeviceAdded(Device("a", "A"));
  monitor->OnDeviceAdded(Device("b", "B"));
  ASSERT_EQ(capture->dataSubscribers.size(), 2u);
  monitor->Clear();
  EXPECT_TRUE(capture->dataSubscribers.empty());
  EXPECT_FALSE(monitor->HasDevice("a"));
  // The refresh task has ended: nothing waits on the clock any more.
  EXPECT_EQ(clock->Waiters(), 0);
  // A late announcement from the capture does not bring the monitor back.
  monitor->OnDeviceAdded(Device("c", "C"));
  EXPECT_FALSE(monitor->HasDevice("c"));
  EXPECT_TRUE(capture->dataSubscribers.empty());
}

// --- the page's state and switches ---------------------------------------------

class VisibleWindow final : public MainWindowVisibilityChecker {
 public:
  bool IsVisible() const override { return visible.load(); }
  std::atomic<bool> visible{true};
};

class PageTest : public ::testing::Test {
 protected:
  PageTest() {
    auto loaded = common::Get();
    EXPECT_TRUE(loaded);
    settings = common::NewSettingsService(loaded.value_or(common::RecorderSettings{}), clock);
    page = std::make_shared<SettingsAudioPage>(
        settings,
        [this]() -> std::shared_ptr<mr::MultiAudioRecorder> {
          ++captures_made;
          return capture;
        },
        clock);
    page->SetMainWindowChecker(window);
    page->SetPendingActivationCallback([this] { ++activated_events; });
  }
  ~PageTest() override { page.reset(); }

  void PastGrace() { clock->Advance(kActivationGracePeriod); }
  Status Activate() {
    return WhileTimePasses(*clock, [this] { return page->Activate(); }, kDeviceWaitStep);
  }
  Status ActivatePending() {
    return WhileTimePasses(*clock, [this] { return page->ActivatePending(); }, kDeviceWaitStep);
  }
  std::vector<common::RecorderDeviceConfig> Devices() { return settings->Get().channels.devices; }

  common::testutil::SettingsEnv env;
  qv::testing::LogCapture log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<common::SettingsService> settings;
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<VisibleWindow> window = std::make_shared<VisibleWindow>();
  std::shared_ptr<SettingsAudioPage> page;
  std::atomic<int> captures_made{0};
  std::atomic<int> activated_events{0};
};

TEST_F(PageTest, ActivationDefersInFirstSecondAndWhileWindowHidden) {
  clock->Advance(500ms);
  ASSERT_TRUE(page->Activate());
  EXPECT_TRUE(page->IsPendingActivation());
  EXPECT_FALSE(page->IsActive());
  EXPECT_TRUE(log.Contains("[SettingsAudioPage] Skipping activation - grace period active"));
  // Shown inside the first second: the callback runs, the page stays pending.
  ASSERT_TRUE(page->ActivatePending());
  EXPECT_EQ(activated_events, 1);
  EXPECT_TRUE(page->IsPendingActivation());
  EXPECT_EQ(captures_made, 0);

  clock->Advance(500ms);
  window->visible = false;
  ASSERT_TRUE(page->Activate());
  EXPECT_TRUE(page->IsPendingActivation());
  EXPECT_TRUE(log.Contains("main window not visible, setting pendingActivation=true"));

  window->visible = true;  // the window shows
  capture->devices = {Device("mic", "Mic")};
  ASSERT_TRUE(ActivatePending());
  EXPECT_TRUE(page->IsActive());
  EXPECT_FALSE(page->IsPendingActivation());
  EXPECT_EQ(activated_events, 2);
  EXPECT_EQ(capture->starts, 1);
  EXPECT_TRUE(capture->whiteList.empty());  // every device, whatever the settings enable
  EXPECT_TRUE(log.Contains("[SettingsAudioPage] Activated successfully, devices found: 1"));

  // Active: a second Activate and a second show change nothing.
  ASSERT_TRUE(page->Activate());
  ASSERT_TRUE(page->ActivatePending());
  EXPECT_EQ(capture->starts, 1);
  EXPECT_EQ(activated_events, 2);
}

TEST_F(PageTest, CaptureRunsOnlyWhileTabOpenAndWindowShown) {
  PastGrace();
  auto controller = page->Controller();
  ASSERT_TRUE(Activate());
  ASSERT_TRUE(page->IsActive());
  ASSERT_EQ(capture->eventSubscribers.size(), 1u);

  // The window hides: the capture stops; showing it again resumes the meter.
  ASSERT_TRUE(controller->Deactivate());
  EXPECT_FALSE(page->IsActive());
  EXPECT_EQ(capture->stops, 1);
  EXPECT_TRUE(capture->eventSubscribers.empty());
  EXPECT_TRUE(page->IsPendingActivation());
  ASSERT_TRUE(WhileTimePasses(*clock, [&] { return controller->ActivatePending(); }, kDeviceWaitStep));
  EXPECT_TRUE(page->IsActive());
  EXPECT_EQ(capture->starts, 2);

  // The tab closes while the window is hidden: the next show starts nothing.
  ASSERT_TRUE(controller->Deactivate());
  ASSERT_TRUE(page->Deactivate());
  EXPECT_FALSE(page->IsPendingActivation());
  ASSERT_TRUE(controller->ActivatePending());
  EXPECT_FALSE(page->IsActive());
  EXPECT_EQ(capture->starts, 2);
  EXPECT_EQ(activated_events, 1);
}

TEST_F(PageTest, StartFailureLeavesNothingRunning) {
  PastGrace();
  capture->startError = "no audio server";
  auto st = page->Activate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start multi_record: no audio server");
  EXPECT_FALSE(page->IsActive());
  EXPECT_TRUE(capture->eventSubscribers.empty());
  EXPECT_EQ(clock->Waiters(), 0);  // the monitor's refresh ended
  EXPECT_TRUE(page->GetDevices().empty());
}

TEST_F(PageTest, DeviceListMergesSettingsAndCapture) {
  ASSERT_TRUE(settings->Save([](common::RecorderSettings& s) {
    s.channels.auto_connect_new_devices = false;
    auto known = NewDeviceEntry("mic");
    known.device_name = "Old name";
    known.enabled = true;
    known.gain = 2.5f;
    auto offline = NewDeviceEntry("gone");
    auto dup = NewDeviceEntry("mic");
    s.channels.devices = {known, offline, dup};
  }));
  EXPECT_TRUE(page->GetDevices().empty());  // neither active nor pending

  // Pending: the settings' devices, offline.
  ASSERT_TRUE(page->Activate());
  auto offline = page->GetDevices();
  ASSERT_EQ(offline.size(), 2u);
  EXPECT_EQ(ToJson(offline[1]).dump(),
            R"({"id":"gone","name":"gone","isLoopback":false,"channels":2,"sampleRate":48000,)"
            R"("supportedSampleRates":null,"isOnline":false})");
  EXPECT_EQ(offline[0].name, "Old name");

  PastGrace();
  capture->devices = {Device("spk", "Speakers", true), Device("mic", "New name")};
  ASSERT_TRUE(Activate());
  auto list = page->GetDevices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(ToJson(list[0]).dump(),
            R"({"id":"mic","name":"New name","isLoopback":false,"channels":2,"sampleRate":44100,)"
            R"("supportedSampleRates":[44100],"isOnline":true})");
  EXPECT_EQ(list[1].id, "gone");
  EXPECT_FALSE(list[1].isOnline);
  EXPECT_EQ(list[2].id, "spk");
  EXPECT_TRUE(list[2].isOnline);

  // The settings learnt the new name and the new device (disabled, as new
  // devices do not connect by themselves here); nothing else changed.
  auto devices = Devices();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].device_name, "New name");
  EXPECT_TRUE(devices[0].enabled);
  EXPECT_EQ(devices[0].gain, 2.5f);
  EXPECT_EQ(devices[1].device_id, "gone");
  EXPECT_EQ(devices[2].device_id, "mic");
  EXPECT_EQ(devices[3].device_id, "spk");
  EXPECT_EQ(devices[3].device_name, "Speakers");
  EXPECT_TRUE(devices[3].is_loopback);
  EXPECT_FALSE(devices[3].enabled);

  // Known, not yet delivering: no level.
  EXPECT_FALSE(page->GetDeviceActivity("mic").has_value());
}

TEST_F(PageTest, NewDevicesFollowAutoConnect) {
  PastGrace();
  ASSERT_TRUE(page->UpdateAutoConnectNewDevices(true));
  EXPECT_TRUE(page->GetAutoConnectNewDevices());
  capture->devices = {Device("mic", "Mic")};
  ASSERT_TRUE(Activate());
  (void)page->GetDevices();
  ASSERT_EQ(Devices().size(), 1u);
  EXPECT_TRUE(Devices()[0].enabled);
  EXPECT_EQ(Devices()[0].channels_mode, "mono");
  EXPECT_EQ(Devices()[0].gain, 1.0f);
  EXPECT_TRUE(common::Get()->channels.auto_connect_new_devices);  // written to the file
}

TEST_F(PageTest, DeviceSwitchChangesOnlyThatEntry) {
  ASSERT_TRUE(settings->Save([](common::RecorderSettings& s) {
    auto a = NewDeviceEntry("a");
    a.device_name = "A";
    a.enabled = true;
    a.gain = 3;
    auto b = NewDeviceEntry("b");
    b.is_loopback = true;
    s.channels.devices = {a, b};
  }));
  EXPECT_TRUE(page->GetDeviceEnabled("absent"));
  EXPECT_TRUE(page->GetDeviceEnabled("a"));
  EXPECT_FALSE(page->GetDeviceEnabled("b"));

  ASSERT_TRUE(page->UpdateDeviceEnabled("a", false));
  ASSERT_TRUE(page->UpdateDeviceEnabled("new", false));
  ASSERT_TRUE(page->UpdateDeviceEnabled("new", true));
  auto devices = common::Get()->channels.devices;  // as written to the file
  ASSERT_EQ(devices.size(), 3u);
  auto a = NewDeviceEntry("a");
  a.device_name = "A";
  a.gain = 3;
  EXPECT_EQ(devices[0], a);
  EXPECT_EQ(devices[1].device_id, "b");
  EXPECT_TRUE(devices[1].is_loopback);
  auto fresh = NewDeviceEntry("new");
  fresh.enabled = true;
  EXPECT_EQ(devices[2], fresh);
  EXPECT_FALSE(page->GetDeviceEnabled("a"));
  EXPECT_TRUE(page->GetDeviceEnabled("new"));
}

// --- with the simulated capture engine ------------------------------------------

constexpr char kMic[] = "{0.0.1.00000000}.mic";
constexpr char kSpeakers[] = "{0.0.0.00000000}.speakers";

class CaptureTest : public PageTest {
 protected:
  CaptureTest() {
    deps.clock = clock;
    deps.reaper = &reaper;
    deps.newAudioBackend = [this]() { return recorder::platform::NewAudioBackendWithEngine(engine, clock); };
    engine->AddEndpoint(SimEndpointSpec{.id = kMic, .name = "Desk Mic"});
    engine->SetStreamScript(kMic, SimStreamScript{.signal = [](int64_t n, int) {
                                                    return std::sin(2 * std::numbers::pi * 1000 * n / 48000.0);
                                                  }});
    engine->AddEndpoint(SimEndpointSpec{.id = kSpeakers, .name = "Speakers", .flow = qv::testing::DataFlow::kRender});
    engine->SetStreamScript(kSpeakers, SimStreamScript{.signal = [](int64_t, int) { return 0.0; }});
    page = std::make_shared<SettingsAudioPage>(
        settings, [this] { return mr::NewMultiAudioRecorder(deps); }, clock);
    page->SetMainWindowChecker(window);
  }
  ~CaptureTest() override {
    page.reset();
    if (recording) (void)recording->Stop();
    recording.reset();
    engine->ReleaseHangingOpens();
    reaper.JoinAll();
  }
  void Pass(Duration d) {
    for (Duration t{}; t < d; t += 10ms) Step(*clock, 10ms);
  }

  TaskGroup reaper;
  std::shared_ptr<SimAudioEngine> engine = std::make_shared<SimAudioEngine>(clock);
  mr::CaptureDeps deps;
  std::shared_ptr<mr::MultiAudioRecorder> recording;
};

TEST_F(CaptureTest, LiveLevelsOfEveryDevice) {
  PastGrace();
  ASSERT_TRUE(WhileTimePasses(*clock, [this] { return page->Activate(); }));
  auto list = page->GetDevices();
  ASSERT_EQ(list.size(), 2u);
  for (auto& d : list) EXPECT_TRUE(d.isOnline) << d.id;
  Pass(300ms);
  auto mic = page->GetDeviceActivity(kMic);
  ASSERT_TRUE(mic.has_value());
  EXPECT_NEAR(mic->level, std::numbers::sqrt2 / 2, 0.01);
  EXPECT_EQ(ToJson(*mic)["deviceId"], kMic);
  auto speakers = page->GetDeviceActivity(kSpeakers);
  ASSERT_TRUE(speakers.has_value());
  EXPECT_EQ(speakers->level, 0.0f);

  ASSERT_TRUE(page->Deactivate());
  EXPECT_FALSE(page->GetDeviceActivity(kMic).has_value());
  EXPECT_EQ(engine->LiveStreams(kMic), 0);
}

TEST_F(CaptureTest, TabOpenedDuringRecordingLeavesRecordingCaptureAlone) {
  // The recording's own capture of the microphone, running first.
  recording = mr::NewMultiAudioRecorder(deps);
  auto blocks = std::make_shared<mr::testutil::BlockRecorder>();
  struct Attach : mr::testutil::EventRecorder {
    mr::MultiAudioRecorder* facade;
    std::shared_ptr<mr::testutil::BlockRecorder> blocks;
    void OnDeviceAdded(const mr::DeviceInfo& d) override {
      if (d.DeviceID == kMic) (void)facade->SubscribeToData(d.DeviceID, blocks);
      EventRecorder::OnDeviceAdded(d);
    }
  };
  auto events = std::make_shared<Attach>();
  events->facade = recording.get();
  events->blocks = blocks;
  recording->SubscribeToDevice(events);
  ASSERT_TRUE(recording->Start({.DevicesWhiteList = {kMic}}));
  PastGrace();
  Pass(200ms);
  ASSERT_GT(blocks->Samples(), 0);

  ASSERT_TRUE(WhileTimePasses(*clock, [this] { return page->Activate(); }));
  Pass(300ms);
  EXPECT_EQ(engine->LiveStreams(kMic), 2);
  ASSERT_TRUE(page->GetDeviceActivity(kMic).has_value());
  EXPECT_GT(page->GetDeviceActivity(kMic)->level, 0.5f);
  ASSERT_TRUE(page->Deactivate());
  const int64_t at_close = blocks->Samples();
  Pass(200ms);

  // The recording's stream was never reopened, its timeline has no gap, and
  // it goes on after the tab closed.
  EXPECT_EQ(engine->LiveStreams(kMic), 1);
  EXPECT_FALSE(engine->Streams(kMic).front().Released());
  EXPECT_EQ(events->Count(std::string("removed:") + kMic), 0u);
  EXPECT_EQ(events->Count(std::string("added:") + kMic), 1u);
  EXPECT_GT(blocks->Samples(), at_close);
  auto got = blocks->Blocks();
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].Position, got[i - 1].Position + int64_t(mr::SamplesOf(got[i - 1].Samples).size()) / 2)
        << "gap before block " << i;
  }
}

}  // namespace
}  // namespace qv::app::page
