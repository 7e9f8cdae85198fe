// The process-wide autostart flag: set once by the program entry, before App
// is built, when the command line holds --autostart; only read afterwards.
#pragma once

namespace qv::app {

void SetAutostartMode(bool value);
bool IsAutostartMode();

}  // namespace qv::app
