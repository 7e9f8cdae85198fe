/*
 * Simulates a clock whose time moves only when told to, for code that waits on tickers, timers,
 * deadlines or sleeps. The clock and its handles share one State, whose mutex guards the times and
 * the handles' alarms. Advance takes the due alarms in deadline order and moves time to each; it
 * then marks the alarm pending and wakes the waiters, or runs a function timer's function on the
 * calling thread. A test should call BlockUntilWaiters before Advance, so that the code under test
 * is already waiting when time moves.
 */
#include "testing/clock/fake_clock.h"

#include <algorithm>
#include <limits>
#include <stop_token>
#include <thread>

namespace qv::testing {

// Everything that can fall due: tickers, timers and function timers.
struct Alarm {
  enum class Kind { kTicker, kTimer, kFunc };
  Kind kind;
  Duration deadline{};  // on the monotonic axis
  Duration period{};    // tickers only
  // Advance considers armed alarms only. Timers and function timers are disarmed as they fire,
  // while a ticker stays armed until Stop.
  bool armed = true;
  bool pending = false;  // a tick or firing not yet consumed
  int waiting = 0;       // threads blocked in Wait on this alarm
  std::function<void()> fn;
  bool running = false;  // function timers: the function is running
  std::thread::id runner;
};

struct FakeClock::State {
  // Guards everything in State and the alarms it points to. The alarms belong to their handles,
  // which must remove them before they die.
  mutable std::mutex mu;
  std::condition_variable_any cv;       // wakes waiters after any change
  std::condition_variable_any waiters_cv;  // wakes BlockUntilWaiters
  WallTime wall;
  Duration mono{std::chrono::hours(1000)};
  Duration boot{std::chrono::hours(1000)};
  std::vector<Alarm*> alarms;

  // Waits that are blocked and have nothing to take yet. A waiter whose alarm
  // fired counts again only once it has taken the firing and waits anew.
  int BlockedWaiters() const {
    int n = 0;
    for (const Alarm* a : alarms) {
      if (!a->pending) n += a->waiting;
    }
    return n;
  }

  void Add(Alarm* a) { alarms.push_back(a); }
  void Remove(Alarm* a) { alarms.erase(std::remove(alarms.begin(), alarms.end(), a), alarms.end()); }

  // Blocks on `a` until it is pending or `stop` is triggered.
  bool WaitPending(std::unique_lock<std::mutex>& lock, Alarm& a, std::stop_token stop) {
    ++a.waiting;
    waiters_cv.notify_all();
    // The wait returns the value of the predicate, so a firing that is already pending is taken
    // even if stop has been triggered. When several threads wait on one alarm, the first to get
    // the lock takes the firing and the rest go on waiting.
    bool got = cv.wait(lock, stop, [&] { return a.pending; });
    --a.waiting;
    if (!got) return false;
    a.pending = false;
    return true;
  }
};

namespace {

class FakeTicker final : public Ticker {
 public:
  FakeTicker(std::shared_ptr<FakeClock::State> s, Duration period) : s_(std::move(s)) {
    a_.kind = Alarm::Kind::kTicker;
    // The period must be positive, because Advance divides by it.
    a_.period = period;
    std::lock_guard lock(s_->mu);
    a_.deadline = s_->mono + period;
    s_->Add(&a_);
  }
  ~FakeTicker() override {
    std::lock_guard lock(s_->mu);
    s_->Remove(&a_);
  }
  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(s_->mu);
    return s_->WaitPending(lock, a_, stop);
  }
  void Reset(Duration period) override {
    std::lock_guard lock(s_->mu);
    a_.period = period;
    a_.deadline = s_->mono + period;
    a_.armed = true;
    a_.pending = false;
  }
  void Stop() override {
    std::lock_guard lock(s_->mu);
    a_.armed = false;
    a_.pending = false;
  }

