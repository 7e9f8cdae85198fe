// The page's operations on sign-in, server status and offline mode, and the
// sign-in steps of the service start-up and shut-down.
#include "app/app.h"
#include "app/operation_util.h"
#include "base/log.h"

namespace qv::app {

// The windows as the sign-in page uses them.
class App::AuthWindowsAdapter final : public page::AuthWindows {
 public:
  // Weak, because the App holds the sign-in page and the page is given this adapter. Each method
  // below locks the pointer into a local, which keeps the App alive for the length of that call.
  explicit AuthWindowsAdapter(std::weak_ptr<App> app) : app_(std::move(app)) {}
  bool MainWindowCreated() override {
    auto a = app_.lock();
    if (!a) return false;
    // The window pointers are shared between threads, so they are read under mu_. The lock ends
    // with the method and is not held while a window is shown or hidden.
    std::shared_lock lock(a->mu_);
    return a->settings_window_ != nullptr;
  }
  bool PanelWindowCreated() override {
    auto a = app_.lock();
    if (!a) return false;
    std::shared_lock lock(a->mu_);
    return a->panel_window_ != nullptr;
  }
  void ShowMainWindow() override {
    if (auto a = app_.lock()) a->ShowMainWindow();
  }
  void FocusMainWindow() override {
    if (auto a = app_.lock()) a->main_window_page_.Focus();
  }
  Status HidePanelWindow() override {
    auto a = app_.lock();
    if (!a) return Fail("application is gone");
    return a->HidePanelWindow();
  }

 private:
  std::weak_ptr<App> app_;
};

// The recording operations as the offline poll uses them.
class App::AuthRecordingAdapter final : public page::RecordingController {
 public:
  explicit AuthRecordingAdapter(std::weak_ptr<App> app) : app_(std::move(app)) {}
  bool IsRecording() override {
    auto a = app_.lock();
    // An App that is gone counts as not recording.
    return a && a->IsRecording();
  }
  Status StopRecording() override {
    auto a = app_.lock();
    // Nothing to stop counts as success, so the caller sees an error only when a real stop fails.
    if (!a || !a->parts_.recording_manager) return Ok();
    return a->parts_.recording_manager->StopRecordingAt(0);
  }

