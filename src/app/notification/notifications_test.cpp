/*
 * Checks the notification service from both ends against fakes: a desktop that records, holds or
 * fails toasts, an application that records the calls made on it, and a clock the tests advance by
 * hand. A test builds the service with the fixture's Make, pushes kinds and reads the toasts back
 * from the fake desktop; button presses go the other way, through the activation handler into the
 * application. Desktop and clock belong to the fixture, so a second service built in one test adds
 * to the same list of toasts. The queue tests hold a toast and count the clock's waiters instead
 * of using real delays.
 */
#include "app/notification/notifications.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app::notification {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Records the toasts it is asked to show; can hold them or fail them.
class FakeNotifier final : public Notifier {
 public:
  // The toast is recorded before the hold is looked at, so WaitShown(1) can return while this call
  // is still blocked. The wait lets go of mu_, which keeps Release and Shown usable meanwhile. A
  // toast that then throws or fails stays counted as shown, and throw_ wins over fail_ when both
  // are set.
  Status Show(const Toast& toast, int64_t tag) override {
    std::unique_lock lock(mu_);
    shown_.push_back({toast, tag});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    if (throw_) throw std::runtime_error("boom");
    if (!fail_.empty()) return Fail(fail_);
    return Ok();
  }
  void SetActivationHandler(ActivationHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void FailWith(std::string message) {
    std::lock_guard lock(mu_);
    fail_ = std::move(message);
  }
  void Throw() {
    std::lock_guard lock(mu_);
    throw_ = true;
  }
  bool WaitShown(size_t n) {
    std::unique_lock lock(mu_);
    // Ten real seconds bound a broken run, which then gives false instead of hanging. Held Show
    // calls wait on the same condition variable, so both sides use notify_all.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= n; });
  }
  std::vector<std::pair<Toast, int64_t>> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    // Shown() hands out a copy taken under mu_, so the loop itself needs no lock.
    for (const auto& [t, tag] : Shown()) out.push_back(t.title);
    return out;
  }
  // A press on a toast's button, as the desktop delivers it.
  void Press(const std::string& action, int64_t tag) {
    // The handler is copied and then run without mu_: what it sets off may end in Show, which
    // takes the same mutex.
    ActivationHandler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    // A missing handler ends this helper alone; the test that called Press goes on.
    ASSERT_TRUE(h);
    h(action, tag);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Toast, int64_t>> shown_;
  ActivationHandler handler_;
  bool held_ = false;
  bool throw_ = false;
  std::string fail_;
};

// Keeps the calls in order as short words, with the end time joined to a stop, so
// StopRecordingAt(0) reads "stop@0". The settings and the recording number are public for a test
// to set directly.
class FakeApp final : public NotificationApp {
 public:
  common::RecorderSettings GetSettings() override {
    std::lock_guard lock(mu_);
    return settings;
  }
  int64_t CurrentRecordingID() override { return recording_id.load(); }
  Status StartRecordingWithPanelSwitch() override { return Call("start"); }
  Status StopRecordingAt(int64_t end_ms) override { return Call("stop@" + std::to_string(end_ms)); }
  // There is no status to give back, so a failure set by FailWith is dropped here.
  void ContinueRecording() override { (void)Call("continue"); }
  Status DownloadUpdate() override { return Call("download"); }
  Status ApplyUpdate() override { return Call("apply"); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void FailWith(std::string message) {
    std::lock_guard lock(mu_);
    fail_ = std::move(message);
  }

  common::RecorderSettings settings;
  // Atomic because it is read without mu_, possibly while pushes run on other threads.
  std::atomic<int64_t> recording_id{0};

 private:
  Status Call(const std::string& name) {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
    // The call is on the list before the failure is returned, so a refused call still shows up in
    // Calls().
    if (!fail_.empty()) return Fail(fail_);
    return Ok();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string fail_;
};

// Whole minutes are cut, not rounded: 90 seconds give "1 минуту". The larger values pick the
// plural forms and their exceptions: 21 and 121 take the form of 1, 22 and 122 that of 2, while
// 11, 12, 111 and 112 take that of 5. Below a minute the seconds are named, and zero or less reads
// "0 минут".
TEST(FormatMinutesTest, RussianPluralsOfWholeMinutes) {
  struct {
    int64_t seconds;
    const char* text;
  } cases[] = {{-5, "0 минут"},      {0, "0 минут"},        {45, "45 секунд"},     {59, "59 секунд"},
               {90, "1 минуту"},     {120, "2 минуты"},     {300, "5 минут"},      {660, "11 минут"},
               {1260, "21 минуту"},  {1320, "22 минуты"},   {720, "12 минут"},     {6660, "111 минут"},
               {7260, "121 минуту"}, {6720, "112 минут"},   {7320, "122 минуты"}};
  for (const auto& c : cases) EXPECT_EQ(FormatMinutes(c.seconds), c.text) << c.seconds;
}

TEST(BuildToastTest, EveryKindHasItsTextsAndButtons) {
  common::RecorderSettings s;
  // These 300 and 120 seconds turn up in the expected texts as "5 минут" and "2 минуты".
  s.auto_recording.inactivity_detection_window_sec = 300;
  s.auto_recording.suspend_detection_timeout_sec = 120;
  struct Case {
    std::string kind, title, body;
    std::vector<std::pair<std::string, std::string>> buttons;
  } cases[] = {
      {"mic_activation", "Включить запись?", "", {{"Включить запись", "start_recording"}}},
      {"mic_deactivation", "Выключить запись?", "", {{"Выключить запись", "stop_recording"}}},
      {"update_available", "Доступно обновление", "Новая версия Quorvane готова к загрузке",
       {{"Обновить", "download_update"}}},
      {"update_ready", "Обновление загружено", "Нажмите чтобы установить обновление", {{"Применить", "apply_update"}}},
      {"suspend_detected", "Запись остановлена",
       "Компьютер был заморожен/заснул более 2 минуты. Запись автоматически остановлена.", {}},
      {"inactivity_warning", "Отсутствует активность",
       "Уже 5 минут нет голосовой активности. Завершить запись?",
       {{"Завершить", "stop_inactivity"}, {"Продолжить", "continue_recording"}}},
      {"inactivity_stopped", "Запись остановлена", "Запись была остановлена из-за отсутствия голосовой активности.",
       {}},
      {"write_failed_stopped", "Запись остановлена", "Не удалось записать звук. Запись сохранена до этого момента.",
       {}},
      {"write_failed_file", "Файл записи остановлен",
       "Не удалось записать один из файлов записи. Он сохранён до этого момента, запись продолжается.", {}},
      {"something_else", "Quorvane", "", {}},
  };
  for (const auto& c : cases) {
    Toast t = BuildToast(c.kind, s);
    EXPECT_EQ(t.title, c.title) << c.kind;
    EXPECT_EQ(t.body, c.body) << c.kind;
    // ToastButton has no equality of its own, so the buttons are flattened to pairs of label and
    // action. An empty list in a case also proves that no button was added.
    std::vector<std::pair<std::string, std::string>> buttons;
    for (const auto& b : t.buttons) buttons.emplace_back(b.label, b.action);
    EXPECT_EQ(buttons, c.buttons) << c.kind;
    EXPECT_TRUE(t.silent);
    EXPECT_EQ(t.app_id, "Quorvane");
  }
}

TEST(BuildToastTest, DurationsFollowTheSettingsWithTheirFallbacks) {
  common::RecorderSettings s;
  // Zero falls back to 120 seconds, hence "2 минуты"; 30 is positive and stays, below a minute, as
  // "30 секунд".
  s.auto_recording.inactivity_detection_window_sec = 0;
  s.auto_recording.suspend_detection_timeout_sec = 30;
  EXPECT_EQ(BuildToast(kInactivityWarning, s).body, "Уже 2 минуты нет голосовой активности. Завершить запись?");
  EXPECT_EQ(BuildToast(kSuspendDetected, s).body,
            "Компьютер был заморожен/заснул более 30 секунд. Запись автоматически остановлена.");
  // A negative timeout takes the fallback too, rather than reading "0 минут".
  s.auto_recording.suspend_detection_timeout_sec = -1;
  EXPECT_THAT(BuildToast(kSuspendDetected, s).body, ::testing::HasSubstr("более 2 минуты."));
}

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side from sharing an icon file. The
    // folder is cleared first, in case an earlier process with the same id left one behind.
    folder_ = fs::temp_directory_path() / ("qv-notif-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    app_ = std::make_shared<FakeApp>();
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The icon need not be a real image: the tests look only at its bytes and its length, 7 for
  // "PNGDATA".
  std::shared_ptr<Notifications> Make(std::string icon = "PNGDATA",
                                      std::chrono::milliseconds download_wait = kDownloadWait) {
    NotificationsOptions o;
    o.download_wait = download_wait;
    o.notifier = notifier_;
    o.clock = clock_;
    // The path is captured by value, so the callback does not reach back into the fixture.
    o.data_folder = [f = folder_]() -> Result<std::string> { return f.string(); };
    o.window_icon = std::move(icon);
    return std::make_shared<Notifications>(std::move(o));
  }

  // Pushes on a thread of its own; the future holds the outcome.
  std::future<Status> PushAsync(const std::shared_ptr<Notifications>& n, std::string kind,
                                std::shared_ptr<FakeApp> app = nullptr) {
    if (!app) app = app_;
    // A future from std::async blocks in its destructor until the call returns, so callers must
    // keep it; dropping it would make the pushes run one after another. The copies of n and app
    // keep both alive for the call.
    return std::async(std::launch::async, [n, kind, app] { return n->Push(app, kind); });
  }

  fs::path folder_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeApp> app_;
};

TEST_F(NotificationsTest, ShowsTheKindWithTheIconFileAndTheRunningRecording) {
  testing::LogCapture log;
  auto n = Make();
  // A number beyond 32 bits, so a tag narrowed on its way to the desktop would not match below.
  app_->recording_id = 1700000000123;
  ASSERT_TRUE(n->Push(app_, kMicDeactivation));
  auto shown = notifier_->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first.title, "Выключить запись?");
  EXPECT_EQ(shown[0].first.icon_path, (folder_ / "notification_icon.png").string());
  EXPECT_EQ(shown[0].second, 1700000000123);
  std::ifstream in(folder_ / "notification_icon.png");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "PNGDATA");
  EXPECT_TRUE(log.Contains("[Notification] Created/updated notification icon: "));
  // The mask leaves the plain permission bits and drops set-id and sticky, which are no concern
  // here.
  EXPECT_EQ(fs::status(folder_ / "notification_icon.png").permissions() & fs::perms::all,
            fs::perms(0644));

