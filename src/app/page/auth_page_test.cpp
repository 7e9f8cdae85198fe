/*
 * Runs the sign-in page against a local recording server, a real settings service and event bus,
 * and a fake clock. Page() builds and wires a page whose upload hooks only count their calls; a
 * test then stores a key, drives the page and compares settings, events and counters. The offline
 * poll takes its ticks from the fake clock, so Tick and Settle move it one check at a time.
 * TearDown destroys the page and then searches the log and the events for leaked keys.
 */
#include "app/page/auth_page.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/report/report.h"
#include "common/settings_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"
#include "testing/page_events/page_events.h"
#include "tools/recording_server/recording_server.h"

namespace qv::app::page {
namespace {

using qv::testing::PageEvents;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::recording_server::RecordingServer;
using Json = nlohmann::ordered_json;

// The keys contain the word "secret" because TearDown searches for it; a new test key without that
// word would slip past the search.
constexpr char kKey[] = "secret-key-4711";
constexpr char kOtherKey[] = "secret-key-0815";
constexpr char kSatellite[] =
    R"({"name":"desk","created_at":"2026-01-01","account":{"account_id":42,"owner_email":"a@b.c"}})";

class Windows final : public AuthWindows {
 public:
  bool MainWindowCreated() override { return created; }
  bool PanelWindowCreated() override { return created; }
  void ShowMainWindow() override { calls.push_back("show main"); }
  void FocusMainWindow() override { calls.push_back("focus main"); }
  Status HidePanelWindow() override {
    calls.push_back("hide panel");
    // Fails on purpose: the window test shows that EnsureWindowVisibleForAuth succeeds all the
    // same.
    return Fail("not shown");
  }
  std::atomic<bool> created{true};
  std::vector<std::string> calls;  // written by the test's own calls only
};

class Recording final : public RecordingController {
 public:
  bool IsRecording() override { return recording; }
  Status StopRecording() override {
    recording = false;
    ++stops;
    return Ok();
  }
  // Atomic because the poll's task reads and changes these while the test thread looks at them.
  std::atomic<bool> recording{false};
  std::atomic<int> stops{0};
};

class AuthPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must run before its address is read below. The settings and the connection
    // manager both get that address, so the page's checks end up at this server.
    ASSERT_TRUE(server_.Start());
    server_.AcceptKey(kKey, kSatellite);
    auto loaded = common::Get();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    loaded->grpc_url = "http://" + server_.Address();
    settings_ = common::NewSettingsService(*loaded, clock_);
    manager_ = std::make_shared<grpc::GrpcConnectionManager>(grpc::GrpcConfig{.GrpcURL = loaded->grpc_url});
    // As a sticky event, auth:required is held until NotifyFrontendReady. Tests that expect it at
    // once must call that first.
    bus_->RegisterStickyEvent("auth:required");
    bus_->SetFrontendEmitter(page_events_);
  }
  void TearDown() override {
    // Destroying the page joins its tasks, so none of them can add a log line or an event once the
    // search below has begun.
    page_.reset();
    // No key anywhere in the log or the page's events, whatever the test did.
    EXPECT_EQ(log_.Text().find("secret"), std::string::npos) << log_.Text();
    for (const auto& e : page_events_->Events()) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
  }

  // Keeps the sign-in service, the verifier and the crash-report sender a test passes in, but
  // overwrites the settings, the clock and the upload hooks. A second call destroys the earlier
  // page, so references to that one must not be used afterwards. The counters belong to the
  // fixture and run on across pages.
  AuthPage& Page(AuthPageOptions o = {}) {
    o.settings = settings_;
    if (!o.verifier) o.verifier = service::auth::ManagerVerifier(manager_);
    o.clock = clock_;
    o.start_app_uploader_services = [this] { ++app_upload_starts_; };
    o.uploads.initialize_uploader_manager = [this](const common::RecorderSettings&) { ++manager_inits_; };
    o.uploads.start_background = [this]() -> Status {
      ++background_starts_;
      return Ok();
    };
    o.uploads.trigger_background = [this] { ++triggers_; };
    // Without this default the page would install the process-wide problem reporter.
    if (!o.send_auto_crash_report) {
      o.send_auto_crash_report = [](int64_t, std::string_view) -> Result<bool> { return false; };
    }
    page_ = std::make_unique<AuthPage>(std::move(o));
    page_->Initialize(bus_, recording_, windows_);
    return *page_;
  }

