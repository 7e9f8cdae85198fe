/*
 * Runs the update cycle: a background thread restores an earlier download, checks the server at
 * once and then at each tick, and hands a newer version to a second thread that downloads and
 * verifies it. The state both threads share with callers sits behind mu_; user callbacks are
 * copied under that lock and run after it is released. The settings carry a finished download over
 * to the next run. Timer and event handlers enter through enterCall, so Stop can wait for them.
 * DownloadUpdate needs a manifest from an earlier check or restore, and ApplyUpdate needs a
 * package path.
 */
#include "service/updater/updater.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "service/eventbus/events.h"

namespace qv::service::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCallbackPanic = "[Updater] PANIC in callback: ";

// Both fields must agree: the flag without a version, or a version without the flag, counts as no
// recorded download.
bool Recorded(const common::UpdateSettings& s) { return s.is_downloaded && !s.downloaded_version.empty(); }

std::tm LocalTime(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's struct instead of a shared static one, which matters because
  // timer threads and the background thread both come here.
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

Result<std::unique_ptr<Updater>> NewUpdater(UpdaterConfig config) {
  // The checker is built while config is still whole, since the return below moves config away. A
  // failure here returns before any Updater exists.
  auto checker = NewChecker(config.Checker);
  if (!checker) return WrapFail("failed to create checker", checker.error());
  return std::make_unique<Updater>(std::move(config), std::move(*checker));
}

// A null Clock in the config falls back to the system clock, so the other methods can use clock_
// without testing it.
Updater::Updater(UpdaterConfig config, std::unique_ptr<updater::Checker> checker)
    : clock_(config.Clock ? config.Clock : SystemClock()),
      checker_(std::move(checker)),
      downloader_(std::move(config.Downloader)),
      installer_(std::move(config.Installer)),
      settingsService_(std::move(config.SettingsService)),
      eventBus_(std::move(config.EventBus)),
      recordingStateProvider_(std::move(config.RecordingStateProvider)) {}

// The threads, timers and subscription all capture this, so they have to end before the members
// are destroyed. An earlier explicit Stop does no harm: the second run finds nothing to join,
// reset or unsubscribe.
Updater::~Updater() { Stop(); }

// The new callback applies from the next notice on; a notice that has already copied the old one
// still calls that. It runs without mu_ held, so it may use the getters and setters of this class.
void Updater::SetUpdateAvailableCallback(std::function<void(const VersionManifest&)> fn) {
  std::unique_lock lock(mu_);
  updateAvailCallback_ = std::move(fn);
}

void Updater::SetProgressCallback(std::function<void(const DownloadProgress&)> fn) {
  std::unique_lock lock(mu_);
  progressCallback_ = std::move(fn);
}

void Updater::SetStateChangeCallback(std::function<void(const UpdateState&)> fn) {
  std::unique_lock lock(mu_);
  stateChangeCallback_ = std::move(fn);
}

void Updater::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::shared_lock lock(mu_);
    // Stop is final: stopped_ is not set back, so a Start after it does nothing. A second Start
    // while the thread exists is ignored as well.
    if (stopped_ || background_.joinable()) return;
  }
  Logf("[Updater] Starting background update checker (interval: {})", FormatDuration(CheckInterval));
  background_ = std::jthread([this](std::stop_token stop) { backgroundChecker(stop); });
}

// Shuts down in dependency order: first what creates work, then the handlers already running, then
// the download. A callback running on the background or download thread must not call this,
// because Stop would join the thread it runs on.
void Updater::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  // The background task first: once it has ended, it can arm no timer and
  // make no subscription any more.
  background_.request_stop();
  if (background_.joinable()) background_.join();

  // The timers are moved out under mu_ but destroyed after it is released. Their handlers take mu_
  // themselves, so waiting for a running handler with the lock held would deadlock.
  std::unique_ptr<FuncTimer> daily;
  std::unique_ptr<FuncTimer> pending;
  uint64_t sub = 0;
  {
    std::unique_lock lock(mu_);
    // Set in the same locked section that takes the timers. A handler still running sees it in
    // scheduleDailyCheck or handleRecordingStopped and arms nothing new.
    stopped_ = true;
    daily = std::move(dailyCheckTimer_);
    pending = std::move(pendingNotificationTimer_);
    sub = recordingStopSubID_;
    recordingStopSubID_ = 0;
  }
  if (sub != 0 && eventBus_) eventBus_->Unsubscribe(sub);
  // Destroying a timer waits for a run in progress.
  daily.reset();
  pending.reset();
  {
    std::unique_lock lock(calls_mu_);
    // Closing the gate and waiting happen under one lock: a handler is either counted already and
    // waited for, or turned away by enterCall.
    callsClosed_ = true;
    calls_cv_.wait(lock, [this] { return activeCalls_ == 0; });
  }
  // A running automatic download ends here; its partial file stays.
  download_.request_stop();
  if (download_.joinable()) download_.join();
}

