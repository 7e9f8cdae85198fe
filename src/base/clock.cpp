#include "base/clock.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {
namespace {

using Steady = std::chrono::steady_clock;

Duration ReadClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Duration period) : period_(period), next_(Steady::now() + period) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (stopped_) {
        uint64_t gen = gen_;
        cv_.wait(lock, stop, [&] { return gen_ != gen; });
        continue;
      }
      auto now = Steady::now();
      if (now >= next_) {
        // Consume one tick and drop the ones the reader missed.
        auto missed = (now - next_) / period_;
        next_ += period_ * (missed + 1);
        return true;
      }
      uint64_t gen = gen_;
      const auto until = next_;  // read by the wait while mu_ is released
      cv_.wait_until(lock, stop, until, [&] { return gen_ != gen; });
    }
    return false;
  }

  void Reset(Duration period) override {
    std::lock_guard lock(mu_);
    period_ = period;
    next_ = Steady::now() + period;
    stopped_ = false;
    ++gen_;
    cv_.notify_all();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++gen_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Duration period_;
  Steady::time_point next_;
  bool stopped_ = false;
  uint64_t gen_ = 0;
};

class RealTimer final : public Timer {
 public:
  explicit RealTimer(Duration delay) : deadline_(Steady::now() + delay) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      uint64_t gen = gen_;
      if (!armed_) {
        cv_.wait(lock, stop, [&] { return gen_ != gen; });
        continue;
      }
      if (Steady::now() >= deadline_) {
        armed_ = false;
        return true;
      }
      const auto until = deadline_;  // read by the wait while mu_ is released
      cv_.wait_until(lock, stop, until, [&] { return gen_ != gen; });
    }
    return false;
  }

  bool Reset(Duration delay) override {
    std::lock_guard lock(mu_);
    bool was = armed_ && Steady::now() < deadline_;
    armed_ = true;
    deadline_ = Steady::now() + delay;
    ++gen_;
    cv_.notify_all();
    return was;
  }

  bool Stop() override {
    std::lock_guard lock(mu_);
    bool was = armed_ && Steady::now() < deadline_;
    armed_ = false;
    ++gen_;
    cv_.notify_all();
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Steady::time_point deadline_;
  bool armed_ = true;
  uint64_t gen_ = 0;
};

// One thread per handle: it sleeps until the deadline, runs the function, and
// waits for a re-arm until the handle goes away.
class RealFuncTimer final : public FuncTimer {
 public:
  RealFuncTimer(Duration delay, std::function<void()> fn)
      : fn_(std::move(fn)), deadline_(Steady::now() + delay) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  ~RealFuncTimer() override {
    {
      std::lock_guard lock(mu_);
      armed_ = false;
    }
    thread_.request_stop();
    if (std::this_thread::get_id() == thread_.get_id()) {
      // Destroyed from inside the function: the thread ends on its own once
      // the function returns, and must not touch this object again.
      thread_.detach();
    }
  }

  bool Reset(Duration delay) override {
    std::lock_guard lock(mu_);
    bool was = armed_;
    armed_ = true;
    deadline_ = Steady::now() + delay;
    ++gen_;
    cv_.notify_all();
    return was;
  }

  bool Stop() override {
    std::lock_guard lock(mu_);
    bool was = armed_;
    armed_ = false;
    ++gen_;
    cv_.notify_all();
    return was;
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      uint64_t gen = gen_;
      if (!armed_) {
        cv_.wait(lock, stop, [&] { return gen_ != gen; });
        continue;
      }
      if (Steady::now() < deadline_) {
        // A copy: the wait reads its deadline while mu_ is released, when
        // Reset may be changing deadline_.
        const auto until = deadline_;
        cv_.wait_until(lock, stop, until, [&] { return gen_ != gen; });
        continue;
      }
      armed_ = false;
      auto fn = fn_;
      lock.unlock();
      fn();
      // `this` may be gone if the function destroyed its own handle.
      if (stop.stop_requested()) return;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::function<void()> fn_;
  Steady::time_point deadline_;
  bool armed_ = true;
  uint64_t gen_ = 0;
  std::jthread thread_;
};

// A kernel timer on CLOCK_MONOTONIC (the Monotonic() axis), armed at an
// absolute time: Set is one timerfd_settime and wakes nobody; the waiter
// polls the timer and an eventfd that its stop token writes.
class KernelDeadline final : public Deadline {
 public:
  static std::unique_ptr<Deadline> New() {
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) return nullptr;
    const int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop < 0) {
      close(timer);
      return nullptr;
    }
    return std::unique_ptr<Deadline>(new KernelDeadline(timer, stop));
  }

  ~KernelDeadline() override {
    close(timer_);
    close(stop_);
  }

  void Set(Duration at) override {
    // A zero time would disarm the timer; 1 ns has passed just the same.
    const int64_t ns = std::max<int64_t>(at.count(), 1);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    (void)timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  bool Wait(std::stop_token stop) override {
    bool fired = false;
    {
      std::stop_callback wake(stop, [this] {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
      });
      pollfd fds[2] = {{timer_, POLLIN, 0}, {stop_, POLLIN, 0}};
      while (!stop.stop_requested()) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
          // Not expected with two valid descriptors; the caller looks at
          // what it waits for anyway, so a spurious firing is the safe side.
          fired = true;
          break;
        }
        if (stop.stop_requested()) break;
        uint64_t expirations = 0;
        if (read(timer_, &expirations, sizeof expirations) == sizeof expirations) {
          fired = true;
          break;
        }
        // Nothing to read: the deadline moved after it fired.
      }
    }
    // The callback has run or never will: take its write, so the next wait
    // does not see it.
    uint64_t count = 0;
    (void)!read(stop_, &count, sizeof count);
    return fired;
  }

 private:
  KernelDeadline(int timer, int stop) : timer_(timer), stop_(stop) {}

  const int timer_;
  const int stop_;
};

// Moves a Timer: each Set re-arms it, which wakes a waiter only to wait
// again.
class TimerDeadline final : public Deadline {
 public:
  explicit TimerDeadline(Clock& clock) : clock_(clock), timer_(clock.NewTimer(std::chrono::hours(1))) {
    (void)timer_->Stop();
  }
  void Set(Duration at) override { (void)timer_->Reset(std::max(at - clock_.Monotonic(), Duration::zero())); }
  bool Wait(std::stop_token stop) override { return timer_->Wait(std::move(stop)); }

 private:
  Clock& clock_;
  const std::unique_ptr<Timer> timer_;
};

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  Duration Monotonic() const override { return ReadClock(CLOCK_MONOTONIC); }
  Duration BootTime() const override { return ReadClock(CLOCK_BOOTTIME); }

  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_unique<RealTicker>(period);
  }
  std::unique_ptr<Timer> NewTimer(Duration delay) override { return std::make_unique<RealTimer>(delay); }
  std::unique_ptr<FuncTimer> AfterFunc(Duration delay, std::function<void()> fn) override {
    return std::make_unique<RealFuncTimer>(delay, std::move(fn));
  }
  std::unique_ptr<Deadline> NewDeadline() override {
    if (auto d = KernelDeadline::New()) return d;
    return Clock::NewDeadline();  // out of descriptors: slower, still right
  }

  bool Sleep(Duration delay, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, Steady::now() + delay, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::unique_ptr<Deadline> Clock::NewDeadline() { return std::make_unique<TimerDeadline>(*this); }

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace qv
