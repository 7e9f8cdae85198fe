/*
 * Ties the application together: it builds the pages from the parts it is given, shows the right
 * window at launch, starts the services one after another and takes them down again within a time
 * budget. NewApp loads the settings and constructs the object; InitializeWindows then connects the
 * host's windows, InitializeServices creates and starts the services, and startUploaderServices
 * begins background uploads once a connection exists. Window flags, the host and the connection
 * are shared between threads under mu_, which is released before calls go out to pages or
 * services. Callbacks given to long-lived parts hold the App weakly, so it must be owned by a
 * shared_ptr before they are made.
 */
#include "app/app.h"

#include <future>
#include <set>
#include <stop_token>
#include <stdexcept>

#include <fmt/format.h>

#include "app/autostart_mode.h"
#include "app/page/recordings_page.h"
#include "app/page/settings_audio_page.h"
#include "app/notification/notifications.h"
#include "app/real_components.h"
#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/version_info.h"

namespace qv::app {

using Json = nlohmann::ordered_json;

namespace {

// The settings service as the connection's source of the current key.
class SettingsKeyProvider final : public grpc::AuthKeyProvider {
 public:
  explicit SettingsKeyProvider(std::shared_ptr<common::SettingsService> settings) : settings_(std::move(settings)) {}
  // Asks the settings service on every call instead of keeping a copy, so the connection is not
  // tied to the key that was current when it was built.
  std::optional<std::string> GetAuthKey() const override { return settings_->GetAuthKey(); }

 private:
  std::shared_ptr<common::SettingsService> settings_;
};

// An empty key counts as no key, so both an unset value and "" lead to the login window and to
// start-up checks without a key.
bool HasKey(const common::RecorderSettings& s) { return s.auth_key.has_value() && !s.auth_key->empty(); }

}  // namespace

// The recording manager as the panel's buttons reach it.
class RecorderForPanel final : public page::PanelRecorder {
 public:
  explicit RecorderForPanel(std::shared_ptr<RecordingService> r) : r_(std::move(r)) {}
  Status StartRecording(bool offline) override { return r_->StartRecording(offline); }
  Status StopRecordingAt(int64_t end_ms) override { return r_->StopRecordingAt(end_ms); }
  bool IsRecording() override { return r_->IsRecording(); }
  int64_t RecordingStartMs() override { return r_->RecordingStartMs(); }
  Status StartScreencast() override { return r_->StartScreencast(); }
  Status StopScreencast() override { return r_->StopScreencast(); }
  bool IsScreencastActive() override { return r_->IsScreencastActive(); }

 private:
  std::shared_ptr<RecordingService> r_;
};

App::App(AppParts parts) : parts_(std::move(parts)) {
  std::shared_ptr<page::PanelRecorder> recorder;
  // Without a recording manager the pointer stays null, so the panel page receives no recorder at
  // all and not an adapter that would dereference null on its first call.
  if (parts_.recording_manager) recorder = std::make_shared<RecorderForPanel>(parts_.recording_manager);
  panel_page_ = std::make_unique<page::PanelPage>(recorder, parts_.settings, parts_.clock);
  page::SettingsPageOptions so;
  so.settings = parts_.settings;
  so.os = parts_.os;
  so.updater = parts_.update_control;
  so.upload_stats = parts_.upload_stats;
  so.background_status = parts_.background_upload_status;
  // App outlives its settings page.
  so.shutdown = [this] { shutdown(); };
  // Capturing this is enough here, as the settings page is a member and goes away with the App.
  so.account_id = [this] { return GetAccountID(); };
  settings_page_ = std::make_unique<page::SettingsPage>(std::move(so));
  settings_audio_page_ =
      std::make_shared<page::SettingsAudioPage>(parts_.settings, parts_.new_audio_capture, parts_.clock);
  newRecordingsPage();
}

App::~App() {
  std::thread task;
  {
    // The thread is moved out under the lock but joined after it is released, so the wait does not
    // keep quit_mu_ from others. The quit task uses this directly and must have ended before the
    // members are destroyed.
    std::lock_guard lock(quit_mu_);
    task.swap(quit_task_);
  }
  if (task.joinable()) {
    // The quit task may itself drop the last reference to the App. A thread cannot join itself,
    // and destroying a joinable std::thread terminates the process, so it is detached in that
    // case.
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();
    } else {
      task.join();
    }
  }
}

