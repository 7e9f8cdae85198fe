#include "recorder/multi_record/processing_scheduler.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/multi_record/capture_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::multi_record {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;

// A task that counts its steps and the threads they ran on; it can be made
// to block in one of its steps until released, to crash in one, or to run
// something in one.
class Task final : public SteppedTask {
 public:
  enum class Crash { kNone, kReturnFalse, kThrow };

  bool Step() override {
    const int n = steps.fetch_add(1) + 1;
    if (order) lastOrder = order->fetch_add(1);
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      lastThread = std::this_thread::get_id();
    }
    if (n == hookAt) hook();
    if (n == blockAt) gate.Hold();
    if (n == crashAt && crash == Crash::kThrow) throw std::runtime_error("step broke");
    return !(n == crashAt && crash == Crash::kReturnFalse);
  }

  bool WaitInside() { return gate.WaitInside(); }
  void Release() { gate.Release(); }
  std::thread::id LastThread() {
    std::lock_guard lock(mu);
    return lastThread;
  }
  size_t Threads() {
    std::lock_guard lock(mu);
    return threads.size();
  }

  std::atomic<int> steps{0};
  // Where the step was in the order of all steps, when counted.
  std::atomic<int>* order = nullptr;
  std::atomic<int> lastOrder{-1};
  int blockAt = 0;
  int crashAt = 0;
  Crash crash = Crash::kNone;
  int hookAt = 0;
  std::function<void()> hook;

 private:
  testutil::Gate gate;
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::thread::id lastThread;
};

class SchedulerTest : public ::testing::Test {
 protected:
  ~SchedulerTest() override {
    for (Task* t : {&a, &b, &c}) t->Release();
    for (Task* t : {&a, &b, &c}) (void)scheduler->Remove(t);
  }

  // One period; returns once `waiters` waits (lanes, the watchdog) are back
  // on the clock.
  void Tick(int waiters) {
    clock->Advance(10ms);
    ASSERT_TRUE(clock->BlockUntilWaiters(waiters)) << "watchdog: lanes did not settle";
  }

  qv::testing::LogCapture log;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::unique_ptr<ProcessingScheduler> scheduler = std::make_unique<ProcessingScheduler>(clock);
  Task a, b, c;
};

TEST_F(SchedulerTest, OneThreadStepsEveryTaskEachPeriodAndRemoveEndsIt) {
  for (Task* t : {&a, &b, &c}) scheduler->Add(t);
  ASSERT_TRUE(clock->BlockUntilWaiters(2));  // the lane and its watchdog
  clock->Advance(9ms);
  ASSERT_TRUE(clock->BlockUntilWaiters(2));
  EXPECT_EQ(a.steps.load(), 0);
  clock->Advance(1ms);
  ASSERT_TRUE(clock->BlockUntilWaiters(2));
  for (int i = 0; i < 4; ++i) Tick(2);
  for (Task* t : {&a, &b, &c}) {
    EXPECT_EQ(t->steps.load(), 5);
    EXPECT_EQ(t->Threads(), 1u);
  }
  EXPECT_EQ(a.LastThread(), c.LastThread());
  EXPECT_EQ(scheduler->Lanes(), 1);

  EXPECT_TRUE(scheduler->Remove(&b));
  Tick(2);
  EXPECT_EQ(b.steps.load(), 5);
  EXPECT_EQ(a.steps.load(), 6);
  EXPECT_TRUE(scheduler->Remove(&a));
  EXPECT_TRUE(scheduler->Remove(&c));
  EXPECT_FALSE(scheduler->Remove(&c));  // not there any more
  EXPECT_EQ(scheduler->Lanes(), 0);
}