 private:
  std::shared_ptr<FakeClock::State> s_;
  Alarm a_;
};

class FakeTimer final : public Timer {
 public:
  FakeTimer(std::shared_ptr<FakeClock::State> s, Duration delay) : s_(std::move(s)) {
    a_.kind = Alarm::Kind::kTimer;
    std::lock_guard lock(s_->mu);
    // A zero delay does not fire here but in the next Advance, even Advance(0), because a deadline
    // equal to the target counts as due.
    a_.deadline = s_->mono + delay;
    s_->Add(&a_);
  }
  ~FakeTimer() override {
    std::lock_guard lock(s_->mu);
    s_->Remove(&a_);
  }
  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(s_->mu);
    return s_->WaitPending(lock, a_, stop);
  }
  // Returns false if the timer had already fired or been stopped. A firing that nobody has taken
  // yet is discarded.
  bool Reset(Duration delay) override {
    std::lock_guard lock(s_->mu);
    bool was = a_.armed;
    a_.armed = true;
    a_.pending = false;
    a_.deadline = s_->mono + delay;
    return was;
  }
  bool Stop() override {
    std::lock_guard lock(s_->mu);
    bool was = a_.armed;
    a_.armed = false;
    a_.pending = false;
    return was;
  }

 private:
  std::shared_ptr<FakeClock::State> s_;
  Alarm a_;
};

// Fires like a timer; Set takes a time on the monotonic axis.
class FakeDeadline final : public Deadline {
 public:
  explicit FakeDeadline(std::shared_ptr<FakeClock::State> s) : s_(std::move(s)) {
    a_.kind = Alarm::Kind::kTimer;
    a_.armed = false;
    std::lock_guard lock(s_->mu);
    s_->Add(&a_);
  }
  ~FakeDeadline() override {
    std::lock_guard lock(s_->mu);
    s_->Remove(&a_);
  }
  void Set(Duration at) override {
    std::lock_guard lock(s_->mu);
    a_.deadline = at;
    // Unlike a timer, a deadline that is now or in the past becomes pending at once, without an
    // Advance. A later one is armed, and any earlier firing not yet taken is dropped.
    a_.armed = at > s_->mono;
    a_.pending = !a_.armed;
    if (a_.pending) s_->cv.notify_all();
  }
  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(s_->mu);
    return s_->WaitPending(lock, a_, stop);
  }

 private:
  std::shared_ptr<FakeClock::State> s_;
  Alarm a_;
};

class FakeFuncTimer final : public FuncTimer {
 public:
  FakeFuncTimer(std::shared_ptr<FakeClock::State> s, Duration delay, std::function<void()> fn)
      : s_(std::move(s)) {
    a_.kind = Alarm::Kind::kFunc;
    a_.fn = std::move(fn);
    std::lock_guard lock(s_->mu);
    a_.deadline = s_->mono + delay;
    s_->Add(&a_);
  }
  ~FakeFuncTimer() override {
    std::unique_lock lock(s_->mu);
    a_.armed = false;
    // Wait for a run in progress, unless this is that run destroying its own
    // handle.
    if (a_.running && a_.runner != std::this_thread::get_id()) {
      s_->cv.wait(lock, [&] { return !a_.running; });
    }
    // Removal comes after the wait because Advance clears running only for an alarm it still finds
    // in the list; removed earlier, the wait would never end.
    s_->Remove(&a_);
  }
  bool Reset(Duration delay) override {
    std::lock_guard lock(s_->mu);
    bool was = a_.armed;
    a_.armed = true;
    a_.deadline = s_->mono + delay;
    return was;
  }
  // Prevents a firing that has not begun but does not wait for a run in progress; only the
  // destructor does.
  bool Stop() override {
    std::lock_guard lock(s_->mu);
    bool was = a_.armed;
    a_.armed = false;
    return was;
  }

 private:
  std::shared_ptr<FakeClock::State> s_;
  Alarm a_;
};

}  // namespace

