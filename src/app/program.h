// The program from its first step to the end of its event loop.
#pragma once

#include <string_view>

namespace qv::app {

// Runs the program (start-up, event loop, shut-down) and returns its exit
// code. Throws when the start-up crashes; the caller's guard reports it.
int RunProgram(int argc, char** argv);

// The last-resort guard's report: "FATAL PANIC: <cause>\n<stack>" on the
// error stream and in the log, then the end of the process with code 1.
[[noreturn]] void FatalPanic(std::string_view cause);

}  // namespace qv::app
