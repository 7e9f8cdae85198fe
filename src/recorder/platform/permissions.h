// Whether the system lets this program record from microphones.
#pragma once

#include "recorder/platform/engine.h"

namespace qv::recorder::platform {

// Probes the default microphone the way a recording would open it, short of
// capturing. False only when the system refused access; true when access was
// granted and whenever the probe could not decide (no microphone, other
// failures, a crash), so an undecided probe never blocks the user.
bool CheckMicrophonePermissions();

// The same probe over a given engine.
bool CheckMicrophonePermissionsWithEngine(CaptureEngine& engine);

}  // namespace qv::recorder::platform
