// The page's operations on the recording session.
#include "app/app.h"
#include "app/operation_util.h"

namespace qv::app {

std::vector<host::BoundOperation> App::RecordingOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  return {
      {"IsRecording", op([](App& a, const Json&) -> Result<Json> { return a.IsRecording(); })},
  };
}

}  // namespace qv::app