// --- windows ---------------------------------------------------------------

InitialWindows App::determineInitialWindowVisibility(bool has_auth_key, bool autostart_mode, bool first_launch) {
  // The first field of the result hides the panel after it is shown, the second shows the main
  // window. The order of the tests is the priority: with no key and autostart both true the result
  // is {true, true}, so login wins over staying in the tray, and a first launch also wins over
  // autostart.
  InitialWindows result;
  bool panel_visible;
  if (!has_auth_key) {
    Log("[App] No auth_key - will show main window for login after event loop starts");
    // Only the stored flag changes; the first_launch argument was read earlier. While the flag
    // stays set, a later start that has a key takes the welcome branch below. A failed save is
    // logged and does not change what is shown now.
    if (auto st = SetFirstLaunch(true); !st) Logf("[App] Failed to set first_launch flag: {}", st.error());
    panel_visible = false;
    result = {true, true};
  } else if (first_launch) {
    Log("[App] First launch detected - will show main window for welcome after event loop starts");
    panel_visible = false;
    result = {true, true};
  } else if (autostart_mode) {
    Log("[App] Autostart mode - hiding all windows (tray only)");
    panel_visible = false;
    result = {true, false};
  } else {
    Log("[App] Normal launch - showing panel window");
    panel_visible = true;
    result = {false, false};
  }
  // Taken only for the assignment, so that saving the first-launch flag above does not run with
  // mu_ held.
  std::unique_lock lock(mu_);
  is_panel_window_visible_ = panel_visible;
  return result;
}

void App::InitializeWindows(std::shared_ptr<host::Host> host, std::shared_ptr<host::Window> main_window,
                            std::shared_ptr<host::Window> panel_window) {
  {
    std::unique_lock lock(mu_);
    host_ = host;
    settings_window_ = main_window;
    panel_window_ = panel_window;
  }
  if (host) {
    // Adapts the host to the event bus. It shares ownership of the host, which therefore lives at
    // least as long as the emitter does.
    class HostEmitter final : public service::eventbus::FrontendEmitter {
     public:
      explicit HostEmitter(std::shared_ptr<host::Host> h) : host_(std::move(h)) {}
      bool Emit(std::string_view name, const std::vector<service::eventbus::Value>& data) override {
        host_->Emit(name, data);
        // The host's Emit yields no result to pass on, so each event handed over counts as
        // emitted.
        return true;
      }

     private:
      std::shared_ptr<host::Host> host_;
    };
    parts_.event_bus->SetFrontendEmitter(std::make_shared<HostEmitter>(host));
  }
  // Empty if no shared_ptr owns the App yet, which is why this wiring cannot move into the
  // constructor: the callbacks below would then silently do nothing.
  std::weak_ptr<App> weak = weak_from_this();
  main_window_page_.Initialize(main_window, settings_audio_page_->Controller());
  wireAudioSettingsPage();
  // Keeps the flag in step when the panel's visibility changes by a route other than this class's
  // own show and hide calls. The inner scope releases mu_ before the menu is updated.
  panel_page_->Initialize(panel_window, [weak](bool visible) {
    if (auto self = weak.lock()) {
      {
        std::unique_lock lock(self->mu_);
        self->is_panel_window_visible_ = visible;
      }
      self->updatePanelMenuState(visible);
    }
  });
  removePanelWindowFrame();
  auto settings = parts_.settings->Get();
  auto initial = determineInitialWindowVisibility(HasKey(settings), IsAutostartMode(),
                                                  settings.app_settings.first_launch);
  // The page receives the decision and a callback for opening the main window, so the main window
  // is not opened here directly. The callback does nothing once the App is gone.
  panel_page_->InitializeWindow(initial.hide_panel_after_show, initial.show_main_window, [weak] {
    if (auto self = weak.lock()) {
      self->ShowMainWindow();
      self->main_window_page_.Focus();
    }
  });
}