// Each true result must be paired with one leaveCall, otherwise Stop waits forever. After false
// the handler has to return without touching the service.
bool Updater::enterCall() {
  std::lock_guard lock(calls_mu_);
  if (callsClosed_) return false;
  ++activeCalls_;
  return true;
}

void Updater::leaveCall() {
  std::lock_guard lock(calls_mu_);
  if (--activeCalls_ == 0) calls_cv_.notify_all();
}

// The order matters: the restore comes first so that the first check can compare the server's
// version with the package already held. The daily timer and the recording subscription follow
// once that check has ended, and the loop runs until Wait returns false.
void Updater::backgroundChecker(std::stop_token stop) {
  Log("[Updater] Background checker started");
  handleStartup();
  checkAndProcess(stop);
  scheduleDailyCheck();
  subscribeToRecordingEvents();
  auto ticker = clock_->NewTicker(CheckInterval);
  Log("[Updater] Background checker entering main loop");
  while (ticker->Wait(stop)) {
    Log("[Updater] Periodic update check triggered");
    checkAndProcess(stop);
  }
  Log("[Updater] Background checker stopped");
  ticker->Stop();
}

void Updater::handleStartup() {
  Log("[Updater] handleStartup: checking persisted update state");
  common::UpdateSettings s = loadUpdateState();
  if (!Recorded(s)) {
    Log("[Updater] handleStartup: no downloaded update in settings");
    return;
  }
  std::error_code ec;
  if (!fs::exists(downloader_.GetDownloadedFilePath(), ec)) {
    Log("[Updater] handleStartup: downloaded file no longer exists, clearing state");
    clearUpdateState();
    return;
  }
  // Nothing on disk says which digest the package must have: it is checked
  // against the manifest once this run has fetched it.
  VersionManifest restored;
  restored.Version = s.downloaded_version;
  Logf("[Updater] handleStartup: found downloaded update v{}, showing notification", s.downloaded_version);
  {
    std::unique_lock lock(mu_);
    // downloadedManifest_ stays unset on purpose. That tells checkAndProcess and verifiedPackage
    // that this package still has to be compared with a fetched digest.
    currentManifest_ = restored;
    downloadedFilePath_ = downloader_.GetDownloadedFilePath();
  }
  setState(StateReady);
  showUpdateNotification(TriggerProgramStart, restored);
}

// Tries up to MaxRetries times with doubling pauses. Starting from 1 s, the pauses after attempts
// 1 to 4 are 1, 2, 4 and 8 s; there is none after the fifth, and the 60 s cap is not reached. A
// stop request ends the loop before an attempt or during a pause.
Result<CheckResult> Updater::checkWithRetry(const Context& ctx, std::stop_token stop) {
  Duration backoff = InitialBackoff;
  std::optional<Error> last;
  for (int attempt = 1; attempt <= MaxRetries; ++attempt) {
    if (stop.stop_requested()) return Fail("updater stopped");
    if (auto err = ctx.Err()) return Fail(*err);
    setState(StateChecking);
    auto r = checker_->CheckForUpdate(ctx.WithTimeout(CheckTimeout).WithStop(stop));
    if (r) {
      std::unique_lock lock(mu_);
      lastError_.reset();
      return r;
    }
    last = r.error();
    // The first three failures pass without a log line; a short network outage often ends before
    // the fourth.
    if (attempt >= 4) {
      Logf("[Updater] Update check failing (attempt {}/{}): {}", attempt, MaxRetries, r.error().Message());
    }
    if (attempt < MaxRetries) {
      // The budget's end does not cut a pause short; stopping does.
      if (!clock_->Sleep(backoff, stop)) return Fail("updater stopped");
      backoff = std::min(backoff * 2, MaxBackoff);
    }
  }
  return Failf("all {} attempts failed: {}", MaxRetries, last->Message());
}