FakeClock::FakeClock()
    : FakeClock(WallTime(std::chrono::seconds(1767268800))) {}  // 2026-01-01 12:00:00 UTC

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<State>()) { state_->wall = start; }

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}
Duration FakeClock::Monotonic() const {
  std::lock_guard lock(state_->mu);
  return state_->mono;
}
Duration FakeClock::BootTime() const {
  std::lock_guard lock(state_->mu);
  return state_->boot;
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration period) {
  return std::make_unique<FakeTicker>(state_, period);
}
std::unique_ptr<Timer> FakeClock::NewTimer(Duration delay) { return std::make_unique<FakeTimer>(state_, delay); }
std::unique_ptr<FuncTimer> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  return std::make_unique<FakeFuncTimer>(state_, delay, std::move(fn));
}

std::unique_ptr<Deadline> FakeClock::NewDeadline() { return std::make_unique<FakeDeadline>(state_); }

// Blocks in real time until another thread advances the clock far enough, and returns false if
// stop ends the wait first.
bool FakeClock::Sleep(Duration delay, std::stop_token stop) {
  FakeTimer t(state_, delay);
  return t.Wait(stop);
}

void FakeClock::Advance(Duration d) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const Duration target = s.mono + d;
  std::vector<Alarm*> fired_tickers;
  // The list is searched afresh each round, since a function run below may add, reset or remove
  // alarms while the lock is released. A timer it adds within the target still fires in this call.
  while (true) {
    // The earliest armed alarm due by the target; tickers fire once per Advance.
    Alarm* next = nullptr;
    for (Alarm* a : s.alarms) {
      if (!a->armed || a->deadline > target) continue;
      if (a->kind == Alarm::Kind::kTicker &&
          std::find(fired_tickers.begin(), fired_tickers.end(), a) != fired_tickers.end()) {
        continue;
      }
      // With equal deadlines the alarm added first goes first.
      if (next == nullptr || a->deadline < next->deadline) next = a;
    }
    if (next == nullptr) break;
    if (next->deadline > s.mono) {
      Duration step = next->deadline - s.mono;
      s.mono += step;
      s.boot += step;
      s.wall += std::chrono::duration_cast<WallTime::duration>(step);
    }
    switch (next->kind) {
      case Alarm::Kind::kTicker: {
        next->pending = true;
        fired_tickers.push_back(next);
        // The next tick is the first multiple of the period after the target.
        Duration behind = target - next->deadline;
        // With a period of 1 h, a deadline at 1 h and a target of 2 h 30 min, behind is 1 h 30
        // min, the quotient 1, and the deadline moves by 2 h to 3 h. The tick skipped at 2 h is
        // merged into this one.
        next->deadline += next->period * (behind / next->period + 1);
        s.cv.notify_all();
        break;
      }
      case Alarm::Kind::kTimer:
        next->armed = false;
        next->pending = true;
        s.cv.notify_all();
        break;
      case Alarm::Kind::kFunc: {
        next->armed = false;
        next->running = true;
        next->runner = std::this_thread::get_id();
        // Copied because the function may destroy its own handle, and the alarm with it, while it
        // runs. The lock is released so that it can use the clock and its handles.
        auto fn = next->fn;
        lock.unlock();
        fn();
        lock.lock();
        // The handle may have been destroyed by the function itself.
        if (std::find(s.alarms.begin(), s.alarms.end(), next) != s.alarms.end()) next->running = false;
        s.cv.notify_all();
        break;
      }
    }
  }
  if (target > s.mono) {
    Duration step = target - s.mono;
    s.mono += step;
    s.boot += step;
    s.wall += std::chrono::duration_cast<WallTime::duration>(step);
  }
  s.cv.notify_all();
}

// Moves the wall time alone. Alarms lie on the monotonic axis, so none comes due.
void FakeClock::JumpWall(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(state_->mu);
  state_->wall = t;
}

// Monotonic time stands still during a suspend, so timers come no closer to firing, while wall and
// boot time move on.
void FakeClock::Suspend(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  state_->boot += d;
}

// The timeout is in real time; the result is false if fewer than n waits are blocked when it ends.
bool FakeClock::BlockUntilWaiters(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->waiters_cv.wait_for(lock, timeout, [&] { return state_->BlockedWaiters() >= n; });
}

int FakeClock::Waiters() const {
  std::lock_guard lock(state_->mu);
  return state_->BlockedWaiters();
}

}  // namespace qv::testing
