/*
 * Runs the updater end to end against a local HTTPS server, a temporary data folder and a clock
 * that stands still until a test advances it. The fixture serves a manifest and a package, Build
 * wires an Updater to them, and callbacks copy what they receive into Observed. A test sets up
 * server and disk first, then builds, then starts the background checker or calls the manual
 * operations. Worker threads run in real time, so tests wait for a log line or for threads to
 * block before they move time. The last two tests exercise the install helper script and Installer
 * without the fixture.
 */
#include "service/updater/updater.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/settings.h"
#include "service/eventbus/events.h"
#include "service/updater/test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/https_server/https_server.h"
#include "testing/log_capture/log_capture.h"

namespace qv::service::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RandomBytes;
using test::ReadAll;
using test::Sha256Hex;
using test::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kManifestPath[] = "/builds/quorvane/linux/version.json";

// The recording session as the updater sees it: a running flag and the
// "recording:stopped" event.
class FakeRecording {
 public:
  explicit FakeRecording(std::shared_ptr<eventbus::EventBus> bus) : bus_(std::move(bus)) {}
  void Start() { running_ = true; }
  void Stop() {
    running_ = false;
    // The flag is cleared before the event goes out, so a subscriber that asks IsRecording while
    // handling the event already gets false.
    bus_->Publish(eventbus::kEventRecordingStopped);
  }
  bool IsRecording() const { return running_; }

 private:
  std::shared_ptr<eventbus::EventBus> bus_;
  // Atomic because the updater reads it through RecordingStateProvider from its own threads while
  // the test thread writes it.
  std::atomic<bool> running_{false};
};

// Everything the shell would see through the callbacks.
struct Observed {
  // Guards the vectors, which the callbacks append to from the updater's threads. States and
  // Notices return copies, so matchers work on a snapshot without holding the lock.
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<std::string> notices;  // versions
  std::vector<DownloadProgress> progress;

  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    return states;
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu);
    return notices;
  }
};

// Gives each test its own folder, server, bus and clock. The running version is 1.0.0 with package
// version 10000 and the server offers 2.0.0 with 20000, so an update is available unless a test
// changes the offer.
class UpdaterTest : public ::testing::Test {
 protected:
  // The daily reminder goes by local time. Fixing the zone to UTC keeps 14:00 and the times in the
  // expected log lines the same on any machine.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // LOCALAPPDATA has to point at the temporary folder before common::Get runs, so that settings
  // are read and saved there. A CONFIG_FILE inherited from the environment is dropped for the same
  // reason.
  UpdaterTest() : package_(RandomBytes(200000, 7)) {
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
    ::unsetenv("CONFIG_FILE");
    fs::create_directories(DataFolder());
    auto settings = common::Get();
    EXPECT_TRUE(settings) << settings.error().Message();
    settings_ = common::NewSettingsService(*settings, clock_);
    server_.ServeFile("/q.deb", package_);
    Offer("2.0.0", 20000);
  }

  ~UpdaterTest() override {
    // The updater goes first, while the members that its callbacks reach through this are still
    // alive. Tests that have already called Stop reach it a second time here.
    if (updater_) updater_->Stop();
    updater_.reset();
    ::unsetenv("LOCALAPPDATA");
  }

  fs::path DataFolder() const { return dir_.path() / "Quorvane"; }
  fs::path Package() const { return DataFolder() / "quorvane_update.deb"; }

  // Replaces the manifest on the server. Size and digest are computed from body, or from package_
  // when body is empty, but the file behind /q.deb is left as it is: a test that passes another
  // body must also serve it, or the download will not match its manifest.
  void Offer(const std::string& version, int64_t deb_version, const std::string& body = "") {
    const std::string& bytes = body.empty() ? package_ : body;
    server_.ServeText(kManifestPath,
                      fmt::format(R"({{"version":"{}","build_date":"2026-12-01","changeset":"c","deb_version":{},)"
                                  R"("deb_url":"{}","deb_size":{},"deb_sha256":"{}"}})",
                                  version, deb_version, server_.URL("/q.deb"), bytes.size(), Sha256Hex(bytes)));
  }

