// The page's operations on permissions and the platform.
#include "app/app.h"
#include "app/operation_util.h"
#include "app/permissions.h"
#include "base/log.h"

namespace qv::app {

namespace {
// How long the panel's first show is awaited before the frame comes off
// anyway.
constexpr auto kPanelFrameWait = std::chrono::seconds(5);
}  // namespace

// Swaps in a whole new immutable set under the exclusive lock. A reader that already holds the
// earlier set keeps it alive through its own shared_ptr, so one call never sees a mix of old and
// new probes.
void App::SetPermissionProbes(PermissionProbes probes) {
  std::unique_lock lock(mu_);
  permission_probes_ = std::make_shared<const PermissionProbes>(std::move(probes));
}

// Until SetPermissionProbes has stored a set, this hands out a default-constructed one, so the
// operations can dereference the result without a null check.
std::shared_ptr<const PermissionProbes> App::permissionProbes() {
  std::shared_lock lock(mu_);
  return permission_probes_ ? permission_probes_ : std::make_shared<const PermissionProbes>();
}

std::vector<host::BoundOperation> App::PermissionOperations() {
  // The operations hold App only weakly, so a host that keeps this list does not keep App alive.
  // weak_from_this() needs App to be owned by a shared_ptr when the list is built.
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  auto value = [op](Json v) { return op([v](App&, const Json&) -> Result<Json> { return v; }); };
  // The probes are fetched on each call, so a later SetPermissionProbes takes effect at once. The
  // temporary shared_ptr lives to the end of the full expression and covers ToJson().
  auto status = op([](App& a, const Json&) -> Result<Json> { return GetPermissionsStatus(*a.permissionProbes()).ToJson(); });
  return {
      {"IsMacOS", value(false)},
      {"IsWindows", value(true)},
      {"GetPermissionsStatus", status},
      {"GetPermissionsStatusSilent", status},
      {"CheckMicrophonePermission",
       op([](App& a, const Json&) -> Result<Json> { return CheckMicrophonePermission(*a.permissionProbes()); })},
      {"RequestMicrophonePermission",
       op([](App& a, const Json&) -> Result<Json> { return RequestMicrophonePermission(*a.permissionProbes()); })},
      {"CheckNotificationPermission",
       op([](App& a, const Json&) -> Result<Json> { return CheckNotificationPermission(*a.permissionProbes()); })},
      {"RequestNotificationPermission",
       op([](App& a, const Json&) -> Result<Json> { return RequestNotificationPermission(*a.permissionProbes()); })},
      {"CheckScreenCapturePermission",
       op([](App& a, const Json&) -> Result<Json> { return CheckScreenCapturePermission(*a.permissionProbes()); })},
      {"CheckScreenCapturePermissionSilent",
       op([](App& a, const Json&) -> Result<Json> { return CheckScreenCapturePermission(*a.permissionProbes()); })},
      {"RequestScreenCapturePermission", value(Json())},
      {"CheckScreenPickerBypassPermission", value(true)},
      {"RequestScreenPickerBypassPermission", value(true)},
      {"TestRecorderPermissions", value(true)},
      {"CheckAppSigned", value(true)},
      {"SelfSignApp", value(true)},
      {"ShouldSuppressReopenEvent", value(false)},
      {"RestartApplication", value(Json())},
  };
}

}  // namespace qv::app

namespace qv::app {

void App::removePanelWindowFrame() {
  std::shared_ptr<host::Window> panel;
  {
    // The pointer is copied out and the lock dropped before the work below, because the same mutex
    // is taken exclusively further down and is not recursive.
    std::shared_lock lock(mu_);
    panel = panel_window_;
  }
  if (!panel) {
    Log("[App] Panel window is nil, cannot remove frame");
    return;
  }
  // The first show wakes the task; later shows find it gone.
  auto shown = std::make_shared<std::stop_source>();
  // Registered before the task starts, so a show in between is not lost: a stop request stays set,
  // and the wait below then returns at once.
  panel->On(host::WindowEvent::kShown, [shown] { shown->request_stop(); });
  std::weak_ptr<host::Window> weak_panel = panel;
  std::unique_lock lock(mu_);
  // Assigning over a task that still runs requests its stop and joins it while mu_ is held, so the
  // task body must never lock mu_.
  panel_frame_task_ = std::jthread([this, shown, weak_panel](std::stop_token stop) {
    // Links the thread's own stop to the same source, so one Sleep wakes for either the first show
    // or a shutdown.
    std::stop_callback wake(stop, [shown] { shown->request_stop(); });
    bool timed_out = parts_.clock->Sleep(kPanelFrameWait, shown->get_token());
    // Both wake-ups look alike to Sleep, so the thread's own token tells a shutdown from a show.
    // After a show or a timeout the frame removal below still runs.
    if (stop.stop_requested()) return;
    if (!timed_out) {
      Log("[App] Found panel window via WindowShow event");
    } else {
      Log("[App] Timeout waiting for panel HWND from event, trying FindWindowW fallback");
    }
    // The task waits with a weak pointer and takes ownership only for the removal, so waiting does
    // not prolong the window's life.
    auto window = weak_panel.lock();
    if (!window) {
      Log("[App] Could not find panel window");
      return;
    }
    window->RemoveFrame();
    Log("[App] Panel window frame removed and resize disabled");
  });
}

}  // namespace qv::app
