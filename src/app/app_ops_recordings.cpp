// The page's operations on recent recordings, share links and folders.
#include "app/app.h"
#include "app/operation_util.h"

namespace qv::app {

std::vector<host::BoundOperation> App::RecordingsOperations() { return {}; }

}  // namespace qv::app
