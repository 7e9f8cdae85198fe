// The page's operations on sign-in, server status and offline mode.
#include "app/app.h"
#include "app/operation_util.h"

namespace qv::app {

// Without a sign-in page object the program works online.
bool App::IsOfflineMode() { return false; }

std::vector<host::BoundOperation> App::AuthOperations() { return {}; }

}  // namespace qv::app