// One full round: check, then either settle on ready or idle, confirm the package already
// recorded, or start a download. For example, with 1.4.0 recorded and 1.5.0 offered, the record is
// cleared, the state becomes available and 1.5.0 is downloaded.
void Updater::checkAndProcess(std::stop_token stop) {
  Log("[Updater] checkAndProcess: starting update check");
  auto r = checkWithRetry(Context(*clock_).WithTimeout(CheckTimeout), stop);
  if (!r) {
    Logf("[Updater] checkAndProcess: check failed: {}", r.error().Message());
    if (holdsPackage()) {
      // The verified package stays installable: the state says so.
      {
        std::unique_lock lock(mu_);
        lastError_ = r.error();
      }
      setState(StateReady);
      return;
    }
    setError(r.error());
    return;
  }
  const VersionManifest& m = r->manifest;
  if (!r->available) {
    Logf("[Updater] checkAndProcess: current version is up to date (remote: {})", m.Version);
    setState(holdsPackage() ? StateReady : StateIdle);
    return;
  }
  Logf("[Updater] checkAndProcess: new version available: {}", m.Version);
  common::UpdateSettings s = loadUpdateState();
  if (s.is_downloaded && s.downloaded_version == m.Version) {
    bool trusted = false;
    {
      std::shared_lock lock(mu_);
      // The whole manifest is compared, not just its version. When it equals the one this run
      // verified against, the package is not hashed again at each hourly check; a change in any
      // compared field forces a new verification.
      trusted = downloadedManifest_ && *downloadedManifest_ == m;
    }
    Status checked = Ok();
    if (verifyDownloadedFile() && !trusted) {
      checked = downloader_.VerifyStoredPackage(m);
      if (!checked) {
        Logf("[Updater] checkAndProcess: downloaded file failed verification: {}", checked.error().Message());
      }
    }
    // A missing file skips the block above and leaves checked at Ok, so its existence has to be
    // asked again here. Both a missing file and a failed digest then fall through to a new
    // download.
    if (checked && verifyDownloadedFile()) {
      Logf("[Updater] checkAndProcess: version {} already downloaded", m.Version);
      {
        std::unique_lock lock(mu_);
        currentManifest_ = m;
        downloadedManifest_ = m;
      }
      setState(StateReady);
      // This can repeat: a notice at 09:00 is 60 minutes old at the 10:00 check, past the 30
      // minute cooldown, so it is shown again unless a recording runs.
      showUpdateNotification(TriggerDownloadComplete, m);
      return;
    }
    Log("[Updater] checkAndProcess: downloaded file missing, will re-download");
    clearUpdateState();
  }
  // s is the copy read before any clearing. After the branch above the two versions are equal, so
  // the record is not cleared twice.
  if (!s.downloaded_version.empty() && s.downloaded_version != m.Version) {
    Logf("[Updater] checkAndProcess: server has newer version ({} > {}), resetting", m.Version, s.downloaded_version);
    clearUpdateState();
  }
  {
    std::unique_lock lock(mu_);
    currentManifest_ = m;
  }
  setState(StateAvailable);
  startAutoDownload(m);
}

void Updater::startAutoDownload(const VersionManifest& manifest) {
  {
    std::unique_lock lock(mu_);
    if (downloadRunning_) {
      Log("[Updater] autoDownload: a download is already running");
      return;
    }
    // Claimed before the thread exists, so a DownloadUpdate arriving in between is refused instead
    // of writing to the same files.
    downloadRunning_ = true;
  }
  // Only the background task starts automatic downloads; the previous one
  // has finished.
  if (download_.joinable()) download_.join();
  // The manifest is captured by value, because the reference points into the check result of
  // checkAndProcess, which is gone once that method returns.
  download_ = std::jthread([this, manifest](std::stop_token stop) { autoDownload(stop, manifest); });
}

