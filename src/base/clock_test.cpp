#include "base/clock.h"

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockTest, ReadingsAreConsistent) {
  auto clock = SystemClock();
  Duration m0 = clock->Monotonic(), b0 = clock->BootTime();
  EXPECT_GE(b0, m0);  // boot time also counts suspended time
  std::this_thread::sleep_for(2ms);
  EXPECT_GE(clock->Monotonic() - m0, 2ms);
  EXPECT_GT(clock->NowUnixMilli(), 1700000000000);
}

TEST(SystemClockTest, WaitsEndOnStopToken) {
  auto clock = SystemClock();
  std::stop_source stop;
  auto ticker = clock->NewTicker(1h);
  auto timer = clock->NewTimer(1h);
  std::atomic<int> done{0};
  std::jthread a([&] { EXPECT_FALSE(ticker->Wait(stop.get_token())); done++; });
  std::jthread b([&] { EXPECT_FALSE(timer->Wait(stop.get_token())); done++; });
  std::jthread c([&] { EXPECT_FALSE(clock->Sleep(1h, stop.get_token())); done++; });
  stop.request_stop();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(done.load(), 3);
}

TEST(SystemClockTest, TimerAndTickerFire) {
  auto clock = SystemClock();
  auto timer = clock->NewTimer(1ms);
  EXPECT_TRUE(timer->Wait(std::stop_token()));
  EXPECT_FALSE(timer->Stop());  // already fired
  EXPECT_FALSE(timer->Reset(1ms));
  EXPECT_TRUE(timer->Wait(std::stop_token()));

  auto ticker = clock->NewTicker(1ms);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(ticker->Wait(std::stop_token()));
  EXPECT_TRUE(clock->Sleep(1ms, std::stop_token()));
}

TEST(SystemClockTest, AfterFuncRunsStopsAndRearms) {
  auto clock = SystemClock();
  std::atomic<int> runs{0};
  auto t = clock->AfterFunc(1ms, [&] { runs++; });
  while (runs.load() == 0) std::this_thread::yield();
  EXPECT_FALSE(t->Stop());
  t->Reset(1ms);
  while (runs.load() == 1) std::this_thread::yield();

  auto never = clock->AfterFunc(1h, [&] { runs += 100; });
  EXPECT_TRUE(never->Stop());
  never.reset();

  // A function may destroy its own handle.
  std::unique_ptr<FuncTimer> self;
  std::atomic<bool> ran{false}, assigned{false};
  self = clock->AfterFunc(1ms, [&] {
    while (!assigned.load()) std::this_thread::yield();
    self.reset();
    ran = true;
  });
  assigned = true;
  while (!ran.load()) std::this_thread::yield();
  t.reset();
  EXPECT_EQ(runs.load(), 2);
}

// Voluntary context switches of the calling thread so far.
long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// The kernel-timer deadline: it fires at the time set, not before; moving
// it later delays the firing without waking the waiter (a moved Timer would
// wake it once per move); a time that has passed, even the clock's origin,
// fires at once; a stop wakes the waiter, and the next wait works as before.
// The bounds are real time, and only the lower ones are tight (the kernel
// never fires a timer early); the upper ones only catch a wait that never
// ends.
TEST(SystemClockTest, DeadlineFiresWhenReachedAndMovesWithoutWaking) {
  auto clock = SystemClock();
  auto deadline = clock->NewDeadline();

  const Duration t0 = clock->Monotonic();
  deadline->Set(t0 + 30ms);
  EXPECT_TRUE(deadline->Wait(std::stop_token()));
  EXPECT_GE(clock->Monotonic() - t0, 30ms);

  const Duration t1 = clock->Monotonic();
  deadline->Set(t1 + 100ms);
  auto fired = std::async(std::launch::async, [&] {
    const long switches = VoluntarySwitches();
    const bool ok = deadline->Wait(std::stop_token());
    return std::make_pair(ok ? clock->Monotonic() : Duration::zero(), VoluntarySwitches() - switches);
  });
  // 50 moves, each far beyond the deadline it replaces; then past the first
  // deadline, the waiter still waits.
  for (int i = 1; i <= 50; ++i) {
    deadline->Set(clock->Monotonic() + 1s);
    std::this_thread::sleep_for(1ms);
  }
  while (clock->Monotonic() < t1 + 150ms) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.wait_for(0s), std::future_status::timeout) << "fired at a deadline it was moved from";
  const Duration lastMove = clock->Monotonic();
  deadline->Set(lastMove + 10ms);  // earlier again
  ASSERT_EQ(fired.wait_for(20s), std::future_status::ready);
  const auto [at, switches] = fired.get();
  EXPECT_GE(at, lastMove + 10ms);
  EXPECT_LT(switches, 10) << "the waiter was woken by moves";

  for (Duration past : {Duration::zero(), clock->Monotonic() - 1ms}) {
    deadline->Set(past);
    auto now = std::async(std::launch::async, [&] { return deadline->Wait(std::stop_token()); });
    ASSERT_EQ(now.wait_for(20s), std::future_status::ready) << past.count();
    EXPECT_TRUE(now.get());
  }

  std::stop_source stop;
  deadline->Set(clock->Monotonic() + 1h);
  auto stopped = std::async(std::launch::async, [&] { return deadline->Wait(stop.get_token()); });
  std::this_thread::sleep_for(5ms);  // most likely in its wait by now; either way it must end
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(deadline->Wait(stop.get_token()));  // stopped already

  const Duration t2 = clock->Monotonic();
  deadline->Set(t2 + 10ms);
  EXPECT_TRUE(deadline->Wait(std::stop_token()));
  EXPECT_GE(clock->Monotonic() - t2, 10ms);
}

}  // namespace
}  // namespace qv
