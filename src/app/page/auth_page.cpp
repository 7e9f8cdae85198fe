/*
 * Signs the user in, checks the server, polls it while offline and makes the crash-report attempt,
 * on top of the settings service and a key verifier. Each sign-in path ends in SaveSignIn, which
 * stores the key and then caches the account id; the start-up check and the offline poll later
 * refresh that id from the server's answer. mu_ guards the collaborators, the flags and the id, so
 * methods copy what they need under it and call out afterwards. Background work runs in tasks_
 * until Stop signals it and waits.
 */
#include "app/page/auth_page.h"

#include <mutex>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"
#include "common/logging.h"
#include "common/report/report.h"
#include "grpc/connection_manager.h"

namespace qv::app::page {

using Json = nlohmann::ordered_json;

namespace {

// How long Stop waits for a task (a check may take up to the call deadline;
// closing the connection at shut-down ends it).
constexpr std::chrono::milliseconds kStopWait{5000};

// True once one of the words occurs in the text. The search is case-sensitive: "Timeout" does not
// match "timeout".
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// The JSON type keeps insertion order, so the order of these assignments is the order of the
// fields in the text the page gets.
Json ToJson(const AuthResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["message"] = r.message;
  j["satellite_data"] = r.satellite_data;
  return j;
}

Json ToJson(const ServerStatus& s) {
  Json j = Json::object();
  j["status"] = s.status;
  j["message"] = s.message;
  j["data"] = s.data;
  return j;
}

Result<SatelliteAccount> ParseSatelliteAccount(std::string_view satellite_data) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw. Empty
  // text ends here too, as "invalid JSON".
  Json j = Json::parse(satellite_data, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Failf("cannot read satellite data from a JSON {}", j.type_name());
  SatelliteAccount out;
  auto it = j.find("account");
  // A missing or null account is a valid answer, not an error: the result keeps id 0 and
  // has_account false.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) return Failf("cannot read account from a JSON {}", it->type_name());
  out.has_account = true;
  auto id = it->find("account_id");
  // An account without an id still counts as an account: {"account":{"name":"x"}} gives
  // has_account true and id 0.
  if (id == it->end() || id->is_null()) return out;
  // The id must be a JSON integer; the text "7" is refused rather than converted.
  if (!id->is_number_integer()) return Failf("cannot read account_id from a JSON {}", id->type_name());
  out.account_id = id->get<int64_t>();
  return out;
}

// Fills in the verifier, the crash-report sender and the clock, which later code calls without a
// null test. The settings service has no default and must be given. The sign-in service and the
// upload functions may stay empty and are tested where they are used.
AuthPage::AuthPage(AuthPageOptions options) : options_(std::move(options)) {
  if (!options_.verifier) options_.verifier = service::auth::ProcessManagerVerifier();
  if (!options_.send_auto_crash_report) {
    options_.send_auto_crash_report = [](int64_t id, std::string_view key) {
      return common::report::SendAutoCrashReport(id, key);
    };
  }
  if (!options_.clock) options_.clock = SystemClock();
}

// Stop waits for a limited time, so JoinAll follows and waits for whatever is left. The tasks
// capture this, and one that outlived the page would use destroyed members.
AuthPage::~AuthPage() {
  Stop();
  tasks_.JoinAll();
}

void AuthPage::Initialize(std::shared_ptr<service::eventbus::EventBus> event_bus,
                          std::shared_ptr<RecordingController> recording_controller,
                          std::shared_ptr<AuthWindows> windows) {
  std::unique_lock lock(mu_);
  event_bus_ = std::move(event_bus);
  recording_controller_ = std::move(recording_controller);
  windows_ = std::move(windows);
}

// The bus is copied under the lock and called after its release, so a subscriber that calls back
// into the page can take mu_. Without a bus the event is dropped.
void AuthPage::Publish(std::string_view name, std::vector<service::eventbus::Value> data) {
  std::shared_ptr<service::eventbus::EventBus> bus;
  {
    std::shared_lock lock(mu_);
    bus = event_bus_;
  }
  if (bus) bus->Publish(name, std::move(data));
}

// --- sign-in -----------------------------------------------------------------

Status AuthPage::SaveSignIn(const std::string& key, const std::string& satellite_data) {
  auto st = options_.settings->SaveOrRollback([&](common::RecorderSettings& s) {
    s.auth_key = key;
    s.satellite_data = satellite_data;
    s.app_settings.first_launch = true;
  });
  // The cached id changes only after a successful save; after a failed one it still belongs to the
  // key that stayed in force.
  if (st) CacheAccountID(satellite_data);
  return st;
}

void AuthPage::CacheAccountID(const std::string& satellite_data) {
  int64_t id = 0;
  // Unreadable satellite data caches 0 instead of keeping the old id, which belongs to the key
  // that was just replaced.
  if (auto parsed = ParseSatelliteAccount(satellite_data)) id = parsed->account_id;
  std::unique_lock lock(mu_);
  account_id_ = id;
}

AuthResult AuthPage::StartBrowserAuth() {
  auto service = options_.auth_service;
  if (!service) return {false, "Не удалось запустить авторизацию: sign-in service not initialized", ""};
  auto callback_url = service->StartBrowserAuth();
  if (!callback_url) return {false, fmt::format("Не удалось запустить авторизацию: {}", callback_url.error()), ""};
  Logf("[App] Callback URL: {}", *callback_url);

  // Blocks the caller until the service has an answer or the timeout passes. A link that arrives
  // meanwhile goes through HandleURLCallback on another thread, which does its own check, save and
  // upload start, so for one browser sign-in both methods can reach SaveSignIn.
  auto answer = service->HandleAuthCallback(options_.auth_callback_timeout);
  if (!answer) return {false, fmt::format("Ошибка авторизации: {}", answer.error()), ""};
  if (answer->key.empty()) return {false, "Авторизация не прошла", ""};

  if (auto st = SaveSignIn(answer->key, answer->satellite_data); !st) {
    return {false, fmt::format("Не удалось сохранить ключ авторизации: {}", st.error()), ""};
  }
  if (options_.start_app_uploader_services) options_.start_app_uploader_services();
  return {true, "Авторизация успешна", answer->satellite_data};
}

AuthResult AuthPage::ManualAuth(const std::string& key) {
  if (key.empty()) return {false, "Ключ не может быть пустым", ""};
  // Checked here too, so that no verifier ever sees a key that cannot travel.
  if (auto valid = grpc::ValidateAuthKey(key); !valid) {
    return {false, fmt::format("Не удалось проверить ключ: {}", valid.error()), ""};
  }
  if (!options_.verifier->Ready()) return {false, "Не удалось проверить ключ: gRPC manager not initialized", ""};
  // A failed call and a refused key are kept apart: the first reports the error's text, the second
  // a fixed message. Either way nothing has been saved yet, so the earlier key stays in force.
  auto answer = options_.verifier->Check(key);
  if (!answer) return {false, fmt::format("Не удалось проверить ключ: {}", answer.error()), ""};
  if (!answer->ok) return {false, "Неверный ключ активации", ""};
  if (auto st = SaveSignIn(key, answer->satellite_data); !st) {
    return {false, fmt::format("Не удалось сохранить ключ: {}", st.error()), ""};
  }
  Log("[App] Signed in with a typed key");
  if (options_.start_app_uploader_services) options_.start_app_uploader_services();
  return {true, "Авторизация успешна", answer->satellite_data};
}

Status AuthPage::HandleURLCallback(const std::string& url) {
  Logf("[App] Received auth callback URL: {}", common::StripURLQuery(url));
  // A link without a usable key is refused before it reaches the sign-in.
  auto key = service::auth::KeyFromCallbackURL(url);
  if (!key) return Fail(key.error());
  if (auto valid = grpc::ValidateAuthKey(*key); !valid) {
    return WrapFail("invalid 'key' parameter in URL", valid.error());
  }

  // Only the answer to a browser sign-in that the user started here is
  // taken; any other link (a web page or another program can open one)
  // would otherwise move the user's recordings to somebody else's account.
  auto service = options_.auth_service;
  // A page without a sign-in service takes the same refusal path as a service that rejects the
  // link, so the caller sees one form of error for both.
  Status notified = service ? service->HandleURLCallback(url) : Status(Fail("callback not initialized"));
  if (!notified) {
    Logf("[App] Warning: failed to notify authService about callback: {}", notified.error());
    Log("[App] Ignoring sign-in callback: no browser sign-in of this program is waiting for it");
    return WrapFail("sign-in callback refused", notified.error());
  }
  Log("[App] Notified authService about URL callback");
  Log("[App] Auth key taken from callback URL");

  if (!options_.verifier->Ready()) return Fail("failed to verify auth key: gRPC manager not initialized");
  // The service has accepted the link by now. An error from here on is returned to the caller but
  // does not take the link back from the service.
  auto answer = options_.verifier->Check(*key);
  if (!answer) return WrapFail("failed to verify auth key", answer.error());
  if (!answer->ok) return Fail("invalid auth key");
  Logf("[App] Auth key verified successfully, satellite data: {}", answer->satellite_data);

  if (auto st = SaveSignIn(*key, answer->satellite_data); !st) return WrapFail("failed to save auth key", st.error());
  Log("[App] Auth key saved to settings");
  if (options_.start_app_uploader_services) options_.start_app_uploader_services();
  Log("[App] URL callback processed successfully");

  // Published after the save, so a listener that reads the settings on this event finds the new
  // key.
  Publish("auth:success", {});
  Log("[App] Emitted auth:success event");

  std::shared_ptr<AuthWindows> windows;
  {
    std::shared_lock lock(mu_);
    windows = windows_;
  }
  // The key is saved at this point, so missing windows do not turn the sign-in into a failure.
  // Both windows must exist before the main one is shown and focused.
  if (!windows || !windows->MainWindowCreated() || !windows->PanelWindowCreated()) {
    Log("[App] Windows not initialized yet - InitializeWindows will handle window visibility");
    return Ok();
  }
  Log("[App] First launch detected - showing main window with AfterLoginScreen");
  windows->ShowMainWindow();
  windows->FocusMainWindow();
  return Ok();
}

Status AuthPage::Logout() {
  // Removes the key alone; the satellite data stays in the settings. If the save fails, the cached
  // account id is left as it was, in step with the key that remains.
  auto st = options_.settings->SaveOrRollback([](common::RecorderSettings& s) { s.auth_key.reset(); });
  if (!st) return st;
  {
    std::unique_lock lock(mu_);
    account_id_ = 0;
  }
  Log("[App] Auth key removed from settings");
  return Ok();
}

Status EnsureWindowVisibleForAuth(AuthWindows* windows) {
  if (!windows || !windows->MainWindowCreated()) return Fail("main window not initialized");
  Log("[App] EnsureWindowVisibleForAuth: Showing main window for authentication");
  windows->ShowMainWindow();
  // The result of the hide is dropped below: the main window is already up, so a panel that could
  // not be hidden does not fail the call.
  Log("[App] EnsureWindowVisibleForAuth: Hiding panel window");
  (void)windows->HidePanelWindow();
  return Ok();
}

Status AuthPage::EnsureWindowVisibleForAuth() {
  std::shared_ptr<AuthWindows> windows;
  {
    std::shared_lock lock(mu_);
    windows = windows_;
  }
  // The local shared_ptr keeps the windows alive while the free function works with the raw
  // pointer.
  return page::EnsureWindowVisibleForAuth(windows.get());
}

// --- server status -----------------------------------------------------------

ServerStatus AuthPage::CheckServerStatus() {
  auto settings = options_.settings->Get();
  // A missing key is reported before the verifier is looked at, so a signed-out program gets
  // "no_auth" without any contact with the server.
  if (!settings.auth_key || settings.auth_key->empty()) return {"no_auth", "Ключ авторизации не настроен", ""};
  if (!options_.verifier->Ready()) return {"unavailable", "gRPC менеджер не инициализирован", ""};
  auto answer = options_.verifier->Check(*settings.auth_key);
  if (!answer) {
    std::string text = answer.error().Message();
    // The words choose the message, not the status: each failed check is "unavailable". An error
    // with "timeout" in it reads as an unreachable server, while "code = PermissionDenied desc =
    // maintenance" matches no word and gets the general text. Only an answer that refuses the key
    // leads to "no_auth" here.
    if (ContainsAny(text, {"connection", "dial", "network", "timeout"})) {
      return {"unavailable", fmt::format("Сервер недоступен: {}", text), ""};
    }
    return {"unavailable", fmt::format("Ошибка при проверке: {}", text), ""};
  }
  if (answer->ok) return {"ok", "Подключение установлено, авторизация прошла успешно", answer->satellite_data};
  return {"no_auth", "Нет авторизации: неверный ключ", ""};
}

bool AuthPage::IsOfflineMode() const {
  std::shared_lock lock(mu_);
  return is_offline_mode_;
}

// The old flag is read and the new one set under one exclusive lock, so of two simultaneous calls
// just one sees false and starts the poll. The start happens after the release because
// startOfflineMonitor takes mu_ itself.
void AuthPage::EnableOfflineMode() {
  bool was;
  {
    std::unique_lock lock(mu_);
    was = is_offline_mode_;
    is_offline_mode_ = true;
  }
  Log("[AuthPage] Offline mode enabled");
  if (!was) startOfflineMonitor();
}

// Does not wake the poll; it sees the cleared flag after its next tick, before making another
// check.
void AuthPage::DisableOfflineMode() {
  {
    std::unique_lock lock(mu_);
    is_offline_mode_ = false;
  }
  Log("[AuthPage] Offline mode disabled");
}

void AuthPage::startOfflineMonitor() {
  {
    std::shared_lock lock(mu_);
    if (stopped_) return;
  }
  tasks_.Go([this, stop = stop_.get_token()] {
    RunGuarded("[PANIC] [AuthPage] offline monitor panic: ", [&] { OfflinePoll(stop); });
  });
}

void AuthPage::OfflinePoll(std::stop_token stop) {
  auto ticker = options_.clock->NewTicker(kOfflinePollInterval);
  // The wait comes before the check, so the first check is made one interval, 1 s, after the poll
  // starts.
  while (ticker->Wait(stop)) {
    if (!IsOfflineMode()) return;
    ServerStatus status = CheckServerStatus();
    // Stop may arrive during a check. Its answer is then discarded, so that shut-down neither
    // starts uploads nor publishes an event.
    if (stop.stop_requested()) return;
    if (status.status == "ok") {
      Log("[AuthPage] Server is back online!");
      // Cleared before the uploads start, so that code run by the start functions already sees the
      // program as online.
      DisableOfflineMode();
      // Share links and metadata address the account: its id comes with the
      // answer that brought the program online.
      cacheOnlineAccountID(status, "after reconnection");
      startUploaderServices();
      return;
    }
    if (status.status == "no_auth") {
      Log("[AuthPage] Server online but auth failed (403)");
      DisableOfflineMode();
      std::shared_ptr<RecordingController> recording;
      {
        std::shared_lock lock(mu_);
        recording = recording_controller_;
      }
      // The recording is stopped before the page is told to ask for a sign-in. The controller was
      // copied out above because stopping is a call into another component and must run without
      // mu_.
      if (recording && recording->IsRecording()) {
        Log("[AuthPage] Stopping recording due to auth failure");
        (void)recording->StopRecording();
      }
      Json reason = Json::object();
      reason["reason"] = "Authentication failed after reconnection";
      Publish("auth:required", {reason});
      Log("[AuthPage] Redirecting to login screen");
      return;
    }
    // Still unreachable: the next tick checks again.
  }
}

// The page's own upload start, separate from start_app_uploader_services. The started flag is set
// only at the end, so a failed start_background leaves it false and a later call tries again,
// running the manager's initialization once more. The background trigger fires only after a
// successful start.
void AuthPage::startUploaderServices() {
  {
    std::shared_lock lock(mu_);
    if (is_uploader_started_) {
      lock.unlock();
      Log("[AuthPage] Uploader services already started");
      return;
    }
  }
  Log("[AuthPage] Starting uploader services");
  common::RecorderSettings fresh = options_.settings->Get();
  const auto& up = options_.uploads;
  if (up.initialize_uploader_manager) {
    up.initialize_uploader_manager(fresh);
    Log("[AuthPage] Uploader manager initialized");
  }
  if (up.start_background) {
    if (auto st = up.start_background(); !st) {
      Logf("[AuthPage] Failed to start background upload: {}", st.error());
      return;
    }
    Log("[AuthPage] Background upload service started");
    if (up.trigger_background) up.trigger_background();
  }
  {
    std::unique_lock lock(mu_);
    is_uploader_started_ = true;
  }
  Log("[AuthPage] Uploader services started successfully");
}

// --- start-up ----------------------------------------------------------------

void AuthPage::CheckServerStatusAsync() {
  {
    std::shared_lock lock(mu_);
    if (stopped_) return;
  }
  tasks_.Go([this] {
    RunGuarded("[PANIC] [App] checkServerStatusAsync panic: ", [&] { checkServerStatusAtStartup(); });
  });
}

void AuthPage::CheckAndSendCrashReportsAsync() {
  {
    std::shared_lock lock(mu_);
    if (stopped_) return;
  }
  tasks_.Go([this] {
    RunGuarded("[PANIC] [App] checkAndSendCrashReportsAsync panic: ", [&] { checkAndSendCrashReports(); });
  });
}

void AuthPage::checkServerStatusAtStartup() {
  Log("[App] Starting async server status check...");
  ServerStatus status = CheckServerStatus();
  Logf("[App] CheckServerStatus returned: status={}, data_len={}", status.status, status.data.size());
  // An answer that arrives after Stop is ignored, as in the offline poll.
  if (stop_.stop_requested()) return;
  if (status.status == "unavailable") {
    Logf("[App] Server unavailable at startup: {}", status.message);
    Log("[App] Automatically enabling offline mode");
    // The poll runs as a task of its own, so this start-up task can end here.
    EnableOfflineMode();
    return;
  }
  if (status.status == "no_auth") {
    Logf("[App] Invalid auth key at startup: {}", status.message);
    Log("[App] Emitting auth:required event");
    Json reason = Json::object();
    reason["reason"] = "Invalid auth key";
    Publish("auth:required", {reason});
    return;
  }
  Logf("[App] Server status: {}", status.status);
  if (options_.start_app_uploader_services) options_.start_app_uploader_services();
  cacheOnlineAccountID(status, "at startup");
}

// Each early return leaves the cached id unchanged, unlike CacheAccountID, which falls back to 0.
// An account without an id does pass the tests and caches 0.
void AuthPage::cacheOnlineAccountID(const ServerStatus& status, std::string_view when) {
  if (status.data.empty()) {
    Log("[App] WARNING: No satellite data in CheckServerStatus response!");
    return;
  }
  auto parsed = ParseSatelliteAccount(status.data);
  if (!parsed) {
    Logf("[App] ERROR: Failed to parse satellite data: {}", parsed.error());
    return;
  }
  if (!parsed->has_account) {
    Log("[App] WARNING: satellite data has no account!");
    return;
  }
  {
    std::unique_lock lock(mu_);
    account_id_ = parsed->account_id;
  }
  Logf("[App] Account ID cached {}: {}", when, parsed->account_id);
}

void AuthPage::checkAndSendCrashReports() {
  Log("[App] Checking for new crash reports...");
  int64_t account_id = GetAccountID();
  auto settings = options_.settings->Get();
  // The cached id may still be 0 here, for instance before the start-up check has answered. The
  // stored satellite data then supplies it: {"account":{"account_id":9}} gives 9. If that text
  // cannot be read, the id stays 0 and the attempt is still made.
  if (account_id == 0 && settings.satellite_data) {
    if (auto parsed = ParseSatelliteAccount(*settings.satellite_data)) account_id = parsed->account_id;
  }
  std::string key = settings.auth_key.value_or("");
  auto sent = options_.send_auto_crash_report(account_id, key);
  // Three outcomes: an error is logged, a sent report is logged, and false, meaning nothing was
  // sent, passes silently.
  if (!sent) {
    Logf("[App] Failed to send automatic crash report: {}", sent.error());
  } else if (*sent) {
    Log("[App] Automatic crash report sent successfully");
  }
}

int64_t AuthPage::GetAccountID() const {
  std::shared_lock lock(mu_);
  return account_id_;
}

// The flag is set first, so the task starters refuse new work, and the stop request goes out
// before the join, so that a poll waiting for its next tick ends instead of using up the wait. A
// second call returns at once without waiting for the first. A task still running after 5 s is
// left to the destructor's join.
void AuthPage::Stop() {
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_.request_stop();
  if (options_.auth_service) options_.auth_service->Stop();
  if (!tasks_.JoinAllFor(kStopWait)) Log("[AuthPage] Stop: a server check is still running, leaving it");
}

}  // namespace qv::app::page