// Runs on its own thread, so periodic checks go on during a long download. Each way out must call
// finish, or downloadRunning_ stays set and later downloads are refused.
void Updater::autoDownload(std::stop_token stop, VersionManifest manifest) {
  Logf("[Updater] autoDownload: starting download of version {}", manifest.Version);
  setState(StateDownloading);
  auto finish = [this] {
    std::unique_lock lock(mu_);
    downloadRunning_ = false;
  };
  auto path = downloader_.Download(Context(*clock_, stop), &manifest,
                                   [this](int64_t done, int64_t total) { relayProgress(done, total); });
  if (!path) {
    Logf("[Updater] autoDownload: download failed: {}", path.error().Message());
    // Cut short by Stop: the program is shutting down, nothing to report.
    if (!stop.stop_requested()) setError(path.error());
    finish();
    return;
  }
  if (auto st = downloader_.VerifyDownload(*path, manifest); !st) {
    Logf("[Updater] autoDownload: verification failed: {}", st.error().Message());
    setError(st.error());
    finish();
    return;
  }
  Logf("[Updater] autoDownload: download complete, path: {}", *path);
  {
    // Path and manifest change in one locked section, so readers do not pair the new file with an
    // old digest.
    std::unique_lock lock(mu_);
    downloadedFilePath_ = *path;
    downloadedManifest_ = manifest;
    lastError_.reset();
  }
  // The record is written before the ready state is announced and before finish lets another
  // download begin.
  saveUpdateState(manifest.Version, true);
  setState(StateReady);
  finish();
  if (!showUpdateNotification(TriggerDownloadComplete, manifest)) {
    Log("[Updater] autoDownload: not showing notification (recording active or cooldown)");
  }
}

void Updater::relayProgress(int64_t downloaded, int64_t total) {
  // 512 of 2048 bytes gives 25 percent. A total of zero or less, when the size is not known, gives
  // 0 instead of a division by zero.
  DownloadProgress p{downloaded, total,
                     total > 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100 : 0};
  std::function<void(const DownloadProgress&)> cb;
  {
    std::unique_lock lock(mu_);
    downloadProgress_ = p;
    cb = progressCallback_;
  }
  if (cb) RunGuarded(kCallbackPanic, [&] { cb(p); });
}

// Applies the rules of the trigger, then stamps the time and calls the shell. The result says
// whether the rules let the notice through; it is true even when no callback is set.
bool Updater::showUpdateNotification(const NotificationTrigger& trigger, const VersionManifest& manifest) {
  Logf("[Updater] showUpdateNotification: trigger={}, version={}", trigger, manifest.Version);
  if (trigger == TriggerProgramStart) {
    bool cooling = false;
    {
      std::shared_lock lock(mu_);
      // Measured on the monotonic clock, so setting the computer's clock neither shortens nor
      // extends the cooldown. The start-up notice skips the recording test that the other triggers
      // get from canShowNotification.
      cooling = lastNotificationTime_ && clock_->Monotonic() - *lastNotificationTime_ < NotificationCooldown;
    }
    if (cooling) {
      Log("[Updater] showUpdateNotification: cooldown active for program start");
      return false;
    }
  } else if (trigger == TriggerDownloadComplete || trigger == TriggerRecordingStopped) {
    if (!canShowNotification()) return false;
  } else if (trigger == TriggerDailyCheck) {
    bool today = false;
    {
      std::shared_lock lock(mu_);
      if (lastNotificationDate_) {
        std::tm last = LocalTime(*lastNotificationDate_);
        std::tm now = LocalTime(clock_->Now());
        // Compares local calendar days, not elapsed hours: a notice at 23:50 does not block the
        // one at 14:00 the next day. Notices from other triggers count too, since they all set
        // lastNotificationDate_.
        today = last.tm_year == now.tm_year && last.tm_mon == now.tm_mon && last.tm_mday == now.tm_mday;
      }
    }
    if (today) {
      Log("[Updater] showUpdateNotification: already shown today");
      return false;
    }
    if (!canShowNotification()) return false;
  }
  std::function<void(const VersionManifest&)> cb;
  {
    std::unique_lock lock(mu_);
    // Stamped before the callback runs, so a slow callback does not leave time for a second
    // trigger to find the old values.
    lastNotificationTime_ = clock_->Monotonic();
    lastNotificationDate_ = clock_->Now();
    cb = updateAvailCallback_;
  }
  if (cb) {
    Log("[Updater] showUpdateNotification: calling callback");
    RunGuarded(kCallbackPanic, [&] { cb(manifest); });
  } else {
    Log("[Updater] showUpdateNotification: WARNING - callback is nil");
  }
  return true;
}

