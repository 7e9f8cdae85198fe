/*
 * Drives SettingsPage against a settings service that stores to a temporary folder, with the
 * operating system and the updater replaced by fakes that record calls. The fixture seeds one live
 * record, with a key, account data and two devices, and tests build pages from its options. The
 * page takes the options by value, so updater and callbacks are set before a page is built.
 * Results are checked in up to three places: the returned value, the live record from the service
 * and the text of the file, since a refused or failed save must leave the live record as it was.
 */
#include "app/page/settings_page.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/settings.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app::page {
namespace {

using Json = nlohmann::ordered_json;

// Answers with fixed values and writes down only the two autostart calls, which are the ones whose
// order and number the tests compare.
class FakeOS final : public common::system::OS {
 public:
  Result<bool> CheckIsRunning() override { return false; }
  Result<bool> CheckMicActivity() override { return false; }
  Result<std::vector<common::system::MonitorInfo>> GetAvailableMonitors() override {
    // The fields follow the order of the JSON the page returns: width, height, x, y, is_primary,
    // scale_factor. The second monitor starts at x 1920, right of the first, and has a fractional
    // scale.
    return std::vector<common::system::MonitorInfo>{{1920, 1080, 0, 0, true, 1.0}, {1280, 1024, 1920, 0, false, 1.5}};
  }
  Result<std::string> GetLocalDataFolder() override { return std::string("/tmp"); }
  Result<common::system::MonitorInfo> GetMonitorInfo(int) override { return Fail("no monitors found"); }
  Status Release() override { return Ok(); }
  Status RemoveAutostart() override {
    calls.push_back("RemoveAutostart");
    return Ok();
  }
  Status RestartApplication() override { return Ok(); }
  Status SetupAutostart() override {
    // Recorded before the failure check, so a refused attempt still counts as a call.
    calls.push_back("SetupAutostart");
    if (fail_setup) return Fail("failed to write autostart entry");
    return Ok();
  }
  bool fail_setup = false;
  std::vector<std::string> calls;
};

// Stands in for the updater. The ready flag drives both the state text and the readiness check, so
// the two can't disagree, and the installer start always returns a failure because a successful
// one would end the process.
class FakeUpdates final : public UpdateControl {
 public:
  Result<UpdateCheck> CheckForUpdate(Duration limit) override {
    // Checks and downloads share this list, so its order shows which call got which limit.
    limits.push_back(limit);
    return UpdateCheck{Json{{"version", "2.0.0"}}, true};
  }
  Result<std::string> DownloadUpdate(Duration limit) override {
    limits.push_back(limit);
    // Only the bare reason; the page is expected to put its own words in front.
    return Fail("SHA256 mismatch");
  }
  Status VerifyReadyToInstall() override { return ready ? Ok() : Fail("update not ready to install (state idle)"); }
  Status ApplyUpdate() override {
    journal.push_back("ApplyUpdate");
    return Fail("failed to start installer: no pkexec");
  }
  std::string GetState() override { return ready ? "ready" : "idle"; }
  UpdateProgress GetDownloadProgress() override { return {512, 1024, 50}; }
  std::optional<ManifestSummary> GetCurrentManifest() override { return ManifestSummary{"2.0.0", "2026-12-01", 77}; }
  bool ready = false;
  std::vector<Duration> limits;
  std::vector<std::string> journal;
};

// Gives a test its own folder, settings file and service. The options hold just the settings and
// the OS, so a page built from them unchanged has no updater, no upload counters and no feedback
// callbacks, which the tests for absent services rely on.
class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-settings-page-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    file_ = root_ / "conf" / "settings.json";
    ::setenv("CONFIG_FILE", file_.c_str(), 1);
    auto s = common::NewRecorderSettings();
    s.storage.recordings_folder = (root_ / "recordings").string();
    // A distinctive text, so that a test can search a whole dump for it.
    s.auth_key = "live-secret";
    s.satellite_data = R"({"account":{"account_id":42}})";
    s.client_name = "desk";
    // A value in the update section that differs from an empty one, to show later that a page save
    // leaves the section alone.
    s.update.available_version = "2.0.0";
    s.channels.devices = {
        {true, "mic-1", "Built-in Microphone", false, "mono", 1.5f, 0.2f, true, 0.8f},
        {false, "mon-1", "Speakers", true, "stereo", 1.0f, 0, false, 0},
    };
    settings_ = common::NewSettingsService(s);
    // An edit that changes nothing: it puts the seeded record through a save, so tests start with
    // a file to compare. It comes after CONFIG_FILE is set, which points the service at the
    // temporary folder.
    ASSERT_TRUE(settings_->Save([](common::RecorderSettings&) {}));
    options_.settings = settings_;
    options_.os = os_;
  }
  void TearDown() override {
    ::chmod((root_ / "conf").c_str(), 0755);
    ::unsetenv("CONFIG_FILE");
    // Needs the folder's write permission back first, because one test takes it away and the file
    // inside could not be deleted otherwise.
    std::filesystem::remove_all(root_);
  }
  // A file that can't be opened gives an empty text, not an error.
  std::string FileText() {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path root_, file_;
  std::shared_ptr<common::SettingsService> settings_;
  // Created with the fixture, before SetUp hands it to the options. GoogleTest builds a new
  // fixture object for each test, so the recorded calls start empty.
  std::shared_ptr<FakeOS> os_ = std::make_shared<FakeOS>();
  SettingsPageOptions options_;
};

