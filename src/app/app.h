// The application object: owns every long-lived service of the program,
// starts them in a fixed order once the windows exist, and stops them in a
// fixed order, once, whoever asks.
//
// Start-up: NewApp (build, start nothing) -> InitializeWindows (host, the two
// windows, the page's event channel, which window shows first) ->
// InitializeServices. Shut-down: shutdown(), bounded (see kShutdownBudget).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/components.h"
#include "app/permissions.h"
#include "app/host/host.h"
#include "app/page/settings_page.h"
#include "app/page/window_pages.h"
#include "base/clock.h"
#include "base/error.h"
#include "common/system/os.h"
#include "common/settings_service.h"
#include "service/eventbus/event_bus.h"

namespace qv::recorder::multi_record {
class MultiAudioRecorder;
}
namespace qv::app::page {
class RecordingsPage;
class SettingsAudioPage;
}

namespace qv::common::system::systray {
class SysTray;
}

namespace qv::app::notification {
class Notifications;
class NotificationApp;
class NotificationFacade;
}  // namespace qv::app::notification

namespace qv::app {

struct PermissionProbes;

// Each shut-down step may take at most kShutdownStepLimit (less when the
// budget is nearly spent, never under kShutdownStepFloor); a step past its
// limit is left to finish on its own and the next one starts. The whole
// shut-down therefore ends within kShutdownBudget + 15 * kShutdownStepFloor.
inline constexpr std::chrono::milliseconds kShutdownStepLimit{10000};
inline constexpr std::chrono::milliseconds kShutdownBudget{40000};
inline constexpr std::chrono::milliseconds kShutdownStepFloor{500};

// Panel toggles closer together than this are ignored.
inline constexpr Duration kPanelToggleDebounce = std::chrono::milliseconds(300);

struct AppParts {
  std::shared_ptr<common::SettingsService> settings;       // required
  std::shared_ptr<service::eventbus::EventBus> event_bus;  // required
  std::shared_ptr<RegistryService> recordings;
  std::shared_ptr<UploadService> uploads;
  std::shared_ptr<RecordingService> recording_manager;
  std::shared_ptr<SleepDetectorService> sleep_detector;
  std::shared_ptr<PerfLoggerService> perf_logger;
  std::shared_ptr<UpdaterService> updater;
  ServiceFactories factories;
  // The settings screen's services: autostart and monitors, the updater's
  // manual controls, the upload counters and the background queue's status
  // (each may be empty).
  std::shared_ptr<common::system::OS> os;
  std::shared_ptr<page::UpdateControl> update_control;
  std::function<page::UploadStatsResponse()> upload_stats;
  std::function<nlohmann::ordered_json()> background_upload_status;
  // A new capture of every audio device for each opening of the audio tab;
  // empty: the tab shows no live devices.
  std::function<std::shared_ptr<recorder::multi_record::MultiAudioRecorder>()> new_audio_capture;
  // Measures the shut-down steps' limits.
  std::shared_ptr<Clock> clock = SystemClock();
};

// Which windows show at start (from the stored key, the autostart mode and
// the first-launch setting).
struct InitialWindows {
  bool hide_panel_after_show = false;
  bool show_main_window = false;
};

class App : public std::enable_shared_from_this<App> {
 public:
  explicit App(AppParts parts);
  ~App();  // waits for the task of Quit

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up.
  void InitializeWindows(std::shared_ptr<host::Host> host, std::shared_ptr<host::Window> main_window,
                         std::shared_ptr<host::Window> panel_window);
  InitialWindows determineInitialWindowVisibility(bool has_auth_key, bool autostart_mode, bool first_launch);
  void InitializeServices();
  void startUploaderServices();

  // Shut-down.
  void shutdown();
  void Shutdown() { shutdown(); }
  void Quit();

  // Sign-in from a "quorvane://" URL. Until sign-in exists it only logs.
  Status HandleURLCallback(const std::string& url);
  void SetURLCallbackHandler(std::function<Status(const std::string&)> handler);