bool Updater::canShowNotification() {
  std::optional<Duration> since;
  {
    std::shared_lock lock(mu_);
    if (lastNotificationTime_) since = clock_->Monotonic() - *lastNotificationTime_;
  }
  // Exactly 30 minutes is enough, since the test is strictly less. Before the first notice there
  // is no time stored and no cooldown.
  if (since && *since < NotificationCooldown) {
    Logf("[Updater] canShowNotification: cooldown active (last: {} ago)", FormatDuration(*since));
    return false;
  }
  // Asked without mu_ held, because the provider is outside code that may call back into this
  // class.
  if (isRecording()) {
    Log("[Updater] canShowNotification: recording is active");
    return false;
  }
  return true;
}

// Called once by the background thread and then by each daily run, so the chain renews itself. At
// 09:30 the wait is 4 h 30 min; at exactly 14:00:00 it is 24 h.
void Updater::scheduleDailyCheck() {
  WallTime now = clock_->Now();
  std::tm at = LocalTime(now);
  at.tm_hour = DailyNotificationHour;
  at.tm_min = 0;
  at.tm_sec = 0;
  // A value of -1 makes mktime work out whether summer time applies at 14:00, instead of reusing
  // the flag that held at the current hour.
  at.tm_isdst = -1;
  WallTime next = std::chrono::system_clock::from_time_t(std::mktime(&at));
  // A reminder that fires right at 14:00 schedules the next day's, never
  // itself again.
  if (now >= next) next += std::chrono::hours(24);
  Duration wait = next - now;
  std::tm shown = LocalTime(next);
  Logf("[Updater] scheduleDailyCheck: next check at {:04}-{:02}-{:02} {:02}:{:02} (in {})", shown.tm_year + 1900,
       shown.tm_mon + 1, shown.tm_mday, shown.tm_hour, shown.tm_min, FormatDuration(wait));
  std::unique_lock lock(mu_);
  if (stopped_) return;
  if (dailyCheckTimer_) {
    // The existing timer is re-armed rather than replaced. This often runs inside that timer's own
    // handler, and destroying the timer there would wait for the handler itself.
    dailyCheckTimer_->Reset(wait);
  } else {
    dailyCheckTimer_ = clock_->AfterFunc(wait, [this] { handleDailyCheck(); });
  }
}

void Updater::handleDailyCheck() {
  if (!enterCall()) return;
  Log("[Updater] handleDailyCheck: triggered");
  // Comes first so that tomorrow's check is armed whatever the settings or the file turn out to
  // be.
  scheduleDailyCheck();
  common::UpdateSettings s = loadUpdateState();
  if (!Recorded(s)) {
    Log("[Updater] handleDailyCheck: no downloaded update");
  } else if (verifyDownloadedFile()) {
    showUpdateNotification(TriggerDailyCheck, manifestFor(s.downloaded_version));
  } else {
    Log("[Updater] handleDailyCheck: downloaded file missing");
    clearUpdateState();
  }
  leaveCall();
}

void Updater::subscribeToRecordingEvents() {
  if (!eventBus_) {
    Log("[Updater] subscribeToRecordingEvents: eventBus is nil");
    return;
  }
  auto id = eventBus_->SubscribeExact(eventbus::kEventRecordingStopped,
                                      [this](const eventbus::Event&) { handleRecordingStopped(); });
  // A failed subscription is not fatal: the notice after a recording is lost, while the hourly and
  // daily ones go on.
  if (!id) {
    Logf("[Updater] subscribeToRecordingEvents: failed to subscribe: {}", id.error().Message());
    return;
  }
  {
    std::unique_lock lock(mu_);
    // Zero stands for no subscription. Stop reads this after joining the background thread, so it
    // sees the final value.
    recordingStopSubID_ = *id;
  }
  Log("[Updater] subscribeToRecordingEvents: subscribed to recording:stopped");
}

