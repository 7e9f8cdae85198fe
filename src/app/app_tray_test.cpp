// The tray's commands, the notifications' buttons and the panel frame, on a
// real App with recording fakes, a private bus with a tray host, and a fake
// notification facility.
#include <gio/gio.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/notification/notifications.h"
#include "common/settings.h"
#include "common/system/systray/systray.h"
#include "testing/clock/fake_clock.h"
#include "testing/dbus_session/bus_peer.h"
#include "testing/dbus_session/dbus_session.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app {
namespace {

using ::testing::ElementsAre;
using qv::testing::BusPeer;
using qv::testing::DBusSession;
using qv::testing::Eventually;
using Tray = common::system::systray::SysTray;

// Describes just the one method the tray calls to register its item, which is all the tests need
// from the tray host.
constexpr char kWatcherXml[] = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)xml";

// Counts starts and stops, and gives each recording its own start time. The mutex guards all of
// it, as calls come from the test, the tray and the refresher.
class FakeRecording final : public RecordingService {
 public:
  Status StartRecording(bool) override {
    std::lock_guard lock(mu);
    // A second start fails and is not counted, so Starts() gives the number of recordings that
    // really began.
    if (recording) return Fail("recording already active");
    ++starts;
    recording = true;
    // The start time doubles as a distinct, nonzero mark: the first recording gets 1700000000001
    // and the second 1700000000002, so a prompt from one can be told from the other.
    start_ms = 1700000000000 + starts;
    return Ok();
  }
  bool IsRecording() override {
    std::lock_guard lock(mu);
    return recording;
  }
  Status StopRecordingAt(int64_t) override {
    std::lock_guard lock(mu);
    // A stop while idle succeeds but is not counted.
    if (recording) ++stops;
    recording = false;
    return Ok();
  }
  int64_t RecordingStartMs() override {
    std::lock_guard lock(mu);
    return recording ? start_ms : 0;
  }
  Status StartScreencast() override { return Ok(); }
  Status StopScreencast() override { return Ok(); }
  bool IsScreencastActive() override { return false; }

  int Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  int Stops() {
    std::lock_guard lock(mu);
    return stops;
  }

  std::mutex mu;
  bool recording = false;
  int starts = 0, stops = 0;
  int64_t start_ms = 0;
};

// A window that shows and hides at once and reports its show event.
class FakeWindow final : public host::Window {
 public:
  explicit FakeWindow(std::string title) { options_.title = std::move(title); }
  const host::WindowOptions& Options() const override { return options_; }
  // The event is fired after the lock is released, so a listener may call back into the window,
  // for example IsShown, without a deadlock.
  void Show() override {
    {
      std::lock_guard lock(mu_);
      shown_ = true;
    }
    if (fire_shown) Fire(host::WindowEvent::kShown);
  }
  void Hide() override {
    std::lock_guard lock(mu_);
    shown_ = false;
  }
  void Focus() override {}
  void Center() override {}
  std::pair<int, int> GetPosition() override { return {0, 0}; }
  void SetPosition(int, int) override {}
  bool IsShown() override {
    std::lock_guard lock(mu_);
    return shown_;
  }
  void RemoveFrame() override { ++frames_removed; }
  void On(host::WindowEvent event, std::function<void()> listener) override {
    std::lock_guard lock(mu_);
    listeners_.emplace_back(event, std::move(listener));
  }
  // Collects the matching listeners under the lock and calls them outside it. A listener may then
  // register another one, which is not called in this round.
  void Fire(host::WindowEvent event) {
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard lock(mu_);
      for (auto& [e, l] : listeners_) {
        if (e == event) todo.push_back(l);
      }
    }
    for (auto& l : todo) l();
  }
  // Counted rather than flagged, so a test can tell one removal of the frame from two.
  std::atomic<int> frames_removed{0};
  // Set to false, it gives a window that is shown but never reports it, which makes App fall back
  // on its time limit.
  std::atomic<bool> fire_shown{true};

 private:
  host::WindowOptions options_;
  std::mutex mu_;
  bool shown_ = false;
  std::vector<std::pair<host::WindowEvent, std::function<void()>>> listeners_;
};