  // Later notifications do not look at the file again.
  fs::remove(folder_ / "notification_icon.png");
  // The path is remembered from the first push: the deleted file is not written again, yet the
  // toast still names it.
  ASSERT_TRUE(n->Push(app_, kUpdateAvailable));
  EXPECT_FALSE(fs::exists(folder_ / "notification_icon.png"));
  EXPECT_EQ(notifier_->Shown()[1].first.icon_path, (folder_ / "notification_icon.png").string());
}

TEST_F(NotificationsTest, IconFileIsComparedBySizeOnly) {
  struct Case {
    std::string existing;
    std::string after;
    const char* line;
  } cases[] = {
      {"XXXXXXX", "XXXXXXX", "[Notification] Using existing notification icon: "},  // same size: kept
      {"OLD", "PNGDATA", "[Notification] Created/updated notification icon: "},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    { std::ofstream(folder_ / "notification_icon.png") << c.existing; }
    // Each case needs a new service, since one looks at the icon file only on its first push.
    // "XXXXXXX" has the 7 bytes of "PNGDATA" and is kept despite its content; "OLD" has 3 and is
    // replaced.
    auto n = Make();
    ASSERT_TRUE(n->Push(app_, kUpdateReady));
    std::ifstream in(folder_ / "notification_icon.png");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.after);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
}

TEST_F(NotificationsTest, IconProblemsAreLoggedAndTheNotificationStillShows) {
  testing::LogCapture log;
  {
    auto n = Make("");
    ASSERT_TRUE(n->Push(app_, kUpdateReady));
    EXPECT_TRUE(log.Contains("[Notification] Warning: windowIcon is empty, cannot create notification icon"));
  }
  // Built by hand because Make supplies a data folder that works.
  NotificationsOptions o;
  o.notifier = notifier_;
  o.clock = clock_;
  o.data_folder = []() -> Result<std::string> { return Fail("no home"); };
  auto n = std::make_shared<Notifications>(std::move(o));
  ASSERT_TRUE(n->Push(app_, kUpdateReady));
  EXPECT_TRUE(log.Contains("[Notification] Failed to get data folder: no home"));
  auto shown = notifier_->Shown();
  // One toast from each of the two services, as both show through the same notifier; index 1
  // belongs to the one without a data folder.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].first.icon_path, "");
}

TEST_F(NotificationsTest, FailuresAndCrashesOfTheDesktopReachTheCaller) {
  testing::LogCapture log;
  auto n = Make();
  notifier_->FailWith("failed to show notification: no server");
  auto st = n->Push(app_, kMicActivation);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to show notification: no server");
  // The earlier failure text stays set, but Show throws before it gets to it, so the second push
  // meets the exception.
  notifier_->Throw();
  st = n->Push(app_, kMicActivation);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "notification panic: boom");
  EXPECT_TRUE(log.Contains("[Notification] PANIC in showPlatformNotification: boom"));
  // The worker goes on.
  EXPECT_EQ(notifier_->Shown().size(), 2u);
}

