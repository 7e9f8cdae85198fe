// The audio tab's operations through the page's wire form, against the real
// settings file and event bus.
#include <future>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/host/bridge.h"
#include "app/page/fake_capture.h"
#include "app/page/settings_audio_page.h"
#include "common/settings.h"
#include "common/settings_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace mr = recorder::multi_record;

// Drives the audio tab through a real Bridge, by operation id and JSON arguments, so argument
// checks and answer forms are tested together with the page's logic. The fixture builds an App
// from real settings and a real event bus plus a fake clock, capture and main window, then gives
// the App's operations to a PageCaller. Calls that wait for devices wait on the fake clock, so
// they run on a std::async thread while the test thread moves time with Step. Tests fill the fake
// capture's device list before activation, then read its counters and push data through its
// subscribers.
class FakeWindow final : public host::Window {
 public:
  const host::WindowOptions& Options() const override { return options_; }
  void Show() override { shown = true; }
  void Hide() override { shown = false; }
  void Focus() override {}
  void Center() override {}
  std::pair<int, int> GetPosition() override { return {0, 0}; }
  void SetPosition(int, int) override {}
  bool IsShown() override { return shown; }
  void On(host::WindowEvent, std::function<void()>) override {}
  // Tests call ShowMainWindow from a std::async thread, so the flag can be written and read on
  // different threads.
  std::atomic<bool> shown{false};

 private:
  host::WindowOptions options_;
};

// Calls operations the way the page does: by id, with a JSON argument array.
class PageCaller {
 public:
  explicit PageCaller(const std::vector<host::BoundOperation>& ops) : bridge_(ops, 4, [](std::string_view) {}) {}
  // The program's answer: {"t":"result","seq":..,"ok":..,"result"|"error":..}.
  Json Call(std::string_view name, Json args = Json::array()) {
    // The number is raised before use, so the first call carries 1 and the second 2. It is a plain
    // int, so calls through one PageCaller must not overlap; a test that runs a call on another
    // thread only steps the clock until that call returns.
    Json msg = {{"t", "call"}, {"seq", ++seq_}, {"id", host::OperationID(name)}, {"args", std::move(args)}};
    // Shared with the callback, because the answering thread may still be inside set_value when
    // this function has its text and returns. A promise on the stack could be destroyed under it.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    bridge_.HandleMessage(msg.dump(), [answer](std::string text) { answer->set_value(std::move(text)); }, [] {});
    // This is real time, not the fake clock's, so the watchdog runs out even when a test never
    // advances its clock.
    EXPECT_EQ(got.wait_for(20s), std::future_status::ready) << "watchdog: no answer to " << name;
    return Json::parse(got.get());
  }
  // For calls that must succeed. On a failed answer the test is marked as failed and the missing
  // "result" key reads as null, so the caller goes on; a test that expects a refusal uses Call
  // instead.
  Json Result(std::string_view name, Json args = Json::array()) {
    Json answer = Call(name, std::move(args));
    EXPECT_TRUE(answer["ok"].get<bool>()) << name << ": " << answer.dump();
    return answer["result"];
  }

 private:
  host::Bridge bridge_;
  int seq_ = 0;
};

// The first wait lets the other threads reach their waits on the clock, since time moved earlier
// would pass them by. The second lets the threads that were woken finish their work before the
// caller looks at the outcome. ASSERT here leaves only Step, not the test that called it.
void Step(testing::FakeClock& clock, Duration d) {
  ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());
  clock.Advance(d);
  ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());
}

class AppAudioTest : public ::testing::Test {
 protected:
  AppAudioTest() {
    // Read inside the environment that env set up, which works because members are built before
    // the constructor's body runs. A constructor cannot use ASSERT, so a failed load is reported
    // and the defaults let the set-up finish.
    auto loaded = common::Get();
    EXPECT_TRUE(loaded);
    AppParts parts;
    parts.settings = common::NewSettingsService(loaded.value_or(common::RecorderSettings{}), clock);
    parts.event_bus = service::eventbus::New();
    // Hands out the same fake each time, so its start and stop counters add up over several
    // activations.
    parts.new_audio_capture = [this] { return capture; };
    parts.clock = clock;
    // The service and the bus are kept here because parts is moved into the App below and must not
    // be read after that.
    settings = parts.settings;
    bus = parts.event_bus;
    (void)bus->Subscribe("audio_settings:activated", [this](const service::eventbus::Event&) { ++activated; });
    app = std::make_shared<App>(std::move(parts));
    app->InitializeWindows(nullptr, main_window, nullptr);
    caller = std::make_unique<PageCaller>(app->Operations());
  }
  // The bridge ends first and the App second, while capture and activated still exist. The capture
  // factory and the bus handler reach those two through this.
  ~AppAudioTest() override {
    caller.reset();
    app.reset();
  }