class FakeNotifier final : public notification::Notifier {
 public:
  // Keeps title and tag of what was shown. With no_server set it fails before recording anything,
  // as on a desktop without a notification service.
  Status Show(const notification::Toast& toast, int64_t tag) override {
    std::lock_guard lock(mu_);
    if (no_server) return Fail("org.freedesktop.Notifications: no such name");
    shown_.emplace_back(toast.title, tag);
    return Ok();
  }
  std::atomic<bool> no_server{false};
  void SetActivationHandler(ActivationHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<std::pair<std::string, int64_t>> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // Plays the user's press on a button. A handler must have been set before; it is copied and
  // called without the lock, because it may lead to another Show.
  void Press(const std::string& action, int64_t tag) {
    ActivationHandler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    h(action, tag);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> shown_;
  ActivationHandler handler_;
};

// Gives each test a private bus with a small tray host on it, so the real tray code registers its
// item and serves its menu to the test over D-Bus.
class AppTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-apptray-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    ::setenv("CONFIG_FILE", (root_ / "settings.json").c_str(), 1);
    // The environment is left alone, so the bus address has to be handed to the watcher here and
    // to the tray in Build.
    auto bus = DBusSession::Start({.set_environment = false});
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    auto watcher = BusPeer::Connect(bus_->Address());
    ASSERT_TRUE(watcher);
    watcher_ = std::move(*watcher);
    // The object is exported before the name is owned below, so a tray that sees the name can
    // already call the method.
    ASSERT_TRUE(watcher_->Export("/StatusNotifierWatcher", kWatcherXml,
                                 [this](const std::string&, GVariant* params, GDBusMethodInvocation* inv) {
                                   const gchar* service = nullptr;
                                   // The format borrows the text from params, so it is copied into
                                   // service_ while the call is still being handled.
                                   g_variant_get(params, "(&s)", &service);
                                   {
                                     std::lock_guard lock(mu_);
                                     service_ = service;
                                   }
                                   // A null value answers with an empty reply; without an answer
                                   // the tray's call would stay open.
                                   g_dbus_method_invocation_return_value(inv, nullptr);
                                 }));
    ASSERT_TRUE(watcher_->OwnName("org.kde.StatusNotifierWatcher"));
  }
  void TearDown() override {
    // App goes before the folder that its notifications use as their data folder.
    app_.reset();
    ::unsetenv("CONFIG_FILE");
    std::filesystem::remove_all(root_);
  }

  // A key and a cleared first-launch flag make this an ordinary start rather than a login or a
  // welcome. Building also initialises the windows, so the panel may already be shown and its
  // frame task running when this returns.
  std::shared_ptr<App> Build(bool show_panel_on_start = true) {
    auto settings = common::NewRecorderSettings();
    settings.auth_key = "key";
    settings.app_settings.first_launch = false;
    settings.app_settings.show_control_panel_on_recording_start = show_panel_on_start;
    AppParts parts;
    parts.settings = common::NewSettingsService(std::move(settings));
    parts.event_bus = service::eventbus::New();
    parts.recording_manager = recording_;
    parts.clock = clock_;
    // Creates the real tray on the private bus; it appears only when a test calls SetupSystemTray.
    parts.factories.new_tray = [this] { return Tray::NewSysTray({.bus_address = bus_->Address()}); };
    parts.factories.new_notifications = [this] {
      notification::NotificationsOptions o;
      o.notifier = notifier_;
      o.clock = clock_;
      o.data_folder = [r = root_] { return Result<std::string>(r.string()); };
      return std::make_shared<notification::Notifications>(std::move(o));
    };
    app_ = std::make_shared<App>(std::move(parts));
    app_->InitializeWindows(nullptr, main_, panel_);
    return app_;
  }

  // Empty until the tray has registered, so tests wait for a value before they use the menu.
  std::string Service() {
    std::lock_guard lock(mu_);
    return service_;
  }

