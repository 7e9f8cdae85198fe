// The services of the tree behind App's interfaces, and App's parts as the
// program builds them.
#pragma once

#include <memory>

#include "app/app.h"
#include "common/settings_service.h"

namespace qv::app {

// The parts NewApp builds: event bus (with "auth:required" held back until
// the page is ready), registry, uploader manager and background upload
// service, sleep detector, performance logger (none when the log folder
// cannot be found), and the factories of what starts with the services.
AppParts BuildRealParts(std::shared_ptr<common::SettingsService> settings);

}  // namespace qv::app
