// The page's operations on the windows and the program's life cycle.
#include "app/app.h"
#include "app/operation_util.h"
#include "base/log.h"

namespace qv::app {

std::vector<host::BoundOperation> App::WindowOperations() {
  // Holds App weakly, so an operation kept by its caller does not extend App's life. App must
  // already be owned by a shared_ptr when this runs, or the weak pointer is empty.
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  // Adapts a step that has no result: the page's arguments are dropped and an empty Json goes
  // back, so a failure inside fn does not reach the page as a status.
  auto none = [](auto fn) {
    return [fn](App& a, const Json&) -> Result<Json> {
      fn(a);
      return Json();
    };
  };
  // Start-up steps run once, by the program itself.
  auto startup_only = [](std::string name) {
    // The name is captured by copy because the operation is called after this function has
    // returned.
    return [name](App&, const Json&) -> Result<Json> { return Failf("{} runs only at the program's start", name); };
  };
  // HideWindow and HideMainWindow do the same hiding, but only the latter reports its status.
  return {
      {"NotifyFrontendReady", op(none([](App& a) {
         Log("[App] Frontend ready - flushing pending events");
         a.parts_.event_bus->NotifyFrontendReady();
       }))},
      {"HideWindow", op(none([](App& a) { (void)a.HideMainWindow(); }))},
      {"HideMainWindow", op([](App& a, const Json&) { return StatusResult(a.HideMainWindow()); })},
      {"ShowMainWindow", op(none([](App& a) { a.ShowMainWindow(); }))},
      {"ToggleMainWindow", op(none([](App& a) { a.ToggleMainWindow(); }))},
      {"BringMainWindowToFront", op(none([](App& a) { a.BringMainWindowToFront(); }))},
      {"ShowPanelWindow", op([](App& a, const Json&) { return StatusResult(a.ShowPanelWindow()); })},
      {"HidePanelWindow", op([](App& a, const Json&) { return StatusResult(a.HidePanelWindow()); })},
      {"IsPanelWindowVisible", op([](App& a, const Json&) -> Result<Json> { return a.IsPanelWindowVisible(); })},
      {"InitializeWindows", op(startup_only("InitializeWindows"))},
      {"InitializeServices", op(startup_only("InitializeServices"))},
      {"SetupSystemTray", op(startup_only("SetupSystemTray"))},
      {"Shutdown", op(none([](App& a) { a.Shutdown(); }))},
      {"Quit", op(none([](App& a) { a.Quit(); }))},
  };
}

}  // namespace qv::app
