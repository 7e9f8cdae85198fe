// The program's icon in the notification area: its four commands, whose
// labels follow the program's state, and the refresher that keeps them so.
//
// Lock order: App's lock is taken before the tray's (UpdateMenuItem under
// App's lock), never the reverse; the tray runs its callbacks without its
// lock. The recording manager, the panel's visibility and the settings are
// asked without App's lock held.
#include <chrono>

#include "app/app.h"
#include "app/notification/notifications.h"
#include "base/guard.h"
#include "base/log.h"
#include "common/system/systray/systray.h"

namespace qv::app {

namespace {

constexpr char kStartLabel[] = "Включить запись";
constexpr char kStopLabel[] = "Остановить запись";
constexpr char kShowPanelLabel[] = "Показать панель";
constexpr char kHidePanelLabel[] = "Скрыть панель";
constexpr char kSettingsLabel[] = "Открыть настройки";
constexpr char kExitLabel[] = "Выход";
constexpr char kTooltip[] = "Quorvane Application";
// Measured from the last accepted click; ignored clicks do not extend it.
constexpr auto kToggleDebounce = std::chrono::milliseconds(300);
// The longest a label lags behind a change that nobody reports to the tray.
constexpr auto kRefreshPeriod = std::chrono::seconds(1);

const char* RecordLabel(bool recording) { return recording ? kStopLabel : kStartLabel; }
const char* PanelLabel(bool visible) { return visible ? kHidePanelLabel : kShowPanelLabel; }

}  // namespace

void App::SetupSystemTray() {
  // Repeated calls do nothing, so a second icon and a second refresher cannot appear, even where
  // the first call found no tray.
  std::call_once(tray_setup_once_, [&] {
    Log("[TRAY] SetupSystemTray: Starting");
    setupNativeTray();
    Log("[TRAY] System tray setup complete");
  });
}

void App::setupNativeTray() {
  Log("[TRAY] Setting up native Windows tray");
  // A missing factory and a factory that returns null both mean running without a tray, and
  // nothing below happens.
  auto tray = parts_.factories.new_tray ? parts_.factories.new_tray() : nullptr;
  if (!tray) {
    Log("[TRAY] No tray in this build - skipping");
    return;
  }
  std::string_view icon = notification::WindowIcon();
  if (!icon.empty()) {
    // A failed icon is only logged; the menu is still built.
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(icon.data()), icon.size());
    if (auto st = tray->SetIcon(bytes); !st) Logf("[TRAY] Failed to set icon: {}", st.error());
  }
  tray->SetTooltip(kTooltip);
  // The tray is held by App and holds these callbacks, so a strong pointer here would form a cycle
  // and keep both alive.
  std::weak_ptr<App> weak = weak_from_this();
  tray->OnLeftClick([weak] {
    if (auto self = weak.lock()) {
      Log("[TRAY] Tray icon clicked");
      self->togglePanelWindow();
    }
  });

  // The label is kept in a variable because the text stored below must be the one the tray was
  // given. If the state changes in between, the refresher sees the difference and corrects it.
  const char* record_label = RecordLabel(IsRecording());
  uint32_t record_id = tray->AddMenuItem(record_label, [weak] {
    if (auto self = weak.lock()) {
      Log("[TRAY] Record menu item clicked");
      self->toggleRecording();
    }
  });
  const char* panel_label = PanelLabel(IsPanelWindowVisible());
  uint32_t panel_id = tray->AddMenuItem(panel_label, [weak] {
    if (auto self = weak.lock()) {
      Log("[TRAY] Panel window toggle menu item clicked");
      self->togglePanelWindow();
    }
  });
  tray->AddMenuItem(kSettingsLabel, [weak] {
    if (auto self = weak.lock()) {
      Log("[TRAY] Settings menu item clicked");
      self->showMainWindow();
      self->main_window_page_.Focus();
    }
  });
  tray->AddMenuItem(kExitLabel, [weak] {
    if (auto self = weak.lock()) self->trayExit();
  });
  {
    // Tray, ids and texts are published together under the lock. Until then updatePanelMenuState
    // finds no tray and returns, so it cannot use an id that is not yet set.
    std::unique_lock lock(mu_);
    native_tray_ = tray;
    native_recording_menu_id_ = record_id;
    last_recording_menu_text_ = record_label;
    native_panel_window_menu_id_ = panel_id;
    last_panel_window_menu_text_ = panel_label;
    if (is_shutting_down_) return;  // the shut-down began: no refresher
    tray_refresher_ = std::jthread([this](std::stop_token stop) {
      RunGuarded("[PANIC] [TRAY] Tray menu update task panic: ", [&] { refreshTrayLabels(stop); });
    });
  }
}

