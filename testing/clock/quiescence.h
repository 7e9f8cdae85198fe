// Waiting for the rest of the process to go idle.
//
// A test that drives a fake clock from its own thread must not move time
// while a worker still has something to do: on a loaded machine a worker can
// sit runnable but off the CPU for tens of milliseconds, and fake time that
// runs past it fires limits (stalls, zero-speed, confirmations) that the real
// program would never reach. Advancing only once every other thread is
// blocked in the kernel keeps fake time behind the work, however slow the
// machine.
#pragma once

#include <chrono>

namespace qv::testing {

// Waits (in real time, at most `timeout`) until every other thread of this
// process is blocked, judged from the kernel's view of each thread (state and
// CPU time) in two scans that agree. Returns false on time-out, e.g. while a
// thread spins.
bool WaitUntilOtherThreadsBlock(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace qv::testing