TEST_F(SettingsPageTest, ThePageNeverSeesTheKey) {
  SettingsPage page(options_);
  auto s = page.GetSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["auth_key"], "");
  EXPECT_EQ((*s)["auth_key_set"], true);
  // Searches the whole record, so the key would also be found under another name or inside a
  // nested value.
  EXPECT_EQ(s->dump().find("live-secret"), std::string::npos);
  EXPECT_EQ((*s)["channels"]["devices"].size(), 2u);
}

TEST_F(SettingsPageTest, SaveMergesThePageChangesOverTheLiveRecord) {
  SettingsPage page(options_);
  // What the page sends: what the user changed, the device list whole (one
  // entry edited with only the keys the page knows, one entry twice, one new),
  // and keys the page must not set.
  Json changes = Json::parse(R"({
    "auth_key": "", "auth_key_set": false, "satellite_data": "{}", "UPDATE": {"is_downloaded": true},
    "video_recording": {"selected_monitor": 1},
    "channels": {"mode": "per_device", "devices": [
      {"device_id": "mon-1", "enabled": true},
      {"device_id": "mic-1", "enabled": true, "channels_mode": "mono", "gain": 2.5, "activation_threshold": 0.1,
       "activation_enabled": false},
      {"device_id": "mic-1", "enabled": false},
      {"device_id": "mic-2", "enabled": true, "channels_mode": "mono", "gain": 1, "activation_threshold": 0,
       "activation_enabled": false}
    ]}
  })");
  // All the changes travel in one save: ignored keys don't cause a refusal, they just have no
  // effect.
  ASSERT_TRUE(page.SaveSettings(changes));
  auto s = settings_->Get();
  EXPECT_EQ(s.auth_key, "live-secret");
  EXPECT_EQ(s.satellite_data, R"({"account":{"account_id":42}})");
  EXPECT_EQ(s.update.available_version, "2.0.0");
  // The page sent this section as "UPDATE" with is_downloaded true, so a key spelled in other
  // letter case must not reach it either.
  EXPECT_FALSE(s.update.is_downloaded);
  EXPECT_EQ(s.client_name, "desk");  // left out: kept
  EXPECT_EQ(s.video_recording.selected_monitor, 1);
  // Left out inside a section the page did send: merging works key by key, not by replacing whole
  // sections.
  EXPECT_EQ(s.video_recording.codecs, "opus-vp9");
  EXPECT_EQ(s.channels.mode, "per_device");
  // Four entries were sent, but mic-1 came twice: the two live devices plus the new mic-2 make
  // three.
  ASSERT_EQ(s.channels.devices.size(), 3u);
  // The page listed mon-1 first, yet it stays at index 1; a known device keeps its place and a new
  // one goes to the end.
  const auto& mon = s.channels.devices[1];  // the live list's order
  EXPECT_EQ(mon.device_id, "mon-1");
  EXPECT_TRUE(mon.enabled);
  EXPECT_EQ(mon.device_name, "Speakers");  // kept from the live entry
  EXPECT_TRUE(mon.is_loopback);
  EXPECT_EQ(mon.channels_mode, "stereo");
  const auto& mic = s.channels.devices[0];
  EXPECT_EQ(mic.device_id, "mic-1");
  EXPECT_FALSE(mic.enabled);  // the later mention wins, one entry
  // From the earlier mention of mic-1. The later one carried only enabled, so it changes that key
  // and leaves the 2.5 set before it.
  EXPECT_FLOAT_EQ(mic.gain, 2.5f);
  // The page never sent max_level, so the 0.8 of the live entry stays.
  EXPECT_FLOAT_EQ(mic.max_level, 0.8f);
  EXPECT_EQ(mic.device_name, "Built-in Microphone");
  EXPECT_EQ(s.channels.devices[2].device_id, "mic-2");
  // The file holds what the live record holds.
  auto decoded = common::DecodeSettings(FileText(), common::NewRecorderSettings());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, s);

  // The delete button: an entry marked removed goes, the others stay.
  ASSERT_TRUE(page.SaveSettings(Json::parse(R"({"channels": {"devices": [{"device_id": "mon-1", "removed": true}]}})")));
  // Three devices less mon-1. The list sent named no other device, so being absent from it doesn't
  // delete an entry; only the removed mark does.
  ASSERT_EQ(settings_->Get().channels.devices.size(), 2u);
  EXPECT_EQ(settings_->Get().channels.devices[0].device_id, "mic-1");
  EXPECT_EQ(settings_->Get().channels.devices[0].device_name, "Built-in Microphone");
}