// Does not notify at once but arms a delay. Recordings that stop at 0 s and 3 s reset the same
// timer and lead to one attempt at 8 s.
void Updater::handleRecordingStopped() {
  if (!enterCall()) return;
  Log("[Updater] handleRecordingStopped: recording stopped, scheduling notification");
  common::UpdateSettings s = loadUpdateState();
  if (!Recorded(s)) {
    Log("[Updater] handleRecordingStopped: no downloaded update");
  } else {
    std::unique_lock lock(mu_);
    if (!stopped_) {
      pendingNotificationState_ = s;
      if (pendingNotificationTimer_) {
        pendingNotificationTimer_->Reset(RecordingStopDelay);
      } else {
        pendingNotificationTimer_ = clock_->AfterFunc(RecordingStopDelay, [this] { handlePendingNotification(); });
      }
    }
  }
  leaveCall();
}

void Updater::handlePendingNotification() {
  if (!enterCall()) return;
  Log("[Updater] handleRecordingStopped: delay elapsed, attempting notification");
  common::UpdateSettings s;
  {
    std::shared_lock lock(mu_);
    s = pendingNotificationState_;
  }
  // The file may have gone during the delay. A recording may also have begun again, which
  // showUpdateNotification finds out through canShowNotification.
  if (verifyDownloadedFile()) {
    showUpdateNotification(TriggerRecordingStopped, manifestFor(s.downloaded_version));
  } else {
    Log("[Updater] handleRecordingStopped: downloaded file missing");
    clearUpdateState();
  }
  leaveCall();
}

// Looks at the path alone, not at the file or its digest. checkAndProcess uses it to keep the
// state at ready when a check fails or finds nothing newer.
bool Updater::holdsPackage() const {
  std::shared_lock lock(mu_);
  return !downloadedFilePath_.empty();
}

// Lets DownloadUpdate skip the network. An empty result means download again, either because
// nothing matching is held or because the file no longer verifies.
std::optional<std::string> Updater::heldPackageFor(const VersionManifest& manifest) {
  std::optional<VersionManifest> trusted;
  std::string path;
  {
    std::shared_lock lock(mu_);
    trusted = downloadedManifest_;
    path = downloadedFilePath_;
  }
  const auto digest = downloader_.Platform().sha256;
  // digest is a pointer to the manifest member holding this platform's hash. A package rebuilt
  // under the same version number has another hash and therefore does not match.
  if (path.empty() || !trusted || trusted->Version != manifest.Version || (*trusted).*digest != manifest.*digest) {
    return std::nullopt;
  }
  // Works on the copies taken above, so reading and hashing the file does not block the getters on
  // mu_.
  if (auto st = downloader_.VerifyStoredPackage(*trusted); !st) {
    Logf("[Updater] held package no longer verifies: {}", st.error().Message());
    std::unique_lock lock(mu_);
    downloadedFilePath_.clear();
    downloadedManifest_.reset();
    return std::nullopt;
  }
  return path;
}

VersionManifest Updater::manifestFor(const std::string& downloaded_version) {
  std::shared_lock lock(mu_);
  // Before a restore or a check there is no current manifest, and the notice then carries the
  // version alone.
  if (currentManifest_) return *currentManifest_;
  VersionManifest m;
  m.Version = downloaded_version;
  return m;
}

// Tests existence, not content; digests are checked by VerifyStoredPackage. On success it also
// stores the path, which makes holdsPackage true. A file system error counts as missing.
bool Updater::verifyDownloadedFile() {
  std::string path = downloader_.GetDownloadedFilePath();
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  std::unique_lock lock(mu_);
  downloadedFilePath_ = path;
  return true;
}

common::UpdateSettings Updater::loadUpdateState() const {
  if (!settingsService_) return {};
  return settingsService_->Get().update;
}

