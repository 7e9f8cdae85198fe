/*
 * Puts the concrete recorder, upload, connection, update and detector objects behind App's service
 * interfaces and assembles them into one AppParts. The adapters own their objects through shared
 * pointers and mostly forward calls; they do more where the shapes differ, turning a plain stop
 * into a Status or a manifest into JSON. BuildRealParts first creates the objects that several
 * parts share, such as the event bus, the recordings and the upload and recording managers,
 * because later parts and lambdas capture them. Guards, sign-in, tray and notifications stay
 * factories, which run only when called and get their remaining inputs then.
 */
#include "app/real_components.h"

#include "app/module/device_error_handler.h"
#include "app/module/inactivity_handler.h"
#include "app/module/recording_manager_adapter.h"
#include "app/module/suspend_handler.h"
#include "app/notification/notifications.h"
#include "common/system/systray/systray.h"

#include "base/log.h"
#include "common/logging.h"
#include "common/system/data_folder.h"
#include "common/version_info.h"
#include "grpc/connection_manager.h"
#include "recorder/info/recordings.h"
#include "recorder/recording_manager.h"
#include "recorder/uploader/background_upload_service.h"
#include "recorder/uploader/uploader_manager.h"
#include "service/auth/browser_opener.h"
#include "service/mic_activity_detector/mic_activity_detector.h"
#include "rest/rest_client.h"
#include "service/stall_detector/perf_logger.h"
#include "service/stall_detector/sleep_detector.h"
#include "service/stall_detector/system_monitor.h"
#include "service/updater/updater.h"
#include "common/system/linux/linux_os.h"

#include <fmt/chrono.h>
// After the uploader's headers, whose `common::` names qv::common.
#include "recorder/multi_record/multi_audio_recorder.h"

namespace qv::app {

namespace {

class RealRegistry final : public RegistryService {
 public:
  explicit RealRegistry(std::shared_ptr<recorder::info::Recordings> r) : r_(std::move(r)) {}
  Status Start() override { return r_->Start(); }
  // Gives Ok() whenever the wrapped Stop returns, so a caller cannot learn from this status how
  // the stop went.
  Status Stop() override {
    r_->Stop();
    return Ok();
  }
  std::shared_ptr<recorder::info::Recordings> Registry() override { return r_; }

 private:
  std::shared_ptr<recorder::info::Recordings> r_;
};

// Keeps the bus from construction on but passes it to the detector only in SetEventBus. Start does
// not do that step, so whoever wants the detector on the bus has to call SetEventBus as well.
class RealSleepDetector final : public SleepDetectorService {
 public:
  RealSleepDetector(std::shared_ptr<service::stall_detector::SleepDetector> d,
                    std::shared_ptr<service::eventbus::EventBus> bus)
      : d_(std::move(d)), bus_(std::move(bus)) {}
  void SetEventBus() override { d_->SetEventBus(bus_); }
  Status Start() override { return d_->Start(); }
  Status Stop() override { return d_->Stop(); }

 private:
  std::shared_ptr<service::stall_detector::SleepDetector> d_;
  std::shared_ptr<service::eventbus::EventBus> bus_;
};

class RealPerfLogger final : public PerfLoggerService {
 public:
  explicit RealPerfLogger(std::shared_ptr<service::stall_detector::PerfLogger> p) : p_(std::move(p)) {}
  Status Start() override { return p_->Start(); }
  Status Stop() override { return p_->Stop(); }
  std::string LogPath() const override { return p_->GetLogPath(); }

