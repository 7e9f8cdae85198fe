// The page's operations on permissions and the platform.
#include "app/app.h"
#include "app/operation_util.h"

namespace qv::app {

std::vector<host::BoundOperation> App::PermissionOperations() { return {}; }

}  // namespace qv::app