  // Saves past the page, so the satellite data in the settings and the page's cached account id
  // stay as they were.
  void StoreKey(std::optional<std::string> key) {
    ASSERT_TRUE(settings_->Save([&](common::RecorderSettings& s) { s.auth_key = key; }));
  }
  // Loads the settings afresh instead of asking the service, which shows that a save reached the
  // file. A failed load gives default settings.
  common::RecorderSettings FromFile() { return common::Get().value_or(common::RecorderSettings{}); }

  // One tick of the offline poll, and its check.
  void Tick() {
    // The poll must already be waiting on the clock; if time moved before its ticker existed, the
    // tick would be missed and the test would hang behind by one check.
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
    clock_->Advance(kOfflinePollInterval);
  }
  // The poll waits for its next tick, or has ended.
  void Settle() { ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock()); }

  common::testutil::SettingsEnv env_;
  testing::LogCapture log_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  RecordingServer server_;
  std::shared_ptr<common::SettingsService> settings_;
  std::shared_ptr<grpc::GrpcConnectionManager> manager_;
  std::shared_ptr<service::eventbus::EventBus> bus_ = service::eventbus::New();
  std::shared_ptr<PageEvents> page_events_ = std::make_shared<PageEvents>();
  std::shared_ptr<Windows> windows_ = std::make_shared<Windows>();
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
  // Declared before page_, whose hooks write to these counters, so they are destroyed after it.
  // They are atomic because the offline poll calls the hooks from its task.
  std::atomic<int> app_upload_starts_{0}, manager_inits_{0}, background_starts_{0}, triggers_{0};
  std::unique_ptr<AuthPage> page_;
};

TEST_F(AuthPageTest, TypedKeySignsInAndOut) {
  auto& page = Page();
  struct Case {
    std::string key;
    std::string message;
  } refused[] = {
      {"", "Ключ не может быть пустым"},
      {"secret\x01key", "Не удалось проверить ключ: invalid account key: not printable ASCII"},
      {std::string(1025, 'k'), "Не удалось проверить ключ: invalid account key: longer than 1024 bytes"},
      {"secret-refused", "Неверный ключ активации"},
  };
  // The first three keys fail the page's local checks: empty, a control character, and 1025 bytes
  // against a limit of 1024. "secret-refused" is well formed and is turned down by the server,
  // which accounts for the single check call counted below.
  for (const auto& c : refused) {
    auto r = page.ManualAuth(c.key);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.satellite_data, "");
  }
  EXPECT_EQ(server_.CallCount("check"), 1u) << "only the printable key reached the server";
  EXPECT_FALSE(settings_->GetAuthKey());

  auto ok = page.ManualAuth(kKey);
  // Comparing dumped text also checks the order of the fields, since the JSON type keeps insertion
  // order.
  EXPECT_EQ(ToJson(ok).dump(), Json({{"success", true}, {"message", "Авторизация успешна"},
                                     {"satellite_data", kSatellite}})
                                   .dump());
  auto file = FromFile();
  EXPECT_EQ(file.auth_key, kKey);
  EXPECT_EQ(file.satellite_data, kSatellite);
  EXPECT_TRUE(file.app_settings.first_launch);
  EXPECT_EQ(app_upload_starts_, 1);
  EXPECT_EQ(page.GetAccountID(), 42);
  EXPECT_EQ(ToJson(page.CheckServerStatus()).dump(),
            Json({{"status", "ok"}, {"message", "Подключение установлено, авторизация прошла успешно"},
                  {"data", kSatellite}})
                .dump());
  // From now on the link's calls carry the stored key.
  EXPECT_EQ(server_.Calls("check").back().auth, kKey);

  // A refused key leaves the earlier one in place.
  EXPECT_EQ(page.ManualAuth("secret-wrong").message, "Неверный ключ активации");
  EXPECT_EQ(settings_->GetAuthKey(), kKey);

  ASSERT_TRUE(page.Logout());
  file = FromFile();
  EXPECT_FALSE(file.auth_key);
  // Signing out removes the key but leaves the satellite data in the file, while the cached
  // account id drops to 0.
  EXPECT_EQ(file.satellite_data, kSatellite);
  EXPECT_EQ(page.GetAccountID(), 0);
  EXPECT_EQ(ToJson(page.CheckServerStatus()).dump(),
            Json({{"status", "no_auth"}, {"message", "Ключ авторизации не настроен"}, {"data", ""}}).dump());
  EXPECT_TRUE(page_events_->Events().empty()) << "a typed sign-in and a sign-out publish nothing";
}

