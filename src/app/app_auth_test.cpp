// Sign-in as the program runs it: App's start-up with a stored key against
// the recording test server (up, down, refusing the key), the page's sign-in
// operations, and the shut-down of the offline poll.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "common/settings_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"
#include "testing/page_events/page_events.h"
#include "tools/recording_server/recording_server.h"

namespace qv::app {
namespace {

using ::testing::ElementsAre;
using qv::testing::PageEvents;
using namespace std::chrono_literals;
using tools::recording_server::RecordingServer;

// Runs an App whose sign-in parts reach a local recording server through one shared
// GrpcConnectionManager, and checks the log, the page's events, the settings and the calls the
// server saw. SetUp starts the server, then each test calls Start with a stored key or none, which
// builds the App, collects its operations by name and starts its services. Start-up checks run in
// the background, so tests wait for log lines or for quiet threads before they count. The offline
// poll runs on the fake clock. TearDown shuts the App down and searches the log for "secret",
// which each test key contains.
constexpr char kKey[] = "secret-key-4711";
// Given to the server along with the accepted key. The 42 in it is the account number that
// GetAccountID and the start-up log line must show later.
constexpr char kSatellite[] = R"({"account":{"account_id":42}})";

// Reports success for each call and counts the ones the tests ask about. The counters are atomic
// because the start-up check and the offline poll can reach them from other threads.
class Uploads final : public UploadService {
 public:
  void InitializeUploaderManager(std::shared_ptr<recorder::info::Recordings>, std::shared_ptr<grpc::GrpcClient>,
                                 const common::RecorderSettings&) override {
    ++inits;
  }
  void SetBackgroundGrpcClient(std::shared_ptr<grpc::GrpcClient>) override {}
  Status StartBackground() override {
    ++starts;
    return Ok();
  }
  void TriggerBackground() override { ++triggers; }
  Status StopBackground() override { return Ok(); }
  Status ShutdownUploaderManager() override { return Ok(); }
  std::atomic<int> inits{0}, starts{0}, triggers{0};
};

// The real connection manager, as App sees it.
class Connection final : public ConnectionService {
 public:
  explicit Connection(std::shared_ptr<grpc::GrpcConnectionManager> m) : m_(std::move(m)) {}
  // Passed on to the real manager, so that the key the App holds travels with its calls and the
  // server can record it.
  void SetAuthKeyProvider(std::shared_ptr<grpc::AuthKeyProvider> p) override { m_->SetAuthKeyProvider(std::move(p)); }
  void StartHealthCheck() override {}
  Status Close() override { return m_->Close(); }
  std::shared_ptr<grpc::GrpcClient> Client() override { return m_; }
  std::shared_ptr<common::LogSender> Sender() override { return m_; }

 private:
  std::shared_ptr<grpc::GrpcConnectionManager> m_;
};

class AppAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    server_.AcceptKey(kKey, kSatellite);
    // Built after the server has started, because it needs the server's address. The App's
    // connection and both verifiers share this one manager.
    manager_ = std::make_shared<grpc::GrpcConnectionManager>(grpc::GrpcConfig{.GrpcURL = "http://" + server_.Address()});
  }
  void TearDown() override {
    // Shut down before the fixture's members go, since the factories given to the App hold this.
    // The pointer is empty when SetUp failed before a test could call Start.
    if (app_) app_->shutdown();
    app_.reset();
    // Searched last, so that lines written during the shut-down are covered too.
    EXPECT_EQ(log_.Text().find("secret"), std::string::npos) << log_.Text();
  }