TEST_F(NotificationsTest, TenWaitInTheQueueAndAllAreShownInOrder) {
  auto n = Make();
  notifier_->Hold();
  std::vector<std::future<Status>> calls;
  // Each caller's app runs a recording of its own number, which comes back
  // as the notification's tag: the tags show the order.
  auto app_numbered = [](int i) {
    auto app = std::make_shared<FakeApp>();
    app->recording_id = i;
    return app;
  };
  // This toast leaves the queue and blocks in Show, so the next ten find the queue empty. An
  // unknown kind will do, since only the tags are compared.
  calls.push_back(PushAsync(n, "kind", app_numbered(0)));
  ASSERT_TRUE(notifier_->WaitShown(1));
  // Ten fill the queue, the twelfth waits for room; each caller waits on the
  // clock, so the order of arrival is known.
  for (int i = 1; i <= 11; ++i) {
    calls.push_back(PushAsync(n, "kind", app_numbered(i)));
    // The first caller is on the clock too, hence i + 1: after push 3 there are 4 waiters. A
    // request is handed in before its caller starts to wait, so reaching the count means that push
    // has its place.
    ASSERT_TRUE(clock_->BlockUntilWaiters(i + 1));
  }
  notifier_->Release();
  // The clock was not advanced, so no push can have timed out, not even the twelfth, which had to
  // wait for room.
  for (auto& c : calls) EXPECT_TRUE(c.get());
  std::vector<int64_t> tags;
  for (const auto& [toast, tag] : notifier_->Shown()) tags.push_back(tag);
  EXPECT_THAT(tags, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
}

TEST_F(NotificationsTest, NoCallerWaitsLongerThanTheLimitAndQueuedOnesAreStillShown) {
  auto n = Make();
  notifier_->Hold();
  std::vector<std::future<Status>> calls;
  calls.push_back(PushAsync(n, kMicActivation));
  // Waiting here makes sure this toast is out of the queue and its ten places are free for the
  // loop.
  ASSERT_TRUE(notifier_->WaitShown(1));
  for (int i = 1; i <= 10; ++i) {
    calls.push_back(PushAsync(n, kUpdateAvailable));
    ASSERT_TRUE(clock_->BlockUntilWaiters(i + 1));
  }
  // The twelfth finds the queue full; its wait counts against its limit too.
  calls.push_back(PushAsync(n, kInactivityStopped));
  // The held toast, the ten in the queue and this one make 12 callers.
  ASSERT_TRUE(clock_->BlockUntilWaiters(12));
  // One millisecond short of ten seconds the 12 callers must still be waiting; the next
  // millisecond ends their waits.
  clock_->Advance(std::chrono::milliseconds(9999));
  ASSERT_TRUE(clock_->BlockUntilWaiters(12));
  clock_->Advance(std::chrono::milliseconds(1));
  // The results are collected before Release: by then the twelfth has taken its request back, and
  // no job can have finished and turned a timeout into success.
  for (auto& c : calls) {
    auto st = c.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "notification timeout");
  }
  notifier_->Release();
  // The first toast and the ten queued ones still come out, though their callers have already been
  // told of a timeout.
  ASSERT_TRUE(notifier_->WaitShown(11));
  // The one that never got into the queue is not shown.
  n.reset();
  auto titles = notifier_->Titles();
  EXPECT_EQ(titles.size(), 11u);
  // Only the twelfth push had this title, so a count of 0 shows that it was withdrawn.
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Запись остановлена"), 0);
}