TEST_F(AuthPageTest, FailedSaveKeepsTheOldKeyLive) {
  auto& page = Page();
  StoreKey(kOtherKey);
  // A plain file stands where the settings folder would have to be, so creating the folder fails
  // and each save with it. The path is switched after StoreKey, whose own save has to succeed.
  fs::path blocked = env_.root() / "file-not-folder";
  common::testutil::SettingsEnv::Write(blocked, "");
  ::setenv("CONFIG_FILE", (blocked / "settings.json").c_str(), 1);

  auto r = page.ManualAuth(kKey);
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.message, StartsWith("Не удалось сохранить ключ: failed to create config directory: "));
  EXPECT_EQ(settings_->GetAuthKey(), kOtherKey);
  // The server accepted the key, yet the uploads must not start, because the save comes before the
  // start and failed.
  EXPECT_EQ(app_upload_starts_, 0);

  // Sign-out goes through the same save, so when it fails the key stays in force.
  EXPECT_FALSE(page.Logout());
  EXPECT_EQ(settings_->GetAuthKey(), kOtherKey);
}

TEST_F(AuthPageTest, ServerStatusFromTheServersAnswer) {
  // No key is stored yet, and that is tested before the verifier's readiness, so even a verifier
  // without a manager gives "no_auth". Once a key is stored, the same page reports "unavailable".
  EXPECT_EQ(Page({.verifier = service::auth::ManagerVerifier(nullptr)}).CheckServerStatus().status, "no_auth");
  StoreKey(kKey);
  auto none = page_->CheckServerStatus();
  EXPECT_EQ(none.status, "unavailable");
  EXPECT_EQ(none.message, "gRPC менеджер не инициализирован");

  auto& page = Page();
  StoreKey("secret-refused");
  EXPECT_EQ(page.CheckServerStatus().message, "Нет авторизации: неверный ключ");

  StoreKey(kKey);
  server_.SetError("check", ::grpc::StatusCode::PERMISSION_DENIED, "maintenance", 1);
  auto other = page.CheckServerStatus();
  EXPECT_EQ(other.status, "unavailable");
  // None of the connection words occurs in this error, so the general message is used. The stopped
  // server further down produces an error that does contain one and gets the other message.
  EXPECT_EQ(other.message, "Ошибка при проверке: check call failed: rpc error: code = PermissionDenied desc = maintenance");
  EXPECT_EQ(other.data, "");

  server_.Stop();
  auto down = page.CheckServerStatus();
  EXPECT_EQ(down.status, "unavailable");
  EXPECT_THAT(down.message, StartsWith("Сервер недоступен: "));
}