  // Reads the menu as a desktop would, from the bus and not from App's own fields. A failed call
  // gives an empty list.
  std::vector<std::string> Labels() {
    std::vector<std::string> out;
    // Asks for the layout from the root item 0, to full depth with -1; the empty list of names
    // requests all properties.
    auto reply = watcher_->Call(Service(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return out;
    GVariant* children = nullptr;
    // Null places skip the revision and the root's own id and properties. The children come back
    // as a reference that must be released below.
    g_variant_get(*reply, "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child is wrapped in a variant, so it is unpacked twice, and both layers have to be
      // released.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", nullptr, &props, nullptr);
      const gchar* label = "";
      // The label is borrowed from props and is therefore copied into out before props is
      // released. An item without a label gives an empty text.
      g_variant_lookup(props, "label", "&s", &label);
      out.push_back(label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(*reply);
    return out;
  }

  // Sends a menu click over the bus, so it takes the same path as a user's. Ids follow the order
  // in which the items were added: 1000 record, 1001 panel, 1002 settings, 1003 exit.
  void Click(int id) {
    auto reply = watcher_->Call(Service(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(reply) << reply.error().Message();
    g_variant_unref(*reply);
  }

  std::filesystem::path root_;
  std::unique_ptr<DBusSession> bus_;
  std::unique_ptr<BusPeer> watcher_;
  std::mutex mu_;
  std::string service_;
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<FakeRecording> recording_ = std::make_shared<FakeRecording>();
  std::shared_ptr<FakeWindow> main_ = std::make_shared<FakeWindow>("Quorvane");
  std::shared_ptr<FakeWindow> panel_ = std::make_shared<FakeWindow>("Quorvane Panel");
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<App> app_;
};

TEST_F(AppTrayTest, LabelsFollowTheStateAtSetUpAndTheRefresherKeepsThemSo) {
  testing::LogCapture log;
  auto app = Build();
  // The panel's first show ended the frame task's wait on the clock.
  ASSERT_TRUE(log.WaitFor("[App] Panel window frame removed and resize disabled"));
  // Hides the panel first, so that the later ShowPanelWindow is a real change from "Показать
  // панель" to "Скрыть панель".
  ASSERT_TRUE(app->HidePanelWindow());
  app->SetupSystemTray();
  ASSERT_TRUE(Eventually([&] { return !Service().empty(); }));
  EXPECT_THAT(Labels(), ElementsAre("Включить запись", "Показать панель", "Открыть настройки", "Выход"));

  // A recording started elsewhere shows within a tick; the panel at once.
  ASSERT_TRUE(recording_->StartRecording(false));
  ASSERT_TRUE(app->ShowPanelWindow());
  // The clock has not moved since set-up, so this label came from the panel's own report and not
  // from the refresher.
  EXPECT_EQ(Labels()[1], "Скрыть панель");
  // The refresher must be waiting before the clock moves, or the tick would be lost. One second is
  // exactly its period.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return Labels()[0] == "Остановить запись"; }));

  app->shutdown();
  // Checked without waiting: the refresher must have ended by the time the shutdown returns.
  EXPECT_TRUE(log.Contains("[TRAY] Tray menu update task stopped"));
  EXPECT_TRUE(log.Contains("[TRAY] SetupSystemTray: Starting"));
}

// No tick happens here, so both labels must be right from the moment the items are added.
TEST_F(AppTrayTest, SetUpDuringARecordingWithThePanelShownReadsStopAndHide) {
  auto app = Build();
  ASSERT_TRUE(app->ShowPanelWindow());
  ASSERT_TRUE(recording_->StartRecording(false));
  app->SetupSystemTray();
  ASSERT_TRUE(Eventually([&] { return !Service().empty(); }));
  EXPECT_THAT(Labels(), ElementsAre("Остановить запись", "Скрыть панель", "Открыть настройки", "Выход"));
}

TEST_F(AppTrayTest, RecordCommandStartsAndStopsWithItsDebounce) {
  testing::LogCapture log;
  auto app = Build(/*show_panel_on_start=*/true);
  ASSERT_TRUE(app->HidePanelWindow());
  app->SetupSystemTray();
  ASSERT_TRUE(Eventually([&] { return !Service().empty(); }));

  // Called directly rather than through the bus, so the results can be checked as soon as it
  // returns.
  app->toggleRecording();
  EXPECT_EQ(recording_->Starts(), 1);
  // Without a tick, this can only be the label set by the command itself.
  EXPECT_EQ(Labels()[0], "Остановить запись");
  EXPECT_TRUE(log.Contains("[TRAY] Showing panel because recording started from tray (setting enabled)"));
  EXPECT_TRUE(app->IsPanelWindowVisible());

  // 100 ms later: dropped.
  clock_->Advance(std::chrono::milliseconds(100));
  app->toggleRecording();
  EXPECT_TRUE(log.Contains("[TRAY] toggleRecording: debouncing, ignoring rapid click"));
  EXPECT_TRUE(recording_->IsRecording());
  // 300 ms after the first: accepted.
  clock_->Advance(std::chrono::milliseconds(200));
  // The dropped click at 100 ms did not restart the limit. Had it done so, only 200 ms would have
  // passed and this click would be dropped too.
  app->toggleRecording();
  EXPECT_EQ(recording_->Stops(), 1);
  EXPECT_EQ(Labels()[0], "Включить запись");
}

// The recording must start in spite of the setting, which affects only the panel.
TEST_F(AppTrayTest, PanelStaysHiddenWhenTheSettingIsOff) {
  testing::LogCapture log;
  auto app = Build(/*show_panel_on_start=*/false);
  ASSERT_TRUE(app->HidePanelWindow());
  app->SetupSystemTray();
  app->toggleRecording();
  EXPECT_TRUE(recording_->IsRecording());
  EXPECT_TRUE(log.Contains("[TRAY] Not showing panel - setting is disabled"));
  EXPECT_FALSE(app->IsPanelWindowVisible());
}

TEST_F(AppTrayTest, ExitStopsTheRecordingShutsDownAndRemovesTheIcon) {
  testing::LogCapture log;
  auto app = Build();
  app->SetupSystemTray();
  ASSERT_TRUE(Eventually([&] { return !Service().empty(); }));
  ASSERT_TRUE(recording_->StartRecording(false));
  // Taken before the click, because the check below asks whether this very name has left the bus.
  std::string service = Service();
  // The exit item, clicked over the bus, so the whole sequence runs in the tray's callback while
  // the test waits for the log.
  Click(1003);
  ASSERT_TRUE(log.WaitFor("[App] Shutdown: Cleanup completed"));
  ASSERT_TRUE(Eventually([&] {
    auto reply = watcher_->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new("(s)", service.c_str()));
    // Starts as TRUE so that a failed call counts as "still there" and the wait goes on.
    gboolean has = TRUE;
    if (reply) {
      g_variant_get(*reply, "(b)", &has);
      g_variant_unref(*reply);
    }
    return !has;
  }));
  EXPECT_FALSE(recording_->IsRecording());
  // The final state alone would not show the order, since the shutdown stops a recording as well;
  // the positions in the log do.
  EXPECT_LT(log.IndexOf("[TRAY] Stopping recording before quit"), log.IndexOf("[App] Shutdown: Starting cleanup"));
  // The menu's handler holds the app while it finishes quitting; the app
  // must end here, with the test, not later on the tray's thread.
  EXPECT_TRUE(Eventually([&] { return app.use_count() <= 2; }));
}

TEST_F(AppTrayTest, NotificationButtonsActOnTheApplication) {
  testing::LogCapture log;
  auto app = Build(/*show_panel_on_start=*/false);
  ASSERT_TRUE(app->ShowMicActivationNotification());
  // The start button belongs to no recording, so its tag is 0.
  notifier_->Press("start_recording", 0);
  EXPECT_EQ(recording_->Starts(), 1);

  // The deactivation prompt belongs to this recording...
  ASSERT_TRUE(app->ShowMicDeactivationNotification());
  // The tag of the prompt just shown. It is compared with the recording that runs when the button
  // is pressed.
  int64_t first = notifier_->Shown().back().second;
  EXPECT_NE(first, 0);
  ASSERT_TRUE(recording_->StopRecordingAt(0));
  ASSERT_TRUE(recording_->StartRecording(false));
  // ...so pressing it during the next one leaves that one running.
  notifier_->Press("stop_recording", first);
  EXPECT_TRUE(recording_->IsRecording());
  int64_t second = recording_->RecordingStartMs();
  // Here the tag matches the running recording, so the same kind of press does stop it.
  notifier_->Press("stop_inactivity", second);
  EXPECT_FALSE(recording_->IsRecording());

  // "Продолжить" publishes the guard's event.
  std::atomic<int> continued{0};
  app->EventBus()->Subscribe("inactivity:continue", [&](const service::eventbus::Event&) { ++continued; });
  notifier_->Press("continue_recording", second);
  // The event may arrive on another thread, hence the atomic counter and the wait.
  EXPECT_TRUE(Eventually([&] { return continued.load() == 1; }));

  auto facade = app->GetNotificationFacade();
  ASSERT_TRUE(facade->ShowSuspendDetectedNotification());
  EXPECT_EQ(notifier_->Shown().back().first, "Запись остановлена");
}

// A desktop without a notification server: the panel shows the notification
// and its buttons act as the notification's would.
TEST_F(AppTrayTest, WithoutANotificationServerThePanelShowsTheNotification) {
  notifier_->no_server = true;
  auto app = Build(/*show_panel_on_start=*/false);
  ASSERT_TRUE(app->HidePanelWindow());
  std::mutex mu;
  std::vector<nlohmann::ordered_json> got;
  app->EventBus()->Subscribe("notification:panel", [&](const service::eventbus::Event& e) {
    // The handler can run on the bus's thread, so the list is guarded here and at both places that
    // read it.
    std::lock_guard lock(mu);
    got.push_back(e.Data.at(0));
  });
  ASSERT_TRUE(app->ShowMicActivationNotification());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[0]["title"], "Включить запись?");
    EXPECT_EQ(got[0]["buttons"].dump(), R"([{"label":"Включить запись","action":"start_recording"}])");
  }
  // The panel was hidden before, so the notification itself must have brought it up; the notifier
  // recorded nothing.
  EXPECT_TRUE(app->IsPanelWindowVisible());
  EXPECT_TRUE(notifier_->Shown().empty());

  // Looks the operation up by name in the list offered to the page, so the test also covers its
  // registration.
  host::Operation action;
  for (auto& op : app->Operations()) {
    if (op.name == "NotificationAction") action = op.fn;
  }
  ASSERT_TRUE(action);
  // The arguments are the action and its tag. The call below leaves out the tag and must be
  // refused.
  ASSERT_TRUE(action(nlohmann::ordered_json::array({"start_recording", 0})));
  EXPECT_TRUE(Eventually([&] { return recording_->Starts() == 1; }));
  EXPECT_FALSE(action(nlohmann::ordered_json::array({"start_recording"})));
}

TEST_F(AppTrayTest, PanelLosesItsFrameOnItsFirstShowOrAfterFiveSeconds) {
  testing::LogCapture log;
  auto app = Build();
  // InitializeWindows showed the panel at once (the loop's first show).
  panel_->Show();
  ASSERT_TRUE(log.WaitFor("[App] Panel window frame removed and resize disabled"));
  EXPECT_TRUE(log.Contains("[App] Found panel window via WindowShow event"));
  EXPECT_FALSE(log.Contains("FindWindowW fallback"));
  panel_->Show();
  // Ten seconds exceed the five-second limit, so a fallback still pending would fire now and raise
  // the count to two.
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_EQ(panel_->frames_removed.load(), 1);
}

TEST_F(AppTrayTest, PanelNeverShownLosesItsFrameAfterTheWait) {
  testing::LogCapture log;
  // A panel whose show event never comes.
  panel_->fire_shown = false;
  auto app = Build();
  // The frame task must already be waiting on the clock; its five seconds count from that moment.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(log.WaitFor("[App] Panel window frame removed and resize disabled"));
  EXPECT_TRUE(log.Contains("[App] Timeout waiting for panel HWND from event, trying FindWindowW fallback"));
  // The fallback removes the frame exactly once, although no show event was reported.
  EXPECT_EQ(panel_->frames_removed.load(), 1);
}

// Lock order: the refresher (App's lock, then the tray's) runs while
// recordings start and stop from the menu and the panel reports its
// visibility; ThreadSanitizer reports any inversion.
TEST_F(AppTrayTest, RefresherRecordCommandsAndPanelReportsRunTogether) {
  // The panel setting is off, so starting a recording does not show the panel, and the visibility
  // reports come from the second thread below.
  auto app = Build(/*show_panel_on_start=*/false);
  app->SetupSystemTray();
  ASSERT_TRUE(Eventually([&] { return !Service().empty(); }));
  std::atomic<bool> done{false};
  std::thread clicks([&] {
    // Twenty clicks on the record item, sent over the bus. How many are accepted depends on how
    // far the clock has moved between them.
    for (int i = 0; i < 20; ++i) Click(1000);
    done = true;
  });
  std::thread panel([&] {
    // Alternates between visible and hidden, so the label changes each time and the tray is really
    // called under App's lock.
    for (int i = 0; i < 50; ++i) app->updatePanelMenuState(i % 2 == 0);
  });
  while (!done) {
    // A step of 400 ms outlasts the 300 ms debounce, and three steps, 1200 ms, pass the
    // refresher's one-second period, so both keep working during the clicks.
    clock_->Advance(std::chrono::milliseconds(400));
    std::this_thread::yield();
  }
  clicks.join();
  panel.join();
  app->shutdown();
  // Only a lower bound holds, as the interleaving varies; the first click has no earlier one to be
  // debounced against.
  EXPECT_GE(recording_->Starts(), 1);
}

}  // namespace
}  // namespace qv::app