void App::ShowMainWindow() {
  // Called before mu_ is taken: a callback from the page that needs the same lock would otherwise
  // deadlock.
  main_window_page_.Show();
  std::unique_lock lock(mu_);
  is_main_window_visible_ = true;
}

Status App::HideMainWindow() {
  auto st = main_window_page_.Hide();
  // The flag follows only a successful hide. After a failure it still says visible, so the next
  // toggle tries to hide the window again.
  if (st) {
    std::unique_lock lock(mu_);
    is_main_window_visible_ = false;
  }
  return st;
}

void App::ToggleMainWindow() {
  // Copied out under the lock, because both branches call methods that take mu_ exclusively and it
  // must not be held by then.
  bool visible;
  {
    std::shared_lock lock(mu_);
    visible = is_main_window_visible_;
  }
  if (visible) {
    (void)HideMainWindow();
    return;
  }
  ShowMainWindow();
  main_window_page_.Focus();
}

void App::BringMainWindowToFront() { main_window_page_.Focus(); }

Status App::ShowPanelWindow() {
  if (!panel_page_) return Fail("panel page not initialized");
  // On failure the error goes back to the caller and the flag keeps its old value; showPanelWindow
  // below, by contrast, drops the result and sets the flag regardless.
  if (auto st = panel_page_->ShowPanel(); !st) return st;
  std::unique_lock lock(mu_);
  is_panel_window_visible_ = true;
  return Ok();
}

Status App::HidePanelWindow() {
  if (!panel_page_) return Fail("panel page not initialized");
  if (auto st = panel_page_->HidePanel(); !st) return st;
  std::unique_lock lock(mu_);
  is_panel_window_visible_ = false;
  return Ok();
}

void App::showPanelWindow() {
  if (!panel_page_) {
    Log("[App] showPanelWindow: panelPage is nil");
    return;
  }
  (void)panel_page_->ShowPanel();
  std::unique_lock lock(mu_);
  is_panel_window_visible_ = true;
}

void App::togglePanelWindow() {
  bool visible;
  {
    std::unique_lock lock(mu_);
    // A toggle that arrives while another is still running is dropped, not queued.
    if (is_toggling_panel_window_) return;
    // Monotonic time, so a change of the wall clock can neither block toggling nor let a double
    // click through. A call inside kPanelToggleDebounce returns before last_panel_toggle_ is
    // updated, so ignored clicks do not prolong the pause.
    Duration now = parts_.clock->Monotonic();
    if (last_panel_toggle_ && now - *last_panel_toggle_ < kPanelToggleDebounce) return;
    is_toggling_panel_window_ = true;
    last_panel_toggle_ = now;
    visible = is_panel_window_visible_;
  }
  // Guarded because the busy flag is cleared only after this returns: an exception that escaped
  // here would leave it set and every later toggle ignored.
  RunGuarded("[PANIC] [App] togglePanelWindow panic: ", [&] {
    if (visible) {
      hidePanelWindow();
    } else {
      showPanelWindow();
    }
  });
  std::unique_lock lock(mu_);
  is_toggling_panel_window_ = false;
}

bool App::IsPanelWindowVisible() {
  // The page's own answer comes first; the stored flag serves only when there is no page.
  if (panel_page_) return panel_page_->IsPanelVisible();
  std::shared_lock lock(mu_);
  return is_panel_window_visible_;
}

Status App::StartRecording() {
  if (!parts_.recording_manager) return Fail("recording manager not initialized");
  return parts_.recording_manager->StartRecording(IsOfflineMode());
}