 private:
  std::shared_ptr<service::stall_detector::PerfLogger> p_;
};

// Joins two objects with separate lives: the uploader manager (Initialize, Shutdown) and the
// background service (Start, Stop). Stopping one through this class does not stop the other, so a
// full shut-down needs both StopBackground and ShutdownUploaderManager.
class RealUploads final : public UploadService {
 public:
  RealUploads(std::shared_ptr<recorder::uploader::UploaderManager> m,
              std::shared_ptr<recorder::uploader::BackgroundUploadService> b)
      : m_(std::move(m)), b_(std::move(b)) {}
  void InitializeUploaderManager(std::shared_ptr<recorder::info::Recordings> recordings,
                                 std::shared_ptr<grpc::GrpcClient> client,
                                 const common::RecorderSettings& settings) override {
    m_->Initialize(std::move(recordings), std::move(client), settings);
  }
  void SetBackgroundGrpcClient(std::shared_ptr<grpc::GrpcClient> client) override { b_->SetGrpcClient(client); }
  Status StartBackground() override { return b_->Start(); }
  void TriggerBackground() override { b_->TriggerUpload(); }
  Status StopBackground() override { return b_->Stop(); }
  Status ShutdownUploaderManager() override { return m_->Shutdown(); }
  // Asks the manager alone; the background service's own state is not consulted.
  bool IsUploading(int64_t local_id) override { return m_->HasUploaderFor(local_id); }

 private:
  std::shared_ptr<recorder::uploader::UploaderManager> m_;
  std::shared_ptr<recorder::uploader::BackgroundUploadService> b_;
};

class RealRecording final : public RecordingService {
 public:
  explicit RealRecording(std::shared_ptr<recorder::RecordingManager> m) : m_(std::move(m)) {}
  Status StartRecording(bool is_offline_mode) override { return m_->StartRecording(is_offline_mode); }
  bool IsRecording() override { return m_->IsRecording(); }
  Status StopRecordingAt(int64_t end_ms) override { return m_->StopRecordingAt(end_ms); }
  // Zero means that nothing is being recorded, so callers can ask without checking IsRecording
  // first. The cast drops the part below a millisecond: a start 1,234,999 microseconds after the
  // clock's epoch gives 1234.
  int64_t RecordingStartMs() override {
    if (!m_->IsRecording()) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_->GetRecordingStartTime().time_since_epoch())
        .count();
  }
  Status StartScreencast() override { return m_->StartScreencast(); }
  Status StopScreencast() override { return m_->StopScreencast(); }
  bool IsScreencastActive() override { return m_->IsScreencastActive(); }
  int64_t GetCurrentRecordingID() override { return m_->GetCurrentRecordingID(); }
  Result<bool> EndRecordingAt(int64_t end_ms) override { return m_->EndRecordingAt(end_ms); }
  bool HasSpeechIndicator() override { return m_->HasSpeechIndicator(); }

 private:
  std::shared_ptr<recorder::RecordingManager> m_;
};

// A guard or the microphone prompt as one of App's services.
template <typename T>
class GuardService final : public Service {
 public:
  explicit GuardService(std::shared_ptr<T> t) : t_(std::move(t)) {}
  Status Start() override { return t_->Start(); }
  Status Stop() override {
    // The wrapped types differ in whether Stop returns void or a status. The test depends on T, so
    // the branch not taken is never instantiated; with a plain if, returning a void Stop() as a
    // Status would not compile.
    if constexpr (std::is_void_v<decltype(t_->Stop())>) {
      t_->Stop();
      return Ok();
    } else {
      return t_->Stop();
    }
  }

 private:
  std::shared_ptr<T> t_;
};

// Deduces the guard's type from the pointer, so the factories below need not name it. The returned
// service shares ownership and keeps the guard alive.
template <typename T>
std::shared_ptr<Service> AsService(std::shared_ptr<T> t) {
  return std::make_shared<GuardService<T>>(std::move(t));
}

// One manager in three roles: the connection's life cycle here, the client for calls and the
// sender for remote logs. Client and Sender hand out the same object under different base types,
// so Close acts on what both callers hold, and either pointer keeps the manager alive after this
// wrapper is gone.
class RealConnection final : public ConnectionService {
 public:
  explicit RealConnection(std::shared_ptr<grpc::GrpcConnectionManager> m) : m_(std::move(m)) {}
  void SetAuthKeyProvider(std::shared_ptr<grpc::AuthKeyProvider> provider) override {
    m_->SetAuthKeyProvider(std::move(provider));
  }
  void StartHealthCheck() override { m_->StartHealthCheck(); }
  Status Close() override { return m_->Close(); }
  std::shared_ptr<grpc::GrpcClient> Client() override { return m_; }
  std::shared_ptr<common::LogSender> Sender() override { return m_; }