void Updater::saveUpdateState(const std::string& version, bool downloaded) {
  if (!settingsService_) {
    Log("[Updater] saveUpdateState: settingsService is nil");
    return;
  }
  auto st = settingsService_->Save([&](common::RecorderSettings& s) {
    s.update.available_version = version;
    s.update.downloaded_version = version;
    s.update.is_downloaded = downloaded;
  });
  // A failed save is logged and otherwise ignored: the package stays usable in this run, but the
  // next start may not find it recorded.
  if (!st) {
    Logf("[Updater] saveUpdateState: failed to save: {}", st.error().Message());
    return;
  }
  Logf("[Updater] saveUpdateState: saved version={}, downloaded={}", version, downloaded);
}

// Resets the settings section only. The path and manifest in memory stay, so callers that give up
// a package clear those themselves.
void Updater::clearUpdateState() {
  if (!settingsService_) return;
  auto st = settingsService_->Save([](common::RecorderSettings& s) { s.update = common::UpdateSettings{}; });
  if (!st) {
    Logf("[Updater] clearUpdateState: failed to clear: {}", st.error().Message());
    return;
  }
  Log("[Updater] clearUpdateState: cleared");
}

// Must be called without mu_ held, since it locks it and the mutex is not recursive. The callback
// runs on the calling thread, also when the state is the same as before.
void Updater::setState(const UpdateState& state) {
  std::function<void(const UpdateState&)> cb;
  {
    std::unique_lock lock(mu_);
    state_ = state;
    cb = stateChangeCallback_;
  }
  if (cb) RunGuarded(kCallbackPanic, [&] { cb(state); });
}

void Updater::setError(const Error& error) {
  {
    std::unique_lock lock(mu_);
    // Stored before the state changes, so a listener that reacts to the error state can already
    // read the reason from GetLastError.
    lastError_ = error;
  }
  setState(StateError);
}

bool Updater::isRecording() const {
  if (!recordingStateProvider_) return false;
  bool recording = false;
  RunGuarded(kCallbackPanic, [&] { recording = recordingStateProvider_(); });
  return recording;
}

// A single attempt within the caller's context, without retries and without starting a download.
// The manifest it stores is what a later DownloadUpdate fetches.
Result<CheckResult> Updater::CheckForUpdate(const Context& ctx) {
  Log("[Updater] CheckForUpdate: Manual check requested");
  setState(StateChecking);
  auto r = checker_->CheckForUpdate(ctx);
  if (!r) {
    Logf("[Updater] CheckForUpdate: Error checking for update: {}", r.error().Message());
    setError(r.error());
    return r;
  }
  {
    std::unique_lock lock(mu_);
    currentManifest_ = r->manifest;
    lastError_.reset();
  }
  if (r->available) {
    Logf("[Updater] CheckForUpdate: Update available: {}", r->manifest.Version);
    setState(StateAvailable);
  } else {
    Logf("[Updater] CheckForUpdate: No update available (remote: {})", r->manifest.Version);
    setState(StateIdle);
  }
  return r;
}

Result<std::string> Updater::DownloadUpdate(const Context& ctx) {
  VersionManifest manifest;
  {
    std::unique_lock lock(mu_);
    if (!currentManifest_) return Fail("no update available");
    // The automatic and the manual download share the package files.
    if (downloadRunning_) return Fail("update download already in progress");
    // Tested and set under one lock, so of two simultaneous callers just one goes on. The manifest
    // is copied here too, so a check that ends during the download does not change what the file
    // is verified against.
    downloadRunning_ = true;
    manifest = *currentManifest_;
  }
  auto finish = [this] {
    std::unique_lock lock(mu_);
    downloadRunning_ = false;
  };
  if (auto held = heldPackageFor(manifest)) {
    Logf("[Updater] DownloadUpdate: version {} is already downloaded and verified", manifest.Version);
    finish();
    setState(StateReady);
    return *held;
  }
  setState(StateDownloading);
  auto path =
      downloader_.Download(ctx, &manifest, [this](int64_t done, int64_t total) { relayProgress(done, total); });
  if (!path) {
    // Released before the error is announced, so a state callback can already ask for another
    // download.
    finish();
    setError(path.error());
    return path;
  }
  if (auto st = downloader_.VerifyDownload(*path, manifest); !st) {
    finish();
    setError(st.error());
    return Fail(st.error());
  }
  {
    std::unique_lock lock(mu_);
    downloadedFilePath_ = *path;
    downloadedManifest_ = manifest;
    lastError_.reset();
  }
  saveUpdateState(manifest.Version, true);
  finish();
  setState(StateReady);
  return path;
}

