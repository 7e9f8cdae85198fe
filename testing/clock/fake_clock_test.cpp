#include "testing/clock/fake_clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, ReadingsMoveTogetherExceptOnJumpsAndSuspend) {
  FakeClock clock;
  WallTime w0 = clock.Now();
  Duration m0 = clock.Monotonic(), b0 = clock.BootTime();

  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - w0, 1500ms);
  EXPECT_EQ(clock.Monotonic() - m0, 1500ms);
  EXPECT_EQ(clock.BootTime() - b0, 1500ms);

  clock.JumpWall(1h);  // the user changes the time
  EXPECT_EQ(clock.Now() - w0, 1h + 1500ms);
  EXPECT_EQ(clock.Monotonic() - m0, 1500ms);
  EXPECT_EQ(clock.BootTime() - b0, 1500ms);

  clock.Suspend(2min);  // the machine sleeps
  EXPECT_EQ(clock.Now() - w0, 1h + 2min + 1500ms);
  EXPECT_EQ(clock.Monotonic() - m0, 1500ms);
  EXPECT_EQ(clock.BootTime() - b0, 2min + 1500ms);
  EXPECT_EQ(clock.NowUnixMilli(), 1767268800000 + 3600000 + 120000 + 1500);
}

TEST(FakeClockTest, TickerDropsMissedTicks) {
  FakeClock clock;
  auto ticker = clock.NewTicker(1s);
  std::atomic<int> ticks{0};
  std::stop_source stop;
  std::jthread reader([&] {
    while (ticker->Wait(stop.get_token())) ticks++;
  });

  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(999ms);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(ticks.load(), 0);

  clock.Advance(1ms);  // the first tick is due
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(ticks.load(), 1);

  // Ten periods pass at once: the reader gets one tick, the rest are dropped.
  clock.Advance(10s);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(ticks.load(), 2);

  // The schedule stays on the period's grid: next tick at 12 s.
  clock.Advance(999ms);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(ticks.load(), 2);
  clock.Advance(1ms);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(ticks.load(), 3);

  ticker->Stop();
  clock.Advance(5s);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(ticks.load(), 3);

  stop.request_stop();
  reader.join();
}

TEST(FakeClockTest, RearmedTimerFiresOnce) {
  FakeClock clock;
  auto timer = clock.NewTimer(5s);
  std::atomic<int> fired{0};
  std::stop_source stop;
  std::jthread waiter([&] {
    while (timer->Wait(stop.get_token())) fired++;
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));

  clock.Advance(4s);
  EXPECT_TRUE(timer->Reset(5s));  // still armed: now due at 9 s
  clock.Advance(4s);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(fired.load(), 1);

  clock.Advance(1h);  // a fired timer stays quiet
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(timer->Stop());

  EXPECT_FALSE(timer->Reset(2s));
  EXPECT_TRUE(timer->Stop());  // stopped before it was due: never fires
  clock.Advance(3s);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(fired.load(), 1);

  stop.request_stop();
  waiter.join();
}

TEST(FakeClockTest, AfterFuncRunsInDeadlineOrderOnTheAdvancingThread) {
  FakeClock clock;
  std::vector<int> order;
  auto a = clock.AfterFunc(3s, [&] { order.push_back(3); });
  auto b = clock.AfterFunc(1s, [&] { order.push_back(1); });
  std::unique_ptr<FuncTimer> chained;
  auto c = clock.AfterFunc(2s, [&] {
    order.push_back(2);
    // A function may arm another one that falls due within the same advance.
    chained = clock.AfterFunc(500ms, [&] { order.push_back(25); });
  });
  clock.Advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 25, 3}));

  // Re-arming after a run runs it again; a stopped one never runs.
  EXPECT_FALSE(b->Reset(1s));
  EXPECT_TRUE(a->Reset(1s) == false);
  EXPECT_TRUE(a->Stop());
  clock.Advance(1s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 25, 3, 1}));
}

// A deadline fires when the clock reaches the time set last, moved earlier
// or later, and at once (no Advance) when that time has passed; its wait
// counts as a blocked waiter until it fires.
TEST(FakeClockTest, DeadlineFiresAtTheTimeSetLast) {
  FakeClock clock;
  auto deadline = clock.NewDeadline();
  std::atomic<int> fired{0};
  std::stop_source stop;
  std::jthread waiter([&] {
    while (deadline->Wait(stop.get_token())) fired++;
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Firings so far, once the waiter is back after `d` more.
  auto firedAfter = [&](Duration d) {
    clock.Advance(d);
    EXPECT_TRUE(clock.BlockUntilWaiters(1));
    return fired.load();
  };
  EXPECT_EQ(firedAfter(1h), 0);  // not set: nothing fires

  const Duration t0 = clock.Monotonic();
  deadline->Set(t0 + 20ms);
  deadline->Set(t0 + 30ms);  // moved later
  EXPECT_EQ(firedAfter(29ms), 0);
  EXPECT_EQ(firedAfter(1ms), 1);
  EXPECT_EQ(firedAfter(1h), 1);  // fired once; unset until the next Set

  deadline->Set(clock.Monotonic() + 10ms);
  deadline->Set(clock.Monotonic());  // moved to now: fires without an Advance
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(firedAfter(10ms), 2);
  stop.request_stop();
}

TEST(FakeClockTest, SleepEndsOnStop) {
  FakeClock clock;
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = clock.Sleep(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);

  std::jthread sleeper2([&] { result = clock.Sleep(1s, std::stop_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(1s);
  sleeper2.join();
  EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace qv::testing
