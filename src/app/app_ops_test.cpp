// The windows, recording, settings and update operations as the page calls
// them: through the headless host's bridge, by FNV-1a id, in the JSON wire
// form, against recording fakes of the services.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/host/headless/headless_host.h"
#include "app/host/headless/test_client.h"
#include "common/settings.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Keeps just enough state to refuse calls made in the wrong order: a second start while recording,
// a screencast without a recording, and a stop of a screencast that is not running. A mutex guards
// all of it, so the test may inspect the fake whichever thread an operation runs on.
class FakeRecording final : public RecordingService {
 public:
  explicit FakeRecording(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  Status StartRecording(bool offline) override {
    std::lock_guard lock(mu_);
    // Logged before the check, so a refused start appears in Calls() as well.
    calls.push_back(fmt::format("StartRecording({})", offline));
    if (recording_) return Fail("recording already active");
    recording_ = true;
    // The time comes from the test's fake clock, so a recording's length is exactly what the test
    // advances.
    start_ms_ = clock_->NowUnixMilli();
    return Ok();
  }
  bool IsRecording() override {
    std::lock_guard lock(mu_);
    return recording_;
  }
  // Succeeds even when idle, and logs the call each time. The second StopRecording row relies on
  // this to get a null result instead of an error.
  Status StopRecordingAt(int64_t end) override {
    std::lock_guard lock(mu_);
    calls.push_back(fmt::format("StopRecordingAt({})", end));
    recording_ = false;
    return Ok();
  }
  // Zero means that nothing is recording, whatever start time the last recording left behind.
  int64_t RecordingStartMs() override {
    std::lock_guard lock(mu_);
    return recording_ ? start_ms_ : 0;
  }
  Status StartScreencast() override {
    std::lock_guard lock(mu_);
    // The active recording is a precondition, and the row that calls StartScreencast before
    // StartRecording expects this text back.
    if (!recording_) return Fail("cannot start screencast: recording is not active");
    screencast_ = true;
    return Ok();
  }
  Status StopScreencast() override {
    std::lock_guard lock(mu_);
    if (!screencast_) return Fail("screencast is not active");
    screencast_ = false;
    return Ok();
  }
  bool IsScreencastActive() override {
    std::lock_guard lock(mu_);
    return screencast_;
  }
  // Returns a copy made under the lock. The table leaves six entries: two starts, the second
  // refused, two stops, the start made by StartRecordingWithPanelSwitch, and its stop.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::vector<std::string> calls;
  bool recording_ = false, screencast_ = false;
  int64_t start_ms_ = 0;
};

// Answers with fixed values and touches nothing on the machine. Only the autostart switch has
// state, so the test can compare the system side with what the settings say.
class FakeOS final : public common::system::OS {
 public:
  Result<bool> CheckIsRunning() override { return false; }
  Result<bool> CheckMicActivity() override { return false; }
  Result<std::vector<common::system::MonitorInfo>> GetAvailableMonitors() override {
    // One primary 2560 by 1440 monitor at the origin with scale 2.0. The GetAvailableMonitors row
    // spells out the same numbers as JSON, so the two must change together.
    return std::vector<common::system::MonitorInfo>{{2560, 1440, 0, 0, true, 2.0}};
  }
  Result<std::string> GetLocalDataFolder() override { return std::string("/tmp"); }
  Result<common::system::MonitorInfo> GetMonitorInfo(int) override { return Fail("no monitors found"); }
  Status Release() override { return Ok(); }
  Status RemoveAutostart() override {
    autostart = false;
    return Ok();
  }
  Status RestartApplication() override { return Ok(); }
  Status SetupAutostart() override {
    autostart = true;
    return Ok();
  }
  // Atomic because the test reads it directly, without a lock, after operations have changed it.
  std::atomic<bool> autostart{false};
};

// An updater with a fixed answer for each step, whose download fails verification. That
// combination lets the test see whether ApplyUpdate is reached at all after a refusal.
class FakeUpdates final : public page::UpdateControl {
 public:
  Result<page::UpdateCheck> CheckForUpdate(Duration) override {
    // The manifest is free-form JSON passed through unchanged, so "version" and "msi_size" must
    // reach the page in this order.
    return page::UpdateCheck{Json{{"version", "2.0.0"}, {"msi_size", 77}}, true};
  }
  Result<std::string> DownloadUpdate(Duration) override { return std::string("/tmp/quorvane_2.0.0_amd64.deb"); }
  // Always fails, so the ApplyUpdate operation has to stop here. The table looks for this text in
  // the answer and checks that applied is still false.
  Status VerifyReadyToInstall() override { return Fail("downloaded update failed verification: SHA256 mismatch"); }
  Status ApplyUpdate() override {
    applied = true;
    return Ok();
  }
  std::string GetState() override { return "ready"; }
  // 512 of 1024 bytes is 50 percent; the page sees it as 50.0.
  page::UpdateProgress GetDownloadProgress() override { return {512, 1024, 50}; }
  std::optional<page::ManifestSummary> GetCurrentManifest() override {
    return page::ManifestSummary{"2.0.0", "2026-12-01", 77};
  }
  std::atomic<bool> applied{false};
};

// Runs a real App behind a headless host and speaks to it over a WebSocket, as the page does. Only
// the recording, system, update and clock parts are fakes, and the fixture keeps pointers to them
// so that tests can check effects as well as answers.
class AppOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-app-ops-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("CONFIG_FILE", (root_ / "settings.json").c_str(), 1);
    // CONFIG_FILE already points into the temporary directory here, so whatever reads it from now
    // on stays off the user's own settings.
    auto s = common::NewRecorderSettings();
    s.storage.recordings_folder = (root_ / "recordings").string();
    // A stored key together with first_launch false makes the panel show after start-up, which the
    // debounce test relies on. The text is also searched for in the GetSettings answer to prove
    // that it is not sent.
    s.auth_key = "the-account-key";
    s.app_settings.first_launch = false;
    settings_ = common::NewSettingsService(s);