 private:
  std::shared_ptr<grpc::GrpcConnectionManager> m_;
};

// The update service: its life cycle and callbacks for App, its manual
// controls for the settings page.
class RealUpdater final : public UpdaterService, public page::UpdateControl {
 public:
  explicit RealUpdater(std::shared_ptr<service::updater::Updater> u) : u_(std::move(u)) {}
  // Start and Stop report Ok() once the updater's call returns; problems in the updater do not
  // show in these statuses.
  Status Start() override {
    u_->Start();
    return Ok();
  }
  Status Stop() override {
    u_->Stop();
    return Ok();
  }
  // The updater always receives a non-empty wrapper, even when cb is empty. Hence the test inside
  // each of the three wrappers: calling an empty std::function throws std::bad_function_call.
  void SetUpdateAvailableCallback(std::function<void(const nlohmann::ordered_json&)> cb) override {
    u_->SetUpdateAvailableCallback([cb = std::move(cb)](const service::updater::VersionManifest& m) {
      if (cb) cb(ManifestJson(m));
    });
  }
  void SetProgressCallback(std::function<void(int64_t, int64_t, double)> cb) override {
    u_->SetProgressCallback([cb = std::move(cb)](const service::updater::DownloadProgress& p) {
      if (cb) cb(p.Downloaded, p.Total, p.Percent);
    });
  }
  void SetStateChangeCallback(std::function<void(const std::string&)> cb) override {
    u_->SetStateChangeCallback([cb = std::move(cb)](const std::string& state) {
      if (cb) cb(state);
    });
  }

  // The limit becomes a deadline on a context made for this one call, and the named clock lives
  // until the call has returned. Finding no newer version is not an error: the manifest still
  // comes back, with the flag false.
  Result<page::UpdateCheck> CheckForUpdate(Duration limit) override {
    auto clock = SystemClock();
    auto r = u_->CheckForUpdate(service::updater::Context(*clock).WithTimeout(limit));
    if (!r) return Fail(r.error());
    return page::UpdateCheck{ManifestJson(r->manifest), r->available};
  }
  Result<std::string> DownloadUpdate(Duration limit) override {
    auto clock = SystemClock();
    return u_->DownloadUpdate(service::updater::Context(*clock).WithTimeout(limit));
  }
  Status VerifyReadyToInstall() override { return u_->VerifyReadyToInstall(); }
  Status ApplyUpdate() override { return u_->ApplyUpdate(); }
  std::string GetState() override { return u_->GetState(); }
  page::UpdateProgress GetDownloadProgress() override {
    auto p = u_->GetDownloadProgress();
    return {p.Downloaded, p.Total, p.Percent};
  }
  // Empty while the updater holds no manifest. The size is this platform's package size, the same
  // figure that ManifestJson puts under msi_size.
  std::optional<page::ManifestSummary> GetCurrentManifest() override {
    auto m = u_->GetCurrentManifest();
    if (!m) return std::nullopt;
    return page::ManifestSummary{m->Version, m->BuildDate, PackageSize(*m)};
  }

 private:
  // This platform's package size.
  static int64_t PackageSize(const service::updater::VersionManifest& m) {
    // NativePackage().size is a pointer to a member of the manifest, so the platform's description
    // selects which size field is read here.
    return m.*(service::updater::NativePackage().size);
  }
  // The manifest's record, with msi_size holding this platform's package
  // size (the page and the update notice read that key).
  static nlohmann::ordered_json ManifestJson(const service::updater::VersionManifest& m) {
    // Assigning to msi_size replaces the value if the key exists and adds the key at the end if it
    // does not; the manifest object itself stays unchanged.
    auto j = service::updater::ManifestToJson(m);
    j["msi_size"] = PackageSize(m);
    return j;
  }

  std::shared_ptr<service::updater::Updater> u_;
};

// A point in time as the page's records carry it (RFC 3339, UTC).
std::string TimeText(WallTime t) {
  // Rounds down instead of towards zero, so the remainder is never negative, even before the
  // epoch: -0.5 s becomes -1 s plus 500,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (nanos > 0) {
    // The padding to nine digits must come before the trimming, as the leading zeros carry the
    // value: 50,000,000 ns gives "050000000", then "05", so the text ends in ".05Z". Without the
    // padding it would read ".5Z". Whole seconds get no fraction at all.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + "Z";
}

}  // namespace

