// The page's operations on the windows and the program's life cycle.
#include "app/app.h"
#include "app/operation_util.h"
#include "base/log.h"

namespace qv::app {

std::vector<host::BoundOperation> App::WindowOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  return {
      {"NotifyFrontendReady", op([](App& a, const Json&) -> Result<Json> {
         Log("[App] Frontend ready - flushing pending events");
         a.parts_.event_bus->NotifyFrontendReady();
         return Json();
       })},
      {"HideWindow", op([](App& a, const Json&) -> Result<Json> {
         (void)a.HideMainWindow();
         return Json();
       })},
      {"HideMainWindow", op([](App& a, const Json&) { return StatusResult(a.HideMainWindow()); })},
      {"ShowMainWindow", op([](App& a, const Json&) -> Result<Json> {
         a.ShowMainWindow();
         return Json();
       })},
      {"ShowPanelWindow", op([](App& a, const Json&) { return StatusResult(a.ShowPanelWindow()); })},
      {"HidePanelWindow", op([](App& a, const Json&) { return StatusResult(a.HidePanelWindow()); })},
      {"IsPanelWindowVisible", op([](App& a, const Json&) -> Result<Json> { return a.IsPanelWindowVisible(); })},
      {"Shutdown", op([](App& a, const Json&) -> Result<Json> {
         a.Shutdown();
         return Json();
       })},
      {"Quit", op([](App& a, const Json&) -> Result<Json> {
         a.Quit();
         return Json();
       })},
  };
}

}  // namespace qv::app