  // Creates the updater without starting it, so a test can still change the server or the files on
  // disk before calling Start. An empty install_command keeps the Installer's default command. It
  // returns void because the ASSERT macros need that.
  void Build(std::vector<std::string> install_command = {}) {
    UpdaterConfig config;
    config.SettingsService = settings_;
    config.EventBus = bus_;
    config.RecordingStateProvider = [this] { return recording_.IsRecording(); };
    config.Clock = clock_;
    config.Checker.manifest_url = server_.URL(manifest_path_);
    config.Checker.ca_file = server_.CAFile();
    common::VersionInfo running;
    running.version = "1.0.0";
    running.package_version = 10000;
    config.Checker.version = running;
    config.Downloader.data_folder = DataFolder().string();
    config.Downloader.ca_file = server_.CAFile();
    if (!install_command.empty()) config.Installer.command = std::move(install_command);
    // Only notes the request to exit; really ending the process would end the test run with it.
    config.Installer.exit_process = [this] { exited_ = true; };
    auto u = NewUpdater(std::move(config));
    ASSERT_TRUE(u) << u.error().Message();
    updater_ = std::move(*u);
    // The callbacks are set before Start, so even the first state change of the background task is
    // recorded.
    updater_->SetStateChangeCallback([this](const UpdateState& s) {
      std::lock_guard lock(seen_.mu);
      seen_.states.push_back(s);
    });
    updater_->SetUpdateAvailableCallback([this](const VersionManifest& m) {
      std::lock_guard lock(seen_.mu);
      seen_.notices.push_back(m.Version);
    });
    updater_->SetProgressCallback([this](const DownloadProgress& p) {
      std::lock_guard lock(seen_.mu);
      seen_.progress.push_back(p);
    });
  }

  // A download of an earlier run: the package, its record and the settings.
  void PreviouslyDownloaded(const std::string& version) {
    // A real Downloader writes the package and its record, so the files have the form the updater
    // expects. Call this before Build, and while /q.deb still serves package_, because the digest
    // below is taken from package_. The download counts as one request to the server, which later
    // RequestCount checks include.
    Downloader d({.data_folder = DataFolder().string(), .ca_file = server_.CAFile()});
    VersionManifest m;
    m.Version = version;
    m.DebURL = server_.URL("/q.deb");
    m.DebSHA256 = Sha256Hex(package_);
    auto path = d.Download(Context(*clock_), &m, nullptr);
    ASSERT_TRUE(path) << path.error().Message();
    ASSERT_TRUE(settings_->Save([&](common::RecorderSettings& s) {
      s.update.available_version = version;
      s.update.downloaded_version = version;
      s.update.is_downloaded = true;
    }));
  }

  // Loads the settings anew through common::Get instead of asking settings_, so tests see what was
  // actually saved.
  common::UpdateSettings SettingsFile() {
    auto s = common::Get();
    EXPECT_TRUE(s);
    return s ? s->update : common::UpdateSettings{};
  }

