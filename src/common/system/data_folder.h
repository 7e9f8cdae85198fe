// The per-user data folder and the OS version text.
#pragma once

#include <string>

#include "base/error.h"

namespace qv::common::system {

// "Quorvane" under the local application-data folder, created with its
// parents (0755) on every call. OS::GetLocalDataFolder answers with this. The parent is $LOCALAPPDATA when set and not
// empty, else an absolute $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::string> GetLocalDataFolder();

// "Linux <major>.<minor>.<patch>" from the kernel release, or "Linux" when it
// cannot be read. Never fails.
std::string GetOSVersion();

// The version text for a kernel release string such as "6.1.0-18-amd64";
// "Linux" when it does not start with three numbers (a missing patch number
// counts as 0).
std::string OSVersionFromRelease(const char* release);

}  // namespace qv::common::system
