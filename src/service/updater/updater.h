// The update service.
//
// At start it restores an update that an earlier run downloaded (re-checking
// the package's digest), then checks the manifest once and every hour,
// downloads a newer package in the background, records the finished
// download in the `update` section of the settings, and tells the shell
// through its callbacks. Notices are always about a package that is
// downloaded and verified, so the shell offers to install it. They follow one
// policy: never while a recording runs (the start-up notice aside), at most
// one every 30 minutes, again 5 s after a recording stops, and once a day at
// 14:00 local time. ApplyUpdate re-checks the package and starts the
// installer.
//
// The service reaches the recording session only through
// RecordingStateProvider and the "recording:stopped" event. All timing runs
// on the configured clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "common/settings_service.h"
#include "service/eventbus/event_bus.h"
#include "service/updater/checker.h"
#include "service/updater/context.h"
#include "service/updater/downloader.h"
#include "service/updater/installer.h"
#include "service/updater/manifest.h"

namespace qv::service::updater {

using UpdateState = std::string;
inline constexpr char StateIdle[] = "idle";
inline constexpr char StateChecking[] = "checking";
inline constexpr char StateAvailable[] = "available";
inline constexpr char StateDownloading[] = "downloading";
inline constexpr char StateReady[] = "ready";
inline constexpr char StateError[] = "error";

using NotificationTrigger = std::string;
inline constexpr char TriggerProgramStart[] = "program_start";
inline constexpr char TriggerDownloadComplete[] = "download_complete";
inline constexpr char TriggerRecordingStopped[] = "recording_stopped";
inline constexpr char TriggerDailyCheck[] = "daily_check";

inline constexpr Duration CheckInterval = std::chrono::hours(1);
inline constexpr Duration CheckTimeout = std::chrono::seconds(10);
inline constexpr int MaxRetries = 5;
inline constexpr Duration InitialBackoff = std::chrono::seconds(1);
inline constexpr Duration MaxBackoff = std::chrono::seconds(60);
inline constexpr Duration NotificationCooldown = std::chrono::minutes(30);
inline constexpr Duration RecordingStopDelay = std::chrono::seconds(5);
inline constexpr int DailyNotificationHour = 14;

struct DownloadProgress {
  int64_t Downloaded = 0;  // "downloaded"
  int64_t Total = 0;       // "total"
  double Percent = 0;      // "percent"

  bool operator==(const DownloadProgress&) const = default;
};

struct UpdaterConfig {
  std::shared_ptr<common::SettingsService> SettingsService;
  std::shared_ptr<eventbus::EventBus> EventBus;
  std::function<bool()> RecordingStateProvider;
  // Where and how: the clock, the manifest address and trust store, the data
  // folder, the installer command. Defaults serve the real program.
  std::shared_ptr<qv::Clock> Clock = SystemClock();
  CheckerOptions Checker;
  DownloaderOptions Downloader;
  InstallerOptions Installer;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config, std::unique_ptr<updater::Checker> checker);
  // Stops the service.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void SetUpdateAvailableCallback(std::function<void(const VersionManifest&)> fn);
  void SetProgressCallback(std::function<void(const DownloadProgress&)> fn);
  void SetStateChangeCallback(std::function<void(const UpdateState&)> fn);

  void Start();
  // Ends the background task, the timers, the subscription and a running
  // automatic download (its partial file stays for the next one).
  void Stop();

  Result<CheckResult> CheckForUpdate(const Context& ctx);
  // Downloads and verifies the known update; the package already held for
  // the same version and digest is returned as it is.
  Result<std::string> DownloadUpdate(const Context& ctx);
  // Re-checks the package, clears the `update` section and starts the
  // installer, which ends the process; returns only on failure.
  Status ApplyUpdate();
  // Whether ApplyUpdate would install: a package is downloaded and still
  // matches its digest, whatever the state word says. A package that fails
  // the check is dropped as ApplyUpdate drops it (state "error").
  Status VerifyReadyToInstall();

  UpdateState GetState() const;
  std::optional<VersionManifest> GetCurrentManifest() const;
  DownloadProgress GetDownloadProgress() const;
  std::optional<Error> GetLastError() const;
  std::string GetCurrentVersion() const;
  std::string GetDownloadedFilePath() const;

 private:
  void backgroundChecker(std::stop_token stop);
  void handleStartup();
  Result<CheckResult> checkWithRetry(const Context& ctx, std::stop_token stop);
  void checkAndProcess(std::stop_token stop);
  void startAutoDownload(const VersionManifest& manifest);
  void autoDownload(std::stop_token stop, VersionManifest manifest);
  void relayProgress(int64_t downloaded, int64_t total);
  bool showUpdateNotification(const NotificationTrigger& trigger, const VersionManifest& manifest);
  bool canShowNotification();
  void scheduleDailyCheck();
  void handleDailyCheck();
  void subscribeToRecordingEvents();
  void handleRecordingStopped();
  void handlePendingNotification();
  bool verifyDownloadedFile();
  common::UpdateSettings loadUpdateState() const;
  void saveUpdateState(const std::string& version, bool downloaded);
  void clearUpdateState();
  void setState(const UpdateState& state);
  void setError(const Error& error);
  bool isRecording() const;
  VersionManifest manifestFor(const std::string& downloaded_version);
  // A verified package is held (the state then stays "ready").
  bool holdsPackage() const;
  // The held package's path when it is of the manifest's version and digest
  // and still verifies.
  std::optional<std::string> heldPackageFor(const VersionManifest& manifest);
  // The manifest the package on disk was checked against, fetched over
  // https in this run (once more now when none is held); a package that
  // does not match it is deleted and the recorded download cleared.
  Result<VersionManifest> verifiedPackage(std::string_view caller);

  // Calls from the event bus and timers that may still be running when Stop
  // unsubscribes; Stop waits for them.
  bool enterCall();
  void leaveCall();

  std::shared_ptr<Clock> clock_;
  std::unique_ptr<updater::Checker> checker_;
  updater::Downloader downloader_;
  updater::Installer installer_;
  std::shared_ptr<common::SettingsService> settingsService_;
  std::shared_ptr<eventbus::EventBus> eventBus_;
  std::function<bool()> recordingStateProvider_;

  mutable std::shared_mutex mu_;
  UpdateState state_ = StateIdle;
  std::optional<VersionManifest> currentManifest_;
  // The manifest of the package on disk, as this run fetched it; the only
  // digest the package is checked and installed against.
  std::optional<VersionManifest> downloadedManifest_;
  std::string downloadedFilePath_;
  std::optional<Error> lastError_;
  DownloadProgress downloadProgress_;
  std::function<void(const DownloadProgress&)> progressCallback_;
  std::function<void(const UpdateState&)> stateChangeCallback_;
  std::function<void(const VersionManifest&)> updateAvailCallback_;
  std::optional<Duration> lastNotificationTime_;  // monotonic
  std::optional<WallTime> lastNotificationDate_;
  std::unique_ptr<FuncTimer> dailyCheckTimer_;
  std::unique_ptr<FuncTimer> pendingNotificationTimer_;
  common::UpdateSettings pendingNotificationState_;
  uint64_t recordingStopSubID_ = 0;
  bool stopped_ = false;
  bool downloadRunning_ = false;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  int activeCalls_ = 0;
  bool callsClosed_ = false;

  std::mutex lifecycle_mu_;  // Start and Stop
  std::jthread background_;
  std::jthread download_;
};

// Builds the service: "failed to create checker: %w" when the checker
// cannot be made.
Result<std::unique_ptr<Updater>> NewUpdater(UpdaterConfig config);

}  // namespace qv::service::updater
