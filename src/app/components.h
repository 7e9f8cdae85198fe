// What the application object needs of each service it owns or starts.
//
// App sequences start-up and shut-down; it reaches every service through the
// narrow interfaces below, so a test can put a recording fake in each place
// and a subsystem that is built later plugs in without changing the order.
// real_components.h adapts the services of the tree to them; where a
// subsystem does not exist yet, its place is left empty and App logs that it
// skips the step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/module/interfaces.h"
#include "base/error.h"
#include "common/log_sender.h"
#include "common/settings.h"
#include "grpc/clients.h"
#include "grpc/connection_manager.h"
#include "app/page/auth_page.h"
#include "service/auth/auth_service.h"

namespace qv::recorder::info {
class Recordings;
}
namespace qv::rest {
class RestClient;
}

namespace qv::app::notification {
class Notifications;
}

namespace qv::common::system::systray {
class SysTray;
}

namespace qv::app {

// A service with the usual start and stop.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// The recordings registry.
class RegistryService : public virtual Service {
 public:
  // The registry itself, for the upload machinery (may be null in tests).
  virtual std::shared_ptr<recorder::info::Recordings> Registry() = 0;
};

// Sleep and stall detection.
class SleepDetectorService : public virtual Service {
 public:
  virtual void SetEventBus() = 0;  // gives the detector the application's bus
};

// The once-a-second performance log.
class PerfLoggerService : public virtual Service {
 public:
  virtual std::string LogPath() const = 0;
};

// The recording session owner.
class RecordingService {
 public:
  virtual ~RecordingService() = default;
  // Starts a session; fails with "recording already active" while one runs.
  virtual Status StartRecording(bool is_offline_mode) = 0;
  virtual bool IsRecording() = 0;
  // End time in Unix milliseconds; 0 or less means now. Never fails when
  // nothing records.
  virtual Status StopRecordingAt(int64_t end_ms) = 0;
  // Start of the running session in Unix milliseconds; 0 when none runs.
  virtual int64_t RecordingStartMs() = 0;
  // Screen video of the running session.
  virtual Status StartScreencast() = 0;
  virtual Status StopScreencast() = 0;
  virtual bool IsScreencastActive() = 0;
  // The running session's local id (its start in Unix milliseconds); 0 when
  // none runs. Never waits for a start or stop in progress.
  virtual int64_t GetCurrentRecordingID() { return 0; }
  // StopRecordingAt that tells whether this call ended a session (false: none
  // was running by the time it got to it).
  virtual Result<bool> EndRecordingAt(int64_t end_ms) {
    const bool was = IsRecording();
    if (auto st = StopRecordingAt(end_ms); !st) return std::unexpected(st.error());
    return was;
  }
  // Whether the running session publishes the "speech:" events; false when
  // none runs. Never waits.
  virtual bool HasSpeechIndicator() { return false; }
};

// Self-update.
class UpdaterService : public virtual Service {
 public:
  virtual void SetUpdateAvailableCallback(std::function<void(const nlohmann::ordered_json& manifest)> cb) = 0;
  virtual void SetProgressCallback(std::function<void(int64_t downloaded, int64_t total, double percent)> cb) = 0;
  virtual void SetStateChangeCallback(std::function<void(const std::string& state)> cb) = 0;
};

// The process-wide connection to the recording server.
class ConnectionService {
 public:
  virtual ~ConnectionService() = default;
  virtual void SetAuthKeyProvider(std::shared_ptr<grpc::AuthKeyProvider> provider) = 0;
  virtual void StartHealthCheck() = 0;
  virtual Status Close() = 0;
  // The connection as the upload machinery and the log shipper see it.
  virtual std::shared_ptr<grpc::GrpcClient> Client() = 0;
  virtual std::shared_ptr<common::LogSender> Sender() = 0;
};

// The uploader manager and the background upload queue.
class UploadService {
 public:
  virtual ~UploadService() = default;
  virtual void InitializeUploaderManager(std::shared_ptr<recorder::info::Recordings> recordings,
                                         std::shared_ptr<grpc::GrpcClient> client,
                                         const common::RecorderSettings& settings) = 0;
  virtual void SetBackgroundGrpcClient(std::shared_ptr<grpc::GrpcClient> client) = 0;
  virtual Status StartBackground() = 0;
  virtual void TriggerBackground() = 0;
  virtual Status StopBackground() = 0;
  virtual Status ShutdownUploaderManager() = 0;
  // Whether an upload of the recording runs now (live or from the queue).
  virtual bool IsUploading(int64_t /*local_id*/) { return false; }
};

// What App hands the microphone-activity prompt and the session guards;
// an empty place means that part is left out (nothing shown, nothing asked).
struct GuardShell {
  // Whether a recording runs (App's IsRecording).
  std::function<bool()> is_recording;
  // The two microphone prompts; each waits for the desktop (bounded).
  std::function<Status()> show_mic_activation;
  std::function<Status()> show_mic_deactivation;
  std::shared_ptr<module::PanelController> panel;
  std::shared_ptr<module::NotificationShower> notifications;
  std::shared_ptr<module::InactivityNotificationShower> inactivity_notifications;
  std::shared_ptr<module::DeviceErrorNotificationShower> device_error_notifications;
};

// The services App creates only when the services start, and the process-wide
// hooks it calls. Each empty slot is a step that is skipped (and logged).
struct ServiceFactories {
  // The microphone-in-use prompt and the session guards (suspend,
  // inactivity, device error), given what App has for them.
  std::function<std::shared_ptr<Service>(const GuardShell&)> new_mic_activity_detector;
  std::function<std::shared_ptr<Service>(const GuardShell&)> new_suspend_handler;
  std::function<std::shared_ptr<Service>(const GuardShell&)> new_inactivity_handler;
  std::function<std::shared_ptr<Service>(const GuardShell&)> new_device_error_handler;
  // Creates (first call) or returns the process-wide connection.
  std::function<std::shared_ptr<ConnectionService>(const grpc::GrpcConfig&)> init_connection;
  // The REST facade over the settings of this start.
  std::function<std::shared_ptr<rest::RestClient>(const common::RecorderSettings&)> new_rest_client;
  // Sign-in objects: the browser sign-in service (its browser and key check)
  // and the sign-in page over the parts App hands it.
  std::function<std::shared_ptr<service::auth::AuthService>()> new_auth_service;
  std::function<std::shared_ptr<page::AuthPage>(page::AuthPageOptions)> new_auth_page;
  // The start-up server check and crash-report send (each on a task of its own).
  std::function<void(page::AuthPage&)> check_server_status_async;
  std::function<void(page::AuthPage&)> check_and_send_crash_reports_async;
  // The tray's label refresher ends when this is called (once).
  std::function<void()> stop_tray_updates;
  // Logging: the remote shipper's sender, and the end of logging.
  std::function<void(std::shared_ptr<common::LogSender>)> set_remote_log_sender;
  std::function<void()> stop_logging;
  // The OS version text and the build identity for the connection's config.
  std::function<std::string()> os_version;
  std::function<std::pair<std::string, std::string>()> build_version_and_date;

  // --- area: tray and notifications ---
  // The desktop notifications (made on first use); none: every notification
  // fails with "notifications are not available".
  std::function<std::shared_ptr<notification::Notifications>()> new_notifications;
  // The notification-area icon (made by SetupSystemTray); none: no icon.
  std::function<std::shared_ptr<common::system::systray::SysTray>()> new_tray;
};

}  // namespace qv::app