// The order of creation follows the dependencies: recordings and the uploader manager before the
// background service, and all three before the recording manager. Two parts can come back null,
// with only a log line to tell: the performance logger and the updater with its control. Callers
// have to test for that.
AppParts BuildRealParts(std::shared_ptr<common::SettingsService> settings) {
  AppParts parts;
  parts.settings = settings;
  parts.event_bus = service::eventbus::New();
  // Registered before any other part receives the bus, so that no early event of this name can
  // precede the registration.
  parts.event_bus->RegisterStickyEvent("auth:required");

  auto recordings = recorder::info::NewRecordings(settings);
  parts.recordings = std::make_shared<RealRegistry>(recordings);
  auto manager = recorder::uploader::GetUploaderManager();
  auto background = recorder::uploader::NewBackgroundUploadService(settings, recordings, manager);
  parts.uploads = std::make_shared<RealUploads>(manager, background);

  // The recording session: the PulseAudio capture engine, ffmpeg and the X11
  // screen recorder; stopped by shutdown's first step and at destruction.
  recorder::RecordingManagerDeps recording_deps;
  // Only this member is set here; the rest of the struct keeps its default-constructed state.
  recording_deps.newScreenRecorder = recorder::NewX11ScreenRecorderFactory();
  auto recording_manager = recorder::NewRecordingManager(recordings, manager, background, settings, parts.event_bus,
                                                         std::move(recording_deps));
  // The wrapper and the guards' adapter further down share this one manager, so App and the guards
  // act on the same recording.
  parts.recording_manager = std::make_shared<RealRecording>(recording_manager);

  // The same detector goes to App's part and to the performance logger, so it must not be created
  // twice. Nothing starts it here.
  auto sleep = service::stall_detector::NewSleepDetector();
  parts.sleep_detector = std::make_shared<RealSleepDetector>(sleep, parts.event_bus);

  if (auto folder = common::GetLogFolder(); !folder) {
    Logf("[App] Failed to get log folder for PerfLogger: {}", folder.error());
  } else {
    // Worked out once from the URL in the settings at this moment; a later change of that setting
    // does not reach this monitor's address.
    std::string host = service::stall_detector::ConnectionTestAddress(settings->Get().grpc_url);
    std::string path = service::stall_detector::PerfLogPath(*folder, common::GetStartupTimestampStr());
    service::stall_detector::LinkPerfLog(path);
    auto monitor = service::stall_detector::NewSystemMonitor(host);
    parts.perf_logger =
        std::make_shared<RealPerfLogger>(service::stall_detector::NewPerfLogger(monitor, sleep, path));
  }

  parts.new_audio_capture = [] { return recorder::multi_record::NewMultiAudioRecorder(); };

  // An alias for filling in the local parts only. The factories outlive this function, so their
  // lambdas capture shared pointers by value; capturing f or parts by reference could leave them
  // dangling after the return.
  auto& f = parts.factories;
  // The microphone-in-use prompt and the session guards, on the session
  // manager and the bus of this program.
  f.new_mic_activity_detector = [](const GuardShell& shell) {
    // Needs just the shell's three callables, neither the session manager nor the bus.
    return AsService(service::mic_activity_detector::NewMicActivityDetector(
        shell.is_recording, shell.show_mic_activation, shell.show_mic_deactivation));
  };
  // Built once and captured by the three guard factories, so every guard they make works through
  // the same adapter.
  auto guard_recording = module::NewRecordingManagerAdapter(recording_manager);
  auto bus = parts.event_bus;
  f.new_suspend_handler = [guard_recording, bus](const GuardShell& shell) {
    return AsService(module::NewSuspendHandler(guard_recording, bus, shell.notifications));
  };
  f.new_inactivity_handler = [guard_recording, bus, settings](const GuardShell& shell) {
    return AsService(module::NewInactivityHandler(guard_recording, bus, shell.inactivity_notifications, settings));
  };
  f.new_device_error_handler = [guard_recording, bus](const GuardShell& shell) {
    return AsService(module::NewDeviceErrorHandler(guard_recording, bus, shell.panel, shell.device_error_notifications));
  };
  // Ignores the settings snapshot it is called with and gives the client the settings service
  // itself.
  f.new_rest_client = [settings](const common::RecorderSettings&) { return rest::NewRestClient(settings); };
  // The connection manager is obtained when App calls this with its configuration, not while the
  // parts are being built.
  f.init_connection = [](const grpc::GrpcConfig& config) -> std::shared_ptr<ConnectionService> {
    return std::make_shared<RealConnection>(grpc::InitManager(config));
  };
  // Sign-in: the desktop's default browser, the process-wide connection for
  // key checks, the process-wide problem reporter.
  f.new_auth_service = [] {
    return service::auth::NewAuthService({.browser_opener = service::auth::OpenInDefaultBrowser});
  };
  f.new_auth_page = [](page::AuthPageOptions o) { return std::make_shared<page::AuthPage>(std::move(o)); };
  f.check_server_status_async = [](page::AuthPage& p) { p.CheckServerStatusAsync(); };
  f.check_and_send_crash_reports_async = [](page::AuthPage& p) { p.CheckAndSendCrashReportsAsync(); };
  f.set_remote_log_sender = [](std::shared_ptr<common::LogSender> sender) {
    common::SetRemoteLogSender(std::move(sender));
  };
  f.stop_logging = [] { common::StopLogging(); };
  f.os_version = [] { return common::system::GetOSVersion(); };
  f.build_version_and_date = [] {
    auto v = common::GetVersionInfo();
    return std::make_pair(v.version, v.build_date);
  };

  // The settings screen: autostart and monitors, upload counters, updates.
  parts.os = common::system::linux::NewOS();
  // The two totals are filled from the manager's counters of processed files and bytes; they are
  // not sums that include the active or pending ones.
  parts.upload_stats = [manager] {
    auto s = manager->GetUploadStats();
    page::UploadStatsResponse r;
    r.active_files = s.ActiveFiles;
    r.total_files = s.TotalFilesProcessed;
    r.pending_bytes = s.PendingBytes;
    r.total_bytes = s.TotalBytesProcessed;
    return r;
  };
  parts.background_upload_status = [background] {
    // Starts as an object so that an empty status gives {} and not null. Each value is a variant:
    // points in time become text, and other types are assigned as they are, so a new alternative
    // must be convertible to JSON or need its own branch.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [key, value] : background->GetStatus()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, WallTime>) {
              j[key] = TimeText(v);
            } else {
              j[key] = v;
            }
          },
          value);
    }
    return j;
  };
  // The recording state for the update notices; the recording manager is
  // looked up when asked, since it may be set after this point.
  auto recording = std::make_shared<std::weak_ptr<RecordingService>>();
  service::updater::UpdaterConfig uc;
  uc.SettingsService = settings;
  uc.EventBus = parts.event_bus;
  // Captures the holder, not the service, and locks it on each call. Until the holder is filled
  // below, or once the recording service is gone, lock() gives null and the answer is "not
  // recording". The weak pointer also keeps the updater from prolonging the recording service's
  // life.
  uc.RecordingStateProvider = [recording] {
    auto rm = recording->lock();
    return rm && rm->IsRecording();
  };
  if (auto updater = service::updater::NewUpdater(std::move(uc)); !updater) {
    Logf("[App] Failed to create update service: {}", updater.error());
  } else {
    // One object fills both parts, so App's life cycle calls and the settings page's manual
    // controls reach the same updater and see the same state.
    auto real = std::make_shared<RealUpdater>(std::shared_ptr<service::updater::Updater>(std::move(*updater)));
    parts.updater = real;
    parts.update_control = real;
  }
  *recording = parts.recording_manager;  // the updater's recording state

  // Tray and notifications: the desktop's, over the session bus.
  f.new_notifications = [] {
    // Each call makes its own notifier and moves it into a new Notifications object.
    notification::NotificationsOptions options;
    options.notifier = notification::NewDBusNotifier();
    return std::make_shared<notification::Notifications>(std::move(options));
  };
  f.new_tray = [] { return common::system::systray::SysTray::New(); };
  return parts;
}

}  // namespace qv::app
