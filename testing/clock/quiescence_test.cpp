#include "testing/clock/quiescence.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "testing/clock/fake_clock.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

TEST(QuiescenceTest, SpinningThreadKeepsTheProcessBusyUntilItBlocks) {
  std::atomic<bool> spin{true};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::thread worker([&] {
    while (spin.load()) {
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  });
  EXPECT_FALSE(WaitUntilOtherThreadsBlock(100ms));
  spin = false;
  EXPECT_TRUE(WaitUntilOtherThreadsBlock());
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  worker.join();
}

TEST(QuiescenceTest, WokenWorkerFinishesItsWorkBeforeTheProcessCountsAsIdle) {
  // The worker sleeps on a fake clock; each tick makes it burn CPU for a
  // while before it records the tick and sleeps again. After each advance the
  // wait must not return before the tick is recorded.
  FakeClock clock;
  std::atomic<int> done{0};
  std::jthread worker([&](std::stop_token stop) {
    while (clock.Sleep(1s, stop)) {
      volatile unsigned long x = 0;
      for (unsigned long i = 0; i < 20'000'000; ++i) x = x + i;
      ++done;
    }
  });
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(1s);
    ASSERT_TRUE(WaitUntilOtherThreadsBlock(30s));
    EXPECT_EQ(done.load(), tick);
  }
  worker.request_stop();
}

}  // namespace
}  // namespace qv::testing
