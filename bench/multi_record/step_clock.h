// A hand-stepped clock for the capture benchmark. Unlike the test fake clock,
// which wakes every waiter on every firing through one shared condition
// variable, each ticker and timer here has its own, so stepping N devices
// costs O(N) wake-ups and the benchmark measures the capture path rather than
// the clock. Function timers are not needed by the capture path and are not
// offered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace qv::bench {

class StepClock final : public Clock {
 public:
  WallTime Now() const override {
    return start_ + std::chrono::duration_cast<WallTime::duration>(Duration(mono_.load()));
  }
  Duration Monotonic() const override { return Duration(mono_.load()); }
  Duration BootTime() const override { return Monotonic(); }

  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_unique<TickerImpl>(*this, Add(period, period, true));
  }
  std::unique_ptr<Timer> NewTimer(Duration delay) override {
    return std::make_unique<TimerImpl>(*this, Add(delay, Duration::zero(), false));
  }
  std::unique_ptr<FuncTimer> AfterFunc(Duration, std::function<void()>) override { std::abort(); }
  // Its wait counts as a timer wait.
  std::unique_ptr<Deadline> NewDeadline() override {
    auto a = Add(Duration::zero(), Duration::zero(), false);
    a->armed = false;
    return std::make_unique<DeadlineImpl>(*this, std::move(a));
  }
  bool Sleep(Duration delay, std::stop_token stop) override { return NewTimer(delay)->Wait(stop); }

  // Moves time forward and fires what fell due (each ticker at most once).
  // A woken waiter is notified after the alarm's lock is released, so it
  // does not wake only to block on that lock.
  void Advance(Duration d) {
    const int64_t now = mono_.fetch_add(d.count()) + d.count();
    {
      std::lock_guard lock(listMu_);
      fired_ = alarms_;
    }
    for (auto& a : fired_) {
      bool wake = false;
      {
        std::lock_guard lock(a->mu);
        if (!a->armed || a->deadline > now) continue;
        wake = FireLocked(*a);
        if (a->period > 0) {
          a->deadline += a->period * ((now - a->deadline) / a->period + 1);
        } else {
          a->armed = false;
        }
      }
      if (wake) a->cv.notify_one();
    }
    fired_.clear();
  }

  // Waits until n waits are blocked with nothing pending. Only the wait that
  // completes the count wakes the stepping thread, not every wait on the way.
  void BlockUntilWaiters(int n) {
    std::unique_lock lock(blockedMu_);
    target_ = n;
    blockedCv_.wait(lock, [&] { return blocked_ >= n; });
    target_ = std::numeric_limits<int>::max();
  }

  // Waits until every armed ticker has a blocked wait and at most `timers`
  // timer waits are blocked: every periodic task (however many there are
  // right now) is back at its wait, and no thread is in a bounded wait
  // beyond the usual ones (a writer waiting out a full pipe), which the next
  // step would otherwise cut short. False when that took more than `limit`
  // of real time (a periodic thread that ended without stopping its ticker).
  bool BlockUntilIdle(int timers, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(blockedMu_);
    idleWaiting_ = true;
    idleTimers_ = timers;
    const bool idle = blockedCv_.wait_for(lock, limit, [&] { return IdleLocked(); });
    idleWaiting_ = false;
    return idle;
  }

 private:
  struct Alarm {
    std::mutex mu;
    std::condition_variable cv;
    int64_t deadline = 0;
    int64_t period = 0;
    bool armed = true;
    bool pending = false;
    int waiting = 0;  // blocked waits not yet woken by a firing
    bool ticker = false;
  };

  std::shared_ptr<Alarm> Add(Duration delay, Duration period, bool ticker) {
    auto a = std::make_shared<Alarm>();
    a->ticker = ticker;
    if (ticker) armedTickers_.fetch_add(1);
    a->deadline = mono_.load() + delay.count();
    a->period = period.count();
    std::lock_guard lock(listMu_);
    alarms_.push_back(a);
    return a;
  }
  // Marks `a` fired; true when a blocked wait is to be woken. Its waiter
  // counts as blocked again only once it has taken the firing.
  bool FireLocked(Alarm& a) {
    a.pending = true;
    if (a.waiting == 0) return false;
    Blocked(-a.waiting, a.ticker);
    a.waiting = 0;
    return true;
  }
  void Remove(const std::shared_ptr<Alarm>& a) {
    std::lock_guard lock(listMu_);
    std::erase(alarms_, a);
  }
  bool Wait(Alarm& a, const std::stop_token& stop) {
    // Registered before the lock is taken (it runs at once when the stop was
    // already requested) and released after it.
    std::stop_callback wake(stop, [&a] {
      std::lock_guard l(a.mu);
      a.cv.notify_all();
    });
    std::unique_lock lock(a.mu);
    if (!a.pending && !stop.stop_requested()) {
      ++a.waiting;
      Blocked(+1, a.ticker);
      a.cv.wait(lock, [&] { return a.pending || stop.stop_requested(); });
      if (a.waiting > 0) {  // left without a firing (stopped)
        --a.waiting;
        Blocked(-1, a.ticker);
      }
    }
    if (!a.pending) return false;
    a.pending = false;
    return true;
  }
  bool IdleLocked() const {
    return idleWaiting_ && blockedTickers_ >= armedTickers_.load() && blockedTimers_ <= idleTimers_;
  }
  // A ticker was armed (+1) or disarmed (-1); under its alarm's lock.
  void TickerArmed(int delta) {
    armedTickers_.fetch_add(delta);
    bool reached = false;
    {
      std::lock_guard lock(blockedMu_);
      reached = IdleLocked();
    }
    if (reached) blockedCv_.notify_all();
  }
  void Blocked(int delta, bool ticker) {
    bool reached = false;
    {
      std::lock_guard lock(blockedMu_);
      blocked_ += delta;
      (ticker ? blockedTickers_ : blockedTimers_) += delta;
      reached = (delta > 0 && blocked_ >= target_) || IdleLocked();
    }
    if (reached) blockedCv_.notify_all();
  }

  class TickerImpl final : public Ticker {
   public:
    TickerImpl(StepClock& c, std::shared_ptr<Alarm> a) : c_(c), a_(std::move(a)) {}
    ~TickerImpl() override {
      Stop();
      c_.Remove(a_);
    }
    bool Wait(std::stop_token stop) override { return c_.Wait(*a_, stop); }
    void Reset(Duration period) override {
      std::lock_guard lock(a_->mu);
      a_->period = period.count();
      a_->deadline = c_.mono_.load() + period.count();
      if (!a_->armed) c_.TickerArmed(+1);
      a_->armed = true;
      a_->pending = false;
    }
    void Stop() override {
      std::lock_guard lock(a_->mu);
      if (a_->armed) c_.TickerArmed(-1);
      a_->armed = false;
      a_->pending = false;
    }

   private:
    StepClock& c_;
    std::shared_ptr<Alarm> a_;
  };

  class TimerImpl final : public Timer {
   public:
    TimerImpl(StepClock& c, std::shared_ptr<Alarm> a) : c_(c), a_(std::move(a)) {}
    ~TimerImpl() override { c_.Remove(a_); }
    bool Wait(std::stop_token stop) override { return c_.Wait(*a_, stop); }
    bool Reset(Duration delay) override {
      std::lock_guard lock(a_->mu);
      const bool was = a_->armed;
      a_->deadline = c_.mono_.load() + delay.count();
      a_->armed = true;
      a_->pending = false;
      return was;
    }
    bool Stop() override {
      std::lock_guard lock(a_->mu);
      const bool was = a_->armed;
      a_->armed = false;
      return was;
    }

   private:
    StepClock& c_;
    std::shared_ptr<Alarm> a_;
  };

  class DeadlineImpl final : public Deadline {
   public:
    DeadlineImpl(StepClock& c, std::shared_ptr<Alarm> a) : c_(c), a_(std::move(a)) {}
    ~DeadlineImpl() override { c_.Remove(a_); }
    // Wakes nobody unless `at` has passed.
    void Set(Duration at) override {
      bool wake = false;
      {
        std::lock_guard lock(a_->mu);
        a_->deadline = at.count();
        a_->armed = at.count() > c_.mono_.load();
        a_->pending = false;
        if (!a_->armed) wake = c_.FireLocked(*a_);
      }
      if (wake) a_->cv.notify_one();
    }
    bool Wait(std::stop_token stop) override { return c_.Wait(*a_, stop); }

   private:
    StepClock& c_;
    std::shared_ptr<Alarm> a_;
  };

  const WallTime start_ = WallTime(std::chrono::hours(24 * 365 * 56));
  std::atomic<int64_t> mono_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
  std::mutex listMu_;
  std::vector<std::shared_ptr<Alarm>> alarms_;
  // Advance's copy of alarms_, kept to reuse its storage.
  std::vector<std::shared_ptr<Alarm>> fired_;
  std::mutex blockedMu_;
  std::condition_variable blockedCv_;
  int blocked_ = 0;
  int target_ = std::numeric_limits<int>::max();  // the count BlockUntilWaiters waits for
  int blockedTickers_ = 0;
  int blockedTimers_ = 0;
  std::atomic<int> armedTickers_{0};
  bool idleWaiting_ = false;  // what BlockUntilIdle waits for
  int idleTimers_ = 0;
};

}  // namespace qv::bench
