// The program's desktop notifications: the nine kinds shown on the one
// notification thread, the notification icon file, and the button presses
// carried out.
//
// A notification remembers the recording that ran when it was asked for; a
// stop button pressed after that recording ended does nothing, so it never
// stops a recording started later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>

#include "app/module/interfaces.h"
#include "app/notification/notifier.h"
#include "app/notification/toast.h"
#include "app/notification/worker.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "common/settings.h"

namespace qv::app::notification {

// What the notifications need of the application object.
class NotificationApp {
 public:
  virtual ~NotificationApp() = default;
  // A fresh copy of the settings.
  virtual common::RecorderSettings GetSettings() = 0;
  // The running recording's local id; 0 when none runs.
  virtual int64_t CurrentRecordingID() = 0;
  // Starts a recording with the offline flag and shows the panel when the
  // settings ask for it.
  virtual Status StartRecordingWithPanelSwitch() = 0;
  virtual Status StopRecordingAt(int64_t end_ms) = 0;
  // Publishes "inactivity:continue" without values.
  virtual void ContinueRecording() = 0;
  // Downloads the update package (waits for the whole download).
  virtual Status DownloadUpdate() = 0;
  // Shuts the program down and starts the installation.
  virtual Status ApplyUpdate() = 0;
};

// The program's 256-pixel window icon (PNG).
std::string_view WindowIcon();

inline constexpr char kNotificationIconFile[] = "notification_icon.png";
inline constexpr std::chrono::milliseconds kDownloadWait{5000};

struct NotificationsOptions {
  std::shared_ptr<Notifier> notifier;  // required
  std::shared_ptr<Clock> clock;        // the system clock when null
  // The data folder, for the icon file (default: the program's).
  std::function<Result<std::string>()> data_folder;
  // The icon file's content (default: WindowIcon()).
  std::optional<std::string> window_icon;
  // How long destruction waits for update downloads still running; what is
  // still running then is left to the process's reaper.
  std::chrono::milliseconds download_wait = kDownloadWait;
};

class Notifications : public std::enable_shared_from_this<Notifications> {
 public:
  explicit Notifications(NotificationsOptions options);
  // Waits at most `download_wait` for the download tasks of update buttons
  // (not at all when called on one of them: a download that drops the last
  // reference to the application ends here), hands what still runs to the
  // process's reaper, then ends the worker.
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows a notification of `kind` for `app` and waits at most
  // kNotificationWait for the outcome ("notification timeout").
  Status Push(const std::shared_ptr<NotificationApp>& app, const std::string& kind);

  // A button press (or a click on the notification, with an empty action).
  void OnToastActivated(const std::string& action, int64_t recording_id);

  // Leaves a warning already shown on screen.
  static Status HideInactivityWarningNotification();

 private:
  Status ShowOne(const std::shared_ptr<NotificationApp>& app, const std::string& kind, int64_t recording_id);
  std::string NotificationIconPath();

  NotificationsOptions options_;
  NotificationWorker worker_;

  std::mutex mu_;
  std::weak_ptr<NotificationApp> global_app_;  // the app of the latest notification
  bool handler_set_ = false;

  // Worker thread only.
  bool icon_initialised_ = false;
  std::string icon_path_;

  // Shared with the reaper when downloads outlive this object.
  std::shared_ptr<TaskGroup> downloads_ = std::make_shared<TaskGroup>();
};

// The guards' view of the notifications, for one application object.
class NotificationFacade final : public module::NotificationShower,
                                 public module::InactivityNotificationShower,
                                 public module::DeviceErrorNotificationShower {
 public:
  // `push`, when given, shows every kind in place of the desktop
  // notifications (the application's own path, which falls back to the panel
  // where no notification server answers).
  using Pusher = std::function<Status(const std::string& kind)>;
  NotificationFacade(std::shared_ptr<Notifications> notifications, std::weak_ptr<NotificationApp> app,
                     Pusher push = nullptr)
      : notifications_(std::move(notifications)), app_(std::move(app)), push_(std::move(push)) {}

  Status ShowMicActivationNotification() { return Push(kMicActivation); }
  Status ShowMicDeactivationNotification() { return Push(kMicDeactivation); }
  Status ShowUpdateAvailableNotification() { return Push(kUpdateAvailable); }
  Status ShowUpdateReadyNotification() { return Push(kUpdateReady); }
  Status ShowSuspendDetectedNotification() override { return Push(kSuspendDetected); }
  Status ShowInactivityWarningNotification() override { return Push(kInactivityWarning); }
  Status ShowInactivityStoppedNotification() override { return Push(kInactivityStopped); }
  Status HideInactivityWarningNotification() override { return Notifications::HideInactivityWarningNotification(); }
  Status ShowWriteFailedStoppedNotification() override { return Push(kWriteFailedStopped); }
  Status ShowWriteFailedFileNotification() override { return Push(kWriteFailedFile); }

 private:
  Status Push(const char* kind);

  std::shared_ptr<Notifications> notifications_;
  std::weak_ptr<NotificationApp> app_;
  Pusher push_;
};

}  // namespace qv::app::notification