  // Lets the service's threads finish what they were doing: the background
  // task is back in its wait on the clock (when it runs) and every other
  // thread is blocked.
  void Settle() {
    // Before the background task has been started no thread need be waiting on the clock, and
    // BlockUntilWaiters would only run into its timeout.
    if (started_) {
      ASSERT_TRUE(clock_->BlockUntilWaiters(1));
    }
    ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());
  }

  // Moves time forward in steps, settling after each.
  void AdvanceBy(Duration d, Duration step = 1s) {
    // The step size matters because a fake ticker fires at most once per Advance: one jump of
    // three hours would give an hourly check a single tick, three steps of one hour give it three.
    // If d is not a multiple of step, the last step goes past d.
    for (Duration done{}; done < d; done += step) {
      Settle();
      clock_->Advance(step);
    }
    Settle();
  }

  // Starts the service and waits until the first check has been handled.
  void StartAndWaitFor(std::string_view line) {
    // Set before Start so that the Settle below already insists on the background task having
    // returned to its wait on the clock.
    started_ = true;
    updater_->Start();
    ASSERT_TRUE(log_.WaitFor(line)) << log_.Text();
    Settle();
  }

  testing::LogCapture log_;
  test::TempDir dir_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  testing::HttpsServer server_;
  std::shared_ptr<eventbus::EventBus> bus_ = eventbus::New();
  // Takes a copy of bus_, so bus_ has to be declared before it.
  FakeRecording recording_{bus_};
  std::shared_ptr<common::SettingsService> settings_;
  std::string package_;
  Observed seen_;
  std::atomic<bool> exited_{false};
  bool started_ = false;
  // Build reads this, so a test that wants another path must change it first.
  std::string manifest_path_ = kManifestPath;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, DownloadsANewerVersionInTheBackgroundAndRecordsIt) {
  Build();
  StartAndWaitFor("[Updater] autoDownload: download complete");
  // The notice comes after the line that reports the finished download, so it needs a wait of its
  // own.
  ASSERT_TRUE(log_.WaitFor("[Updater] showUpdateNotification: calling callback"));
  Settle();
  EXPECT_EQ(updater_->GetState(), StateReady);
  EXPECT_THAT(seen_.States(), ElementsAre(StateChecking, StateAvailable, StateDownloading, StateReady));
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0"));
  EXPECT_EQ(ReadAll(Package()), package_);
  EXPECT_EQ(updater_->GetDownloadedFilePath(), Package().string());
  common::UpdateSettings saved = SettingsFile();
  EXPECT_EQ(saved.downloaded_version, "2.0.0");
  EXPECT_EQ(saved.available_version, "2.0.0");
  EXPECT_TRUE(saved.is_downloaded);
  DownloadProgress last = updater_->GetDownloadProgress();
  EXPECT_EQ(last, (DownloadProgress{200000, 200000, 100}));
  EXPECT_TRUE(log_.Contains("[Updater] Starting background update checker (interval: 1h0m0s)"));
  // The fake clock starts at 12:00 UTC, which leaves two hours to 14:00 on the same day.
  EXPECT_TRUE(log_.Contains("[Updater] scheduleDailyCheck: next check at 2026-01-01 14:00 (in 2h0m0s)"));
  EXPECT_TRUE(log_.Contains("[Updater] saveUpdateState: saved version=2.0.0, downloaded=true"));

  // Each hourly check shows the waiting update again, except while a
  // recording runs.
  AdvanceBy(CheckInterval, CheckInterval);
  ASSERT_TRUE(log_.Contains("[Updater] checkAndProcess: version 2.0.0 already downloaded"));
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0", "2.0.0"));
  recording_.Start();
  // This brings the clock to 14:00, when the daily reminder falls due too; neither it nor the
  // hourly check may show a notice during the recording.
  AdvanceBy(CheckInterval, CheckInterval);
  ASSERT_EQ(log_.Count("[Updater] checkAndProcess: version 2.0.0 already downloaded"), 2);
  EXPECT_TRUE(log_.Contains("[Updater] canShowNotification: recording is active"));
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0", "2.0.0"));
  EXPECT_EQ(server_.RequestCount("/q.deb"), 1);
}

TEST_F(UpdaterTest, RestoresAVerifiedDownloadAtStart) {
  PreviouslyDownloaded("2.0.0");
  Build();
  StartAndWaitFor("[Updater] checkAndProcess: version 2.0.0 already downloaded");
  EXPECT_TRUE(log_.Contains("[Updater] handleStartup: found downloaded update v2.0.0, showing notification"));
  // The start-up notice at once; the check's own notice is held back by the
  // 30-minute spacing.
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0"));
  EXPECT_TRUE(log_.Contains("[Updater] canShowNotification: cooldown active (last: "));
  EXPECT_EQ(updater_->GetState(), StateReady);
  // Ready comes first because the earlier download is restored before the first check reports a
  // state.
  EXPECT_EQ(seen_.States().front(), StateReady);
  EXPECT_EQ(updater_->GetDownloadedFilePath(), Package().string());
  EXPECT_EQ(server_.RequestCount("/q.deb"), 1);  // only the earlier run's
}

TEST_F(UpdaterTest, APackageChangedOnDiskIsNotRestored) {
  PreviouslyDownloaded("2.0.0");
  std::string tampered = package_;
  // Changing one byte keeps the size at 200000, so only the digest gives the change away.
  tampered[100] ^= 0x55;
  WriteAll(Package(), tampered);
  Build();
  StartAndWaitFor("[Updater] autoDownload: download complete");
  // Checked against the manifest this run fetched, not against anything on disk.
  EXPECT_TRUE(log_.Contains("[Updater] handleStartup: found downloaded update v2.0.0, showing notification"));
  EXPECT_TRUE(log_.Contains("[Updater] checkAndProcess: downloaded file failed verification: SHA256 mismatch"));
  EXPECT_TRUE(log_.Contains("[Updater] clearUpdateState: cleared"));
  // Downloaded again, good this time.
  EXPECT_EQ(ReadAll(Package()), package_);
  // One request belongs to the earlier run, the other to the replacement.
  EXPECT_EQ(server_.RequestCount("/q.deb"), 2);
  EXPECT_TRUE(SettingsFile().is_downloaded);
}