  // Returns once InitializeServices has returned, which may be before the background checks have
  // an outcome. Passing std::nullopt stands for a user who has never signed in.
  std::shared_ptr<App> Start(std::optional<std::string> key) {
    auto settings = common::Get();
    EXPECT_TRUE(settings);
    settings->auth_key = key;
    settings->client_name = "desk";
    settings_ = common::NewSettingsService(*settings);
    AppParts parts;
    parts.settings = settings_;
    parts.event_bus = service::eventbus::New();
    // A sticky event is kept until the page is ready. Without this the refusal found during
    // start-up could be published before anyone listens and be lost.
    parts.event_bus->RegisterStickyEvent("auth:required");
    parts.event_bus->SetFrontendEmitter(page_);
    parts.uploads = uploads_;
    auto& f = parts.factories;
    f.init_connection = [this](const grpc::GrpcConfig&) { return std::make_shared<Connection>(manager_); };
    f.new_auth_service = [this] {
      // Replaces the opening of a browser, so a sign-in attempt has no effect outside the test.
      return service::auth::NewAuthService({.browser_opener = [](const std::string&) { return Ok(); },
                                            .verifier = service::auth::ManagerVerifier(manager_),
                                            .clock = clock_});
    };
    f.new_auth_page = [this](page::AuthPageOptions o) {
      // Only the verifier, the clock and the crash reporter are replaced. The settings, the
      // sign-in service and the upload hooks stay as the App filled them in.
      o.verifier = service::auth::ManagerVerifier(manager_);
      o.clock = clock_;
      o.send_auto_crash_report = [this](int64_t id, std::string_view) -> Result<bool> {
        ++crash_reports_;
        crash_report_account_ = id;
        return false;
      };
      return std::make_shared<page::AuthPage>(std::move(o));
    };
    // The App runs these two checks only if the factories supply them; left empty, start-up would
    // skip them without an error.
    f.check_server_status_async = [](page::AuthPage& p) { p.CheckServerStatusAsync(); };
    f.check_and_send_crash_reports_async = [](page::AuthPage& p) { p.CheckAndSendCrashReportsAsync(); };
    app_ = std::make_shared<App>(std::move(parts));
    // The operations look up the sign-in page when they are called, so they can be collected
    // before the services have created it.
    for (auto& op : app_->Operations()) ops_[op.name] = op.fn;
    app_->InitializeServices();
    return app_;
  }

  // Calls the operation's function directly, without a bridge, so errors come back as a Result. An
  // unknown name throws from at().
  Result<nlohmann::ordered_json> Call(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::array()) {
    return ops_.at(name)(args);
  }

  common::testutil::SettingsEnv env_;
  testing::LogCapture log_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  RecordingServer server_;
  std::shared_ptr<grpc::GrpcConnectionManager> manager_;
  std::shared_ptr<common::SettingsService> settings_;
  std::shared_ptr<Uploads> uploads_ = std::make_shared<Uploads>();
  std::shared_ptr<PageEvents> page_ = std::make_shared<PageEvents>();
  std::atomic<int> crash_reports_{0};
  // Starts at -1 to tell "never called" from 0, no account, and from 42, the signed-in one.
  std::atomic<int64_t> crash_report_account_{-1};
  std::shared_ptr<App> app_;
  std::map<std::string, host::Operation> ops_;
};

TEST_F(AppAuthTest, StoredKeyAcceptedStartsTheUploadServicesOnce) {
  Start(kKey);
  ASSERT_TRUE(log_.WaitFor("[App] Uploader services successfully started"));
  ASSERT_TRUE(log_.WaitFor("[App] Account ID cached at startup: 42"));
  ASSERT_TRUE(log_.WaitFor("[App] Checking for new crash reports..."));
  // A log line can come before the work around it has ended. Waiting for quiet threads makes the
  // counters final, so a second start of the uploads would show up below.
  ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());
  EXPECT_EQ(uploads_->starts, 1);
  EXPECT_EQ(*Call("IsOfflineMode"), false);
  EXPECT_EQ(*Call("GetAccountID"), 42);
  EXPECT_EQ(crash_reports_, 1);
  EXPECT_GE(crash_report_account_, 0);  // 42 or, before the check cached it, the stored data's (none)
  EXPECT_EQ(Call("CheckServerStatus")->at("status"), "ok");
}

