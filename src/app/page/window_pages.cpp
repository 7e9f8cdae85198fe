/*
 * Shows and hides the main window and the recording panel and keeps their visibility in step with
 * audio capture, saved settings and start-up. Both pages copy what they need under mu_ and release
 * it before they call a window, a controller or a callback, because window events lead back into
 * methods that lock mu_. Closing either window is handled as hiding it. The panel is shown once at
 * start for its initialisation; a background task may then hide it, and hide_done_ tells ShowPanel
 * and the main window's task that this is over.
 */
#include "app/page/window_pages.h"

#include "base/guard.h"
#include "base/log.h"

namespace qv::app::page {

// --- main window -------------------------------------------------------------

void MainWindowPage::Initialize(std::shared_ptr<host::Window> window, std::shared_ptr<SettingsAudioController> audio) {
  {
    std::unique_lock lock(mu_);
    window_ = window;
    audio_ = std::move(audio);
  }
  // The handler keeps a plain pointer to this page, so the page has to outlive the window's
  // events. The window is used from the argument, after mu_ is released.
  if (window) window->On(host::WindowEvent::kClosing, [this] { (void)Hide(); });
}

// Hands out a shared copy, which keeps the window alive for the caller after the lock is gone,
// even if Initialize replaces it meanwhile.
std::shared_ptr<host::Window> MainWindowPage::Window() const {
  std::shared_lock lock(mu_);
  return window_;
}

bool MainWindowPage::HasWindow() const { return Window() != nullptr; }

void MainWindowPage::Show() {
  auto window = Window();
  if (!window) {
    Log("[MainWindowPage] Show: mainWindow is nil!");
    return;
  }
  Log("[MainWindowPage] Show: showing window");
  window->Show();
  window->Center();
  std::shared_ptr<SettingsAudioController> audio;
  {
    std::unique_lock lock(mu_);
    is_visible_ = true;
    audio = audio_;
  }
  if (audio) {
    // Audio settings that were waiting for the window take effect only now that it is shown. A
    // failure is logged and the window stays open.
    if (auto st = audio->ActivatePending(); !st) {
      Logf("[MainWindowPage] Failed to activate pending audio settings: {}", st.error());
    }
  }
  Log("[MainWindowPage] Show: window shown successfully");
}

// Without a window this is an error, while Show only logs it. A failed audio stop doesn't keep the
// window open.
Status MainWindowPage::Hide() {
  auto window = Window();
  if (!window) return Fail("main window not initialized");
  Log("[MainWindowPage] Hide: hiding window");
  std::shared_ptr<SettingsAudioController> audio;
  {
    std::shared_lock lock(mu_);
    audio = audio_;
  }
  // Capture stops before the window goes.
  if (audio) {
    if (auto st = audio->Deactivate(); !st) {
      Logf("[MainWindowPage] Failed to deactivate audio settings on hide: {}", st.error());
    }
  }
  window->Hide();
  {
    std::unique_lock lock(mu_);
    is_visible_ = false;
  }
  Log("[MainWindowPage] Hide: window hidden");
  return Ok();
}

void MainWindowPage::Focus() {
  if (auto window = Window()) window->Focus();
}

bool MainWindowPage::IsVisible() const {
  std::shared_lock lock(mu_);
  return is_visible_;
}

// --- panel -------------------------------------------------------------------

PanelPage::PanelPage(std::shared_ptr<PanelRecorder> recorder, std::shared_ptr<common::SettingsService> settings,
                     std::shared_ptr<Clock> clock)
    : recorder_(std::move(recorder)), settings_(std::move(settings)), clock_(clock ? std::move(clock) : SystemClock()) {}

// The tasks use this object's lock, window and clock, so they must end before its members go. This
// can wait as long as a task still sleeps.
PanelPage::~PanelPage() { tasks_.JoinAll(); }

std::shared_ptr<host::Window> PanelPage::Window() const {
  std::shared_lock lock(mu_);
  return window_;
}

void PanelPage::Initialize(std::shared_ptr<host::Window> window, std::function<void(bool)> on_visibility_changed) {
  std::unique_lock lock(mu_);
  window_ = std::move(window);
  on_visibility_changed_ = std::move(on_visibility_changed);
}

// Needs Initialize first; without a window it does nothing. The handlers and flags are set before
// the window is shown, because the shown event is what makes OnFirstShow read them.
void PanelPage::InitializeWindow(bool hide_after_show, bool show_main_window, std::function<void()> cb) {
  auto window = Window();
  if (!window) return;
  window->On(host::WindowEvent::kClosing, [this] { (void)HidePanel(); });
  window->On(host::WindowEvent::kShown, [this] { OnFirstShow(); });
  {
    std::unique_lock lock(mu_);
    if (hide_after_show) {
      hide_on_first_show_ = true;
      // Used as a signal that fires once: a requested stop means the start-up hide is over, and it
      // can also cut a sleep short.
      hide_done_ = std::make_shared<std::stop_source>();
      is_panel_visible_ = false;
    }
    if (show_main_window && cb) {
      show_main_window_on_start_ = true;
      on_show_main_window_needed_ = std::move(cb);
    }
  }
  // Shown once for its initialisation, also when it is to end hidden.
  window->Show();
}

// Runs on every shown event, but takes both flags and clears them under one lock, so later events
// find nothing due.
void PanelPage::OnFirstShow() {
  bool hide_due, main_due;
  std::function<void()> cb;
  std::shared_ptr<std::stop_source> done;
  {
    std::unique_lock lock(mu_);
    hide_due = hide_on_first_show_;
    main_due = show_main_window_on_start_;
    cb = on_show_main_window_needed_;
    done = hide_done_;
    hide_on_first_show_ = false;
    show_main_window_on_start_ = false;
  }
  if (hide_due && done) {
    Log("[PanelPage] Panel window shown for initialization, hiding it as per saved settings");
    tasks_.Go([this, done] {
      RunGuarded("[PANIC] [PanelPage] panel hide task panic: ", [&] {
        bool visible;
        std::shared_ptr<host::Window> window;
        {
          std::shared_lock lock(mu_);
          // Read again when the task runs: ShowPanel may have set it since the event, and then the
          // panel stays.
          visible = is_panel_visible_;
          window = window_;
        }
        if (visible) {
          Log("[PanelPage] Panel visibility changed, not hiding");
        } else {
          Log("[PanelPage] Hiding panel window after initialization");
          // Hides the window directly and not through HidePanel, so no position is saved and the
          // visibility callback isn't called.
          if (window) window->Hide();
        }
      });
      // Signalled also when the panel was left visible, so that nobody waits for a hide that won't
      // come.
      done->request_stop();
    });
  }
  if (main_due && cb) {
    Log("[PanelPage] Showing main window (deferred from startup)");
    tasks_.Go([this, done, cb] {
      // Without a start-up hide there is nothing to wait for, and the main window is shown at
      // once.
      if (done) {
        // Sleep ends early (false) once the start-up hide is over.
        if (!clock_->Sleep(kMainWindowHideWait, done->get_token()) || done->stop_requested()) {
          Log("[PanelPage] Panel hidden, now showing main window");
        } else {
          Log("[PanelPage] Timeout waiting for panel hide, showing main window anyway");
        }
      }
      RunGuarded("[PANIC] [PanelPage] main window task panic: ", cb);
    });
  }
}

Status PanelPage::ShowPanel() {
  std::shared_ptr<host::Window> window;
  std::shared_ptr<std::stop_source> done;
  {
    std::unique_lock lock(mu_);
    window = window_;
    if (!window) return Ok();
    hide_on_first_show_ = false;  // a start-up hide not yet begun is cancelled
    // Set before the wait: a hide task that hasn't looked yet will leave the panel alone, and one
    // already past its check is waited for below, so its hide doesn't follow this show.
    is_panel_visible_ = true;
    done = hide_done_;
  }
  if (done) {
    if (done->stop_requested()) {
      // The wait is bounded by kShowPanelHideWait, and the panel is shown in any case; the three
      // branches differ only in what they log.
      Log("[PanelPage] ShowPanel: initial hide completed, proceeding with show");
    } else if (!clock_->Sleep(kShowPanelHideWait, done->get_token()) || done->stop_requested()) {
      Log("[PanelPage] ShowPanel: initial hide completed after wait");
    } else {
      Log("[PanelPage] ShowPanel: timeout waiting for initial hide, proceeding anyway");
    }
  }
  window->Show();
  window->Focus();
  bool saved;
  int x, y;
  std::function<void(bool)> cb;
  {
    std::shared_lock lock(mu_);
    saved = pos_saved_;
    x = pos_x_;
    y = pos_y_;
    cb = on_visibility_changed_;
  }
  // Only after a HidePanel has stored a position; before that the window stays where the system
  // put it.
  if (saved) window->SetPosition(x, y);
  if (cb) cb(true);
  // The status is that of the save alone, so an error here can come with a panel that is already
  // visible.
  return settings_->Save([](common::RecorderSettings& s) { s.app_settings.first_launch = false; });
}

Status PanelPage::HidePanel() {
  auto window = Window();
  if (!window) return Ok();
  // Read before the window is hidden, so that ShowPanel can put it back at the same place.
  auto [x, y] = window->GetPosition();
  std::function<void(bool)> cb;
  {
    std::unique_lock lock(mu_);
    pos_x_ = x;
    pos_y_ = y;
    pos_saved_ = true;
    is_panel_visible_ = false;
    cb = on_visibility_changed_;
  }
  window->Hide();
  if (cb) cb(false);
  return Ok();
}

bool PanelPage::IsPanelVisible() const {
  std::shared_lock lock(mu_);
  return is_panel_visible_;
}

namespace {
Status NoRecorder() { return Fail("recording manager not initialized"); }
}  // namespace

// The recording comes first, and a panel that can't be shown or a failed settings save doesn't
// turn a started recording into an error.
Status PanelPage::StartRecordingWithPanelSwitch(bool is_offline_mode) {
  if (auto st = StartRecording(is_offline_mode); !st) return st;
  if (settings_->Get().app_settings.show_control_panel_on_recording_start && !IsPanelVisible()) {
    Log("[PanelPage] Showing panel on recording start");
    (void)ShowPanel();
  }
  return Ok();
}

int64_t PanelPage::GetRecordingDuration() {
  if (!recorder_ || !recorder_->IsRecording()) return 0;
  int64_t elapsed_ms = clock_->NowUnixMilli() - recorder_->RecordingStartMs();
  // Whole seconds, rounded down: 2999 ms give 2. A start time ahead of the clock gives 0, not a
  // negative duration.
  return elapsed_ms > 0 ? elapsed_ms / 1000 : 0;
}

Status PanelPage::StartRecording(bool is_offline_mode) {
  return recorder_ ? recorder_->StartRecording(is_offline_mode) : NoRecorder();
}

// Without a recorder there is nothing to stop, so this succeeds, unlike StartRecording and both
// screencast calls.
Status PanelPage::StopRecording() { return recorder_ ? recorder_->StopRecordingAt(0) : Ok(); }

bool PanelPage::IsRecording() { return recorder_ && recorder_->IsRecording(); }

Status PanelPage::StartScreencast() { return recorder_ ? recorder_->StartScreencast() : NoRecorder(); }

Status PanelPage::StopScreencast() { return recorder_ ? recorder_->StopScreencast() : NoRecorder(); }

bool PanelPage::IsScreencastActive() { return recorder_ && recorder_->IsScreencastActive(); }

}  // namespace qv::app::page