TEST_F(UpdaterTest, ANewerOfferResetsTheRecordedDownload) {
  PreviouslyDownloaded("1.5.0");
  std::string newer = RandomBytes(150000, 9);
  // Swapped in only after the earlier download, which had to match the digest of package_.
  server_.ServeFile("/q.deb", newer);
  Offer("2.0.0", 20000, newer);
  Build();
  StartAndWaitFor("[Updater] autoDownload: download complete");
  EXPECT_TRUE(log_.Contains("[Updater] checkAndProcess: server has newer version (2.0.0 > 1.5.0), resetting"));
  EXPECT_EQ(ReadAll(Package()), newer);
  EXPECT_EQ(SettingsFile().downloaded_version, "2.0.0");
}

TEST_F(UpdaterTest, ChecksAreRetriedWithinTheirBudget) {
  server_.ServeText(kManifestPath, "{}", 500);
  Build();
  StartAndWaitFor("[Updater/Checker] Failed to fetch manifest");
  // Attempts that fail at once begin at 0, 1, 3 and 7 s; the 8 s pause after
  // the fourth outlasts the 10 s budget.
  std::vector<int> attempts_at{0};
  // Twenty steps of 1 s go well past the 10 s budget, so an attempt later than 7 s would show up.
  // The attempt at 0 is entered beforehand because StartAndWaitFor has already seen it fail.
  for (int t = 1; t <= 20; ++t) {
    int before = server_.RequestCount(kManifestPath);
    AdvanceBy(1s);
    if (server_.RequestCount(kManifestPath) > before) attempts_at.push_back(t);
  }
  EXPECT_THAT(attempts_at, ElementsAre(0, 1, 3, 7));
  EXPECT_THAT(log_.Matching("Update check failing"),
              ElementsAre("[Updater] Update check failing (attempt 4/5): failed to fetch manifest: server returned "
                          "status 500"));
  EXPECT_TRUE(log_.Contains("[Updater] checkAndProcess: check failed: context deadline exceeded"));
  EXPECT_EQ(updater_->GetState(), StateError);
  ASSERT_TRUE(updater_->GetLastError());
  EXPECT_TRUE(updater_->GetLastError()->Is(ErrContextDeadlineExceeded));

  // The next hourly check succeeds and clears the error.
  Offer("1.0.0", 10000);
  // The clock stands 20 s after the start, so a jump of one hour crosses the hourly mark exactly
  // once.
  AdvanceBy(CheckInterval, CheckInterval);
  ASSERT_TRUE(log_.Contains("[Updater] checkAndProcess: current version is up to date (remote: 1.0.0)"));
  EXPECT_EQ(updater_->GetState(), StateIdle);
  EXPECT_FALSE(updater_->GetLastError());
}

TEST_F(UpdaterTest, ASilentServerUsesUpTheBudgetInTheFirstAttempt) {
  manifest_path_ = "/silent.json";
  server_.ServeFile(manifest_path_, R"({"version":"2.0.0","deb_version":20000})", {{.stall_after = 0}});
  Build();
  updater_->Start();
  ASSERT_TRUE(log_.WaitFor("[Updater/Checker] Fetching manifest"));
  // The request has to be hanging on the server before time moves, so that the whole budget is
  // spent inside this one attempt.
  ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());
  clock_->Advance(CheckTimeout);
  ASSERT_TRUE(log_.WaitFor("[Updater/Checker] Failed to fetch manifest: failed to fetch manifest: context deadline exceeded"));
  // Start was called directly, so the flag is set by hand. From here on Settle again requires a
  // thread waiting on the clock before each step.
  started_ = true;
  AdvanceBy(InitialBackoff);
  EXPECT_TRUE(log_.Contains("[Updater] checkAndProcess: check failed: context deadline exceeded"));
  EXPECT_EQ(server_.RequestCount(manifest_path_), 1);
}

TEST_F(UpdaterTest, StopDuringAPauseEndsTheSeriesPromptly) {
  server_.ServeText(kManifestPath, "{}", 500);
  Build();
  StartAndWaitFor("[Updater/Checker] Failed to fetch manifest");
  // The clock does not move here, so Stop itself has to break the pause; if it waited for the
  // pause to run out, the test would hang.
  updater_->Stop();
  EXPECT_TRUE(log_.Contains("[Updater] checkAndProcess: check failed: updater stopped"));
  EXPECT_TRUE(log_.Contains("[Updater] Background checker stopped"));
  EXPECT_EQ(server_.RequestCount(kManifestPath), 1);
  // Nothing is left armed or subscribed.
  EXPECT_EQ(bus_->SubscriptionCount(), 0u);
  // From 12:00, 48 h pass 14:00 twice. Function timers run on the thread that calls Advance, so
  // one left armed would have logged by the time Advance returns.
  clock_->Advance(48h);
  EXPECT_FALSE(log_.Contains("handleDailyCheck"));
}