TEST_F(AppAuthTest, StoredKeyRefusedAsksForSignInWhenThePageIsReady) {
  Start("secret-refused");
  ASSERT_TRUE(log_.WaitFor("[App] Emitting auth:required event"));
  ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());  // published by now
  // The event is already published but held back, because the page has not yet said that it is
  // ready.
  EXPECT_TRUE(page_->Events().empty());
  ASSERT_TRUE(Call("NotifyFrontendReady"));
  EXPECT_THAT(page_->Events(), ElementsAre(R"(auth:required {"reason":"Invalid auth key"})"));
  EXPECT_EQ(uploads_->starts, 0);
  // A refusal is an answer from the server, so it leads to a request to sign in and not to offline
  // mode.
  EXPECT_EQ(*Call("IsOfflineMode"), false);

  // The user signs in with a typed key; the link's next calls carry it.
  auto r = Call("ManualAuth", {kKey});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->at("success"), true);
  EXPECT_EQ(uploads_->starts, 1);
  EXPECT_EQ(*Call("GetAccountID"), 42);
  // Makes one fresh call, so that the last recorded ping shows which key the link uses after the
  // sign-in.
  ASSERT_TRUE(manager_->Ping());
  EXPECT_EQ(server_.Calls("ping").back().auth, kKey);

  ASSERT_TRUE(Call("Logout"));
  EXPECT_EQ(*Call("GetAccountID"), 0);
  EXPECT_FALSE(common::Get()->auth_key);
  ASSERT_TRUE(manager_->Progress(qv_recorder::ProgressProto()));
  // value_or treats a call recorded without a key and one with an empty key alike.
  EXPECT_EQ(server_.Calls("progress").back().auth.value_or(""), "") << "no key after sign-out";
  EXPECT_EQ(Call("ManualAuth", nlohmann::ordered_json::array()).error().Message(), "missing argument 0");
}

TEST_F(AppAuthTest, ServerDownAtStartGoesOfflineAndComesBack) {
  // Stopped after SetUp built the manager, so the manager has a proper address at which nobody
  // answers.
  server_.Stop();
  Start(kKey);
  ASSERT_TRUE(log_.WaitFor("[AuthPage] Offline mode enabled"));
  EXPECT_EQ(*Call("IsOfflineMode"), true);
  // The poll must already be waiting on the clock before time moves; otherwise the second would
  // pass unseen and no check would run.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(1s);
  ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());
  EXPECT_EQ(*Call("IsOfflineMode"), true);
  EXPECT_EQ(uploads_->starts, 0);

  ASSERT_TRUE(server_.Restart());
  // The poll goes back to waiting after its failed check, so the same wait is needed before the
  // second advance.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(1s);
  ASSERT_TRUE(log_.WaitFor("[AuthPage] Uploader services started successfully"));
  EXPECT_EQ(*Call("IsOfflineMode"), false);
  EXPECT_EQ(uploads_->starts, 1);
  // Coming back online also triggers one upload run, on top of the single start.
  EXPECT_EQ(uploads_->triggers, 1);
}

TEST_F(AppAuthTest, ShutdownEndsTheOfflinePoll) {
  server_.Stop();
  Start(kKey);
  ASSERT_TRUE(log_.WaitFor("[AuthPage] Offline mode enabled"));
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  app_->shutdown();
  // No thread waits on the clock any more once shutdown returns, so the poll has ended by then and
  // not some time later. TearDown calls shutdown a second time, so repeating it must do no harm.
  EXPECT_EQ(clock_->Waiters(), 0);
  EXPECT_EQ(*Call("IsOfflineMode"), true);
}

TEST_F(AppAuthTest, LaunchLinkWithoutASignInChangesNothing) {
  Start(std::nullopt);
  // Contains and not WaitFor: without a key the decision is made on the calling thread, so the
  // line must be there when Start returns.
  EXPECT_TRUE(log_.Contains("[App] No auth key - skipping server check"));
  auto st = app_->HandleURLCallback("quorvane://callback?key=secret-attacker");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sign-in callback refused: callback not initialized");
  // The key in the link was not stored, and the next check shows that the server was not asked
  // about it either.
  EXPECT_FALSE(settings_->GetAuthKey());
  EXPECT_EQ(server_.CallCount("check"), 0u);
  // The sign-in page exists here, but InitializeWindows was never called, so there is no main
  // window to bring up.
  EXPECT_EQ(Call("EnsureWindowVisibleForAuth").error().Message(), "main window not initialized");
}

}  // namespace
}  // namespace qv::app