TEST_F(SettingsPageTest, DevicesChangedMeanwhileSurviveASaveOfOtherKeys) {
  SettingsPage page(options_);
  // After the page read the settings, the automatic gain stored a new gain
  // and the program listed a new device.
  ASSERT_TRUE(settings_->Save([](common::RecorderSettings& s) {
    // Changed through the service, as another part of the program would do it, and not through the
    // page.
    s.channels.devices[0].gain = 3.25f;
    auto added = common::NewDeviceEntry("usb-mic");
    added.device_name = "USB Microphone";
    s.channels.devices.push_back(added);
  }));
  // The user switched the speakers on and nothing else.
  ASSERT_TRUE(page.SaveSettings(Json::parse(R"({"channels": {"devices": [{"device_id": "mon-1", "enabled": true}]}})")));
  auto s = settings_->Get();
  ASSERT_EQ(s.channels.devices.size(), 3u);
  // Still the newer gain and not the seeded 1.5: the merge starts from the record as it is at the
  // time of the save.
  EXPECT_FLOAT_EQ(s.channels.devices[0].gain, 3.25f);
  EXPECT_TRUE(s.channels.devices[1].enabled);
  EXPECT_EQ(s.channels.devices[2].device_name, "USB Microphone");
}

TEST_F(SettingsPageTest, AStoredValueTheChecksRefuseNeverBlocksOtherKeys) {
  // Has to exist before the page reads the settings, or the log line counted below would be
  // missed.
  qv::testing::LogCapture log;
  // What an older automatic gain wrote, a relative folder and a hand-edited
  // address.
  ASSERT_TRUE(settings_->Save([](common::RecorderSettings& s) {
    // channels_mode is left at the type's default, which the checks refuse. The fixture already
    // has two devices, so this one gets index 2 in the messages.
    common::RecorderDeviceConfig d;
    d.device_id = "auto";
    d.enabled = true;
    d.gain = 1.4f;
    s.channels.devices.push_back(d);
    s.storage.recordings_folder = "recordings";
    s.grpc_url = "dns:///rec.example:443";
  }));
  SettingsPage page(options_);
  auto first = page.GetSettings();
  ASSERT_TRUE(first);
  // Refused stored values don't make the read fail; they are listed beside the settings.
  ASSERT_TRUE(first->contains("problems"));
  std::string told = (*first)["problems"].dump();
  for (const char* key : {"grpc_url", "storage.recordings_folder", "channels.devices[2].channels_mode"}) {
    EXPECT_NE(told.find(key), std::string::npos) << key;
  }
  EXPECT_NE(told.find("оставлено как есть"), std::string::npos);
  // A second read tells the page the same problems again, while the log count below stays at 1:
  // only the log remembers what it has already named.
  EXPECT_EQ((*page.GetSettings())["problems"].dump(), told);
  EXPECT_EQ(log.Count("[SettingsPage] Stored value refused by the checks, kept: grpc_url"), 1);  // once per run

  // Three refused values are in the record at this point, and a save that touches none of them
  // still goes through.
  ASSERT_TRUE(page.SaveSettings(Json::parse(R"({"app_settings": {"show_control_panel_on_recording_start": false}})")));
  auto s = settings_->Get();
  EXPECT_FALSE(s.app_settings.show_control_panel_on_recording_start);
  // Kept exactly as stored, neither corrected nor cleared by the save.
  EXPECT_EQ(s.grpc_url, "dns:///rec.example:443");
  // Changing the refused value itself is still checked.
  auto st = page.SaveSettings(Json::parse(R"({"channels": {"devices": [{"device_id": "auto", "channels_mode": "5.1"}]}})"));
  ASSERT_FALSE(st);
  // The index is the device's place in the live list, 2, although the change sent it as the only
  // entry, at 0.
  EXPECT_NE(st.error().Message().find("channels.devices[2].channels_mode must be"), std::string::npos);
}