 private:
  std::weak_ptr<App> app_;
};

void App::CreateAuthService() {
  if (!parts_.factories.new_auth_service) {
    Log("[App] No sign-in service in this build - skipping");
    return;
  }
  // Built before mu_ is taken, so the factory runs without the lock and only the pointer swap is
  // guarded.
  auto service = parts_.factories.new_auth_service();
  std::unique_lock lock(mu_);
  auth_service_ = std::move(service);
}

// Has to run after CreateAuthService, because it copies auth_service_ into the options; called
// earlier it would pass on an empty pointer. Without a factory no page is made, and the operations
// that need one answer with an error.
void App::CreateAuthPage(std::shared_ptr<ConnectionService> connection) {
  auto& f = parts_.factories;
  if (!f.new_auth_page) {
    Log("[App] No sign-in page in this build - skipping");
    return;
  }
  std::weak_ptr<App> weak = weak_from_this();
  page::AuthPageOptions o;
  o.settings = parts_.settings;
  {
    std::shared_lock lock(mu_);
    o.auth_service = auth_service_;
  }
  // Without uploads or a connection all the upload hooks stay empty. If only the recordings are
  // absent, just the initialize hook does.
  if (auto uploads = parts_.uploads; uploads && connection) {
    if (auto recordings = parts_.recordings) {
      // The hooks hold shared pointers of their own, so the services they use stay alive as long
      // as the hooks do, whatever happens to the App.
      o.uploads.initialize_uploader_manager = [uploads, recordings, connection](const common::RecorderSettings& s) {
        uploads->InitializeUploaderManager(recordings->Registry(), connection->Client(), s);
      };
    }
    o.uploads.start_background = [uploads, connection] {
      // The client is set before each start, so the background work begins with this connection's
      // client.
      uploads->SetBackgroundGrpcClient(connection->Client());
      return uploads->StartBackground();
    };
    o.uploads.trigger_background = [uploads] { uploads->TriggerBackground(); };
  }
  // The App holds the page and the page holds this hook, hence the weak pointer. Once the App is
  // gone the hook does nothing.
  o.start_app_uploader_services = [weak] {
    if (auto self = weak.lock()) self->startUploaderServices();
  };
  auto auth_page = f.new_auth_page(std::move(o));
  if (!auth_page) return;
  // Initialized before it is stored in auth_page_, so another thread that calls AuthPage() gets
  // either nothing or a page that is ready for use.
  auth_page->Initialize(parts_.event_bus, std::make_shared<AuthRecordingAdapter>(weak),
                        std::make_shared<AuthWindowsAdapter>(weak));
  {
    std::unique_lock lock(mu_);
    auth_page_ = auth_page;
  }
  // The handler must not keep the page alive. A link that arrives after the page has gone gets an
  // error.
  std::weak_ptr<page::AuthPage> weak_page = auth_page;
  SetURLCallbackHandler([weak_page](const std::string& url) -> Status {
    auto p = weak_page.lock();
    if (!p) return Fail("sign-in is not available");
    return p->HandleURLCallback(url);
  });
  Log("[App] AuthPage created and initialized");
}

void App::StartAuthChecks(bool has_key) {
  if (!has_key) {
    Log("[App] No auth key - skipping server check");
    return;
  }
  auto p = AuthPage();
  if (!p) return;
  // Each check is optional by itself. The crash report check can run before the server check has
  // found the account, so it cannot count on a known account number.
  if (parts_.factories.check_server_status_async) parts_.factories.check_server_status_async(*p);
  if (parts_.factories.check_and_send_crash_reports_async) parts_.factories.check_and_send_crash_reports_async(*p);
}

// Stops the page if there is one, and turns to the bare service only when no page was created. The
// pointers are copied under mu_ but Stop runs without it, because the adapters above take mu_
// themselves and a stop that waits for their thread would otherwise hang.
void App::StopAuth() {
  if (auto p = AuthPage()) {
    RunStep("sign-in page", [p] { p->Stop(); });
    return;
  }
  std::shared_ptr<service::auth::AuthService> service;
  {
    std::shared_lock lock(mu_);
    service = auth_service_;
  }
  if (service) service->Stop();
}

// Returns a shared copy, so the caller can go on using the page after the lock is released.
std::shared_ptr<page::AuthPage> App::AuthPage() {
  std::shared_lock lock(mu_);
  return auth_page_;
}

// Without a sign-in page object the program works online.
bool App::IsOfflineMode() {
  auto p = AuthPage();
  return p && p->IsOfflineMode();
}

int64_t App::GetAccountID() {
  auto p = AuthPage();
  // 0 means no account, which is also the answer after a sign-out.
  return p ? p->GetAccountID() : 0;
}

std::vector<host::BoundOperation> App::AuthOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  // Operations that need the sign-in page, which exists once the services run.
  auto with_page = [op](std::function<Result<Json>(page::AuthPage&, const Json&)> fn) {
    return op([fn = std::move(fn)](App& a, const Json& args) -> Result<Json> {
      // Looked up at each call and not when the list is built, so the list can be made before the
      // services run and starts to work once they do.
      auto p = a.AuthPage();
      if (!p) return Fail("sign-in page not initialized");
      return fn(*p, args);
    });
  };
  return {
      {"StartBrowserAuth", with_page([](page::AuthPage& p, const Json&) -> Result<Json> {
         return page::ToJson(p.StartBrowserAuth());
       })},
      {"ManualAuth", with_page([](page::AuthPage& p, const Json& args) -> Result<Json> {
         auto key = StringArg(args, 0);
         if (!key) return Fail(key.error());
         return page::ToJson(p.ManualAuth(*key));
       })},
      {"HandleURLCallback", op([](App& a, const Json& args) -> Result<Json> {
         auto url = StringArg(args, 0);
         if (!url) return Fail(url.error());
         // Takes the App's own route for links instead of asking for the page, so a link that
         // comes too early is answered by the App.
         return StatusResult(a.HandleURLCallback(*url));
       })},
      {"Logout", with_page([](page::AuthPage& p, const Json&) { return StatusResult(p.Logout()); })},
      {"CheckServerStatus", with_page([](page::AuthPage& p, const Json&) -> Result<Json> {
         return page::ToJson(p.CheckServerStatus());
       })},
      {"IsOfflineMode", op([](App& a, const Json&) -> Result<Json> { return a.IsOfflineMode(); })},
      {"EnableOfflineMode", with_page([](page::AuthPage& p, const Json&) -> Result<Json> {
         p.EnableOfflineMode();
         // The page's method returns nothing, so the answer is null.
         return Json();
       })},
      {"DisableOfflineMode", with_page([](page::AuthPage& p, const Json&) -> Result<Json> {
         p.DisableOfflineMode();
         return Json();
       })},
      {"EnsureWindowVisibleForAuth", op([](App& a, const Json&) -> Result<Json> {
         if (auto p = a.AuthPage()) return StatusResult(p->EnsureWindowVisibleForAuth());
         // Lives on the stack for this one call, and reports a missing window just as the page's
         // adapter does.
         AuthWindowsAdapter windows(a.weak_from_this());  // before the services run
         return StatusResult(page::EnsureWindowVisibleForAuth(&windows));
       })},
      {"GetAccountID", op([](App& a, const Json&) -> Result<Json> { return a.GetAccountID(); })},
  };
}

}  // namespace qv::app