TEST_F(UpdaterTest, RemindsFiveSecondsAfterARecordingStops) {
  PreviouslyDownloaded("2.0.0");
  Offer("1.0.0", 10000);  // nothing newer: the checks stay quiet
  Build();
  StartAndWaitFor("[Updater] checkAndProcess: current version is up to date");
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0"));  // start-up
  // Gets past the 30-minute spacing that began with the start-up notice and would otherwise hold
  // back the reminder tested below.
  AdvanceBy(NotificationCooldown, 1min);

  // The log is never emptied during the test, so n is the running number of stops so far, not a
  // count for this call.
  auto stop_recording = [&](int n) {
    recording_.Start();
    recording_.Stop();
    ASSERT_TRUE(log_.WaitFor("[Updater] handleRecordingStopped: recording stopped, scheduling notification", n));
    Settle();
  };
  // Two stops within 5 s give one notice, 5 s after the second.
  stop_recording(1);
  AdvanceBy(3s);
  stop_recording(2);
  // Now 7 s after the first stop and 4 s after the second. The first stop's delay would have ended
  // at 5 s had the second not replaced it.
  AdvanceBy(4s);
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0"));
  AdvanceBy(1s);
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0", "2.0.0"));
  EXPECT_EQ(log_.Count("[Updater] handleRecordingStopped: delay elapsed, attempting notification"), 1);

  // A recording started within the 5 s suppresses the reminder.
  AdvanceBy(NotificationCooldown, 1min);
  stop_recording(3);
  recording_.Start();
  // The delay still runs out; the notice is refused by the recording check made at that moment.
  AdvanceBy(RecordingStopDelay);
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0", "2.0.0"));
  EXPECT_TRUE(log_.Contains("[Updater] canShowNotification: recording is active"));

  // Without a recorded download there is nothing to remind of.
  recording_.Stop();
  ASSERT_TRUE(log_.WaitFor("scheduling notification", 4));
  Settle();
  // The package file stays on disk, so this shows that the saved settings decide whether there is
  // anything to remind of.
  ASSERT_TRUE(settings_->Save([](common::RecorderSettings& s) { s.update = {}; }));
  recording_.Start();
  recording_.Stop();
  ASSERT_TRUE(log_.WaitFor("[Updater] handleRecordingStopped: no downloaded update"));
}

TEST_F(UpdaterTest, RemindsDailyAtTwoOClockUnlessAlreadyToldThatDay) {
  PreviouslyDownloaded("2.0.0");
  Offer("1.0.0", 10000);
  Build();
  StartAndWaitFor("[Updater] checkAndProcess: current version is up to date");
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0"));  // 12:00, at start
  // Two hours after the start-up notice the 30-minute spacing is over, so it is the once-a-day
  // rule that holds this reminder back. Steps of one hour let each hourly check finish before the
  // next.
  AdvanceBy(2h, 1h);                                    // 14:00 the same day
  ASSERT_TRUE(log_.Contains("[Updater] handleDailyCheck: triggered"));
  EXPECT_TRUE(log_.Contains("[Updater] showUpdateNotification: already shown today"));
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0"));
  EXPECT_TRUE(log_.Contains("[Updater] scheduleDailyCheck: next check at 2026-01-02 14:00 (in 24h0m0s)"));

  AdvanceBy(24h, 1h);  // the next day
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0", "2.0.0"));
  EXPECT_EQ(log_.Count("[Updater] handleDailyCheck: triggered"), 2);

  // A package gone from disk clears the record instead.
  fs::remove(Package());
  AdvanceBy(24h, 1h);
  EXPECT_TRUE(log_.Contains("[Updater] handleDailyCheck: downloaded file missing"));
  EXPECT_FALSE(SettingsFile().is_downloaded);
  EXPECT_THAT(seen_.Notices(), ElementsAre("2.0.0", "2.0.0"));
}