// Runs one bad change after another against the same page. Since each must leave the record
// untouched, the cases don't influence one another and can be reordered or extended freely.
TEST_F(SettingsPageTest, RefusedChangesSaveNothing) {
  SettingsPage page(options_);
  const std::string before = FileText();
  const auto live = settings_->Get();
  // The error is only a part of the expected message, so the wording around it may change.
  struct Case {
    std::string changes, error;
  } cases[] = {
      {R"([1])", "invalid settings: expected a record"},
      {R"({"app_settings": {"first_launch": "no"}})", "json: cannot unmarshal string"},
      {R"({"video_recording": {"selected_monitor": -1}})", "video_recording.selected_monitor must not be negative"},
      {R"({"video_recording": {"codecs": "mp3"}})", "video_recording.codecs must be"},
      {R"({"channels": {"mode": "stereo"}})", "channels.mode must be"},
      {R"({"channels": {"devices": [{"device_id": "mic-1", "gain": 11}]}})", "channels.devices[0].gain must be between 0 and 10"},
      {R"({"channels": {"devices": [{"device_id": "mic-1", "activation_threshold": -0.5}]}})",
       "channels.devices[0].activation_threshold must be between 0 and 1"},
      {R"({"channels": {"devices": [{"enabled": true}]}})", "channels.devices[0] has no device_id"},
      {R"({"channels": {"devices": [{"device_id": "mic-1", "channels_mode": "5.1"}]}})", "channels_mode must be"},
      {R"({"channels": {"devices": {"device_id": "mic-1"}}})", "channels.devices must be a list"},
      {R"({"storage": {"recordings_folder": "../elsewhere"}})", "storage.recordings_folder must be an absolute path"},
      {R"({"grpc_url": "file:///etc/passwd"})", "grpc_url must be an http or https address"},
      {R"({"auto_recording": {"inactivity_threshold_percent": 101}})", "inactivity_threshold_percent must be between"},
      {R"({"upload": {"chunk_size": 0}})", "upload.chunk_size must be more than 0"},
  };
  for (const auto& c : cases) {
    auto st = page.SaveSettings(Json::parse(c.changes));
    ASSERT_FALSE(st) << c.changes;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    // Both the live record and the file are compared: a change applied in memory but not written,
    // or the reverse, would show in one of them.
    EXPECT_EQ(settings_->Get(), live) << c.changes;
    EXPECT_EQ(FileText(), before) << c.changes;
  }
}

// The service must not take over the new record before it is written; otherwise the program would
// run on settings that are gone after a restart.
TEST_F(SettingsPageTest, AFailedWriteLeavesTheLiveSettings) {
  if (::geteuid() == 0) {
    // root writes through any mode: make the file's place a folder instead.
    std::filesystem::remove(file_);
    // A file can neither be opened for writing at a folder's path nor be renamed over it, so the
    // save fails for root too.
    std::filesystem::create_directories(file_ / "x");
  } else {
    ::chmod((root_ / "conf").c_str(), 0555);
  }
  SettingsPage page(options_);
  const auto live = settings_->Get();
  EXPECT_FALSE(page.SaveSettings(Json::parse(R"({"client_name": "other"})")));
  EXPECT_EQ(settings_->Get(), live);
}

TEST_F(SettingsPageTest, SingleKeysAndAutostart) {
  SettingsPage page(options_);
  ASSERT_TRUE(page.UpdateClientName(""));
  EXPECT_EQ(page.GetClientName(), "");
  // An empty name is a value of its own: it is stored as "" and not dropped from the file.
  EXPECT_NE(FileText().find(R"("client_name": "")"), std::string::npos);
  ASSERT_TRUE(page.ClearFirstLaunch());
  EXPECT_FALSE(settings_->Get().app_settings.first_launch);

  ASSERT_TRUE(page.EnableAutostart());
  EXPECT_TRUE(settings_->Get().app_settings.start_app_on_boot);
  ASSERT_TRUE(page.DisableAutostart());
  EXPECT_FALSE(settings_->Get().app_settings.start_app_on_boot);
  os_->fail_setup = true;
  EXPECT_EQ(page.EnableAutostart().error().Message(), "failed to write autostart entry");
  // The system entry could not be written, so the setting must not claim that the program starts
  // on boot.
  EXPECT_FALSE(settings_->Get().app_settings.start_app_on_boot);
  // Three calls for three requests, the failed one included and not repeated.
  EXPECT_EQ(os_->calls, (std::vector<std::string>{"SetupAutostart", "RemoveAutostart", "SetupAutostart"}));

  auto monitors = page.GetAvailableMonitors();
  ASSERT_TRUE(monitors);
  // ordered_json keeps the order in which keys were added, so this compares the order of the keys
  // as well as their values.
  EXPECT_EQ(monitors->dump(),
            R"([{"width":1920,"height":1080,"x":0,"y":0,"is_primary":true,"scale_factor":1.0},)"
            R"({"width":1280,"height":1024,"x":1920,"y":0,"is_primary":false,"scale_factor":1.5}])");
}

TEST_F(SettingsPageTest, UploadStatsInKilobytes) {
  // Without a counter callback the numbers are 0 and the kilobyte texts stay empty; they are not
  // "0".
  EXPECT_EQ(ToJson(SettingsPage(options_).GetUploadStats()).dump(),
            R"({"active_files":0,"total_files":0,"pending_bytes":0,"total_bytes":0,)"
            R"("pending_bytes_kb":"","total_bytes_kb":""})");
  // Halves round to the even neighbour: 512 bytes are 0.5 and give "0", 1536 are 1.5 and give "2",
  // 2560 are 2.5 and give "2" as well. Rounding halves up would give "1" and "3" for the first and
  // the last.
  struct Case {
    int64_t bytes;
    std::string kb;
  } cases[] = {{512, "0"}, {1536, "2"}, {2560, "2"}, {1024 * 1024, "1024"}};
  for (const auto& c : cases) {
    // Leaves both kilobyte texts empty, so the page has to derive them from the byte counts.
    options_.upload_stats = [&] { return UploadStatsResponse{1, 3, c.bytes, c.bytes}; };
    auto r = SettingsPage(options_).GetUploadStats();
    EXPECT_EQ(r.pending_bytes_kb, c.kb) << c.bytes;
    EXPECT_EQ(r.total_bytes_kb, c.kb) << c.bytes;
    EXPECT_EQ(r.active_files, 1);
  }
  // Without the service the page still answers with a complete record, using a fixed zero time for
  // the last run.
  EXPECT_EQ(SettingsPage(options_).GetBackgroundUploadStatus().dump(),
            R"({"is_running":false,"current_session":"","pending_sessions":0,"last_run_time":"0001-01-01T00:00:00Z"})");
}

// An absent updater is a normal state for reading: the check succeeds with nothing available and
// the state is "idle". Only the actions, download and apply, return an error.
TEST_F(SettingsPageTest, UpdatesWithoutAnUpdater) {
  SettingsPage page(options_);
  auto check = page.CheckForUpdate();
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->available);
  EXPECT_TRUE(check->manifest.is_null());
  EXPECT_EQ(page.DownloadUpdate().error().Message(), "update service not available");
  EXPECT_EQ(page.ApplyUpdate().error().Message(), "update service not available");
  EXPECT_EQ(page.GetUpdateState(), "idle");
  EXPECT_FALSE(page.GetUpdateManifest());
  EXPECT_EQ(page.GetUpdateProgress().total, 0);
}