// The shared lane's thread blocks in a's step: within 20 ms of fake time the
// watchdog moves b and c to a new lane, which steps them at once and then
// every period; a keeps the blocked thread. Once a's steps are quick again
// for 3 s, it goes back to the shared lane.
TEST_F(SchedulerTest, BlockedStepHoldsUpOtherTasksAtMostTwentyFiveMilliseconds) {
  a.blockAt = 2;
  for (Task* t : {&a, &b, &c}) scheduler->Add(t);
  ASSERT_TRUE(clock->BlockUntilWaiters(2));
  Tick(2);  // t = 10 ms: everyone's first step
  const std::thread::id shared = b.LastThread();
  clock->Advance(10ms);  // t = 20 ms: a blocks, b and c wait behind it
  ASSERT_TRUE(a.WaitInside());
  ASSERT_TRUE(clock->BlockUntilWaiters(1));  // the watchdog
  clock->Advance(10ms);  // t = 30 ms: a's step has run for 10 ms
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  EXPECT_EQ(b.steps.load(), 1);
  clock->Advance(10ms);  // t = 40 ms: 20 ms, an overrun
  ASSERT_TRUE(clock->BlockUntilWaiters(2));  // the new lane and the watchdog
  EXPECT_EQ(b.steps.load(), 2);
  EXPECT_EQ(c.steps.load(), 2);
  EXPECT_NE(b.LastThread(), shared);
  EXPECT_EQ(scheduler->Lanes(), 2);
  for (int i = 0; i < 5; ++i) Tick(2);
  EXPECT_EQ(b.steps.load(), 7);
  EXPECT_EQ(c.steps.load(), 7);
  EXPECT_EQ(a.steps.load(), 2);

  a.Release();
  ASSERT_TRUE(clock->BlockUntilWaiters(3));  // a's own lane waits again
  const int before = a.steps.load();
  Tick(3);
  EXPECT_EQ(a.steps.load(), before + 1);
  EXPECT_EQ(a.LastThread(), shared);
  // Every lane and the watchdog back on the clock (a's lane may have ended).
  auto settled = [&] { return clock->Waiters() == scheduler->Lanes() + 1; };
  for (int i = 0; i < 300; ++i) {
    clock->Advance(10ms);
    ASSERT_TRUE(WaitUntil(settled)) << "watchdog: lanes did not settle";
  }
  EXPECT_EQ(scheduler->Lanes(), 1);
  // a's old lane ended with no Add or Remove since: the watchdog joins its
  // thread when it ends, with no clock moving (a long recording would
  // otherwise pile the threads up).
  EXPECT_TRUE(WaitUntil([&] { return scheduler->LaneThreads() == 1; }));
  ASSERT_TRUE(WaitUntil(settled)) << "watchdog: lanes did not settle";
  const int aSteps = a.steps.load();
  const int bSteps = b.steps.load();
  Tick(2);
  EXPECT_EQ(a.LastThread(), b.LastThread());
  EXPECT_EQ(a.steps.load(), aSteps + 1);
  EXPECT_EQ(b.steps.load(), bSteps + 1);
}

// A stuck step on the shared lane is isolated the moment it has run the
// overrun (20 ms), not up to a check period later: here it starts 3 ms after
// a moment the shared lane was quiet (t = 57 ms, where a watchdog that looks
// every 25 ms from its start at t = 7 ms would have looked last). A step
// that starts late in its pass (5 ms in) is isolated at its own overrun too,
// not at the pass's.
TEST_F(SchedulerTest, StuckStepIsIsolatedWhenItHasRunTheOverrun) {
  struct Case {
    const char* name;
    bool late;
    Duration stuckFrom;
  };
  for (const Case& k : {Case{"first in its pass", false, 60ms}, Case{"5 ms into its pass", true, 65ms}}) {
    SCOPED_TRACE(k.name);
    auto fake = std::make_shared<testing::FakeClock>();
    const Duration origin = fake->Monotonic();
    auto sched = std::make_unique<ProcessingScheduler>(fake);
    Task x, y, z;
    Task& stuck = k.late ? z : x;
    stuck.blockAt = 6;  // the pass at t = 60 ms
    if (k.late) {
      y.hookAt = 6;
      y.hook = [&] { fake->Advance(5ms); };
    }
    // One millisecond at a time; `waiters` waits back on the clock each time.
    auto advanceTo = [&](Duration t, int waiters) {
      while (fake->Monotonic() - origin < t) {
        fake->Advance(1ms);
        ASSERT_TRUE(fake->BlockUntilWaiters(waiters)) << "lanes did not settle";
      }
    };
    sched->Add(&x);
    advanceTo(7ms, 1);
    sched->Add(&y);
    sched->Add(&z);
    advanceTo(59ms, 2);  // the lane and the watchdog
    fake->Advance(1ms);
    ASSERT_TRUE(stuck.WaitInside());
    EXPECT_EQ(fake->Monotonic() - origin, k.stuckFrom);
    advanceTo(k.stuckFrom + 19ms, 1);  // the watchdog
    EXPECT_EQ(sched->Lanes(), 1);
    const int before = k.late ? x.steps.load() : y.steps.load();
    fake->Advance(1ms);
    ASSERT_TRUE(fake->BlockUntilWaiters(2)) << "not isolated at its overrun";  // a new lane and the watchdog
    EXPECT_EQ(sched->Lanes(), 2);
    EXPECT_EQ(k.late ? x.steps.load() : y.steps.load(), before + 1);  // stepped by the new lane at once
    stuck.Release();
    for (Task* t : {&x, &y, &z}) (void)sched->Remove(t);
  }
}

// On a shared lane of several tasks whose steps are quick, the watchdog
// never wakes: the lane moves its deadline on at each pass.
TEST_F(SchedulerTest, WatchdogSleepsWhileStepsAreQuick) {
  for (Task* t : {&a, &b, &c}) scheduler->Add(t);
  ASSERT_TRUE(clock->BlockUntilWaiters(2));
  const uint64_t wakes = scheduler->WatchdogWakes();
  for (int i = 0; i < 300; ++i) Tick(2);  // 3 s
  EXPECT_EQ(c.steps.load(), 300);
  EXPECT_EQ(scheduler->WatchdogWakes(), wakes);
}

