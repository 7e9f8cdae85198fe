// The stack of the place that threw an exception, for crash-guard logs.
//
// By the time a guard catches an exception the stack has unwound to the
// guard. While a ThrowTraceScope is open on a thread, every exception thrown
// on that thread (through a `throw` expression) records the thrower's frames
// first; the guard then asks for them with ThrownStack. Outside a scope a
// throw costs one thread-local check more than usual.
#pragma once

#include <string>

namespace qv::service::eventbus {

class ThrowTraceScope {
 public:
  ThrowTraceScope();
  ~ThrowTraceScope();
  ThrowTraceScope(const ThrowTraceScope&) = delete;
  ThrowTraceScope& operator=(const ThrowTraceScope&) = delete;
};

// Inside a catch block: the frames recorded when the exception being handled
// was thrown, innermost first, one per line with its function's name; empty
// when none were recorded for it.
std::string ThrownStack();

// The calling thread's own stack in the same form.
std::string CurrentStack();

}  // namespace qv::service::eventbus
