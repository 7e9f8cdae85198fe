// The program's operations that show or remove desktop notifications, and
// what the notifications' buttons do to the application.
#include "app/app.h"
#include "app/notification/notifications.h"
#include "app/operation_util.h"
#include "app/page/settings_page.h"
#include "base/log.h"

namespace qv::app {

// The application as the notifications see it; holds it weakly.
class App::NotificationTarget final : public notification::NotificationApp {
 public:
  explicit NotificationTarget(std::weak_ptr<App> app) : app_(std::move(app)) {}

  common::RecorderSettings GetSettings() override {
    auto a = app_.lock();
    // With the App gone the caller gets default settings, so it needs no check of its own.
    return a ? a->parts_.settings->Get() : common::RecorderSettings{};
  }
  int64_t CurrentRecordingID() override {
    auto a = app_.lock();
    // 0 stands for no recording. A running one is identified by its start time in milliseconds,
    // which also becomes the tag of a notification.
    if (!a || !a->parts_.recording_manager || !a->parts_.recording_manager->IsRecording()) return 0;
    return a->parts_.recording_manager->RecordingStartMs();
  }
  Status StartRecordingWithPanelSwitch() override {
    auto a = app_.lock();
    if (!a) return Fail("application is gone");
    return a->StartRecordingWithPanelSwitch();
  }
  Status StopRecordingAt(int64_t end_ms) override {
    auto a = app_.lock();
    // No recording manager means nothing to stop, which counts as success.
    if (!a || !a->parts_.recording_manager) return Ok();
    return a->parts_.recording_manager->StopRecordingAt(end_ms);
  }
  void ContinueRecording() override {
    if (auto a = app_.lock()) a->parts_.event_bus->Publish("inactivity:continue");
  }
  Status DownloadUpdate() override {
    auto a = app_.lock();
    if (!a || !a->settings_page_) return Fail("application is gone");
    // Only success or failure is passed on; the path of the downloaded file is dropped.
    auto path = a->settings_page_->DownloadUpdate();
    if (!path) return Fail(path.error());
    return Ok();
  }
  Status ApplyUpdate() override {
    auto a = app_.lock();
    if (!a || !a->settings_page_) return Fail("application is gone");
    return a->settings_page_->ApplyUpdate();
  }