Status App::StartRecordingWithPanelSwitch() { return panel_page_->StartRecordingWithPanelSwitch(IsOfflineMode()); }

Status App::StopRecording() {
  if (parts_.recording_manager) (void)parts_.recording_manager->StopRecordingAt(0);
  return Ok();
}

int64_t App::GetRecordingDuration() { return panel_page_->GetRecordingDuration(); }

bool App::IsRecording() { return parts_.recording_manager ? parts_.recording_manager->IsRecording() : false; }

Status App::SetFirstLaunch(bool value) { return settings_page_->SetFirstLaunch(value); }

Status App::SetAutostartEnabledInSettings(bool value) {
  return parts_.settings->Save([value](common::RecorderSettings& s) { s.app_settings.start_app_on_boot = value; });
}

void App::SetURLCallbackHandler(std::function<Status(const std::string&)> handler) {
  std::unique_lock lock(mu_);
  url_handler_ = std::move(handler);
}

Status App::HandleURLCallback(const std::string& url) {
  std::function<Status(const std::string&)> handler;
  {
    // The handler is copied under a shared lock and run without it, so it may take its time or
    // even replace itself through SetURLCallbackHandler.
    std::shared_lock lock(mu_);
    handler = url_handler_;
  }
  if (!handler) {
    Logf("[App] Sign-in is not available in this build; ignoring {}", common::StripURLQuery(url));
    return Fail("sign-in is not available");
  }
  return handler(url);
}

// --- services --------------------------------------------------------------