// A downloaded, verified package stays what the shell offers and installs,
// whatever the later checks say; asking for its download again returns it.
TEST_F(UpdaterTest, AHeldPackageStaysInstallableAndIsNotDownloadedAgain) {
  Build({"/bin/true"});
  StartAndWaitFor("[Updater] autoDownload: download complete");
  ASSERT_TRUE(log_.WaitFor("[Updater] showUpdateNotification: calling callback"));
  Settle();

  auto again = updater_->DownloadUpdate(Context(*clock_));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, Package().string());
  EXPECT_EQ(server_.RequestCount("/q.deb"), 1);

  // The next hourly check fails in every attempt.
  server_.ServeText(kManifestPath, "{}", 503);
  AdvanceBy(CheckInterval, CheckInterval);
  // Steps of 1 s carry the retries through their pauses and past the 10 s budget, so that the
  // check gives up.
  AdvanceBy(30s);
  ASSERT_TRUE(log_.WaitFor("[Updater] checkAndProcess: check failed"));
  Settle();
  // Without a held package the same failure ends in StateError, as
  // ChecksAreRetriedWithinTheirBudget shows.
  EXPECT_EQ(updater_->GetState(), StateReady);
  EXPECT_TRUE(updater_->VerifyReadyToInstall());

  // The server no longer offers a newer build.
  Offer("1.0.0", 10000);
  AdvanceBy(CheckInterval, CheckInterval);
  ASSERT_TRUE(log_.WaitFor("[Updater] checkAndProcess: current version is up to date (remote: 1.0.0)"));
  Settle();
  EXPECT_EQ(updater_->GetState(), StateReady);
  ASSERT_TRUE(updater_->VerifyReadyToInstall());
  ASSERT_TRUE(updater_->ApplyUpdate());
  EXPECT_TRUE(exited_);
}

TEST_F(UpdaterTest, ManualCheckDownloadAndInstall) {
  test::TempDir bin;
  fs::path installer = bin.path() / "fake-installer";
  fs::path marker = bin.path() / "installed";
  // The script writes its arguments under a temporary name and then renames the file, so the
  // marker appears only with its full content.
  WriteAll(installer, fmt::format("#!/bin/sh\necho \"$@\" > '{}.tmp' && mv '{}.tmp' '{}'\n", marker.string(),
                                  marker.string(), marker.string()));
  fs::permissions(installer, fs::perms::owner_all);
  Build({installer.string(), "--package", "{package}"});

  // Each operation depends on the one before it: installing needs a download, and downloading
  // needs a manifest from a check.
  EXPECT_EQ(updater_->ApplyUpdate().error().Message(), "no update downloaded");
  EXPECT_EQ(updater_->DownloadUpdate(Context(*clock_)).error().Message(), "no update available");

  auto check = updater_->CheckForUpdate(Context(*clock_));
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_TRUE(check->available);
  EXPECT_EQ(updater_->GetState(), StateAvailable);
  EXPECT_EQ(updater_->GetCurrentManifest()->Version, "2.0.0");
  EXPECT_EQ(updater_->GetCurrentVersion(), "1.0.0");

  auto path = updater_->DownloadUpdate(Context(*clock_));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(updater_->GetState(), StateReady);
  EXPECT_TRUE(SettingsFile().is_downloaded);
  EXPECT_TRUE(seen_.Notices().empty());  // the manual download shows no notice

  ASSERT_TRUE(updater_->ApplyUpdate());
  EXPECT_TRUE(exited_);
  EXPECT_EQ(SettingsFile(), common::UpdateSettings{});
  // The installer is a separate process that runs in real time, so the fake clock cannot help
  // here; the loop allows it 1000 times 10 ms, about 10 s.
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadAll(marker), "--package " + Package().string() + "\n");
}

TEST_F(UpdaterTest, ATamperedPackageIsNotInstalled) {
  Build({"/bin/true"});
  ASSERT_TRUE(updater_->CheckForUpdate(Context(*clock_)));
  ASSERT_TRUE(updater_->DownloadUpdate(Context(*clock_)));
  std::string tampered = package_;
  tampered[5] ^= 1;
  WriteAll(Package(), tampered);
  auto st = updater_->ApplyUpdate();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("downloaded update failed verification: SHA256 mismatch"));
  EXPECT_FALSE(exited_);
  // A rejected file is deleted and the download forgotten, which is why the second ApplyUpdate
  // reports that nothing was downloaded instead of another mismatch.
  EXPECT_FALSE(fs::exists(Package()));
  EXPECT_EQ(updater_->GetState(), StateError);
  EXPECT_EQ(updater_->ApplyUpdate().error().Message(), "no update downloaded");
}