  common::testutil::SettingsEnv env;
  testing::LogCapture log;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<page::FakeCapture> capture = std::make_shared<page::FakeCapture>();
  std::shared_ptr<FakeWindow> main_window = std::make_shared<FakeWindow>();
  std::shared_ptr<common::SettingsService> settings;
  std::shared_ptr<service::eventbus::EventBus> bus;
  std::atomic<int> activated{0};
  std::shared_ptr<App> app;
  std::unique_ptr<PageCaller> caller;
};

// The headless host: the page is seen in the user's browser although the
// host's main window was never shown.
TEST_F(AppAudioTest, PagesSeenInBrowserActivateAtOnce) {
  // With this flag the visibility check answers true without asking the window, so activation is
  // not put off although FakeWindow::shown is still false.
  app->SetPagesSeenInBrowser(true);
  clock->Advance(2s);
  capture->devices = {mr::DeviceInfo{.DeviceID = "mic", .Name = "Desk Mic", .Channels = 1, .SampleRate = 48000,
                                     .SupportedSampleRates = {48000}}};
  PageCaller& page = *caller;
  // Called directly, the test thread would block for the answer and nobody would be left to
  // advance the clock the activation waits on.
  auto activated = std::async(std::launch::async, [&] { return page.Result("ActivateAudioSettingsPage"); });
  while (activated.wait_for(0s) != std::future_status::ready) Step(*clock, page::kDeviceWaitStep);
  // An operation that has only a status to report answers null on success.
  EXPECT_EQ(activated.get(), Json(nullptr));
  EXPECT_EQ(page.Result("IsAudioSettingsPending"), Json(false));
  auto devices = page.Result("GetAudioSettingsDevices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Desk Mic");
  EXPECT_EQ(devices[0]["isOnline"], true);
  // Activation started the capture once, and listing the devices did not start it again.
  EXPECT_EQ(capture->starts, 1);
}

// Takes one tab through pending, active, hidden, shown again and closed. The counters are never
// reset, so the expected numbers build on each other: two starts and two stops by the end.
TEST_F(AppAudioTest, TabFollowsMainWindowAndShowsLevels) {
  clock->Advance(2s);
  PageCaller& page = *caller;
  // Needs no clock steps, unlike the activation in the browser test: with the window hidden the
  // call returns without waiting for devices.
  EXPECT_EQ(page.Result("ActivateAudioSettingsPage"), Json(nullptr));
  EXPECT_EQ(page.Result("IsAudioSettingsPending"), Json(true));  // the main window is hidden
  EXPECT_EQ(page.Result("UpdateAudioSettingsDeviceEnabled", {"mic", false}), Json(nullptr));
  // Compared as text because ordered_json keeps the order of insertion, so the order of the keys
  // is checked along with the values. The microphone is known only from the switch saved just
  // before, so its id serves as its name and it counts as offline.
  EXPECT_EQ(page.Result("GetAudioSettingsDevices").dump(),
            R"([{"id":"mic","name":"mic","isLoopback":false,"channels":2,"sampleRate":48000,)"
            R"("supportedSampleRates":null,"isOnline":false}])");

  // The window shows: the deferred activation runs and the page hears of it.
  capture->devices = {mr::DeviceInfo{.DeviceID = "mic", .Name = "Desk Mic", .Channels = 1, .SampleRate = 48000,
                                     .SupportedSampleRates = {48000}}};
  auto shown = std::async(std::launch::async, [&] { app->ShowMainWindow(); });
  while (shown.wait_for(0s) != std::future_status::ready) Step(*clock, page::kDeviceWaitStep);
  EXPECT_EQ(page.Result("IsAudioSettingsPending"), Json(false));
  // The event may be handled on another thread, so the counter is read only once the others have
  // come to rest.
  ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());
  EXPECT_EQ(activated, 1);
  EXPECT_EQ(page.Result("GetAudioSettingsDevices")[0]["isOnline"], Json(true));
  EXPECT_EQ(page.Result("GetAudioSettingsDeviceActivity", {"mic"}), Json(nullptr));  // no data yet

  capture->eventSubscribers.at(0)->OnDeviceAdded(capture->devices[0]);
  // The samples alternate between 0.5 and -0.5. Their plain average is 0, while their peak and
  // their root mean square are both 0.5, so the expected 0.5 shows that the sign does not cancel
  // the level out.
  capture->dataSubscribers.at("mic")->OnAudioData(
      mr::AudioData{.DeviceID = "mic", .Samples = mr::MakeSampleBlock({0.5f, -0.5f, 0.5f, -0.5f})});
  // Levels are worked out once per period, so the samples show up in an answer only after one
  // period has passed.
  Step(*clock, page::kLevelUpdatePeriod);
  EXPECT_EQ(page.Result("GetAudioSettingsDeviceActivity", {"mic"}).dump(), R"({"deviceId":"mic","level":0.5})");

  // Hidden: the capture stops; shown again, it comes back.
  EXPECT_EQ(page.Result("HideMainWindow"), Json(nullptr));
  EXPECT_EQ(capture->stops, 1);
  // The 0.5 from before is gone: a stopped capture leaves no old level behind.
  EXPECT_EQ(page.Result("GetAudioSettingsDeviceActivity", {"mic"}), Json(nullptr));
  shown = std::async(std::launch::async, [&] { app->ShowMainWindow(); });
  while (shown.wait_for(0s) != std::future_status::ready) Step(*clock, page::kDeviceWaitStep);
  // The page did not activate the tab again; showing the window was enough to bring the capture
  // back.
  EXPECT_EQ(capture->starts, 2);

  // Tab closed.
  EXPECT_EQ(page.Result("DeactivateAudioSettingsPage"), Json(nullptr));
  EXPECT_EQ(capture->stops, 2);
  EXPECT_EQ(page.Result("IsAudioSettingsPending"), Json(false));
}

