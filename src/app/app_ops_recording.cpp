// The page's operations on the recording session.
#include "app/app.h"
#include "app/operation_util.h"
#include "base/log.h"

namespace qv::app {

std::vector<host::BoundOperation> App::RecordingOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  // Wraps an App method that takes nothing and returns a Status. The method runs on the App passed
  // in at call time, so no App pointer is stored in the list.
  auto status = [](Status (App::*fn)()) {
    return [fn](App& a, const Json&) { return StatusResult((a.*fn)()); };
  };
  // Does the same for the recording service, going past App's own methods. The manager is optional
  // and is tested on every call, so its absence becomes an error answer instead of a null
  // dereference.
  auto screencast = [](Status (RecordingService::*fn)()) {
    return [fn](App& a, const Json&) -> Result<Json> {
      if (!a.parts_.recording_manager) return Fail("recording manager not initialized");
      return StatusResult(((*a.parts_.recording_manager).*fn)());
    };
  };
  return {
      {"StartRecording", op(status(&App::StartRecording))},
      {"StartRecordingWithPanelSwitch", op(status(&App::StartRecordingWithPanelSwitch))},
      {"StopRecording", op(status(&App::StopRecording))},
      {"IsRecording", op([](App& a, const Json&) -> Result<Json> { return a.IsRecording(); })},
      {"GetRecordingDuration", op([](App& a, const Json&) -> Result<Json> { return a.GetRecordingDuration(); })},
      {"StartScreencast", op(screencast(&RecordingService::StartScreencast))},
      {"StopScreencast", op(screencast(&RecordingService::StopScreencast))},
      {"IsScreencastActive", op([](App& a, const Json&) -> Result<Json> {
         // Without a manager the answer is a plain false, not the error that StartScreencast and
         // StopScreencast give.
         return a.parts_.recording_manager && a.parts_.recording_manager->IsScreencastActive();
       })},
      {"ContinueRecording", op([](App& a, const Json&) -> Result<Json> {
         // Only the event is published here and the recording itself is not touched. The event bus
         // is used unchecked, so App must have been given one.
         a.parts_.event_bus->Publish("inactivity:continue");
         return Json();
       })},
      {"TestMicActivityAlert", op([](App& a, const Json&) -> Result<Json> {
         Log("[App] TestMicActivityAlert called - emitting event");
         a.parts_.event_bus->Publish("mic_activity_alert");
         Log("[App] Event emitted successfully");
         return Json();
       })},
  };
}

}  // namespace qv::app
