/*
 * Runs App's start-up, shutdown, uploader, updater and first-window logic against fakes that write
 * into one shared journal, so the order of calls across services can be compared as a plain list
 * of strings. Build puts the fakes and their factories into an App; a test then calls
 * InitializeServices, often clears the journal, and drives the step it is about. Results are read
 * from the journal, the captured log and the settings service. Time-outs run on a fake clock that
 * moves only when a test advances it. The last test needs no App and checks what the page is given
 * of the settings.
 */
#include "app/app.h"

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/settings.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app {
namespace {

using ::testing::ElementsAre;

// Every fake writes what is called on it, in order, to one journal.
class Journal {
 public:
  // Locked because entries can come from a thread other than the test's: one test runs the
  // shutdown on its own thread and polls the journal meanwhile.
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so a matcher or a search works on a fixed snapshot while
  // other threads go on adding.
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Lets a test drop the start-up entries, so that its expected list holds only the calls of the
  // step under test.
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// The virtual base lets a fake that also implements a service interface share one Service with it.
// The prefix in name_ tells the services apart in the journal, as in "mic.Start".
class FakeService : public virtual Service {
 public:
  FakeService(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  Status Start() override {
    j_.Add(name_ + ".Start");
    return Ok();
  }
  Status Stop() override {
    j_.Add(name_ + ".Stop");
    // The entry above is written before the wait, so a test can see that the stop was reached
    // although it has not returned. The predicate also covers a Release that came first.
    if (block_stop) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    return Ok();
  }
  // Sets the flag under the lock, so a waiter between its check and its sleep cannot miss the
  // wake-up. The flag stays set, and later stops pass at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // A plain bool, so it must be set before the thread that calls Stop is started.
  bool block_stop = false;

 protected:
  Journal& j_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Start and Stop forward to FakeService, so a call through either base writes the same
// "registry.Start" or "registry.Stop" entry.
class FakeRegistry final : public FakeService, public RegistryService {
 public:
  using FakeService::FakeService;
  Status Start() override { return FakeService::Start(); }
  Status Stop() override { return FakeService::Stop(); }
  // A null registry is enough here, as FakeUploads ignores the one it receives.
  std::shared_ptr<recorder::info::Recordings> Registry() override { return nullptr; }
};

class FakeSleep final : public FakeService, public SleepDetectorService {
 public:
  using FakeService::FakeService;
  Status Start() override { return FakeService::Start(); }
  Status Stop() override { return FakeService::Stop(); }
  // Journaled so that the start-up test can check that the bus is set before "sleep.Start".
  void SetEventBus() override { j_.Add("sleep.SetEventBus"); }
};

class FakePerf final : public FakeService, public PerfLoggerService {
 public:
  using FakeService::FakeService;
  Status Start() override { return FakeService::Start(); }
  Status Stop() override { return FakeService::Stop(); }
  std::string LogPath() const override { return "/logs/perf_x.log"; }
};

// Keeps just the update-available callback, which a test calls in the updater's place; the other
// two are recorded as set and then dropped.
class FakeUpdater final : public FakeService, public UpdaterService {
 public:
  using FakeService::FakeService;
  Status Start() override { return FakeService::Start(); }
  Status Stop() override { return FakeService::Stop(); }
  void SetUpdateAvailableCallback(std::function<void(const nlohmann::ordered_json&)> cb) override {
    j_.Add("updater.SetUpdateAvailableCallback");
    available = std::move(cb);
  }
  void SetProgressCallback(std::function<void(int64_t, int64_t, double)>) override {
    j_.Add("updater.SetProgressCallback");
  }
  void SetStateChangeCallback(std::function<void(const std::string&)>) override {
    j_.Add("updater.SetStateChangeCallback");
  }
  std::function<void(const nlohmann::ordered_json&)> available;
};

// A recording that is only a flag. Tests may set the flag directly, which simulates a running
// recording without a StartRecording entry in the journal.
class FakeRecording final : public RecordingService {
 public:
  explicit FakeRecording(Journal& j) : j_(j) {}
  Status StartRecording(bool offline) override {
    j_.Add(fmt::format("recording.StartRecording({})", offline));
    recording = true;
    return Ok();
  }
  bool IsRecording() override { return recording; }
  // The end value goes into the entry, so the shutdown test can check that 0 is passed.
  Status StopRecordingAt(int64_t end) override {
    j_.Add(fmt::format("recording.StopRecordingAt({})", end));
    recording = false;
    return Ok();
  }
  int64_t RecordingStartMs() override { return recording ? 1 : 0; }
  Status StartScreencast() override { return Fail("no screen video in this test"); }
  Status StopScreencast() override { return Ok(); }
  bool IsScreencastActive() override { return false; }
  // Atomic because the test's thread and a thread running the shutdown can both touch it.
  std::atomic<bool> recording{false};

 private:
  Journal& j_;
};

class FakeUploads final : public UploadService {
 public:
  explicit FakeUploads(Journal& j) : j_(j) {}
  // Of the three arguments only the client name is recorded; it shows whether the name was already
  // settled when the uploader was set up.
  void InitializeUploaderManager(std::shared_ptr<recorder::info::Recordings>, std::shared_ptr<grpc::GrpcClient>,
                                 const common::RecorderSettings& s) override {
    j_.Add("uploads.InitializeUploaderManager(" + s.client_name.value_or("") + ")");
  }
  void SetBackgroundGrpcClient(std::shared_ptr<grpc::GrpcClient>) override { j_.Add("uploads.SetBackgroundGrpcClient"); }
  Status StartBackground() override {
    j_.Add("uploads.StartBackground");
    return Ok();
  }
  void TriggerBackground() override { j_.Add("uploads.TriggerBackground"); }
  Status StopBackground() override {
    j_.Add("uploads.StopBackground");
    return Ok();
  }
  // Fails on purpose: the shutdown test uses it to show that one failed step is logged and the
  // later steps still run.
  Status ShutdownUploaderManager() override {
    j_.Add("uploads.ShutdownUploaderManager");
    return Fail("uploader stuck");
  }

 private:
  Journal& j_;
};

class FakeConnection final : public ConnectionService {
 public:
  explicit FakeConnection(Journal& j) : j_(j) {}
  // The provider is kept so that a test can ask it for the key again after the settings have
  // changed.
  void SetAuthKeyProvider(std::shared_ptr<grpc::AuthKeyProvider> p) override {
    j_.Add("grpc.SetAuthKeyProvider");
    provider = std::move(p);
  }
  void StartHealthCheck() override { j_.Add("grpc.StartHealthCheck"); }
  Status Close() override {
    j_.Add("grpc.Close");
    return Ok();
  }
  std::shared_ptr<grpc::GrpcClient> Client() override { return nullptr; }
  std::shared_ptr<common::LogSender> Sender() override { return nullptr; }
  std::shared_ptr<grpc::AuthKeyProvider> provider;

 private:
  Journal& j_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array. Both
    // variables are pointed into the new folder before Build creates the settings service.
    char tmpl[] = "/tmp/qv-app-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    ::setenv("CONFIG_FILE", (root_ / "settings.json").c_str(), 1);
  }
  void TearDown() override {
    // The fixture gives up its App before the folder is removed, so App can end while its files
    // still exist.
    app_.reset();
    ::unsetenv("CONFIG_FILE");
    std::filesystem::remove_all(root_);
  }

  // Creates a fresh App in app_ and returns the same pointer. It starts nothing: the journal is
  // empty until a test calls into App.
  std::shared_ptr<App> Build(common::RecorderSettings settings = common::NewRecorderSettings()) {
    settings_ = common::NewSettingsService(std::move(settings));
    AppParts parts;
    parts.settings = settings_;
    parts.event_bus = service::eventbus::New();
    // The chained assignment keeps a pointer of the fake's own type in the fixture, while App gets
    // the same object through its interface.
    parts.recordings = registry_ = std::make_shared<FakeRegistry>(j_, "registry");
    parts.uploads = std::make_shared<FakeUploads>(j_);
    parts.recording_manager = recording_ = std::make_shared<FakeRecording>(j_);
    parts.sleep_detector = std::make_shared<FakeSleep>(j_, "sleep");
    parts.perf_logger = std::make_shared<FakePerf>(j_, "perf");
    parts.updater = updater_ = std::make_shared<FakeUpdater>(j_, "updater");
    parts.clock = clock_;
    auto& f = parts.factories;
    // Only the call is recorded. App receives a null auth service and must start without one.
    f.new_auth_service = [this] {
      j_.Add("new AuthService");
      return nullptr;
    };
    // Keeps the is_recording function from the shell, so the test can call it later as the
    // detector would.
    f.new_mic_activity_detector = [this](const GuardShell& shell) {
      is_recording_fn_ = shell.is_recording;
      j_.Add("new MicActivityDetector");
      return std::make_shared<FakeService>(j_, "mic");
    };
    // The suspend, inactivity and device factories write no "new" entry, so these three first
    // appear in the journal with their Start.
    f.new_suspend_handler = [this](const GuardShell&) { return std::make_shared<FakeService>(j_, "suspend"); };
    f.new_inactivity_handler = [this](const GuardShell&) { return std::make_shared<FakeService>(j_, "inactivity"); };
    f.new_device_error_handler = [this](const GuardShell& shell) {
      guard_panel_ = shell.panel;
      return device_error_ = std::make_shared<FakeService>(j_, "device");
    };
    // Flattens the configuration into one entry. A missing client name would show as "-", which
    // makes a connection opened too early visible in the comparison.
    f.init_connection = [this](const grpc::GrpcConfig& c) {
      j_.Add(fmt::format("grpc.InitManager({}, {}, {}, {}, {})", c.GrpcURL, c.ClientName.value_or("-"), c.OSVersion,
                         c.BuildNumber, c.BuildDate));
      return connection_ = std::make_shared<FakeConnection>(j_);
    };
    // Returns a null client, so the entry with the client name is the whole effect.
    f.new_rest_client = [this](const common::RecorderSettings& s) {
      j_.Add("new RestClient(" + s.client_name.value_or("") + ")");
      return std::shared_ptr<rest::RestClient>();
    };
    // The page is a real AuthPage with the options App passes; the server and crash-report checks
    // below are replaced by journal entries.
    f.new_auth_page = [this](page::AuthPageOptions o) {
      j_.Add("new AuthPage");
      return std::make_shared<page::AuthPage>(std::move(o));
    };
    f.check_server_status_async = [this](page::AuthPage&) { j_.Add("checkServerStatusAsync"); };
    f.check_and_send_crash_reports_async = [this](page::AuthPage&) { j_.Add("checkAndSendCrashReportsAsync"); };
    f.stop_tray_updates = [this] { j_.Add("tray.StopUpdates"); };
    f.set_remote_log_sender = [this](std::shared_ptr<common::LogSender>) { j_.Add("SetRemoteLogSender"); };
    f.stop_logging = [this] { j_.Add("StopLogging"); };
    // Fixed system and build values make the expected InitManager entry independent of the
    // machine.
    f.os_version = [] { return "Linux 6.1.0"; };
    f.build_version_and_date = [] { return std::make_pair(std::string("1.2.3"), std::string("2026-12-01T10:00:00")); };
    app_ = std::make_shared<App>(std::move(parts));
    return app_;
  }

  std::filesystem::path root_;
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  // Declared before the pointers to the fakes and App, which refer to it, so it is destroyed after
  // them.
  Journal j_;
  std::shared_ptr<common::SettingsService> settings_;
  std::shared_ptr<App> app_;
  std::shared_ptr<FakeRegistry> registry_;
  std::shared_ptr<FakeRecording> recording_;
  std::shared_ptr<FakeUpdater> updater_;
  std::shared_ptr<FakeService> device_error_;
  std::shared_ptr<FakeConnection> connection_;
  std::function<bool()> is_recording_fn_;
  std::shared_ptr<module::PanelController> guard_panel_;
};

// Starts with a key and an address but no client name, so the start-up has to generate the name
// and save it before opening the connection.
TEST_F(AppTest, ServicesStartInOrderWithTheClientNameBeforeTheConnection) {
  auto settings = common::NewRecorderSettings();
  settings.auth_key = "secret-key";
  settings.grpc_url = "https://rec.example:443";
  qv::testing::LogCapture log;
  Build(settings)->InitializeServices();

  std::string name = settings_->Get().client_name.value_or("");
  EXPECT_EQ(name, common::GenerateDefaultClientName());
  // The same name in the connection, REST client and uploader entries shows that it was settled
  // before all three. The updater's callbacks are set before "updater.Start", so an update found
  // at once already has a receiver.
  EXPECT_THAT(j_.Entries(),
              ElementsAre("new AuthService", "new MicActivityDetector", "registry.Start", "mic.Start", "perf.Start",
                          "sleep.SetEventBus", "sleep.Start", "suspend.Start", "inactivity.Start", "device.Start",
                          fmt::format("grpc.InitManager(https://rec.example:443, {}, Linux 6.1.0, 1.2.3, "
                                      "2026-12-01T10:00:00)",
                                      name),
                          "grpc.SetAuthKeyProvider", "grpc.StartHealthCheck", "new RestClient(" + name + ")",
                          "uploads.InitializeUploaderManager(" + name + ")", "uploads.SetBackgroundGrpcClient",
                          "SetRemoteLogSender", "new AuthPage", "checkServerStatusAsync",
                          "checkAndSendCrashReportsAsync", "updater.SetUpdateAvailableCallback",
                          "updater.SetProgressCallback", "updater.SetStateChangeCallback", "updater.Start"));
  EXPECT_TRUE(log.Contains("[App] Generated default client name: " + name));
  EXPECT_TRUE(log.Contains("[App] Perf logger started, logging to /logs/perf_x.log"));
  // The key is in the settings all through the start-up, but must not appear in the log.
  EXPECT_FALSE(log.Contains("secret-key"));

  // The connection reads the key from the settings service at each call.
  ASSERT_TRUE(connection_->provider);
  EXPECT_EQ(connection_->provider->GetAuthKey(), "secret-key");
  // Saving a new key after the connection exists shows that the provider did not copy the old one
  // at start-up.
  ASSERT_TRUE(settings_->Save([](common::RecorderSettings& s) { s.auth_key = "new-key"; }));
  EXPECT_EQ(connection_->provider->GetAuthKey(), "new-key");

  // The detector's recording-state function follows the recording manager.
  EXPECT_FALSE(is_recording_fn_());
  // Changing the fake directly proves that the function asks the manager at each call: false
  // before this line, true after it.
  recording_->recording = true;
  EXPECT_TRUE(is_recording_fn_());
  // The device-error guard sees App's panel.
  ASSERT_TRUE(guard_panel_);
  EXPECT_EQ(guard_panel_->IsPanelVisible(), app_->IsPanelWindowVisible());
}

// With a client name given, nothing is generated and "Desk" stays as it was. The missing key drops
// only the server check from what is counted here.
TEST_F(AppTest, WithoutAKeyTheServerCheckIsSkipped) {
  auto settings = common::NewRecorderSettings();
  settings.client_name = "Desk";
  qv::testing::LogCapture log;
  Build(settings)->InitializeServices();
  auto e = j_.Entries();
  EXPECT_EQ(std::count(e.begin(), e.end(), "checkServerStatusAsync"), 0);
  EXPECT_TRUE(log.Contains("[App] No auth key - skipping server check"));
  EXPECT_FALSE(log.Contains("Generated default client name"));
  EXPECT_EQ(settings_->Get().client_name, "Desk");
}

// The recording ends while the registry, the uploads and the connection are still running, and the
// connection closes last. Steps after the failing uploader appear in the list, so an error does
// not cut the shutdown short.
TEST_F(AppTest, ShutdownStopsInOrderOnceWithTheRecordingFirst) {
  Build()->InitializeServices();
  j_.Clear();
  recording_->recording = true;
  qv::testing::LogCapture log;
  app_->shutdown();
  EXPECT_THAT(j_.Entries(),
              ElementsAre("tray.StopUpdates", "recording.StopRecordingAt(0)", "mic.Stop", "perf.Stop",
                          "suspend.Stop", "inactivity.Stop", "device.Stop", "sleep.Stop", "registry.Stop",
                          "uploads.StopBackground", "uploads.ShutdownUploaderManager", "updater.Stop", "StopLogging",
                          "grpc.Close"));
  EXPECT_TRUE(log.Contains("[App] Shutdown: Error shutting down uploader: uploader stuck"));
  EXPECT_TRUE(log.Contains("[App] Shutdown: Cleanup completed"));

  // The journal is cleared so that an empty list proves the second call reached no service.
  j_.Clear();
  app_->shutdown();
  EXPECT_TRUE(j_.Entries().empty());
  EXPECT_TRUE(log.Contains("[App] Shutdown: Already shutting down, ignoring duplicate call"));
}

// Builds App by hand with just settings and an event bus: no services, no clock and no factories.
// Start-up and shutdown must both get through by skipping what is absent.
TEST_F(AppTest, ShutdownWithoutOptionalServicesSkipsTheirSteps) {
  settings_ = common::NewSettingsService(common::NewRecorderSettings());
  AppParts parts;
  parts.settings = settings_;
  parts.event_bus = service::eventbus::New();
  app_ = std::make_shared<App>(std::move(parts));
  qv::testing::LogCapture log;
  app_->InitializeServices();
  app_->shutdown();
  EXPECT_FALSE(log.Contains("Stopping perf logger"));
  EXPECT_FALSE(log.Contains("Stopping update service"));
  EXPECT_TRUE(log.Contains("[App] Shutdown: Cleanup completed"));
  // Without a connection the upload services cannot start.
  app_->startUploaderServices();
  EXPECT_TRUE(log.Contains("[App] Uploader services cannot start before the services run, skipping"));
}

// One step blocks in its stop while the shutdown waits on the fake clock; the test moves the clock
// past the limit and expects the remaining steps to run.
TEST_F(AppTest, AStuckStepDoesNotHoldUpTheShutdown) {
  Build()->InitializeServices();
  device_error_->block_stop = true;
  qv::testing::LogCapture log;
  std::thread shutdown([&] { app_->shutdown(); });  // the device guard's stop never returns by itself
  // Polls in real time for up to 1000 rounds of 5 ms, about five seconds, because the fake clock
  // does not move by itself.
  auto entries_until = [&](const std::string& entry) {
    for (int i = 0; i < 1000; ++i) {
      auto e = j_.Entries();
      if (std::find(e.begin(), e.end(), entry) != e.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(entries_until("device.Stop"));
  // The clock may be advanced only once the shutdown is waiting on it. Advancing earlier would
  // start the ten seconds from the later time, and join would hang.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(std::chrono::seconds(10));
  shutdown.join();
  EXPECT_TRUE(log.Contains("[App] Shutdown: device error handler did not finish within 10s, going on"));
  EXPECT_TRUE(log.Contains("[App] Shutdown: Cleanup completed"));
  auto e = j_.Entries();
  // "grpc.Close" is the final step of the order, so finding it shows that the shutdown went on to
  // its end.
  EXPECT_NE(std::find(e.begin(), e.end(), "grpc.Close"), e.end());
  // Frees the abandoned stop, which is still waiting on the fake's mutex and condition variable.
  device_error_->Release();
}

// Start-up has already set the uploader manager up once, so the journal is cleared first. The list
// covers both calls, which shows that the second one added nothing.
TEST_F(AppTest, UploaderServicesStartOnce) {
  Build()->InitializeServices();
  j_.Clear();
  qv::testing::LogCapture log;
  app_->startUploaderServices();
  app_->startUploaderServices();
  std::string name = settings_->Get().client_name.value_or("");
  EXPECT_THAT(j_.Entries(), ElementsAre("uploads.InitializeUploaderManager(" + name + ")",
                                        "uploads.SetBackgroundGrpcClient", "uploads.StartBackground",
                                        "uploads.TriggerBackground"));
  EXPECT_TRUE(log.Contains("[App] Uploader services already started, skipping"));
}

// The updater's field names change on the way to the page: build_date becomes buildDate, msi_size
// 42 becomes packageSize 42, and ready is added. The text comparison also fixes the order of the
// fields.
TEST_F(AppTest, UpdaterCallbacksPublishTheUpdateEvents) {
  Build()->InitializeServices();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  ASSERT_TRUE(app_->EventBus()->SubscribePrefix("update:", [&](const service::eventbus::Event& e) {
    std::lock_guard lock(mu);
    got.push_back(e.Name + " " + e.Data.at(0).dump());
    cv.notify_all();
  }));
  // Called before the lock below is taken, so the subscriber can lock mu even if the event is
  // delivered on this thread.
  updater_->available(nlohmann::ordered_json{{"version", "2.0.0"}, {"build_date", "2026-12-10"}, {"msi_size", 42}});
  std::unique_lock lock(mu);
  // Waits on real time, with the predicate covering an event that arrived before the wait began.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0], R"(update:available {"version":"2.0.0","buildDate":"2026-12-10","packageSize":42,"ready":true})");
}

// The rows show the order of precedence: a missing key wins over autostart, and a first launch
// with a key also wins over it. Only the last row leaves the panel showing.
TEST_F(AppTest, InitialWindowsFollowKeyFirstLaunchAndAutostart) {
  struct Case {
    bool key, first_launch, autostart;
    bool hide_panel, show_main, panel_visible;
    const char* line;
  } cases[] = {
      {false, false, true, true, true, false, "[App] No auth_key - will show main window for login"},
      {true, true, true, true, true, false, "[App] First launch detected - will show main window for welcome"},
      {true, false, true, true, false, false, "[App] Autostart mode - hiding all windows (tray only)"},
      {true, false, false, false, false, true, "[App] Normal launch - showing panel window"},
  };
  Build();
  for (const auto& c : cases) {
    // One App serves the whole table, so the saved flag is reset for each row. Otherwise the first
    // row's true would remain and fail the second row, which expects false.
    ASSERT_TRUE(app_->SetFirstLaunch(false));
    qv::testing::LogCapture log;
    // Autostart is passed before first_launch, the reverse of the table's columns. All three are
    // bools, so a swap would still compile.
    auto w = app_->determineInitialWindowVisibility(c.key, c.autostart, c.first_launch);
    EXPECT_EQ(w.hide_panel_after_show, c.hide_panel) << c.line;
    EXPECT_EQ(w.show_main_window, c.show_main) << c.line;
    EXPECT_EQ(app_->IsPanelWindowVisible(), true) << "the panel page keeps its own flag until initialised";
    EXPECT_TRUE(log.Contains(c.line));
    // Without a key the first-launch flag is written.
    EXPECT_EQ(settings_->Get().app_settings.first_launch, !c.key) << c.line;
  }
}

// Covers three states of the key. Set gives an empty text and true, absent gives no auth_key field
// and false, and empty gives an empty text and false.
TEST_F(AppTest, ThePageGetsTheSettingsWithoutTheKey) {
  auto settings = common::NewRecorderSettings();
  settings.auth_key = "secret-key";
  auto page = page::SettingsForPage(settings);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["auth_key"], "");
  EXPECT_EQ((*page)["auth_key_set"], true);
  // Searches the whole serialized text, so the key cannot slip through under another field's name.
  EXPECT_EQ(page->dump().find("secret-key"), std::string::npos);
  // The JSON type keeps its fields in order, so the first one can be checked by position.
  EXPECT_EQ(page->begin().key(), "mver");
  settings.auth_key.reset();
  EXPECT_FALSE(page::SettingsForPage(settings)->contains("auth_key"));
  EXPECT_EQ((*page::SettingsForPage(settings))["auth_key_set"], false);
  settings.auth_key = "";
  EXPECT_EQ((*page::SettingsForPage(settings))["auth_key"], "");
  EXPECT_EQ((*page::SettingsForPage(settings))["auth_key_set"], false);
}

}  // namespace
}  // namespace qv::app
