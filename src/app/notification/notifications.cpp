/*
 * Puts notifications on screen and carries out what the user presses on them. Push queues the work
 * on the notification thread, where text and icon path are put together and handed to the notifier
 * with the running recording's id as tag. A press brings that tag back on the notifier's side and
 * becomes a call on the application of the latest notification. Update downloads run as separate
 * tasks that may outlive this object, so they and the press callback reach it through weak
 * references.
 */
#include "app/notification/notifications.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/guard.h"
#include "base/log.h"
#include "common/system/data_folder.h"

namespace qv::app::notification {

namespace fs = std::filesystem;

namespace {
// The object whose download task runs on this thread, if any.
thread_local const Notifications* t_download_owner = nullptr;
}  // namespace

// `options_` is declared before `worker_` and so is initialised first; the worker therefore takes
// its clock from the member, not from the moved-from parameter.
Notifications::Notifications(NotificationsOptions options)
    : options_(std::move(options)), worker_(options_.clock) {
  if (!options_.data_folder) options_.data_folder = [] { return common::system::GetLocalDataFolder(); };
  if (!options_.window_icon) options_.window_icon = std::string(WindowIcon());
}

Notifications::~Notifications() {
  if (options_.notifier) options_.notifier->SetActivationHandler(nullptr);
  // On a download thread the wait would be for this very thread.
  const bool on_download = t_download_owner == this;
  if (on_download || !downloads_->JoinAllFor(options_.download_wait)) {
    if (!on_download) Log("[Notification] An update download is still running; leaving it to finish on its own");
    Reaper().Go([downloads = std::move(downloads_)] { downloads->JoinAll(); });
  }
}

Status Notifications::Push(const std::shared_ptr<NotificationApp>& app, const std::string& kind) {
  // Button presses reach this object through a weak reference: one that
  // arrives while it is being destroyed finds it gone.
  {
    std::lock_guard lock(mu_);
    if (!handler_set_) {
      handler_set_ = true;
      // Installed at the first Push because weak_from_this gives an empty pointer until a
      // shared_ptr owns the object, so the constructor could not do it.
      std::weak_ptr<Notifications> weak = weak_from_this();
      options_.notifier->SetActivationHandler([weak](const std::string& action, int64_t tag) {
        if (auto self = weak.lock()) self->OnToastActivated(action, tag);
      });
    }
  }
  // Read before queueing: by the time the worker gets to the task another recording may be
  // running. Without an app it is 0, which no stop button acts on.
  int64_t recording_id = app ? app->CurrentRecordingID() : 0;
  std::weak_ptr<NotificationApp> weak_app = app;
  return worker_.Push([this, weak_app, kind, recording_id]() -> Status {
    auto target = weak_app.lock();
    return ShowOne(target, kind, recording_id);
  });
}

// `mu_` is held only to note the app, not during GetSettings or Show: Show can wait for the
// server, and a press needs the same mutex on another thread.
Status Notifications::ShowOne(const std::shared_ptr<NotificationApp>& app, const std::string& kind,
                              int64_t recording_id) {
  common::RecorderSettings settings;
  if (app) {
    std::lock_guard lock(mu_);
    global_app_ = app;
  }
  if (app) settings = app->GetSettings();
  Toast toast = BuildToast(kind, settings);
  toast.icon_path = NotificationIconPath();
  return options_.notifier->Show(toast, recording_id);
}

// Works out the path once and keeps the outcome, failures too: after one, later toasts have an
// empty path and no new attempt is made.
std::string Notifications::NotificationIconPath() {
  if (icon_initialised_) return icon_path_;
  icon_initialised_ = true;
  auto folder = options_.data_folder();
  if (!folder) {
    Logf("[Notification] Failed to get data folder: {}", folder.error());
    return icon_path_;
  }
  fs::path path = fs::path(*folder) / kNotificationIconFile;
  const std::string& icon = *options_.window_icon;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // Only the length is compared; a file of equal length is used as it is.
  if (!ec && size == icon.size()) {
    Logf("[Notification] Using existing notification icon: {}", path.string());
    icon_path_ = path.string();
    return icon_path_;
  }
  if (icon.empty()) {
    Log("[Notification] Warning: windowIcon is empty, cannot create notification icon");
    return icon_path_;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(icon.data(), static_cast<std::streamsize>(icon.size()));
  // Closing first flushes the buffer, so a full disk shows up in the check that follows.
  out.close();
  if (!out) {
    Logf("[Notification] Failed to write icon file: open {}: {}", path.string(), std::strerror(errno));
    return icon_path_;
  }
  ::chmod(path.c_str(), 0644);
  Logf("[Notification] Created/updated notification icon: {}", path.string());
  icon_path_ = path.string();
  return icon_path_;
}

void Notifications::OnToastActivated(const std::string& action, int64_t recording_id) {
  RunGuarded("[Notification] PANIC in activation callback: ", [&] {
    Logf("[Notification] Activation callback: args={}", action);
    std::shared_ptr<NotificationApp> app;
    {
      std::lock_guard lock(mu_);
      app = global_app_.lock();
    }
    if (!app) {
      Log("[Notification] Global app is nil, cannot handle action");
      return;
    }
    // A stop button acts only on the recording its notification was shown
    // for.
    auto stop_if_same = [&](const char* line) {
      Log(line);
      int64_t current = app->CurrentRecordingID();
      if (recording_id == 0 || current != recording_id) {
        Logf("[Notification] The recording this notification was shown for ({}) is not running, nothing to stop",
             recording_id);
        return;
      }
      if (auto st = app->StopRecordingAt(0); !st) Logf("[Notification] Failed to stop recording: {}", st.error());
    };
    if (action == kApplyUpdate) {
      Log("[Notification] Applying update from notification");
      if (auto st = app->ApplyUpdate(); !st) Logf("[Notification] Failed to apply update: {}", st.error());
    } else if (action == kStopRecording) {
      stop_if_same("[Notification] Stopping recording from notification");
    } else if (action == kDownloadUpdate) {
      Log("[Notification] Downloading update from notification");
      std::weak_ptr<Notifications> weak = weak_from_this();
      // A task of its own, since the download would otherwise block the thread that delivers
      // presses. `app` is held strongly until the download ends, this object only weakly.
      downloads_->Go([this, weak, app] {
        t_download_owner = this;  // identity only: `this` may be gone by the end
        if (auto st = app->DownloadUpdate(); !st) {
          Logf("[Notification] Failed to download update: {}", st.error());
          return;
        }
        // If this is by then the last reference, the object is destroyed on this thread, the case
        // the destructor recognises.
        if (auto self = weak.lock()) (void)self->Push(app, kUpdateReady);
      });
    } else if (action == kStartRecording) {
      Log("[Notification] Starting recording from notification");
      if (auto st = app->StartRecordingWithPanelSwitch(); !st) {
        Logf("[Notification] Failed to start recording: {}", st.error());
      }
    } else if (action == kStopInactivity) {
      stop_if_same("[Notification] Stopping recording due to inactivity");
    } else if (action == kContinueRecording) {
      Log("[Notification] Continuing recording after inactivity warning");
      app->ContinueRecording();
    } else {
      Logf("[Notification] Unknown action: {}", action);
    }
  });
}

Status Notifications::HideInactivityWarningNotification() {
  Log("[Notification] HideInactivityWarningNotification not supported on Windows");
  return Ok();
}

// `push_` goes first and works without an app. A missing app is logged and reported as Ok, so
// callers see no failure.
Status NotificationFacade::Push(const char* kind) {
  if (push_) return push_(kind);
  auto app = app_.lock();
  if (!app || !notifications_) {
    Log("[Notification] App is nil, cannot show notification");
    return Ok();
  }
  return notifications_->Push(app, kind);
}

}  // namespace qv::app::notification