TEST_F(NotificationsTest, ButtonsAreCarriedOutForTheRecordingTheyWereShownFor) {
  testing::LogCapture log;
  auto n = Make();
  app_->recording_id = 111;
  ASSERT_TRUE(n->Push(app_, kInactivityWarning));
  struct Case {
    std::string action;
    // The tag is the recording the toast was shown for, current the one running at the press. A
    // stop needs the two to match, so a tag of 0 stops nothing while 222 runs; continuing goes
    // through even with 111 against 222.
    int64_t tag, current;
    std::vector<std::string> calls;
    const char* line;
  } cases[] = {
      {"start_recording", 0, 0, {"start"}, "[Notification] Starting recording from notification"},
      {"stop_recording", 111, 111, {"stop@0"}, "[Notification] Stopping recording from notification"},
      {"stop_inactivity", 111, 111, {"stop@0"}, "[Notification] Stopping recording due to inactivity"},
      // The recording ended and another began: it is left alone.
      {"stop_inactivity", 111, 222, {}, "is not running, nothing to stop"},
      {"stop_recording", 111, 0, {}, "is not running, nothing to stop"},
      {"stop_recording", 0, 222, {}, "is not running, nothing to stop"},
      {"continue_recording", 111, 222, {"continue"}, "[Notification] Continuing recording after inactivity warning"},
      {"apply_update", 0, 0, {"apply"}, "[Notification] Applying update from notification"},
      {"", 111, 111, {}, "[Notification] Unknown action: "},
      {"reboot", 111, 111, {}, "[Notification] Unknown action: reboot"},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    app->recording_id = c.current;
    ASSERT_TRUE(n->Push(app, kUpdateReady));  // the app of the latest notification acts
    // Drops what the push logged, so the lines found below come from the press.
    log.Clear();
    notifier_->Press(c.action, c.tag);
    // Read right after the press without a wait: these actions run inside the handler's call. The
    // download does not, and has a test of its own.
    EXPECT_EQ(app->Calls(), c.calls) << c.action << " " << c.tag << "/" << c.current;
    EXPECT_TRUE(log.Contains("[Notification] Activation callback: args=" + c.action));
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
}

TEST_F(NotificationsTest, FailedActionsAreLogged) {
  testing::LogCapture log;
  auto n = Make();
  app_->recording_id = 5;
  ASSERT_TRUE(n->Push(app_, kMicDeactivation));
  // The application refuses from here on, so each press below must leave its own log line with the
  // reason.
  app_->FailWith("recording already active");
  notifier_->Press("start_recording", 5);
  notifier_->Press("stop_recording", 5);
  notifier_->Press("apply_update", 5);
  EXPECT_TRUE(log.Contains("[Notification] Failed to start recording: recording already active"));
  EXPECT_TRUE(log.Contains("[Notification] Failed to stop recording: recording already active"));
  EXPECT_TRUE(log.Contains("[Notification] Failed to apply update: recording already active"));
}

TEST_F(NotificationsTest, ActivationBeforeAnyNotificationIsIgnored) {
  testing::LogCapture log;
  auto n = Make();
  // No push has handed over an application yet, so the action has nothing to act on and app_ stays
  // untouched.
  n->OnToastActivated("stop_recording", 0);
  EXPECT_TRUE(log.Contains("[Notification] Global app is nil, cannot handle action"));
  EXPECT_TRUE(app_->Calls().empty());
}

TEST_F(NotificationsTest, UpdateButtonDownloadsThenShowsTheReadyNotification) {
  testing::LogCapture log;
  auto n = Make();
  ASSERT_TRUE(n->Push(app_, kUpdateAvailable));
  notifier_->Press("download_update", 0);
  // The download runs on a thread of its own, so the second toast has to be waited for.
  ASSERT_TRUE(notifier_->WaitShown(2));
  EXPECT_EQ(notifier_->Titles().back(), "Обновление загружено");
  EXPECT_THAT(app_->Calls(), ElementsAre("download"));

  app_->FailWith("sha256 mismatch");
  notifier_->Press("download_update", 0);
  ASSERT_TRUE(log.WaitFor("[Notification] Failed to download update: sha256 mismatch"));
  n.reset();  // waits for the download task
  // Still two: a failed download brings no ready toast. Counting after the reset matters, because
  // before it the task could still be running.
  EXPECT_EQ(notifier_->Shown().size(), 2u);
}

// An application whose update download waits for the test, and which may own
// the notifications as the program's App does.
class DownloadingApp final : public NotificationApp {
 public:
  // The notifications are dropped explicitly before gone is set, so the signal means this
  // reference has been given up and any destruction it caused is over. Left to member destruction,
  // that would happen after the signal.
  ~DownloadingApp() override {
    notifications.reset();
    gone.set_value();
  }
  common::RecorderSettings GetSettings() override { return {}; }
  int64_t CurrentRecordingID() override { return 0; }
  Status StartRecordingWithPanelSwitch() override { return Ok(); }
  Status StopRecordingAt(int64_t) override { return Ok(); }
  void ContinueRecording() override {}
  Status DownloadUpdate() override {
    // A promise can be set only once and gives out its future only once, so each instance takes a
    // single download.
    entered.set_value();
    release.get_future().wait();
    return Ok();
  }
  Status ApplyUpdate() override { return Ok(); }

  // Filled only where the application is to own the service; destroying the application then gives
  // up that reference as well.
  std::shared_ptr<Notifications> notifications;
  std::promise<void> entered, release, gone;
};

TEST_F(NotificationsTest, DestructionNeverWaitsForeverOnADownload) {
  using namespace std::chrono_literals;
  {  // The download drops the application's last reference: the notifications
     // end on the download's own thread, which must not wait for itself.
    auto app = std::make_shared<DownloadingApp>();
    auto entered = app->entered.get_future();
    auto gone = app->gone.get_future();
    app->notifications = Make();
    ASSERT_TRUE(app->notifications->Push(app, kUpdateAvailable));
    notifier_->Press("download_update", 0);
    // Once DownloadUpdate has been entered, the download keeps the application alive; resetting
    // app earlier could destroy it before the download began.
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
    // Taken while app is still set; afterwards the object lives on through the download, which is
    // blocked on this promise.
    std::promise<void>& release = app->release;
    app.reset();
    release.set_value();
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready) << "the download thread waited for itself";
    EXPECT_EQ(notifier_->Titles().back(), "Обновление загружено");
    // Waits for the download thread to end, so that it does not run on into the second part.
    EXPECT_TRUE(Reaper().JoinAllFor(10s));
  }
  {  // A download still running when the notifications go: the wait is
     // bounded and the download finishes later under the reaper.
    testing::LogCapture log;
    auto app = std::make_shared<DownloadingApp>();
    auto entered = app->entered.get_future();
    // With no time allowed for the download, n.reset() gives up at once instead of taking the
    // default wait.
    auto n = Make("PNGDATA", 0ms);
    ASSERT_TRUE(n->Push(app, kUpdateAvailable));
    notifier_->Press("download_update", 0);
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
    n.reset();
    EXPECT_TRUE(log.Contains("[Notification] An update download is still running; leaving it to finish on its own"));
    // Released only after the service is gone, so the download ends with nothing left to show a
    // ready toast.
    app->release.set_value();
    EXPECT_TRUE(Reaper().JoinAllFor(10s));
    // Two toasts come from the first part and one from the push here; a ready toast would make
    // four.
    EXPECT_EQ(notifier_->Shown().size(), 3u) << "the notifications were gone when the download ended";
  }
}