TEST_F(AuthPageTest, BrowserSignInTakesTheCallbackOfItsOwnSignIn) {
  // The opener reports success without opening anything; the test plays the web application itself
  // by handing over the link.
  auto service = service::auth::NewAuthService({
      .browser_opener = [](const std::string&) { return Ok(); },
      .verifier = service::auth::ManagerVerifier(manager_),
      .load_settings = [this]() -> Result<common::RecorderSettings> { return settings_->Get(); },
      .clock = clock_,
  });
  auto& page = Page({.auth_service = service});
  auto result = std::async(std::launch::async, [&] { return page.StartBrowserAuth(); });
  // Waits until the sign-in is waiting on the fake clock. A link handed over earlier could find no
  // sign-in pending and be refused.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  // The web application opens the link; a second launch hands it over.
  ASSERT_TRUE(page.HandleURLCallback(std::string("quorvane://callback?key=") + kKey));
  auto r = result.get();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Авторизация успешна");
  EXPECT_EQ(r.satellite_data, kSatellite);
  EXPECT_EQ(settings_->GetAuthKey(), kKey);
  EXPECT_EQ(page.GetAccountID(), 42);
  // HandleURLCallback and StartBrowserAuth each start the uploads after their own save, so the
  // count for one sign-in may exceed one.
  EXPECT_GE(app_upload_starts_, 1);
  // StartBrowserAuth does not touch the windows, so both calls come from HandleURLCallback on the
  // test's thread and the plain vector needs no lock.
  EXPECT_THAT(windows_->calls, ElementsAre("show main", "focus main"));
  EXPECT_TRUE(log_.Contains("[App] Received auth callback URL: quorvane://callback"));
  EXPECT_TRUE(log_.Contains("[App] Emitted auth:success event"));
  EXPECT_THAT(page_events_->Events(), ElementsAre("auth:success"));

  // The sign-in is over: the same link again is refused.
  auto again = page.HandleURLCallback(std::string("quorvane://callback?key=") + kKey);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "sign-in callback refused: callback not initialized");

  // The wait ends after 300 s without an answer.
  result = std::async(std::launch::async, [&] { return page.StartBrowserAuth(); });
  // The new wait must be registered before the clock jumps; otherwise its 300 s would be counted
  // from after the jump and result.get() would block.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(300s);
  r = result.get();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Ошибка авторизации: timeout waiting for auth callback");
}

// Any web page or local program can open a quorvane:// link. One that no
// sign-in of this program asked for signs nobody in.
TEST_F(AuthPageTest, UnsolicitedCallbackChangesNothing) {
  auto service = service::auth::NewAuthService(
      {.browser_opener = [](const std::string&) { return Ok(); }, .verifier = service::auth::ManagerVerifier(manager_)});
  auto& page = Page({.auth_service = service});
  StoreKey(kOtherKey);
  // The server would accept this key, so the refusal cannot come from the key check. The count of
  // 0 check calls shows that the link was stopped before it.
  server_.AcceptKey("secret-attacker", R"({"account":{"account_id":666}})");

  auto st = page.HandleURLCallback("quorvane://callback?key=secret-attacker");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sign-in callback refused: callback not initialized");
  EXPECT_TRUE(log_.Contains("[App] Warning: failed to notify authService about callback: callback not initialized"));
  EXPECT_EQ(settings_->GetAuthKey(), kOtherKey);
  EXPECT_EQ(FromFile().auth_key, kOtherKey);
  EXPECT_EQ(server_.CallCount("check"), 0u);
  EXPECT_EQ(app_upload_starts_, 0);
  EXPECT_TRUE(windows_->calls.empty());
  EXPECT_TRUE(page_events_->Events().empty());

  // Links without a usable key are refused first, whatever is pending.
  EXPECT_EQ(page.HandleURLCallback("quorvane://").error().Message(), "missing 'key' parameter in URL");
}

TEST_F(AuthPageTest, EnsureWindowVisibleForAuth) {
  auto& page = Page();
  ASSERT_TRUE(page.EnsureWindowVisibleForAuth());  // a failed hide is not reported
  EXPECT_THAT(windows_->calls, ElementsAre("show main", "hide panel"));
  // The shared flag takes away both windows; the missing main one is what the page reports.
  windows_->created = false;
  EXPECT_EQ(page.EnsureWindowVisibleForAuth().error().Message(), "main window not initialized");
}