    AppParts parts;
    parts.settings = settings_;
    parts.event_bus = service::eventbus::New();
    parts.recording_manager = recording_;
    parts.clock = clock_;
    parts.os = os_;
    parts.update_control = updates_;
    // Must be a shared_ptr: Operations() calls weak_from_this() on the App.
    app_ = std::make_shared<App>(std::move(parts));

    host::HostOptions options;
    // The operations are collected before the host exists, because the host takes them with its
    // options. The windows reach App only afterwards, through InitializeWindows.
    options.operations = app_->Operations();
    options.logger = [](std::string_view) {};
    auto host = host::headless::NewHeadlessHost(std::move(options));
    // A fatal failure in SetUp leaves it at once, and GoogleTest then skips the test body, so no
    // test runs without a host.
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::shared_ptr<host::headless::HeadlessHost>(std::move(*host));
    // The main window starts hidden and the panel does not, the state from which the window rows
    // begin.
    host::WindowOptions main_options{.title = "Quorvane", .url = "/?mode=main", .hidden = true};
    host::WindowOptions panel_options{.title = "Quorvane Panel", .url = "/?mode=panel"};
    main_window_ = *host_->NewWindow(main_options);
    panel_window_ = *host_->NewWindow(panel_options);
    app_->InitializeWindows(host_, main_window_, panel_window_);