  // Windows. App keeps its own visibility flags beside the pages'; they
  // change only after the page's step has succeeded.
  void ShowMainWindow();
  // The pages are seen in the user's own browser wherever they opened them
  // (the headless host): the main window's page then counts as visible
  // whatever the window's shown flag says, so the audio tab runs its capture.
  void SetPagesSeenInBrowser(bool seen) { pages_seen_in_browser_.store(seen); }
  void showMainWindow() { ShowMainWindow(); }
  Status HideMainWindow();
  void hideMainWindow() { (void)HideMainWindow(); }
  void ToggleMainWindow();
  void BringMainWindowToFront();
  Status ShowPanelWindow();
  Status HidePanelWindow();
  void showPanelWindow();
  void hidePanelWindow() { (void)HidePanelWindow(); }
  // The tray's panel toggle: one at a time, at most one per
  // kPanelToggleDebounce.
  void togglePanelWindow();
  bool IsPanelWindowVisible();
  bool IsRecording();

  // Recording.
  Status StartRecording();
  Status StartRecordingWithPanelSwitch();
  Status StopRecording();
  int64_t GetRecordingDuration();

  // Settings accessors used at start.
  Status SetFirstLaunch(bool value);
  Status SetAutostartEnabledInSettings(bool value);

  // The operations bound to the page: every area's list (below), each name
  // once.
  std::vector<host::BoundOperation> Operations();

  // --- area: windows and life cycle (app_ops_window.cpp) ---
  std::vector<host::BoundOperation> WindowOperations();

  // --- area: recording session (app_ops_recording.cpp) ---
  std::vector<host::BoundOperation> RecordingOperations();

  // --- area: settings, identity, updates (app_ops_settings.cpp) ---
  std::vector<host::BoundOperation> SettingsOperations();

  // --- area: audio tab (app_ops_audio.cpp) ---
  std::vector<host::BoundOperation> AudioOperations();

  // --- area: recent recordings, share links, folders (app_ops_recordings.cpp) ---
  std::vector<host::BoundOperation> RecordingsOperations();

  // --- area: sign-in, server status, offline mode (app_ops_auth.cpp) ---
  std::vector<host::BoundOperation> AuthOperations();
  // The sign-in page's offline flag, read when a recording starts.
  bool IsOfflineMode();
  // The signed-in account's id from the server's satellite data; 0 unknown.
  int64_t GetAccountID();
  // The sign-in page (null before the services start).
  std::shared_ptr<page::AuthPage> AuthPage();

 private:
  class AuthWindowsAdapter;
  class AuthRecordingAdapter;
  // Steps of the service start-up and shut-down.
  void CreateAuthService();
  void CreateAuthPage(std::shared_ptr<ConnectionService> connection);
  void StartAuthChecks(bool has_key);
  void StopAuth();
  std::shared_ptr<service::auth::AuthService> auth_service_;  // guarded by mu_
  std::shared_ptr<page::AuthPage> auth_page_;                 // guarded by mu_

 public:

  // --- area: permissions and platform (app_ops_permissions.cpp) ---
  std::vector<host::BoundOperation> PermissionOperations();
  // Replaces the system probes behind the permission checks (tests).
  void SetPermissionProbes(PermissionProbes probes);
  // Takes the frame off the panel once it first shows (at most 5 s later
  // without a show). Called once while the windows are initialised.
  void removePanelWindowFrame();

  // --- area: desktop notifications (app_ops_notifications.cpp) ---
  std::vector<host::BoundOperation> NotificationOperations();
  // Each shows its kind and waits at most 10 s ("notification timeout").
  Status ShowMicActivationNotification();
  Status ShowMicDeactivationNotification();
  Status ShowUpdateAvailableNotification();
  Status ShowUpdateReadyNotification();
  Status ShowSuspendDetectedNotification();
  Status ShowInactivityWarningNotification();
  Status ShowInactivityStoppedNotification();
  Status ShowSystemNotification(const std::string& kind);
  Status HideInactivityWarningNotification();
  // The session guards' view of the notifications (one per App).
  std::shared_ptr<notification::NotificationFacade> GetNotificationFacade();

  // --- area: notification-area icon (app_tray.cpp) ---
  // Puts the icon with its menu into the notification area and starts the
  // label refresher. Called once, after the services started.
  void SetupSystemTray();
  // The panel's visibility callback: the panel command's label follows.
  void updatePanelMenuState(bool visible);
  // The record command: starts or stops a recording.
  void toggleRecording();
  // Ends the label refresher (the shut-down's first step).
  void stopTrayUpdates();
  // Removes the icon (at the end of the program).
  void QuitSystemTray();