TEST_F(SettingsPageTest, ApplyUpdateOnlyForAVerifiedReadyPackage) {
  auto updates = std::make_shared<FakeUpdates>();
  options_.updater = updates;
  // Writes into the same journal as the fake's installer start, which makes the order of the two
  // visible.
  options_.shutdown = [&] { updates->journal.push_back("Shutdown"); };
  SettingsPage page(options_);
  // Not ready: refused, nothing stops.
  EXPECT_EQ(page.ApplyUpdate().error().Message(), "update not ready to install (state idle)");
  // The readiness check comes before the shutdown; the other way round a refused update would
  // leave the program running with its services stopped.
  EXPECT_TRUE(updates->journal.empty());
  // Ready: the services stop first, then the installer starts.
  updates->ready = true;
  EXPECT_EQ(page.ApplyUpdate().error().Message(), "failed to start installer: no pkexec");
  // Exactly one shutdown, from the second attempt, and it comes before the installer.
  EXPECT_EQ(updates->journal, (std::vector<std::string>{"Shutdown", "ApplyUpdate"}));

  auto check = page.CheckForUpdate();
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->available);
  EXPECT_EQ(page.DownloadUpdate().error().Message(), "failed to download update: SHA256 mismatch");
  // The check ran first with 30 seconds, then the download with 30 minutes.
  EXPECT_EQ(updates->limits, (std::vector<Duration>{kUpdateCheckLimit, kUpdateDownloadLimit}));
  EXPECT_EQ(page.GetUpdateManifest()->package_size, 77);
}

