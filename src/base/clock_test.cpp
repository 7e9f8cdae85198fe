#include "base/clock.h"

#include <atomic>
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

}  // namespace
}  // namespace qv
