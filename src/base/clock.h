// Time as components see it.
//
// Every component that reads the time or waits for it takes a Clock. The real
// clock reads the system's wall, monotonic and boot-time clocks; the fake clock
// (testing/clock) is advanced by hand, so tests of interval rules never sleep.
//
// Waiting primitives:
//  - Ticker: fires every period; a tick that the reader missed is dropped
//    (at most one tick is pending), like a ticker channel with room for one.
//  - Timer: fires once after its delay; Reset re-arms it, Stop disarms it.
//  - AfterFunc: runs a function once after a delay on a thread of the clock's
//    (the fake clock runs it on the thread that advances it). Destroying the
//    handle cancels a pending run and waits for a running one (unless the
//    handle is destroyed by the function itself).
//  - Sleep: waits for a delay unless the stop token is triggered first.
//  - Deadline: a point on the monotonic axis that one thread moves and
//    another waits for. Moving it never wakes the waiter, so a thread can
//    push it forward on every step of its work and the waiter sleeps until
//    the work falls behind (the real clock uses a kernel timer: a move is one
//    system call, not a wake-up).
// All waits return early, with false, when their std::stop_token is triggered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace qv {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until `stop` is triggered (false).
  virtual bool Wait(std::stop_token stop) = 0;
  // Changes the period; the next tick comes one new period from now and a
  // pending tick is dropped.
  virtual void Reset(Duration period) = 0;
  // No more ticks; a waiting reader keeps waiting until its stop token.
  virtual void Stop() = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Blocks until the timer fires (true, the firing is consumed) or until
  // `stop` is triggered (false). A stopped timer never fires.
  virtual bool Wait(std::stop_token stop) = 0;
  // Re-arms the timer to fire once after `delay` from now, dropping an
  // unconsumed firing. Returns true when the timer was still armed.
  virtual bool Reset(Duration delay) = 0;
  // Disarms the timer. Returns true when it was armed (had not fired yet).
  virtual bool Stop() = 0;
};

class Deadline {
 public:
  virtual ~Deadline() = default;
  // Sets the deadline to `at` on the Monotonic() axis, earlier or later than
  // before, and drops a firing not yet taken. It fires once the monotonic
  // time reaches `at` (at once when it already has); Wait does not return
  // before then. Any thread may call it.
  virtual void Set(Duration at) = 0;
  // Blocks until the deadline set last fires (true; the firing is taken and
  // the deadline is unset until the next Set) or until `stop` is triggered
  // (false). With no deadline set, it waits for one to be set and reached.
  // One thread waits at a time.
  virtual bool Wait(std::stop_token stop) = 0;
};

class FuncTimer {
 public:
  virtual ~FuncTimer() = default;
  // Re-arms: the function runs once after `delay` from now (again, if it had
  // run). Returns true when it was still pending.
  virtual bool Reset(Duration delay) = 0;
  // Cancels a pending run. Returns true when the run was still pending (and
  // now will not happen); false when it has already started or run.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time (may jump when the user or NTP changes it).
  virtual WallTime Now() const = 0;
  // Monotonic time since an arbitrary origin; does not advance while the
  // machine is suspended.
  virtual Duration Monotonic() const = 0;
  // Time since boot, including time spent suspended.
  virtual Duration BootTime() const = 0;

  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration delay) = 0;
  virtual std::unique_ptr<FuncTimer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
  // A deadline that is not set yet. The default moves a Timer, which wakes
  // its waiter on every Set; clocks where that costs something override it.
  virtual std::unique_ptr<Deadline> NewDeadline();

  // Waits `delay`; returns false when `stop` was triggered first.
  virtual bool Sleep(Duration delay, std::stop_token stop) = 0;

  // Convenience: Now() as Unix milliseconds.
  int64_t NowUnixMilli() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
};

// The process-wide real clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace qv
