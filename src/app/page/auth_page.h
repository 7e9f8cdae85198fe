// The sign-in page object: sign-in through the browser and with a typed key,
// sign-out, the server and sign-in status, offline mode with its poll, the
// start-up server check and the one automatic crash-report attempt.
//
// The application object builds one AuthPage when its services start and
// forwards the page's sign-in operations to it. A sign-in (browser, typed key,
// or the callback link of a browser sign-in) verifies the key with the
// recording server and stores key, satellite data and the first-launch flag
// in one settings save that takes effect only together with the file; every
// user of the key (the gRPC link, the REST facade) reads it from the settings
// service at each call, so a sign-in or sign-out reaches them at once.
//
// Offline mode is entered only by the start-up check finding the server
// unreachable; a poll then checks the server once a second until it answers
// (back online: the upload services start once) or refuses the key (sign-in
// required). Stop ends the poll and every task of the page.
//
// No lock of the page is held across a check, a save, a window operation or
// a call into another component.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "common/settings_service.h"
#include "service/auth/auth_service.h"
#include "service/eventbus/event_bus.h"

namespace qv::app::page {

using namespace std::chrono_literals;

inline constexpr Duration kOfflinePollInterval = 1s;

// The answer of a sign-in to the page.
struct AuthResult {
  bool success = false;
  std::string message;
  std::string satellite_data;
};
// {"success", "message", "satellite_data"}, all three always written.
nlohmann::ordered_json ToJson(const AuthResult& r);

// The server and sign-in status for the page.
struct ServerStatus {
  std::string status;  // "ok", "no_auth" or "unavailable"
  std::string message;
  std::string data;  // the satellite data with "ok", else ""
};
nlohmann::ordered_json ToJson(const ServerStatus& s);

// The recording operations the offline poll needs.
class RecordingController {
 public:
  virtual ~RecordingController() = default;
  virtual bool IsRecording() = 0;
  virtual Status StopRecording() = 0;
};

// The application's windows as sign-in uses them.
class AuthWindows {
 public:
  virtual ~AuthWindows() = default;
  virtual bool MainWindowCreated() = 0;
  virtual bool PanelWindowCreated() = 0;
  virtual void ShowMainWindow() = 0;
  virtual void FocusMainWindow() = 0;
  virtual Status HidePanelWindow() = 0;
};

// Shows the main window and hides the panel for the sign-in screen; "main
// window not initialized" before the main window exists (or without windows).
Status EnsureWindowVisibleForAuth(AuthWindows* windows);

// The upload machinery, for the page's own one-time start (back online).
struct UploadStarter {
  // Initialize of the uploader manager with a fresh settings copy; empty when
  // there is no uploader manager or registry.
  std::function<void(const common::RecorderSettings&)> initialize_uploader_manager;
  // SetGrpcClient and Start of the background upload service; empty when
  // there is none.
  std::function<Status()> start_background;
  // Wakes the background queue once without waiting.
  std::function<void()> trigger_background;
};

// Sends a problem report when the platform has new crash dumps; whether one
// was sent.
using CrashReportSender = std::function<Result<bool>(int64_t account_id, std::string_view account_key)>;

struct AuthPageOptions {
  std::shared_ptr<common::SettingsService> settings;  // required
  // The browser sign-in; none: browser sign-in and callback links fail.
  std::shared_ptr<service::auth::AuthService> auth_service;
  // The key check; default: the process-wide connection manager.
  std::shared_ptr<service::auth::KeyVerifier> verifier;
  UploadStarter uploads;
  // The application's one-time start of the upload services, after a
  // sign-in and after a good start-up check.
  std::function<void()> start_app_uploader_services;
  // Default: the process-wide problem reporter.
  CrashReportSender send_auto_crash_report;
  std::shared_ptr<Clock> clock;  // default: the system clock
  // How long a browser sign-in waits for the web application's answer.
  Duration auth_callback_timeout = service::auth::kAuthCallbackTimeout;
};

class AuthPage {
 public:
  explicit AuthPage(AuthPageOptions options);
  // Stops and waits for every task of the page.
  ~AuthPage();

  AuthPage(const AuthPage&) = delete;
  AuthPage& operator=(const AuthPage&) = delete;

  // The event bus, the recording operations and the windows (each may be
  // null).
  void Initialize(std::shared_ptr<service::eventbus::EventBus> event_bus,
                  std::shared_ptr<RecordingController> recording_controller,
                  std::shared_ptr<AuthWindows> windows);

  // Sign-in and sign-out.
  AuthResult StartBrowserAuth();  // blocks until the browser's answer (bounded)
  AuthResult ManualAuth(const std::string& key);
  // A "quorvane://callback?key=..." link handed to the program. Taken only
  // while a browser sign-in is pending, once; any other link is refused.
  Status HandleURLCallback(const std::string& url);
  Status Logout();
  Status EnsureWindowVisibleForAuth();

  // Server status and offline mode.
  ServerStatus CheckServerStatus();
  bool IsOfflineMode() const;
  void EnableOfflineMode();
  void DisableOfflineMode();
  // The page's own one-time start of the upload services.
  void startUploaderServices();

  // The start-up check and the crash-report attempt, each on a task of its
  // own; and their bodies.
  void CheckServerStatusAsync();
  void CheckAndSendCrashReportsAsync();
  void checkServerStatusAtStartup();
  // Caches the account id of a status "ok" answer's satellite data; `when`
  // names the moment in the log line.
  void cacheOnlineAccountID(const ServerStatus& status, std::string_view when);
  void checkAndSendCrashReports();

  // The account id of the signed-in key's satellite data; 0 when unknown.
  int64_t GetAccountID() const;

  // Ends the offline poll and a waiting browser sign-in, refuses new tasks,
  // and waits (bounded) for the page's tasks. Idempotent.
  void Stop();

 private:
  Status SaveSignIn(const std::string& key, const std::string& satellite_data);
  void CacheAccountID(const std::string& satellite_data);
  void startOfflineMonitor();
  void OfflinePoll(std::stop_token stop);
  void Publish(std::string_view name, std::vector<service::eventbus::Value> data);

  AuthPageOptions options_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<service::eventbus::EventBus> event_bus_;
  std::shared_ptr<RecordingController> recording_controller_;
  std::shared_ptr<AuthWindows> windows_;
  bool is_offline_mode_ = false;
  bool is_uploader_started_ = false;
  int64_t account_id_ = 0;
  bool stopped_ = false;

  std::stop_source stop_;
  TaskGroup tasks_;  // last: joined first
};

// The account id inside a satellite data text: `account_id` of the object
// `account` (0 when absent). Errors when the text is not JSON of that shape;
// `has_account` tells whether `account` was there and not null.
struct SatelliteAccount {
  int64_t account_id = 0;
  bool has_account = false;
};
Result<SatelliteAccount> ParseSatelliteAccount(std::string_view satellite_data);

}  // namespace qv::app::page
