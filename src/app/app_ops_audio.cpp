// The page's operations of the audio tab: devices, their switches and live levels.
#include "app/app.h"
#include "app/operation_util.h"

namespace qv::app {

std::vector<host::BoundOperation> App::AudioOperations() { return {}; }

}  // namespace qv::app