    client_ = std::make_unique<host::headless::testing::Client>(host_->Port());
    // The upgrade request carries the host's token and an Origin with the host's own port, as a
    // page served by this host would send. Status 101 means that the connection now speaks
    // WebSocket, so SendText works only after this check.
    client_->Send(fmt::format(
        "GET /__qv/ws?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: http://127.0.0.1:{}\r\n\r\n",
        host_->Token(), host_->Port(), host_->Port()));
    ASSERT_TRUE(client_->ReadHead().starts_with("HTTP/1.1 101"));
  }
  // The client goes first, so no call is in flight from the test while App and the host are taken
  // down. App can go before the host because the operations hold it only weakly. The directory is
  // removed last, when nothing built on it is still being torn down.
  void TearDown() override {
    client_.reset();
    app_.reset();
    host_.reset();
    ::unsetenv("CONFIG_FILE");
    std::filesystem::remove_all(root_);
  }

  // Calls the operation by its id; answers the result message. Events that
  // arrive meanwhile are kept in events_.
  Json Call(std::string_view name, const Json& args = Json::array()) {
    // A fresh number for each call ties the answer to its request; the loop below skips an answer
    // with any other number.
    int seq = ++seq_;
    // The id goes out as a bare JSON number and the arguments as an array, so args must already be
    // an array, even for one value.
    client_->SendText(fmt::format(R"({{"t":"call","seq":{},"id":{},"args":{}}})", seq, host::OperationID(name),
                                  args.dump()));
    for (;;) {
      std::string text = client_->ReadText();
      // An empty read ends the wait with a null value. The caller's check of "ok" then fails,
      // where the loop would otherwise go on reading.
      if (text.empty()) return Json();
      Json m = Json::parse(text);
      // Events share the connection with answers and may arrive before the awaited one. They are
      // kept in order of arrival, so a test can compare the sequence at its end.
      if (m["t"] == "event") {
        events_.push_back(m);
        continue;
      }
      if (m["seq"] == seq) return m;
    }
  }

  std::filesystem::path root_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<common::SettingsService> settings_;
  // Built from clock_, so it must stay declared after it: members are initialized in the order of
  // declaration.
  std::shared_ptr<FakeRecording> recording_ = std::make_shared<FakeRecording>(clock_);
  std::shared_ptr<FakeOS> os_ = std::make_shared<FakeOS>();
  std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
  std::shared_ptr<App> app_;
  std::shared_ptr<host::headless::HeadlessHost> host_;
  std::shared_ptr<host::Window> main_window_, panel_window_;
  std::unique_ptr<host::headless::testing::Client> client_;
  std::vector<Json> events_;
  int seq_ = 0;
};

