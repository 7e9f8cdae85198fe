// How the platform tests read the process log.
#pragma once

#include <string_view>

#include "testing/log_capture/log_capture.h"

namespace qv::recorder::platform {

// The thread-priority warning depends on the machine's limits: the tests
// leave it out of the lines they collect
// (qv::testing::LogCapture log{IsMachineDependentLine}).
inline bool IsMachineDependentLine(std::string_view line) {
  return line.starts_with("[WASAPI] Warning: SetThreadPriority failed");
}

}  // namespace qv::recorder::platform