  std::shared_ptr<common::SettingsService> Settings() const { return parts_.settings; }
  std::shared_ptr<service::eventbus::EventBus> EventBus() const { return parts_.event_bus; }
  bool IsShuttingDown() const;
  bool ServicesStarted() const { return services_started_.load(); }

 private:
  // What the microphone prompt and the session guards get of App.
  GuardShell guardShell();
  // Runs one shut-down step within its limit.
  void RunStep(std::string_view name, std::function<void()> step);

  AppParts parts_;

  std::shared_ptr<host::Host> host_;
  std::shared_ptr<host::Window> settings_window_;
  std::shared_ptr<host::Window> panel_window_;
  page::MainWindowPage main_window_page_;
  std::unique_ptr<page::PanelPage> panel_page_;
  std::unique_ptr<page::SettingsPage> settings_page_;

  std::shared_ptr<Service> mic_activity_detector_;
  std::shared_ptr<Service> suspend_handler_;
  std::shared_ptr<Service> inactivity_handler_;
  std::shared_ptr<Service> device_error_handler_;
  std::shared_ptr<ConnectionService> connection_;

  mutable std::shared_mutex mu_;
  bool is_panel_window_visible_ = true;
  bool is_main_window_visible_ = false;
  bool is_toggling_panel_window_ = false;
  std::optional<Duration> last_panel_toggle_;  // monotonic; none before the first
  bool is_uploader_services_started_ = false;
  bool is_shutting_down_ = false;
  std::function<Status(const std::string&)> url_handler_;
  std::once_flag tray_stop_once_;
  std::atomic<bool> services_started_{false};
  std::atomic<bool> pages_seen_in_browser_{false};

  // The audio tab (app_ops_audio.cpp): its main-window checker and the
  // event after a deferred activation.
  void wireAudioSettingsPage();
  std::shared_ptr<page::SettingsAudioPage> settings_audio_page_;
  // Recent recordings, share links, folders (app_ops_recordings.cpp); the
  // REST facade is there once the services started (under mu_).
  void newRecordingsPage();
  std::unique_ptr<page::RecordingsPage> recordings_page_;
  std::shared_ptr<rest::RestClient> rest_client_;

  Duration shutdown_deadline_{};  // on the clock's monotonic time
  std::mutex quit_mu_;
  std::thread quit_task_;

  // --- area: permissions (app_ops_permissions.cpp) ---
  std::shared_ptr<const PermissionProbes> permissionProbes();
  std::shared_ptr<const PermissionProbes> permission_probes_;  // under mu_
  std::jthread panel_frame_task_;

  // --- area: notifications (app_ops_notifications.cpp) ---
  class NotificationTarget;
  Status pushNotification(const std::string& kind);
  // Publishes "notification:panel" with the notification's texts, buttons
  // and tag, and shows the panel.
  void showNotificationInPanel(const std::string& kind, int64_t tag);
  std::shared_ptr<notification::Notifications> notifications();
  std::once_flag notifications_once_;
  std::shared_ptr<notification::Notifications> notifications_;
  std::shared_ptr<notification::NotificationApp> notification_target_;
  std::shared_ptr<notification::NotificationFacade> notification_facade_;

  // --- area: notification-area icon (app_tray.cpp) ---
  void setupNativeTray();
  void trayExit();
  void refreshTrayLabels(std::stop_token stop);
  // Under mu_ unless said otherwise.
  std::shared_ptr<common::system::systray::SysTray> native_tray_;
  uint32_t native_recording_menu_id_ = 0;
  uint32_t native_panel_window_menu_id_ = 0;
  std::string last_recording_menu_text_;
  std::string last_panel_window_menu_text_;
  bool is_toggling_recording_ = false;
  std::optional<Duration> last_recording_toggle_time_;  // monotonic
  std::once_flag tray_setup_once_;
  std::jthread tray_refresher_;  // started once by SetupSystemTray; joined by stopTrayUpdates
};

struct NewAppOptions {
  // Replaces the parts NewApp would build (tests).
  std::function<AppParts(std::shared_ptr<common::SettingsService>)> build_parts;
};

// Loads the settings (creating the file with defaults when missing) and
// builds App with every service, started nothing. Throws
// std::runtime_error("Failed to load settings: <cause>") when the settings
// cannot be loaded.
std::shared_ptr<App> NewApp(NewAppOptions options = {});

}  // namespace qv::app
