// A clock for tests, advanced by hand.
//
// Advance(d) moves the wall, monotonic and boot-time readings forward and fires
// everything that falls due, in deadline order: tickers, timers and deadlines
// wake their waiters, AfterFunc functions run on the thread that calls Advance (outside
// the clock's lock, so they may use the clock). A ticker fires at most once
// per Advance: ticks the reader could not have taken are dropped, as with the
// real clock.
//
// Because woken waiters run on their own threads, a test that advances and
// then checks a worker's effect first lets the worker come back to its wait:
// BlockUntilWaiters(n) returns once n waits (Ticker/Timer/Deadline Wait,
// Sleep) are blocked on this clock. A Deadline set at or before the current
// time fires at once, without an Advance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace qv::testing {

class FakeClock final : public Clock {
 public:
  // Starts at a fixed, arbitrary wall time (2026-01-01 12:00:00 UTC) unless
  // given one.
  FakeClock();
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  WallTime Now() const override;
  Duration Monotonic() const override;
  Duration BootTime() const override;

  std::unique_ptr<Ticker> NewTicker(Duration period) override;
  std::unique_ptr<Timer> NewTimer(Duration delay) override;
  std::unique_ptr<FuncTimer> AfterFunc(Duration delay, std::function<void()> fn) override;
  std::unique_ptr<Deadline> NewDeadline() override;
  bool Sleep(Duration delay, std::stop_token stop) override;

  // Moves all three readings forward by d and fires what falls due.
  void Advance(Duration d);
  // Moves only the wall clock (a user or NTP changing the time).
  void JumpWall(Duration d);
  void SetWall(WallTime t);
  // A suspend of the machine: wall and boot time move, monotonic time and the
  // timers do not.
  void Suspend(Duration d);

  // Waits (in real time, at most `timeout`) until at least n waits are
  // blocked on this clock. Returns false on time-out.
  bool BlockUntilWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Waiters() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