TEST_F(AuthPageTest, StartUpCheckWithTheServerUpStartsUploadsAndCachesTheAccount) {
  StoreKey(kKey);
  auto& page = Page();
  // Runs the body of the start-up check on the test's thread, so its results can be compared at
  // once without waiting for a task.
  page.checkServerStatusAtStartup();
  EXPECT_EQ(app_upload_starts_, 1);
  EXPECT_EQ(page.GetAccountID(), 42);
  EXPECT_FALSE(page.IsOfflineMode());
  EXPECT_TRUE(log_.Contains(
      fmt::format("[App] CheckServerStatus returned: status=ok, data_len={}", std::string(kSatellite).size())));
  EXPECT_TRUE(log_.Contains("[App] Account ID cached at startup: 42"));

  struct Case {
    const char* satellite;
    const char* line;
    int64_t id;
  } cases[] = {
      {"", "[App] WARNING: No satellite data in CheckServerStatus response!", 0},
      {R"({"account":null})", "[App] WARNING: satellite data has no account!", 0},
      {R"({"name":"x"})", "[App] WARNING: satellite data has no account!", 0},
      {R"({"account":{"name":"x"}})", "[App] Account ID cached at startup: 0", 0},
      {R"({"account":{"account_id":"7"}})", "[App] ERROR: Failed to parse satellite data: ", 0},
      {"[1]", "[App] ERROR: Failed to parse satellite data: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.satellite);
    server_.AcceptKey(kKey, c.satellite);
    // A fresh page starts with id 0. On the first page the answers that are not cached would leave
    // the 42 in place. The log is cleared so that the count covers this one check.
    auto& fresh = Page();
    log_.Clear();
    fresh.checkServerStatusAtStartup();
    EXPECT_EQ(log_.Count(c.line), 1);
    EXPECT_EQ(fresh.GetAccountID(), c.id);
  }
}

TEST_F(AuthPageTest, StartUpCheckWithTheKeyRefusedAsksForSignInOnceThePageIsReady) {
  StoreKey("secret-refused");
  auto& page = Page();
  page.checkServerStatusAtStartup();
  EXPECT_TRUE(log_.Contains("[App] Invalid auth key at startup: Нет авторизации: неверный ключ"));
  // The event has been published but is held by the bus; NotifyFrontendReady below releases it.
  EXPECT_TRUE(page_events_->Events().empty()) << "held back until the page is ready";
  bus_->NotifyFrontendReady();
  EXPECT_THAT(page_events_->Events(), ElementsAre(R"(auth:required {"reason":"Invalid auth key"})"));
  // A refused key is not removed from the settings; the page is only asked to show the sign-in.
  EXPECT_EQ(settings_->GetAuthKey(), "secret-refused");
  EXPECT_FALSE(page.IsOfflineMode());
  EXPECT_EQ(app_upload_starts_, 0);
}

TEST_F(AuthPageTest, ServerDownAtStartUpPollsUntilItReturns) {
  StoreKey(kKey);
  server_.Stop();
  auto& page = Page();
  // The check finds the server stopped, so offline mode and its poll are started by the page
  // itself.
  page.checkServerStatusAtStartup();
  EXPECT_TRUE(page.IsOfflineMode());
  EXPECT_TRUE(log_.Contains("[App] Automatically enabling offline mode"));
  page.EnableOfflineMode();  // a second call starts no second poll
  for (int i = 0; i < 3; ++i) {
    Tick();
    Settle();
    // One waiter after each tick means that one poll is running; a second poll from the extra
    // EnableOfflineMode call would make it two.
    EXPECT_EQ(clock_->Waiters(), 1);
    EXPECT_TRUE(page.IsOfflineMode());
  }
  EXPECT_EQ(background_starts_, 0);
  // StoreKey bypasses SaveSignIn, so no account id is cached until the server has answered.
  EXPECT_EQ(page.GetAccountID(), 0);

  ASSERT_TRUE(server_.Restart());
  Tick();
  Settle();
  EXPECT_FALSE(page.IsOfflineMode());
  // Online again: the account id of the server's answer is cached.
  EXPECT_EQ(page.GetAccountID(), 42);
  EXPECT_EQ(clock_->Waiters(), 0) << "the poll has ended";
  EXPECT_TRUE(log_.Contains("[AuthPage] Server is back online!"));
  // Coming back online uses the page's own starter, once for each of its three hooks. The
  // application's start function belongs to sign-in and to a good start-up check, so its counter
  // stays at 0.
  EXPECT_EQ(manager_inits_, 1);
  EXPECT_EQ(background_starts_, 1);
  EXPECT_EQ(triggers_, 1);
  EXPECT_EQ(app_upload_starts_, 0);
  // The flag set by the first start makes this call return before it reaches any hook.
  page.startUploaderServices();
  EXPECT_EQ(background_starts_, 1);
  EXPECT_TRUE(log_.Contains("[AuthPage] Uploader services already started"));
}

TEST_F(AuthPageTest, KeyRefusedAfterReturnStopsTheRecordingAndAsksForSignIn) {
  StoreKey("secret-refused");
  auto& page = Page();
  // Done first, so that auth:required is delivered as soon as the poll publishes it.
  bus_->NotifyFrontendReady();
  recording_->recording = true;
  // The server is running here, so offline mode is entered by hand. The first tick's check then
  // gets the refusal and takes the sign-in branch of the poll.
  page.EnableOfflineMode();
  Tick();
  Settle();
  EXPECT_FALSE(page.IsOfflineMode());
  EXPECT_EQ(recording_->stops, 1);
  EXPECT_THAT(page_events_->Events(),
              ElementsAre(R"(auth:required {"reason":"Authentication failed after reconnection"})"));
  EXPECT_EQ(background_starts_, 0);
}

TEST_F(AuthPageTest, StopEndsThePoll) {
  StoreKey(kKey);
  server_.Stop();
  auto& page = Page();
  page.EnableOfflineMode();
  // Makes sure the poll is already waiting for a tick, so Stop has to interrupt that wait.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  page.Stop();
  // Stop has joined the poll by the time it returns, so no waiter is left and no Settle is needed
  // before this line.
  EXPECT_EQ(clock_->Waiters(), 0);
  page.EnableOfflineMode();  // no new poll after Stop
  Settle();
  EXPECT_EQ(clock_->Waiters(), 0);
}

// The one crash-report attempt, sent to a local HTTP server with the stored
// key and the account id of the stored satellite data.
TEST_F(AuthPageTest, CrashReportAttemptSendsOnce) {
  httplib::Server http;
  std::atomic<int> posts{0};
  // Plain strings written by the HTTP server's thread; the test reads them only after the log line
  // that follows the finished request.
  std::string path, auth;
  http.Post(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    path = req.path;
    auth = req.get_header_value("Authorization");
    ++posts;
    res.status = 200;
  });
  // Binding before the thread starts makes the port known to the settings hook below.
  int port = http.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { http.listen_after_bind(); });

  // Reports one new dump each time it is asked, so the reporter has something to send.
  class Dumps final : public common::report::CrashReportHooks {
   public:
    Result<bool> HasNewCrashReports() override { return true; }
    Result<std::vector<std::string>> GetNewCrashReportFiles() override { return std::vector<std::string>{"a.dmp"}; }
    Status MarkCrashReportsAsSent() override { return Ok(); }
  };
  common::report::ReporterOptions ro;
  ro.paths = [this]() -> Result<common::report::ReportPaths> {
    return common::report::ReportPaths{env_.root(), env_.SettingsFile()};
  };
  ro.load_settings = [&]() -> Result<common::RecorderSettings> {
    auto s = settings_->Get();
    // Points the reporter at the local HTTP server; the stored settings themselves are not
    // changed.
    s.app_url = fmt::format("http://127.0.0.1:{}", port);
    return s;
  };
  ro.scratch_parent = env_.root();
  ro.crash_hooks = std::make_shared<Dumps>();
  common::report::FeedbackReporter reporter(ro);
  // Starts at -1 so that a sender that was not called can be told from one called with the unknown
  // id 0.
  std::atomic<int64_t> sent_for{-1};

  ASSERT_TRUE(settings_->Save([](common::RecorderSettings& s) {
    s.auth_key = kKey;
    s.satellite_data = R"({"account":{"account_id":9}})";
  }));
  server_.Stop();  // the server check finds nothing; the id comes from the stored data
  auto& page = Page({.send_auto_crash_report = [&](int64_t id, std::string_view key) {
    sent_for = id;
    return reporter.SendAutoCrashReport(id, key);
  }});
  page.CheckAndSendCrashReportsAsync();
  // The attempt runs on a task of the page. This line is logged after the sender has returned, so
  // the request is complete when the values below are compared.
  ASSERT_TRUE(log_.WaitFor("[App] Automatic crash report sent successfully"));
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(path, "/api/v0/feedback");
  EXPECT_EQ(auth, std::string("Bearer ") + kKey);
  // The page has cached no id, so the 9 was taken from the stored satellite data.
  EXPECT_EQ(sent_for, 9);

  // Stopping ends the listen call on the serving thread; without it the join would wait for ever.
  http.stop();
  serving.join();
}

}  // namespace
}  // namespace qv::app::page