 private:
  std::weak_ptr<App> app_;
};

std::shared_ptr<notification::Notifications> App::notifications() {
  // Threads that arrive together wait here until the first has finished, so they all see the same
  // objects. The three belong together: the facade is given the very same notifications object and
  // target that are stored beside it.
  std::call_once(notifications_once_, [&] {
    auto made = parts_.factories.new_notifications ? parts_.factories.new_notifications() : nullptr;
    auto target = std::make_shared<NotificationTarget>(weak_from_this());
    auto facade = std::make_shared<notification::NotificationFacade>(made, target);
    // Taken only to store the finished objects. The factory and the constructors above run without
    // mu_.
    std::unique_lock lock(mu_);
    notifications_ = std::move(made);
    notification_target_ = std::move(target);
    notification_facade_ = std::move(facade);
  });
  std::shared_lock lock(mu_);
  // Stays null for good if there is no factory or it returned nothing, since the creation is not
  // repeated; callers have to check.
  return notifications_;
}

std::shared_ptr<notification::NotificationFacade> App::GetNotificationFacade() {
  // Called only for its side effect: the first call creates the facade that is read next.
  notifications();
  std::shared_lock lock(mu_);
  return notification_facade_;
}

// Tries the desktop first and falls back to the panel, so callers get success in both cases.
Status App::pushNotification(const std::string& kind) {
  auto n = notifications();
  std::shared_ptr<notification::NotificationApp> target;
  {
    // Read after notifications(), which is what fills in the target; the other way round the first
    // call would find it empty.
    std::shared_lock lock(mu_);
    target = notification_target_;
  }
  // Taken before the attempt, so the tag names the recording that ran when the notification was
  // raised. A recording started at 5000 gives tag 5000; with none running it is 0.
  const int64_t tag = target ? target->CurrentRecordingID() : 0;
  // A missing notification service is turned into an ordinary failure, so it takes the same way to
  // the panel as a desktop that refuses.
  Status shown = n ? n->Push(target, kind) : Status(Fail("notifications are not available"));
  if (shown) return shown;
  // Notifications are optional on a Linux desktop: without a notification
  // server the panel shows what the notification would, with its buttons.
  Logf("[Notification] Not shown by the desktop ({}); showing {} in the panel", shown.error(), kind);
  showNotificationInPanel(kind, tag);
  // If the panel cannot be opened, that is only logged and does not change this result.
  return Ok();
}

void App::showNotificationInPanel(const std::string& kind, int64_t tag) {
  auto toast = notification::BuildToast(kind, parts_.settings->Get());
  Json data = Json::object();
  data["kind"] = kind;
  data["title"] = toast.title;
  data["body"] = toast.body;
  // The panel gets the tag so that it can send it back with the button; NotificationAction expects
  // it as argument 1.
  data["tag"] = tag;
  // Created as an array, so a notification without buttons carries [] and not null.
  Json buttons = Json::array();
  for (const auto& b : toast.buttons) buttons.push_back(Json{{"label", b.label}, {"action", b.action}});
  data["buttons"] = std::move(buttons);
  // Published whether or not the panel is visible; a panel that is already open only gets the
  // event and is not shown again.
  parts_.event_bus->Publish("notification:panel", {data});
  if (!IsPanelWindowVisible()) {
    if (auto st = ShowPanelWindow(); !st) Logf("[Notification] Failed to show the panel: {}", st.error());
  }
}

Status App::ShowMicActivationNotification() { return pushNotification(notification::kMicActivation); }
Status App::ShowMicDeactivationNotification() { return pushNotification(notification::kMicDeactivation); }
Status App::ShowUpdateAvailableNotification() { return pushNotification(notification::kUpdateAvailable); }
Status App::ShowUpdateReadyNotification() { return pushNotification(notification::kUpdateReady); }
Status App::ShowSuspendDetectedNotification() { return pushNotification(notification::kSuspendDetected); }
Status App::ShowInactivityWarningNotification() { return pushNotification(notification::kInactivityWarning); }
Status App::ShowInactivityStoppedNotification() { return pushNotification(notification::kInactivityStopped); }
Status App::ShowSystemNotification(const std::string& kind) { return pushNotification(kind); }
Status App::HideInactivityWarningNotification() {
  // A static call, so hiding does not create the notification objects if nothing has been shown
  // yet.
  return notification::Notifications::HideInactivityWarningNotification();
}

std::vector<host::BoundOperation> App::NotificationOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  // Fits only methods without arguments. ShowSystemNotification takes a kind, so it has a handler
  // of its own below.
  auto show = [op](Status (App::*fn)()) {
    return op([fn](App& a, const Json&) { return StatusResult((a.*fn)()); });
  };
  return {
      {"ShowMicActivationNotification", show(&App::ShowMicActivationNotification)},
      {"ShowMicDeactivationNotification", show(&App::ShowMicDeactivationNotification)},
      {"ShowUpdateAvailableNotification", show(&App::ShowUpdateAvailableNotification)},
      {"ShowUpdateReadyNotification", show(&App::ShowUpdateReadyNotification)},
      {"ShowSuspendDetectedNotification", show(&App::ShowSuspendDetectedNotification)},
      {"ShowInactivityWarningNotification", show(&App::ShowInactivityWarningNotification)},
      {"ShowInactivityStoppedNotification", show(&App::ShowInactivityStoppedNotification)},
      {"HideInactivityWarningNotification", show(&App::HideInactivityWarningNotification)},
      // A button of a notification the panel showed in the desktop's place.
      {"NotificationAction", op([](App& a, const Json& args) -> Result<Json> {
         auto action = StringArg(args, 0);
         if (!action) return Fail(action.error());
         // The tag goes back unchanged, so a button pressed late still refers to the recording its
         // notification was about, even if another has started since.
         auto tag = IntArg(args, 1);
         if (!tag) return Fail(tag.error());
         auto n = a.notifications();
         if (!n) return Fail("notifications are not available");
         n->OnToastActivated(*action, *tag);
         return Json();
       })},
      {"ShowSystemNotification", op([](App& a, const Json& args) -> Result<Json> {
         auto kind = StringArg(args, 0);
         if (!kind) return Fail(kind.error());
         return StatusResult(a.ShowSystemNotification(*kind));
       })},
  };
}

}  // namespace qv::app
