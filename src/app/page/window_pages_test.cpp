/*
 * Drives the main window page and the control panel page with a fake window, recorder and audio
 * controller, so no desktop is needed. The fake window keeps one ordered list of the calls made on
 * it, and most checks compare that list with the expected sequence. Tests fire window events by
 * hand, which runs the pages' listeners on the firing thread. Waits run on a fake clock that moves
 * only when a test advances it. The fixture builds a fresh panel for each test, and destroying the
 * panel joins its start-up tasks, so results written by those tasks are read after that.
 */
#include "app/page/window_pages.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/settings.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app::page {
namespace {

// A window that records what is done to it; events are fired by the test.
class FakeWindow final : public host::Window {
 public:
  const host::WindowOptions& Options() const override { return options_; }
  void Show() override { Add("Show"); shown_ = true; }
  void Hide() override { Add("Hide"); shown_ = false; }
  void Focus() override { Add("Focus"); }
  void Center() override { Add("Center"); }
  std::pair<int, int> GetPosition() override {
    Add("GetPosition");
    return {x_, y_};
  }
  void SetPosition(int x, int y) override {
    Add(fmt::format("SetPosition({},{})", x, y));
    x_ = x;
    y_ = y;
  }
  bool IsShown() override { return shown_; }
  void On(host::WindowEvent e, std::function<void()> listener) override {
    std::lock_guard lock(mu_);
    listeners_[e].push_back(std::move(listener));
  }
  // Runs the listeners on the caller's thread, so whatever they do directly is finished when Fire
  // returns. An event without listeners does nothing.
  void Fire(host::WindowEvent e) {
    std::vector<std::function<void()>> ls;
    {
      // The list is copied under the lock and called after it is released. A closing listener
      // leads back into Hide and Add, which lock the same non-recursive mutex and would deadlock.
      std::lock_guard lock(mu_);
      ls = listeners_[e];
    }
    for (auto& l : ls) l();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Public so that FakeAudio can write into the same list, which makes the order between window
  // and audio calls checkable.
  void Add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  // Tests set these directly to move the window without leaving a SetPosition entry in the list.
  std::atomic<int> x_{0}, y_{0};

 private:
  host::WindowOptions options_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<host::WindowEvent, std::vector<std::function<void()>>> listeners_;
  std::atomic<bool> shown_{false};
};

class FakeRecorder final : public PanelRecorder {
 public:
  Status StartRecording(bool offline) override {
    // Stored before the refusal below, so the flag is visible even when the start fails.
    last_offline = offline;
    if (recording) return Fail("recording already active");
    recording = true;
    return Ok();
  }
  Status StopRecordingAt(int64_t end_ms) override {
    stopped_at = end_ms;
    recording = false;
    return Ok();
  }
  bool IsRecording() override { return recording; }
  int64_t RecordingStartMs() override { return start_ms; }
  Status StartScreencast() override { return Fail("cannot start screencast: recording is not active"); }
  Status StopScreencast() override { return Ok(); }
  bool IsScreencastActive() override { return false; }
  std::atomic<bool> recording{false};
  std::atomic<bool> last_offline{false};
  // -1 means no stop has arrived yet; it differs from the 0 that the panel passes for "now".
  std::atomic<int64_t> stopped_at{-1};
  std::atomic<int64_t> start_ms{0};
};

class WindowPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-pages-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("CONFIG_FILE", (root_ / "settings.json").c_str(), 1);
    auto s = common::NewRecorderSettings();
    s.storage.recordings_folder = (root_ / "recordings").string();
    settings_ = common::NewSettingsService(s);
    panel_ = std::make_unique<PanelPage>(recorder_, settings_, clock_);
    panel_->Initialize(window_, [this](bool v) { visibility_.push_back(v); });
  }
  void TearDown() override {
    // The panel goes first: its destructor waits for the start-up tasks, so none of them still
    // runs when the environment variable and the folder are removed.
    panel_.reset();
    ::unsetenv("CONFIG_FILE");
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<common::SettingsService> settings_;
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  std::vector<bool> visibility_;  // written only on the test's thread
  std::unique_ptr<PanelPage> panel_;
};

TEST_F(WindowPagesTest, StartUpHidesThePanelThenShowsTheMainWindow) {
  qv::testing::LogCapture log;
  // Atomic because the callback runs on a start-up task, not on the test's thread.
  std::atomic<int> main_shown{0};
  panel_->InitializeWindow(true, true, [&] {
    // The main window comes only after the panel has gone.
    EXPECT_EQ(window_->Calls().back(), "Hide");
    main_shown++;
  });
  // The panel already counts as hidden here, although the window has just been shown and its Hide
  // comes only with the first shown event.
  EXPECT_FALSE(panel_->IsPanelVisible());
  EXPECT_EQ(window_->Calls(), std::vector<std::string>{"Show"});
  // The clock is never advanced in this test, so the 500 ms limit cannot run out; the main window
  // appears because the hide signals that it is done.
  window_->Fire(host::WindowEvent::kShown);
  ASSERT_TRUE(log.WaitFor("Panel hidden, now showing main window"));
  ASSERT_TRUE(log.WaitFor("[PanelPage] Hiding panel window after initialization"));
  panel_.reset();  // joins the start-up tasks
  EXPECT_EQ(main_shown.load(), 1);
  // No position remembered and no tray callback for the start-up hide.
  EXPECT_EQ(window_->Calls(), (std::vector<std::string>{"Show", "Hide"}));
  EXPECT_TRUE(visibility_.empty());
  // A later window-shown event finds no work.
  EXPECT_FALSE(log.Contains("Timeout waiting for panel hide"));
}

TEST_F(WindowPagesTest, ShowPanelBeforeTheFirstShownEventCancelsTheStartUpHide) {
  qv::testing::LogCapture log;
  // With no main window to show, the only wait expected on the clock is the one in ShowPanel.
  panel_->InitializeWindow(true, false, nullptr);
  // ShowPanel blocks on the fake clock, so it needs its own thread while this one advances the
  // time.
  std::thread show([&] { EXPECT_TRUE(panel_->ShowPanel()); });
  // ShowPanel waits for the signal on the clock; it never closes.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  // Exactly the 100 ms limit is enough to end the wait.
  clock_->Advance(kShowPanelHideWait);
  show.join();
  EXPECT_TRUE(log.Contains("[PanelPage] ShowPanel: timeout waiting for initial hide, proceeding anyway"));
  EXPECT_TRUE(panel_->IsPanelVisible());
  // The first shown event now leaves the panel up.
  window_->Fire(host::WindowEvent::kShown);
  panel_.reset();
  EXPECT_FALSE(log.Contains("Hiding panel window after initialization"));
  auto calls = window_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Hide"), 0);
}

TEST_F(WindowPagesTest, HideRemembersThePositionAndShowRestoresIt) {
  panel_->InitializeWindow(false, false, nullptr);
  EXPECT_TRUE(panel_->IsPanelVisible());
  window_->x_ = 40;
  window_->y_ = 700;
  // Drops the calls made during start-up, so the list below begins with the closing event.
  window_->Clear();
  // Closing the window hides it as HidePanel does.
  window_->Fire(host::WindowEvent::kClosing);
  EXPECT_FALSE(panel_->IsPanelVisible());
  // The window is moved away from 40,700, so the restored position can only come from what the
  // panel remembered.
  window_->x_ = 0;
  window_->y_ = 0;
  ASSERT_TRUE(panel_->ShowPanel());
  // The position is read before the window hides and set again only after Show and Focus.
  EXPECT_EQ(window_->Calls(),
            (std::vector<std::string>{"GetPosition", "Hide", "Show", "Focus", "SetPosition(40,700)"}));
  EXPECT_EQ(visibility_, (std::vector<bool>{false, true}));
  EXPECT_FALSE(settings_->Get().app_settings.first_launch);
}

// The panel is shown only when the setting is on, the panel is hidden and the recorder accepts the
// start. The first row meets all three and expects one Show; each other row breaks one of them and
// expects none.
TEST_F(WindowPagesTest, StartWithPanelSwitch) {
  struct Case {
    bool setting, visible, already_recording;
    bool want_ok, want_show;
  } cases[] = {
      {true, false, false, true, true},
      {false, false, false, true, false},
      {true, true, false, true, false},
      {true, false, true, false, false},  // refused start: panel stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("setting={} visible={} recording={}", c.setting, c.visible, c.already_recording));
    ASSERT_TRUE(settings_->Save(
        [&](common::RecorderSettings& s) { s.app_settings.show_control_panel_on_recording_start = c.setting; }));
    recorder_->recording = c.already_recording;
    PanelPage panel(recorder_, settings_, clock_);
    auto window = std::make_shared<FakeWindow>();
    panel.Initialize(window, nullptr);
    // A new PanelPage counts as visible, so only the rows that want a hidden panel need a call.
    if (!c.visible) {
      ASSERT_TRUE(panel.HidePanel());
    }
    // Removes the calls of the preparation, so only a Show caused by the start is counted.
    window->Clear();
    auto st = panel.StartRecordingWithPanelSwitch(true);
    EXPECT_EQ(bool(st), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(st.error().Message(), "recording already active");
    }
    EXPECT_TRUE(recorder_->last_offline);
    auto calls = window->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Show"), c.want_show ? 1 : 0);
  }
}

TEST_F(WindowPagesTest, RecordingDurationInWholeSeconds) {
  EXPECT_EQ(panel_->GetRecordingDuration(), 0);
  recorder_->recording = true;
  // The start is taken from the same fake clock, so the elapsed time is exactly the sum of the
  // advances: 59999 ms gives 59 and one more millisecond gives 60.
  recorder_->start_ms = clock_->NowUnixMilli();
  clock_->Advance(std::chrono::milliseconds(59999));
  EXPECT_EQ(panel_->GetRecordingDuration(), 59);
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(panel_->GetRecordingDuration(), 60);
  ASSERT_TRUE(panel_->StopRecording());
  // A plain stop passes 0, which PanelRecorder defines as "now".
  EXPECT_EQ(recorder_->stopped_at, 0);
  // start_ms is still set, but a recorder that is not running always gives 0.
  EXPECT_EQ(panel_->GetRecordingDuration(), 0);
  EXPECT_EQ(panel_->StartScreencast().error().Message(), "cannot start screencast: recording is not active");

  // Without a recorder a start fails, while a stop succeeds and the duration is 0.
  PanelPage none(nullptr, settings_, clock_);
  EXPECT_EQ(none.StartRecording(false).error().Message(), "recording manager not initialized");
  EXPECT_TRUE(none.StopRecording());
  EXPECT_EQ(none.GetRecordingDuration(), 0);
}

// Logs into the window's own list and notes whether the page counts as visible at the moment of
// activation. Activation always fails, which lets the test check that Show logs the error and
// still leaves the window visible.
class FakeAudio final : public SettingsAudioController {
 public:
  FakeAudio(FakeWindow& w, const MainWindowPage& page) : w_(w), page_(page) {}
  Status ActivatePending() override {
    w_.Add(fmt::format("audio.ActivatePending(visible={})", page_.IsVisible()));
    return Fail("no devices");
  }
  Status Deactivate() override {
    w_.Add("audio.Deactivate");
    return Ok();
  }