// The rows run in order against one App and each builds on the state the earlier ones left.
// GetRecordingDuration answers 5 only because the StartRecording row has advanced the clock, so a
// row that is moved or inserted can change what later rows should expect.
TEST_F(AppOpsTest, EveryOperationAnswersInTheWireForm) {
  // Each row: the call, then what the page receives: "=<json>" for a result,
  // "!<text>" for a failure whose message contains the text; then the effect.
  struct Row {
    std::string name;
    Json args;
    std::string want;
    std::function<void()> effect;
  };
  auto contains = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  // Braces around a value make the argument array: Json{7} is [7], which UpdateClientName refuses
  // because it wants text at position 0.
  std::vector<Row> rows = {
      // Windows and the page's life cycle.
      {"NotifyFrontendReady", Json::array(), "=null", nullptr},
      {"ShowMainWindow", Json::array(), "=null", [&] { EXPECT_TRUE(main_window_->IsShown()); }},
      {"HideMainWindow", Json::array(), "=null", [&] { EXPECT_FALSE(main_window_->IsShown()); }},
      {"ToggleMainWindow", Json::array(), "=null", [&] { EXPECT_TRUE(main_window_->IsShown()); }},
      {"ToggleMainWindow", Json::array(), "=null", [&] { EXPECT_FALSE(main_window_->IsShown()); }},
      {"ShowMainWindow", Json::array(), "=null", nullptr},
      {"HideWindow", Json::array(), "=null", [&] { EXPECT_FALSE(main_window_->IsShown()); }},
      {"BringMainWindowToFront", Json::array(), "=null", [&] { EXPECT_FALSE(main_window_->IsShown()); }},
      {"HidePanelWindow", Json::array(), "=null", [&] { EXPECT_FALSE(panel_window_->IsShown()); }},
      {"IsPanelWindowVisible", Json::array(), "=false", nullptr},
      {"ShowPanelWindow", Json::array(), "=null", [&] { EXPECT_TRUE(panel_window_->IsShown()); }},
      {"IsPanelWindowVisible", Json::array(), "=true", nullptr},
      {"InitializeWindows", Json::array(), "!runs only at the program's start", nullptr},
      {"InitializeServices", Json::array(), "!runs only at the program's start", nullptr},
      {"SetupSystemTray", Json::array(), "!runs only at the program's start", nullptr},

      // Recording.
      {"GetRecordingDuration", Json::array(), "=0", nullptr},
      {"IsRecording", Json::array(), "=false", nullptr},
      {"StartScreencast", Json::array(), "!cannot start screencast: recording is not active", nullptr},
      {"StartRecording", Json::array(), "=null", [&] { clock_->Advance(5500ms); }},
      {"StartRecording", Json::array(), "!recording already active", nullptr},
      {"IsRecording", Json::array(), "=true", nullptr},
      {"GetRecordingDuration", Json::array(), "=5", nullptr},
      {"StartScreencast", Json::array(), "=null", nullptr},
      {"IsScreencastActive", Json::array(), "=true", nullptr},
      {"StopScreencast", Json::array(), "=null", nullptr},
      {"StopScreencast", Json::array(), "!screencast is not active", nullptr},
      {"StopRecording", Json::array(), "=null", nullptr},
      {"StopRecording", Json::array(), "=null", nullptr},  // idle: still no error
      {"GetRecordingDuration", Json::array(), "=0", nullptr},
      {"HidePanelWindow", Json::array(), "=null", nullptr},
      {"StartRecordingWithPanelSwitch", Json::array(), "=null", [&] { EXPECT_TRUE(panel_window_->IsShown()); }},
      {"StopRecording", Json::array(), "=null", nullptr},
      {"ContinueRecording", Json::array(), "=null", nullptr},
      {"TestMicActivityAlert", Json::array(), "=null", nullptr},

      // Settings and application.
      {"GetClientName", Json::array(), "=\"\"", nullptr},
      {"UpdateClientName", Json{"desk-7"}, "=null", nullptr},
      {"UpdateClientName", Json{7}, "!argument 0: expected text", nullptr},
      {"GetClientName", Json::array(), "=\"desk-7\"", nullptr},
      {"SaveSettings", Json{Json{{"video_recording", {{"start_by_default", true}}}}}, "=null",
       [&] { EXPECT_TRUE(settings_->Get().video_recording.start_by_default); }},
      {"SaveSettings", Json{Json{{"video_recording", {{"codecs", "mp3"}}}}}, "!video_recording.codecs must be",
       [&] { EXPECT_EQ(settings_->Get().video_recording.codecs, "opus-vp9"); }},
      {"SaveSettings", Json::array(), "!missing argument 0", nullptr},
      {"SetFirstLaunch", Json{true}, "=null", [&] { EXPECT_TRUE(settings_->Get().app_settings.first_launch); }},
      {"ClearFirstLaunch", Json::array(), "=null", [&] { EXPECT_FALSE(settings_->Get().app_settings.first_launch); }},
      {"IsAutostartMode", Json::array(), "=false", nullptr},
      {"EnableAutostart", Json::array(), "=null",
       [&] { EXPECT_TRUE(os_->autostart && settings_->Get().app_settings.start_app_on_boot); }},
      {"DisableAutostart", Json::array(), "=null",
       [&] { EXPECT_FALSE(os_->autostart || settings_->Get().app_settings.start_app_on_boot); }},
      {"SetAutostartEnabledInSettings", Json{true}, "=null",
       [&] { EXPECT_TRUE(!os_->autostart && settings_->Get().app_settings.start_app_on_boot); }},
      {"GetAvailableMonitors", Json::array(),
       R"(=[{"width":2560,"height":1440,"x":0,"y":0,"is_primary":true,"scale_factor":2.0}])", nullptr},
      {"GetUploadStats", Json::array(),
       R"(={"active_files":0,"total_files":0,"pending_bytes":0,"total_bytes":0,"pending_bytes_kb":"","total_bytes_kb":""})",
       nullptr},
      {"GetBackgroundUploadStatus", Json::array(),
       R"(={"is_running":false,"current_session":"","pending_sessions":0,"last_run_time":"0001-01-01T00:00:00Z"})",
       nullptr},
      {"SendFeedbackReport", Json{3}, "!argument 0: expected text", nullptr},
      {"GetAppUrl", Json::array(), "=\"https://app.quorvane.app\"", nullptr},
      {"GetEventBus", Json::array(), "=null", nullptr},
      {"GetNotificationService", Json::array(), "=null", nullptr},

      // Updates.
      {"CheckForUpdate", Json::array(), R"(={"manifest":{"version":"2.0.0","msi_size":77},"available":true})",
       nullptr},
      {"DownloadUpdate", Json::array(), "=\"/tmp/quorvane_2.0.0_amd64.deb\"", nullptr},
      {"GetUpdateState", Json::array(), "=\"ready\"", nullptr},
      {"GetUpdateProgress", Json::array(), R"(={"downloaded":512,"total":1024,"percent":50.0})", nullptr},
      {"GetUpdateManifest", Json::array(), R"(={"version":"2.0.0","build_date":"2026-12-01","package_size":77})",
       nullptr},
      {"ApplyUpdate", Json::array(), "!failed verification: SHA256 mismatch", [&] {
         // Refused before anything stopped: the program keeps running.
         EXPECT_FALSE(updates_->applied);
         EXPECT_FALSE(app_->IsShuttingDown());
       }},
  };
  for (const auto& row : rows) {
    // Adds the operation and its arguments to a failure message, since all the rows fail on the
    // same source lines.
    SCOPED_TRACE(row.name + " " + row.args.dump());
    Json answer = Call(row.name, row.args);
    if (row.want.starts_with("=")) {
      // Fatal, unlike the comparison below it: once a call has gone the wrong way, the state that
      // later rows rely on is no longer there.
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      // Compares the serialized text, so the order of keys and the form of numbers count too: 50.0
      // would not match 50. ordered_json keeps the keys as they were received.
      EXPECT_EQ(answer["result"].dump(), row.want.substr(1));
    } else {
      ASSERT_EQ(answer["ok"], false) << answer.dump();
      // For a failure only a part of the message has to match, so text added around it by other
      // layers does not break the row.
      EXPECT_TRUE(contains(answer["error"].get<std::string>(), row.want.substr(1))) << answer.dump();
    }
    // Runs after the answer has arrived, when the operation is done. Some effects also prepare
    // later rows: 5500 ms added after StartRecording gives a duration of 5, as part seconds are
    // dropped.
    if (row.effect) row.effect();
  }

  // The recording calls reached the manager with the offline flag.
  EXPECT_EQ(recording_->Calls(), (std::vector<std::string>{"StartRecording(false)", "StartRecording(false)",
                                                           "StopRecordingAt(0)", "StopRecordingAt(0)",
                                                           "StartRecording(false)", "StopRecordingAt(0)"}));
  // The key never travels; the page learns only that one is stored.
  Json settings = Call("GetSettings");
  // Checked first and fatally, because the fields below exist only in a successful answer.
  ASSERT_EQ(settings["ok"], true);
  EXPECT_EQ(settings["result"]["auth_key"], "");
  EXPECT_EQ(settings["result"]["auth_key_set"], true);
  // Searches the entire message, so the key would be found under any field, not just in auth_key.
  EXPECT_EQ(settings.dump().find("the-account-key"), std::string::npos);
  // One "settings:updated" for the one successful save, and the two
  // recording events, as the page receives them.
  std::vector<std::string> names;
  // Joins the name and the data into one text. An event published without data carries an empty
  // array, hence the "[]" at the end of each expected entry.
  for (const auto& e : events_) names.push_back(e["name"].get<std::string>() + e["data"].dump());
  // The comparison is exact in count and order. The SaveSettings rows with a bad codec and with no
  // argument must add nothing, and neither may the other operations that change settings, such as
  // UpdateClientName.
  EXPECT_EQ(names, (std::vector<std::string>{"inactivity:continue[]", "mic_activity_alert[]", "settings:updated[]"}));
}