// The cached id wins when it isn't 0 (7 over the stored 42). With 0 the id is read from the
// satellite data, and data that can't be parsed or has no account_id gives 0, which doesn't stop
// the report.
TEST_F(SettingsPageTest, FeedbackReportFindsTheAccount) {
  struct Case {
    std::optional<std::string> satellite;
    int64_t provider;
    int64_t want;
  } cases[] = {
      {R"({"account":{"account_id":42}})", 0, 42},
      {"not json", 0, 0},
      {R"({"account":{}})", 0, 0},
      {R"({"account":{"account_id":42}})", 7, 7},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_->Save([&](common::RecorderSettings& s) { s.satellite_data = c.satellite; }));
    // No case expects -1, so it tells a callback that never ran from one that was given account 0.
    int64_t gathered_for = -1;
    std::string sent_key;
    options_.account_id = [&] { return c.provider; };
    options_.gather_feedback = [&](int64_t id, std::string_view message) -> Result<common::report::FeedbackReport> {
      gathered_for = id;
      EXPECT_EQ(message, "it broke");
      return common::report::FeedbackReport{"/tmp/f.zip", 10, id, "20261217_120000"};
    };
    options_.send_feedback = [&](const common::report::FeedbackReport&, std::string_view key) -> Status {
      sent_key = key;
      // Fails on purpose, to show that the reason reaches the caller behind the page's own prefix.
      return Fail("server returned status 500: oops");
    };
    auto st = SettingsPage(options_).SendFeedbackReport("it broke");
    EXPECT_EQ(gathered_for, c.want);
    // Sending uses the stored key from the live record, not the blanked one that GetSettings
    // returns.
    EXPECT_EQ(sent_key, "live-secret");
    EXPECT_EQ(st.error().Message(), "failed to send feedback: server returned status 500: oops");
  }
}

}  // namespace
}  // namespace qv::app::page