TEST_F(NotificationsTest, FacadeShowsTheGuardsKindsAndNeedsAnApp) {
  testing::LogCapture log;
  auto n = Make();
  NotificationFacade facade(n, app_);
  ASSERT_TRUE(facade.ShowSuspendDetectedNotification());
  ASSERT_TRUE(facade.ShowInactivityWarningNotification());
  ASSERT_TRUE(facade.ShowInactivityStoppedNotification());
  ASSERT_TRUE(facade.ShowMicActivationNotification());
  // Each push returns once its toast has been shown, so the titles stand in call order.
  EXPECT_THAT(notifier_->Titles(),
              ElementsAre("Запись остановлена", "Отсутствует активность", "Запись остановлена", "Включить запись?"));
  // Hiding reports success but does no more than log, and the count at the end stays at four.
  ASSERT_TRUE(facade.HideInactivityWarningNotification());
  EXPECT_TRUE(log.Contains("[Notification] HideInactivityWarningNotification not supported on Windows"));

  // An application that is gone is no error for the caller: the status is good, a line is logged
  // and no fifth toast appears.
  NotificationFacade orphan(n, std::weak_ptr<NotificationApp>());
  EXPECT_TRUE(orphan.ShowSuspendDetectedNotification());
  EXPECT_TRUE(log.Contains("[Notification] App is nil, cannot show notification"));
  EXPECT_EQ(notifier_->Shown().size(), 4u);
}

}  // namespace
}  // namespace qv::app::notification