// A first task (a backend's reads) is stepped before the others in every
// pass, though added last, and again once it rejoins the shared lane after
// a blocked step.
TEST_F(SchedulerTest, FirstTaskStepsFirstInEveryPass) {
  ProcessingSchedulerOptions options;
  options.rejoinAfter = 50ms;
  scheduler = std::make_unique<ProcessingScheduler>(clock, options);
  std::atomic<int> order{0};
  for (Task* t : {&a, &b, &c}) t->order = &order;
  a.blockAt = 3;
  scheduler->Add(&b);
  scheduler->Add(&c);
  scheduler->Add(&a, true);
  ASSERT_TRUE(clock->BlockUntilWaiters(2));
  for (int i = 0; i < 2; ++i) {
    Tick(2);
    EXPECT_LT(a.lastOrder.load(), b.lastOrder.load());
    EXPECT_LT(b.lastOrder.load(), c.lastOrder.load());
  }
  clock->Advance(10ms);  // a blocks; b and c move to a lane of their own
  ASSERT_TRUE(a.WaitInside());
  // Every lane but a's and the watchdog back on the clock.
  auto others = [&] { return clock->Waiters() == scheduler->Lanes(); };
  for (int i = 0; i < 5 && scheduler->Lanes() < 2; ++i) {
    ASSERT_TRUE(WaitUntil(others)) << "watchdog: lanes did not settle";
    clock->Advance(10ms);
  }
  ASSERT_EQ(scheduler->Lanes(), 2);
  ASSERT_TRUE(WaitUntil(others)) << "watchdog: lanes did not settle";
  EXPECT_GT(b.lastOrder.load(), a.lastOrder.load());  // b and c went on without a
  a.Release();
  auto settled = [&] { return clock->Waiters() == scheduler->Lanes() + 1; };
  for (int i = 0; i < 20 && scheduler->Lanes() > 1; ++i) {
    clock->Advance(10ms);
    ASSERT_TRUE(WaitUntil(settled)) << "watchdog: lanes did not settle";
  }
  ASSERT_EQ(scheduler->Lanes(), 1);
  Tick(2);
  EXPECT_EQ(a.LastThread(), b.LastThread());
  EXPECT_LT(a.lastOrder.load(), b.lastOrder.load());
  EXPECT_LT(b.lastOrder.load(), c.lastOrder.load());
}

// Removing one task waits for no other task's step; removing the task
// whose step is running waits for that step.
TEST_F(SchedulerTest, RemoveWaitsOnlyForTheTasksOwnStep) {
  a.blockAt = 1;
  scheduler->Add(&a);
  scheduler->Add(&b);
  ASSERT_TRUE(clock->BlockUntilWaiters(2));
  clock->Advance(10ms);
  ASSERT_TRUE(a.WaitInside());
  auto removeB = std::async(std::launch::async, [&] { return scheduler->Remove(&b); });
  ASSERT_EQ(removeB.wait_for(20s), std::future_status::ready) << "Remove waited for another task's step";
  EXPECT_TRUE(removeB.get());
  auto removeA = std::async(std::launch::async, [&] { return scheduler->Remove(&a); });
  EXPECT_EQ(removeA.wait_for(50ms), std::future_status::timeout);
  a.Release();
  ASSERT_EQ(removeA.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(removeA.get());
  EXPECT_EQ(b.steps.load(), 0);  // removed before its turn
}

// A task whose step crashed is never stepped again and gets no last step;
// the others go on.
TEST_F(SchedulerTest, CrashedTaskEndsAlone) {
  for (Task::Crash crash : {Task::Crash::kReturnFalse, Task::Crash::kThrow}) {
    SCOPED_TRACE(static_cast<int>(crash));
    Task broken;
    Task fine;
    broken.crashAt = 2;
    broken.crash = crash;
    scheduler->Add(&broken);
    scheduler->Add(&fine);
    ASSERT_TRUE(clock->BlockUntilWaiters(2));
    // The crash (t = 20 ms) leaves one task; the watchdog lets the lane go
    // when the deadline set at that pass's start passes (t = 40 ms), and
    // then waits off the clock.
    for (int waiters : {2, 2, 2, 1}) Tick(waiters);
    EXPECT_EQ(broken.steps.load(), 2);
    EXPECT_EQ(fine.steps.load(), 4);
    EXPECT_FALSE(scheduler->Remove(&broken));
    EXPECT_TRUE(scheduler->Remove(&fine));
  }
  EXPECT_EQ(log.Count("[multi_record.ProcessingScheduler] PANIC in processing step: step broke"), 1u);
}

}  // namespace
}  // namespace qv::recorder::multi_record