TEST_F(AppAudioTest, SwitchesSaveToTheSettingsFile) {
  PageCaller& page = *caller;
  EXPECT_EQ(page.Result("GetAudioSettingsDeviceEnabled", {"a"}), Json(true));
  // Three updates follow for two devices: "a" on, "b" off, "a" off. The second update of "a" must
  // change its entry in place, which leaves two entries with "a" still first.
  EXPECT_EQ(page.Result("UpdateAudioSettingsDeviceEnabled", {"a", true}), Json(nullptr));
  EXPECT_EQ(page.Result("UpdateAudioSettingsDeviceEnabled", {"b", false}), Json(nullptr));
  EXPECT_EQ(page.Result("UpdateAudioSettingsDeviceEnabled", {"a", false}), Json(nullptr));
  EXPECT_EQ(page.Result("GetAudioSettingsDeviceEnabled", {"a"}), Json(false));
  EXPECT_EQ(page.Result("GetAudioSettingsAutoConnect"), Json(true));
  EXPECT_EQ(page.Result("UpdateAudioSettingsAutoConnect", {false}), Json(nullptr));
  EXPECT_EQ(page.Result("GetAudioSettingsAutoConnect"), Json(false));

  // Loads the settings anew instead of asking the service, so it proves that the changes reached
  // the file and not just memory.
  auto file = common::Get();
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->channels.auto_connect_new_devices);
  ASSERT_EQ(file->channels.devices.size(), 2u);
  EXPECT_EQ(file->channels.devices[0].device_id, "a");
  EXPECT_FALSE(file->channels.devices[0].enabled);
  EXPECT_EQ(file->channels.devices[1].device_id, "b");

  // Arguments of the wrong kind are refused and nothing is saved.
  Json bad = caller->Call("UpdateAudioSettingsDeviceEnabled", {"c", "yes"});
  EXPECT_FALSE(bad["ok"].get<bool>());
  // Arguments count from 0: "c" is argument 0 and passes, the string "yes" is argument 1 and
  // fails.
  EXPECT_EQ(bad["error"], "argument 1: expected a boolean");
  EXPECT_EQ(caller->Call("GetAudioSettingsDeviceActivity", Json::array())["error"], "missing argument 0");
  EXPECT_EQ(settings->Get().channels.devices.size(), 2u);
  // Neither active nor pending: no devices.
  EXPECT_EQ(page.Result("GetAudioSettingsDevices"), Json::array());
}

}  // namespace
}  // namespace qv::app