 private:
  FakeWindow& w_;
  const MainWindowPage& page_;
};

TEST_F(WindowPagesTest, MainWindowTellsTheAudioTabAroundShowAndHide) {
  qv::testing::LogCapture log;
  // Without a window, Hide returns an error, while Show has no result to return and only logs.
  MainWindowPage empty;
  EXPECT_EQ(empty.Hide().error().Message(), "main window not initialized");
  empty.Show();
  EXPECT_TRUE(log.Contains("[MainWindowPage] Show: mainWindow is nil!"));
  EXPECT_FALSE(empty.IsVisible());

  MainWindowPage page;
  auto window = std::make_shared<FakeWindow>();
  page.Initialize(window, std::make_shared<FakeAudio>(*window, page));
  page.Show();
  EXPECT_TRUE(page.IsVisible());
  EXPECT_TRUE(log.Contains("[MainWindowPage] Failed to activate pending audio settings: no devices"));
  window->Fire(host::WindowEvent::kClosing);  // closing hides it
  EXPECT_FALSE(page.IsVisible());
  // The page is marked visible before the audio tab is activated, and capture is stopped before
  // the window hides.
  EXPECT_EQ(window->Calls(), (std::vector<std::string>{"Show", "Center", "audio.ActivatePending(visible=true)",
                                                       "audio.Deactivate", "Hide"}));
}

}  // namespace
}  // namespace qv::app::page
