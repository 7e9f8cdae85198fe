// The program's operations that show or remove desktop notifications.
#include "app/app.h"
#include "app/operation_util.h"

namespace qv::app {

std::vector<host::BoundOperation> App::NotificationOperations() { return {}; }

}  // namespace qv::app