// Settles which digest to trust, then verifies the file against it. With 1.4.0 restored and the
// server offering 1.5.0, no digest for 1.4.0 can be had, so the call fails and the package is
// dropped, as it is after a failed fetch or a mismatch.
Result<VersionManifest> Updater::verifiedPackage(std::string_view caller) {
  std::optional<VersionManifest> trusted;
  {
    std::shared_lock lock(mu_);
    trusted = downloadedManifest_;
  }
  Status st = Ok();
  if (!trusted) {
    // Restored from an earlier run: ask the update server again which
    // digest this version has.
    const std::string version = loadUpdateState().downloaded_version;
    auto r = checker_->CheckForUpdate(Context(*clock_).WithTimeout(CheckTimeout));
    if (!r) {
      st = Fail(Error::Wrap("cannot fetch the manifest to check it against", r.error()));
    } else if (r->manifest.Version != version) {
      st = Failf("the update server no longer offers version {}", version);
    } else {
      trusted = r->manifest;
    }
  }
  // trusted has a value whenever st is still Ok, because each branch above sets one or the other.
  if (st) st = downloader_.VerifyStoredPackage(*trusted);
  if (!st) {
    Error err = Error::Wrap("downloaded update failed verification", st.error());
    Logf("[Updater] {}: {}", caller, err.Message());
    {
      std::unique_lock lock(mu_);
      downloadedFilePath_.clear();
      downloadedManifest_.reset();
    }
    clearUpdateState();
    setError(err);
    return Fail(err);
  }
  {
    std::unique_lock lock(mu_);
    // Kept so that the next call, such as ApplyUpdate after VerifyReadyToInstall, needs no second
    // request to the server.
    downloadedManifest_ = trusted;
  }
  return *trusted;
}

Status Updater::ApplyUpdate() {
  std::string path;
  {
    std::shared_lock lock(mu_);
    path = downloadedFilePath_;
  }
  if (path.empty()) return Fail("no update downloaded");
  // Installed only as verified, and the installer checks its own copy of
  // the package against the same digest.
  auto trusted = verifiedPackage("ApplyUpdate");
  if (!trusted) return Fail(trusted.error());
  // Cleared before Install, because a successful install ends the process and nothing after it
  // would run. The next start then finds no record of this package.
  clearUpdateState();
  // The manifest's hex digest is lowered first, so the installer receives one spelling whatever
  // case the server used.
  return installer_.Install(path, ToLowerAscii((*trusted).*(downloader_.Platform().sha256)));
}

// Runs the same check as ApplyUpdate but leaves the record in place. It can block on a server
// request when the package was restored and not yet checked.
Status Updater::VerifyReadyToInstall() {
  std::string path;
  {
    std::shared_lock lock(mu_);
    path = downloadedFilePath_;
  }
  if (path.empty()) return Fail("no update downloaded");
  // Whatever the last check or download attempt said (the state word), the
  // package installs when it still matches the digest it was verified with.
  if (auto trusted = verifiedPackage("VerifyReadyToInstall"); !trusted) return Fail(trusted.error());
  return Ok();
}

// Like the getters below that lock mu_, this returns a copy. Two calls in a row may see different
// moments, so their results need not belong together.
UpdateState Updater::GetState() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::optional<VersionManifest> Updater::GetCurrentManifest() const {
  std::shared_lock lock(mu_);
  return currentManifest_;
}

DownloadProgress Updater::GetDownloadProgress() const {
  std::shared_lock lock(mu_);
  return downloadProgress_;
}

std::optional<Error> Updater::GetLastError() const {
  std::shared_lock lock(mu_);
  return lastError_;
}

// Needs no lock, because checker_ is set in the constructor and not replaced afterwards.
std::string Updater::GetCurrentVersion() const { return checker_->GetCurrentVersion(); }

std::string Updater::GetDownloadedFilePath() const {
  std::shared_lock lock(mu_);
  return downloadedFilePath_;
}

}  // namespace qv::service::updater