// Calls App directly instead of going through the bridge, and moves only the fake clock, so the
// 300 ms limit is tested to the millisecond without real waiting.
TEST_F(AppOpsTest, PanelTogglesAreDebounced) {
  // The panel shows after start-up (a stored key, not the first launch).
  ASSERT_TRUE(app_->IsPanelWindowVisible());
  // The first toggle has no earlier one to be measured against and takes effect at once, hiding
  // the panel.
  app_->togglePanelWindow();
  EXPECT_FALSE(panel_window_->IsShown());
  // One millisecond short of the limit, so the next toggle must leave the panel hidden.
  clock_->Advance(299ms);
  app_->togglePanelWindow();  // too soon: nothing
  EXPECT_FALSE(panel_window_->IsShown());
  // Now 599 ms after the toggle that counted and 300 ms after the ignored one, so the next toggle
  // is due by either measure and shows the panel.
  clock_->Advance(300ms);
  app_->togglePanelWindow();
  EXPECT_TRUE(panel_window_->IsShown());
  EXPECT_TRUE(app_->IsPanelWindowVisible());
  // Exactly 300 ms after a toggle that took effect: the limit itself is already long enough, and
  // the panel hides again.
  clock_->Advance(300ms);
  app_->togglePanelWindow();
  EXPECT_FALSE(app_->IsPanelWindowVisible());
}

}  // namespace
}  // namespace qv::app