TEST_F(UpdaterTest, AManualCheckWithoutNewerVersionStillAllowsItsDownload) {
  Offer("1.0.0", 10000);
  Build();
  auto check = updater_->CheckForUpdate(Context(*clock_));
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->available);
  EXPECT_EQ(updater_->GetState(), StateIdle);
  EXPECT_TRUE(log_.Contains("[Updater] CheckForUpdate: No update available (remote: 1.0.0)"));
  // DownloadUpdate works from the manifest of the last check and does not ask whether its version
  // is newer than the running one.
  ASSERT_TRUE(updater_->DownloadUpdate(Context(*clock_)));
  EXPECT_EQ(SettingsFile().downloaded_version, "1.0.0");

  server_.ServeText(kManifestPath, "{}", 503);
  // Nobody advances the clock during this call, so a manual check has to return its failure
  // without pausing on the clock for a retry.
  auto failed = updater_->CheckForUpdate(Context(*clock_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(updater_->GetState(), StateError);
  EXPECT_EQ(updater_->GetLastError()->Message(), "failed to fetch manifest: server returned status 503");
}

// The package's root-side helper with its final install step replaced: the
// stand-in keeps the file it was given (as `installed.deb`) and its path.
fs::path FakeInstallHelper(const fs::path& dir) {
  // Without the variable the script is looked up from the working directory, which must then be
  // the source root.
  const char* source = std::getenv("QV_SOURCE_DIR");
  std::string script = ReadAll(fs::path(source ? source : ".") / "packaging" / "install-update");
  const std::string step = "apt-get install -y \"$1\"";
  // The text has to match the script exactly; if it is not found, the replace below throws
  // std::out_of_range. EXPECT is used because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_NE(script.find(step), std::string::npos);
  script.replace(script.find(step), step.size(),
                 fmt::format("cp \"$1\" '{0}/installed.deb' && echo \"$1\" > '{0}/installed.path'", dir.string()));
  fs::path helper = dir / "install-update";
  WriteAll(helper, script);
  fs::permissions(helper, fs::perms::owner_all);
  return helper;
}

TEST_F(UpdaterTest, APackageSwappedWithItsRecordIsNotInstalled) {
  test::TempDir bin;
  Build({FakeInstallHelper(bin.path()).string(), "{package}", "{sha256}"});
  ASSERT_TRUE(updater_->CheckForUpdate(Context(*clock_)));
  ASSERT_TRUE(updater_->DownloadUpdate(Context(*clock_)));
  // Another package, and a record beside it that vouches for it.
  const std::string other = RandomBytes(package_.size(), 99);
  WriteAll(Package(), other);
  WriteAll(Package().string() + ".json",
           fmt::format(R"({{"url":"{}","version":"2.0.0","sha256":"{}","size":{},"validator":""}})",
                       server_.URL("/q.deb"), Sha256Hex(other), other.size()));
  auto st = updater_->ApplyUpdate();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("downloaded update failed verification: SHA256 mismatch"));
  EXPECT_FALSE(exited_);
  EXPECT_FALSE(fs::exists(Package()));

  // Downloaded again and installed: the helper gets the manifest's digest
  // and installs its own copy, not the file in the data folder.
  ASSERT_TRUE(updater_->DownloadUpdate(Context(*clock_)));
  ASSERT_TRUE(updater_->ApplyUpdate());
  EXPECT_TRUE(exited_);
  const fs::path installed_path = bin.path() / "installed.path";
  // The helper writes installed.path only after its copy has succeeded, so once this file exists
  // installed.deb can be read.
  for (int i = 0; i < 1000 && !fs::exists(installed_path); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadAll(bin.path() / "installed.deb"), package_);
  EXPECT_NE(ReadAll(installed_path), Package().string() + "\n");
}

TEST_F(UpdaterTest, ARestoredPackageIsCheckedAgainstAFreshManifestBeforeInstalling) {
  PreviouslyDownloaded("2.0.0");
  test::TempDir bin;
  Build({FakeInstallHelper(bin.path()).string(), "{package}", "{sha256}"});
  // Restored at start while the update server is down: no digest known.
  server_.ServeText(kManifestPath, "{}", 503);
  updater_->Start();
  ASSERT_TRUE(log_.WaitFor("[Updater] handleStartup: found downloaded update v2.0.0"));
  updater_->Stop();
  // Stop may arrive before or after the first request, so the count is taken here, when the
  // background task can add no more, instead of being assumed.
  const int fetched = server_.RequestCount(kManifestPath);
  Offer("2.0.0", 20000);
  std::string tampered = package_;
  tampered[7] ^= 1;
  WriteAll(Package(), tampered);
  // With no digest from a check at hand, ApplyUpdate has to fetch the manifest itself, which is
  // the one extra request counted below.
  auto st = updater_->ApplyUpdate();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("downloaded update failed verification: SHA256 mismatch"));
  EXPECT_FALSE(exited_);
  EXPECT_EQ(server_.RequestCount(kManifestPath), fetched + 1);
}