namespace {

// The panel window as the device-error guard sees it.
class AppPanelController final : public module::PanelController {
 public:
  // Holds the App weakly because the App owns the handlers that receive this controller; a strong
  // pointer could keep the two alive forever. Once the App is gone the panel counts as hidden and
  // showing it succeeds without effect.
  explicit AppPanelController(std::weak_ptr<App> app) : app_(std::move(app)) {}
  bool IsPanelVisible() override {
    auto app = app_.lock();
    return app && app->IsPanelWindowVisible();
  }
  Status ShowPanel() override {
    auto app = app_.lock();
    return app ? app->ShowPanelWindow() : Ok();
  }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace

GuardShell App::guardShell() {
  // All the shell's callbacks share this weak pointer and fall back to "not recording" or Ok after
  // the App's end, so a late event in a guard cannot reach a destroyed object.
  std::weak_ptr<App> weak = weak_from_this();
  GuardShell shell;
  shell.is_recording = [weak] {
    auto self = weak.lock();
    return self && self->IsRecording();
  };
  shell.panel = std::make_shared<AppPanelController>(weak);
  // The microphone prompts and the guards' notifications go through the one
  // notification facade of the application.
  shell.show_mic_activation = [weak]() -> Status {
    auto self = weak.lock();
    return self ? self->ShowMicActivationNotification() : Ok();
  };
  shell.show_mic_deactivation = [weak]() -> Status {
    auto self = weak.lock();
    return self ? self->ShowMicDeactivationNotification() : Ok();
  };
  // The same object fills both notification slots below, so the guards do not each get a facade of
  // their own.
  auto facade = GetNotificationFacade();
  shell.notifications = facade;
  shell.inactivity_notifications = facade;
  return shell;
}

void App::InitializeServices() {
  // A service that fails to start is logged and the sequence goes on, so one failure does not stop
  // the rest. The order matters where a step uses an earlier result: the uploads, log shipping and
  // sign-in page all need the connection.
  auto& f = parts_.factories;
  // 1. Browser sign-in.
  CreateAuthService();
  // 2. Microphone-activity prompt.
  const GuardShell shell = guardShell();
  // Only created here; it is started after the recordings registry, further down.
  if (f.new_mic_activity_detector) mic_activity_detector_ = f.new_mic_activity_detector(shell);
  // 3. Registry.
  if (parts_.recordings) {
    if (auto st = parts_.recordings->Start(); !st) {
      Logf("[App] Failed to start recordings service: {}", st.error());
    } else {
      Log("[App] Recordings service started");
    }
  }
  // 4.
  if (mic_activity_detector_) {
    if (auto st = mic_activity_detector_->Start(); !st) {
      Logf("[App] Failed to start mic activity detector: {}", st.error());
    }
  } else {
    Log("[App] No mic activity detector in this build - skipping");
  }
  // 5.
  if (parts_.perf_logger) {
    if (auto st = parts_.perf_logger->Start(); !st) {
      Logf("[App] Failed to start perf logger: {}", st.error());
    } else {
      Logf("[App] Perf logger started, logging to {}", parts_.perf_logger->LogPath());
    }
  }
  // 6.
  if (parts_.sleep_detector) {
    parts_.sleep_detector->SetEventBus();
    if (auto st = parts_.sleep_detector->Start(); !st) {
      Logf("[App] Failed to start suspend detector: {}", st.error());
    } else {
      Log("[App] Suspend detector started");
    }
  }
  // 7.-10. The notification facade and the session guards.
  if (f.new_suspend_handler && (suspend_handler_ = f.new_suspend_handler(shell))) {
    if (auto st = suspend_handler_->Start(); !st) {
      Logf("[App] Failed to start suspend handler: {}", st.error());
    } else {
      Log("[App] Suspend handler started");
    }
  } else {
    Log("[App] No session guards in this build - skipping");
  }
  // The factory may be unset or return null. In both cases the member stays null, and shutdown
  // skips it.
  if (f.new_inactivity_handler && (inactivity_handler_ = f.new_inactivity_handler(shell))) {
    if (auto st = inactivity_handler_->Start(); !st) {
      Logf("[App] Failed to start inactivity handler: {}", st.error());
    } else {
      Log("[App] Inactivity handler started");
    }
  }
  if (f.new_device_error_handler && (device_error_handler_ = f.new_device_error_handler(shell))) {
    if (auto st = device_error_handler_->Start(); !st) {
      Logf("[App] Failed to start device error handler: {}", st.error());
    }
  }
  // 11. The client name, before anything is built from the settings.
  common::RecorderSettings copy = parts_.settings->Get();
  if (!copy.client_name || copy.client_name->empty()) {
    std::string name = common::GenerateDefaultClientName();
    if (auto st = parts_.settings->Save([&](common::RecorderSettings& s) { s.client_name = name; }); !st) {
      Logf("[App] Failed to save generated client name: {}", st.error());
    } else {
      Logf("[App] Generated default client name: {}", name);
    }
    // Set even if the save failed, so that this run's connection and REST client still carry the
    // generated name.
    copy.client_name = name;
  }
  // 12. The connection to the recording server, with the settings service as
  // its key provider.
  std::shared_ptr<ConnectionService> connection;
  if (f.init_connection) {
    grpc::GrpcConfig config;
    config.GrpcURL = copy.grpc_url;
    config.AuthKey = copy.auth_key;
    config.ClientName = copy.client_name;
    config.OSVersion = f.os_version ? f.os_version() : std::string();
    if (f.build_version_and_date) std::tie(config.BuildNumber, config.BuildDate) = f.build_version_and_date();
    connection = f.init_connection(config);
  }
  if (connection) {
    // Installed before the health check begins, so the checks never run on a connection that lacks
    // its key provider.
    connection->SetAuthKeyProvider(std::make_shared<SettingsKeyProvider>(parts_.settings));
    connection->StartHealthCheck();
    // Published under the lock because startUploaderServices and shutdown read the pointer under
    // it. The local copy serves the remaining steps.
    std::unique_lock lock(mu_);
    connection_ = connection;
  }
  // 13. REST facade.
  if (f.new_rest_client) {
    auto rest = f.new_rest_client(copy);
    std::unique_lock lock(mu_);
    rest_client_ = std::move(rest);
  } else {
    Log("[App] No REST client in this build - skipping");
  }
  // 14., 15. Upload machinery, prepared but not started.
  if (parts_.uploads && connection) {
    if (parts_.recordings) {
      // startUploaderServices repeats this call with settings read at that moment, since the copy
      // used here can be out of date by then.
      parts_.uploads->InitializeUploaderManager(parts_.recordings->Registry(), connection->Client(), copy);
      Log("[App] UploaderManager initialized with gRPC manager");
    }
    parts_.uploads->SetBackgroundGrpcClient(connection->Client());
    Log("[App] BackgroundUploadService gRPC manager set");
  }
  // 16. Remote log shipping through the connection.
  if (connection && f.set_remote_log_sender) f.set_remote_log_sender(connection->Sender());
  // 17., 18. Sign-in page.
  CreateAuthPage(connection);
  // 19. Start-up server check.
  StartAuthChecks(HasKey(copy));
  // 20. Updater.
  if (parts_.updater) {
    Log("[App] Setting up update available callback");
    // The updater's callbacks hold the bus strongly but the App weakly: the App owns the updater
    // through its parts, so a strong pointer back would form a cycle.
    auto bus = parts_.event_bus;
    std::weak_ptr<App> weak_app = weak_from_this();
    // The updater's notices are always about a package it has downloaded
    // and verified: the page and the notice offer to install it ("ready"),
    // never to download it again.
    parts_.updater->SetUpdateAvailableCallback([bus, weak_app](const Json& manifest) {
      // Missing manifest fields take the given defaults: an empty object yields version "", build
      // date "" and size 0.
      std::string version = manifest.value("version", "");
      Logf("[App] Update available callback invoked: version {}", version);
      Json data = Json::object();
      data["version"] = version;
      data["buildDate"] = manifest.value("build_date", "");
      data["packageSize"] = manifest.value("msi_size", int64_t{0});
      data["ready"] = true;
      bus->Publish("update:available", {data});
      if (auto self = weak_app.lock()) {
        if (auto st = self->ShowUpdateReadyNotification(); !st) {
          Logf("[App] Failed to show update notification: {}", st.error());
        }
      }
    });
    // All three callbacks are installed before Start, so no early notice is lost.
    parts_.updater->SetProgressCallback([bus](int64_t downloaded, int64_t total, double percent) {
      Json data = Json::object();
      data["downloaded"] = downloaded;
      data["total"] = total;
      data["percent"] = percent;
      bus->Publish("update:progress", {data});
    });
    parts_.updater->SetStateChangeCallback([bus](const std::string& state) {
      Json data = Json::object();
      data["state"] = state;
      bus->Publish("update:state", {data});
    });
    (void)parts_.updater->Start();
    Log("[App] Update service started");
  }
  services_started_ = true;
}

void App::startUploaderServices() {
  std::shared_ptr<ConnectionService> connection;
  {
    std::unique_lock lock(mu_);
    if (is_uploader_services_started_) {
      // Released first so that the log call does not run under mu_.
      lock.unlock();
      Log("[App] Uploader services already started, skipping");
      return;
    }
    connection = connection_;
  }
  if (!connection) {
    // Before the services ran there is no connection to upload through.
    Log("[App] Uploader services cannot start before the services run, skipping");
    return;
  }
  Log("[App] Starting uploader services");
  // Read anew, since the key or other settings may have been saved after InitializeServices took
  // its copy.
  common::RecorderSettings fresh = parts_.settings->Get();
  if (parts_.uploads) {
    if (parts_.recordings) {
      parts_.uploads->InitializeUploaderManager(parts_.recordings->Registry(), connection->Client(), fresh);
      Log("[App] Uploader manager initialized");
    }
    parts_.uploads->SetBackgroundGrpcClient(connection->Client());
    (void)parts_.uploads->StartBackground();
    Log("[App] Background upload service started");
    parts_.uploads->TriggerBackground();
  }
  {
    std::unique_lock lock(mu_);
    is_uploader_services_started_ = true;
  }
  Log("[App] Uploader services successfully started");
}

bool App::IsShuttingDown() const {
  std::shared_lock lock(mu_);
  return is_shutting_down_;
}

void App::RunStep(std::string_view name, std::function<void()> step) {
  using namespace std::chrono;
  // What is left of the overall budget, which may be negative once it is spent. The clamp then
  // gives kShutdownStepFloor, so late steps still get a short chance, while an early step gets at
  // most kShutdownStepLimit however much remains.
  auto remaining = duration_cast<milliseconds>(shutdown_deadline_ - parts_.clock->Monotonic());
  milliseconds limit = std::clamp(remaining, kShutdownStepFloor, kShutdownStepLimit);
  // Signals that the step has finished; it does not ask the step to stop. It is shared because a
  // worker left behind after the limit still signals through it when RunStep has long returned.
  auto done = std::make_shared<std::stop_source>();
  // Built as an owned string for the worker, since name is only a view and may be dangling by the
  // time a detached worker uses it.
  std::string prefix = fmt::format("[PANIC] [App] Shutdown step {} panic: ", name);
  std::thread worker([step = std::move(step), done, prefix] {
    RunGuarded(prefix, step);
    done->request_stop();
  });
  // Sleep ends early (false) once the step is done.
  if (!parts_.clock->Sleep(limit, done->get_token()) || done->stop_requested()) {
    // Brief, because the stop request is the worker's last act. Testing stop_requested as well
    // catches a step that finishes just as the limit runs out, which is then joined and not
    // reported as late.
    worker.join();
  } else {
    Logf("[App] Shutdown: {} did not finish within {}, going on", name, FormatDuration(limit));
    worker.detach();  // holds only shared references; ends on its own
  }
}

// Runs the cleanup once, on the calling thread. A second caller returns at once and does not wait
// for the first to finish.
void App::shutdown() {
  {
    std::unique_lock lock(mu_);
    if (is_shutting_down_) {
      lock.unlock();
      Log("[App] Shutdown: Already shutting down, ignoring duplicate call");
      return;
    }
    is_shutting_down_ = true;
  }
  // Set before the first RunStep, which works out its limit from it. All steps draw on this one
  // budget, so a slow step shortens what later ones may take.
  shutdown_deadline_ = parts_.clock->Monotonic() + kShutdownBudget;
  Log("[App] Shutdown: Starting cleanup...");
  Log("[App] Shutdown: Stopping tray update task");
  std::call_once(tray_stop_once_, [&] {
    if (parts_.factories.stop_tray_updates) parts_.factories.stop_tray_updates();
    stopTrayUpdates();
  });
  // Sign-in: the offline poll and a waiting browser sign-in end first.
  StopAuth();

  if (auto rm = parts_.recording_manager; rm && rm->IsRecording()) {
    Log("[App] Shutdown: Stopping active recording");
    // Captures the manager by value: if the step overruns, its detached worker goes on using it
    // after shutdown has returned. The steps below follow the same rule and none captures this.
    RunStep("stop recording", [rm] {
      if (auto st = rm->StopRecordingAt(0); !st) Logf("[App] Shutdown: Error stopping recording: {}", st.error());
    });
  }
  // Skips services that were never created, so shutdown also works when InitializeServices ran
  // only in part or not at all.
  auto stop = [this](std::string_view name, std::shared_ptr<Service> service, const char* line) {
    if (!service) return;
    if (line) Log(line);
    RunStep(name, [service] { (void)service->Stop(); });
  };
  stop("mic activity detector", mic_activity_detector_, "[App] Shutdown: Stopping mic activity detector");
  stop("perf logger", parts_.perf_logger, "[App] Shutdown: Stopping perf logger");
  stop("suspend handler", suspend_handler_, "[App] Shutdown: Stopping suspend handler");
  stop("inactivity handler", inactivity_handler_, "[App] Shutdown: Stopping inactivity handler");
  stop("device error handler", device_error_handler_, nullptr);
  stop("suspend detector", parts_.sleep_detector, "[App] Shutdown: Stopping suspend detector");
  stop("recordings service", parts_.recordings, "[App] Shutdown: Stopping recordings service");
  if (auto uploads = parts_.uploads) {
    Log("[App] Shutdown: Stopping background upload service");
    RunStep("background upload service", [uploads] { (void)uploads->StopBackground(); });
    Log("[App] Shutdown: Shutting down uploader manager");
    RunStep("uploader manager", [uploads] {
      if (auto st = uploads->ShutdownUploaderManager(); !st) {
        Logf("[App] Shutdown: Error shutting down uploader: {}", st.error());
      }
    });
  }
  stop("update service", parts_.updater, "[App] Shutdown: Stopping update service");
  Log("[App] Shutdown: Stopping logging");
  // Comes before the connection is closed, because log shipping sends through that connection.
  if (auto stop_logging = parts_.factories.stop_logging) RunStep("logging", stop_logging);
  std::shared_ptr<ConnectionService> connection;
  {
    std::shared_lock lock(mu_);
    connection = connection_;
  }
  if (connection) {
    Log("[App] Shutdown: Closing gRPC connection manager");
    RunStep("gRPC connection manager", [connection] { (void)connection->Close(); });
  }
  Log("[App] Shutdown: Cleanup completed");
}

void App::Quit() {
  std::shared_ptr<host::Host> host;
  {
    std::shared_lock lock(mu_);
    host = host_;
  }
  // Without a host there is no event loop to end, so the call does nothing, not even the cleanup.
  if (!host) return;
  std::lock_guard lock(quit_mu_);
  // The thread object stays joinable after its work is done, until the destructor takes it, so at
  // most one quit task is ever started.
  if (quit_task_.joinable()) return;  // already quitting
  // A thread of its own keeps the caller, such as a window or tray handler, from waiting through
  // the whole cleanup. The raw this is valid because the destructor joins the task.
  quit_task_ = std::thread([this, host] {
    RunGuarded("[PANIC] [App] Quit task panic: ", [&] {
      shutdown();
      // Follows shutdown so that the event loop is still running while services stop.
      host->Quit();
    });
  });
}

// --- the page's operations -------------------------------------------------

std::vector<host::BoundOperation> App::Operations() {
  std::vector<host::BoundOperation> all;
  std::set<std::string> names;
  auto add = [&](std::vector<host::BoundOperation> area) {
    for (auto& op : area) {
      // The name is copied into the set before the operation is moved into the result. Areas are
      // added in the order below, so if two bind the same name, the one listed earlier wins.
      if (!names.insert(op.name).second) {
        Logf("[App] Operation {} is bound twice; keeping the first", op.name);
        continue;
      }
      all.push_back(std::move(op));
    }
  };
  add(WindowOperations());
  add(RecordingOperations());
  add(SettingsOperations());
  add(AudioOperations());
  add(RecordingsOperations());
  add(AuthOperations());
  add(PermissionOperations());
  add(NotificationOperations());
  return all;
}

// --- construction ----------------------------------------------------------

std::shared_ptr<App> NewApp(NewAppOptions options) {
  auto loaded = common::Get();
  // Without settings nothing can be built, so this throws and leaves it to the caller to report
  // the failure.
  if (!loaded) throw std::runtime_error(fmt::format("Failed to load settings: {}", loaded.error()));
  auto settings = common::NewSettingsService(std::move(*loaded));
  // Either way the parts are built on this one settings service, so a change saved through any of
  // them is made in the same place.
  AppParts parts = options.build_parts ? options.build_parts(settings) : BuildRealParts(settings);
  // make_shared is required, not just convenient: weak_from_this in the window and service setup
  // works only for an App owned by a shared_ptr.
  return std::make_shared<App>(std::move(parts));
}

}  // namespace qv::app