// Runs on its own thread until the ticker's wait reports a stop. The two labels are handled under
// separate locks, since the panel is asked in between.
void App::refreshTrayLabels(std::stop_token stop) {
  auto ticker = parts_.clock->NewTicker(kRefreshPeriod);
  while (ticker->Wait(stop)) {
    bool recording = IsRecording();
    {
      std::unique_lock lock(mu_);
      const char* label = RecordLabel(recording);
      // Comparing with the last text keeps the tray from being called on ticks where nothing
      // changed.
      if (native_tray_ && last_recording_menu_text_ != label) {
        native_tray_->UpdateMenuItem(native_recording_menu_id_, label);
        last_recording_menu_text_ = label;
      }
    }
    bool visible = IsPanelWindowVisible();
    {
      std::unique_lock lock(mu_);
      const char* label = PanelLabel(visible);
      if (native_tray_ && last_panel_window_menu_text_ != label) {
        native_tray_->UpdateMenuItem(native_panel_window_menu_id_, label);
        last_panel_window_menu_text_ = label;
      }
    }
  }
  ticker->Stop();
  Log("[TRAY] Tray menu update task stopped");
}

void App::stopTrayUpdates() {
  // Swapping the thread out leaves the member empty, so a repeated call finds nothing to join.
  std::jthread refresher;
  {
    std::unique_lock lock(mu_);
    refresher.swap(tray_refresher_);
  }
  if (refresher.joinable()) {
    refresher.request_stop();
    // A thread cannot join itself, so when the refresher makes this call it is detached instead.
    if (refresher.get_id() == std::this_thread::get_id()) refresher.detach();
  }
  // `refresher` joins here, without App's lock (the refresher takes it).
}

// Lets the panel report a change at once instead of waiting for the next tick. Storing the text
// stops the refresher from sending it again.
void App::updatePanelMenuState(bool visible) {
  std::unique_lock lock(mu_);
  if (!native_tray_) return;
  const char* label = PanelLabel(visible);
  if (last_panel_window_menu_text_ != label) {
    native_tray_->UpdateMenuItem(native_panel_window_menu_id_, label);
    last_panel_window_menu_text_ = label;
  }
}

// Starts or stops according to the manager's state at the click. The busy flag drops clicks that
// arrive while one is still being handled, and the time check drops quick repeats after it.
void App::toggleRecording() {
  {
    std::unique_lock lock(mu_);
    if (is_toggling_recording_) {
      lock.unlock();
      Log("[TRAY] toggleRecording: already toggling, ignoring");
      return;
    }
    Duration now = parts_.clock->Monotonic();
    // With a click accepted at 0 ms, one at 100 ms is dropped and one at 300 ms passes, as the
    // comparison is strict. The first click has no earlier time and passes.
    if (last_recording_toggle_time_ && now - *last_recording_toggle_time_ < kToggleDebounce) {
      lock.unlock();
      Log("[TRAY] toggleRecording: debouncing, ignoring rapid click");
      return;
    }
    is_toggling_recording_ = true;
    last_recording_toggle_time_ = now;
  }
  // Clears the flag on each return below. It is declared after the two early returns, so an
  // ignored click cannot clear the flag of the one in progress. Its destructor takes App's lock,
  // which must therefore be free on return.
  struct ClearFlag {
    App* app;
    ~ClearFlag() {
      std::unique_lock lock(app->mu_);
      app->is_toggling_recording_ = false;
    }
  } clear{this};

  // Copies the tray pointer under the lock and calls the tray without it; the copy keeps the tray
  // alive during the call.
  auto set_label = [this](const char* label) {
    std::shared_ptr<common::system::systray::SysTray> tray;
    uint32_t id;
    {
      std::shared_lock lock(mu_);
      tray = native_tray_;
      id = native_recording_menu_id_;
    }
    if (tray) tray->UpdateMenuItem(id, label);
    std::unique_lock lock(mu_);
    last_recording_menu_text_ = label;
  };

  if (IsRecording()) {
    // Without a manager the stop counts as a success.
    Status st = parts_.recording_manager ? parts_.recording_manager->StopRecordingAt(0) : Status(Ok());
    if (!st) {
      Logf("[App] Failed to stop recording: {}", st.error());
      return;
    }
    set_label(kStartLabel);
    return;
  }
  if (auto st = StartRecording(); !st) {
    Logf("[App] Failed to start recording: {}", st.error());
    return;
  }
  set_label(kStopLabel);
  // A disabled setting only leaves the panel as it is; it does not hide a visible one.
  if (!parts_.settings->Get().app_settings.show_control_panel_on_recording_start) {
    Log("[TRAY] Not showing panel - setting is disabled");
  } else if (!IsPanelWindowVisible()) {
    showPanelWindow();
    Log("[TRAY] Showing panel because recording started from tray (setting enabled)");
  }
}

// The recording ends first, then the services, then the icon, and the host's loop last. A failed
// stop is ignored so that it cannot prevent quitting.
void App::trayExit() {
  Log("[TRAY] Quit menu item clicked");
  if (IsRecording() && parts_.recording_manager) {
    Log("[TRAY] Stopping recording before quit");
    (void)parts_.recording_manager->StopRecordingAt(0);
  }
  shutdown();
  QuitSystemTray();
  // The pointer is copied so that Quit runs without App's lock.
  std::shared_ptr<host::Host> host;
  {
    std::shared_lock lock(mu_);
    host = host_;
  }
  if (host) host->Quit();
}

void App::QuitSystemTray() {
  std::shared_ptr<common::system::systray::SysTray> tray;
  {
    std::shared_lock lock(mu_);
    tray = native_tray_;
  }
  if (tray) tray->Quit();
}

}  // namespace qv::app