TEST(InstallHelperTest, InstallsOnlyItsOwnCheckedCopy) {
  test::TempDir dir;
  const fs::path helper = FakeInstallHelper(dir.path());
  const fs::path package = dir.path() / "quorvane_update.deb";
  const std::string good = RandomBytes(5000, 3);
  std::string upper = Sha256Hex(good);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string digest;
    bool installs;
  };
  const Case cases[] = {
      {"matching digest", Sha256Hex(good), true},
      {"digest in upper case", upper, true},
      {"digest of another file", Sha256Hex("swapped"), false},
      {"malformed digest", "abc", false},
      {"no digest", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with the good package and without installed.deb; a file left by the case
    // before would look like a successful install.
    WriteAll(package, good);
    fs::remove(dir.path() / "installed.deb");
    // TMPDIR places the helper's private copy in the test folder, where the loop at the end can
    // look for leftovers.
    const std::string cmd = fmt::format("TMPDIR='{}' '{}' '{}' '{}' 2>/dev/null", dir.path().string(), helper.string(),
                                        package.string(), c.digest);
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(status == 0, c.installs);
    EXPECT_EQ(fs::exists(dir.path() / "installed.deb"), c.installs);
    if (c.installs) {
      EXPECT_EQ(ReadAll(dir.path() / "installed.deb"), good);
      EXPECT_NE(ReadAll(dir.path() / "installed.path"), package.string() + "\n");
    }
    // The private copy is gone afterwards, whatever happened.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      // The package is named quorvane_update.deb with an underscore, so it does not match this
      // hyphenated prefix.
      EXPECT_FALSE(e.path().filename().string().starts_with("quorvane-update.")) << e.path();
    }
  }
}

TEST(InstallerTest, TheDefaultCommandInstallsThroughThePrivilegePromptAndRestarts) {
  testing::LogCapture log_;
  test::TempDir bin;
  fs::path log = bin.path() / "calls";
  // Stand-ins for the privilege prompt and the program.
  WriteAll(bin.path() / "pkexec", fmt::format("#!/bin/sh\necho \"pkexec $*\" >> '{}'\n", log.string()));
  WriteAll(bin.path() / "quorvane", fmt::format("#!/bin/sh\necho \"restarted $*\" >> '{}'\n", log.string()));
  fs::permissions(bin.path() / "pkexec", fs::perms::owner_all);
  fs::permissions(bin.path() / "quorvane", fs::perms::owner_all);
  fs::path package = bin.path() / "quorvane_update.deb";
  WriteAll(package, "deb");
  // PATH belongs to the whole process, so the old value is kept here and put back at the end of
  // the test.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);

  bool exited = false;
  Installer installer({.exit_process = [&] { exited = true; }, .program_path = (bin.path() / "quorvane").string()});
  EXPECT_THAT(installer.Install((bin.path() / "missing.deb").string(), Sha256Hex("deb")).error().Message(),
              StartsWith("DEB file not found: "));
  const std::string digest = Sha256Hex("deb");
  // The refusal must come before any command is run: a call made here would add a line to the file
  // that is compared exactly below.
  EXPECT_THAT(installer.InstallWithoutExit(package.string(), "").error().Message(),
              "failed to start installer: no digest to check the package against");
  ASSERT_TRUE(installer.Install(package.string(), digest));
  EXPECT_TRUE(exited);
  EXPECT_TRUE(log_.Contains("[Updater] Installer started (pid "));
  // The program is restarted without arguments, so $* is empty and its line ends in a space.
  std::string want = "pkexec /usr/lib/quorvane/install-update " + package.string() + " " + digest + "\nrestarted \n";
  // Waits for the full content, not just for the file, because the two lines are written one after
  // the other by separate scripts.
  for (int i = 0; i < 1000 && ReadAll(log) != want; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadAll(log), want);

  // If the command cannot be started, exit_process must not run, or the program would close with
  // no installer at work.
  Installer broken({.command = {"/nonexistent/installer", "{package}"}, .exit_process = [&] { FAIL(); }});
  EXPECT_THAT(broken.Install(package.string(), Sha256Hex("deb")).error().Message(),
              StartsWith("failed to start installer: "));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace qv::service::updater
