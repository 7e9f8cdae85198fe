// Crash guards for task bodies and subscriber calls.
//
// RunGuarded runs a function; if it throws, the exception is caught, a line
// "<prefix><cause>" is logged (for example prefix "[PANIC] gRPC reconnectLoop
// panic: "), and false is returned. Nothing escapes to the caller's thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// The text of the exception currently being handled ("unknown panic" when it
// carries none). Call only inside a catch block.
std::string CurrentExceptionText();

// Logs prefix + cause through the process logger.
void ReportPanic(std::string_view prefix, std::string_view cause);

template <typename F>
bool RunGuarded(std::string_view prefix, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    try {
      ReportPanic(prefix, CurrentExceptionText());
    } catch (...) {
    }
    return false;
  }
}

}  // namespace qv
