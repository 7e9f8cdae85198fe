/*
 * Runs the task group and the reaper with real threads and real time: prompt joining, tasks that
 * start tasks, bounded waits, a throwing task and a shutdown that leaves work behind. A promise
 * and a shared future hold a task open until the test releases it, so a short bound expires
 * however fast the machine is.
 */
#include "base/task_group.h"

#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

TEST(TaskGroupTest, FinishedThreadsAreJoinedAsTheyFinish) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 40; ++i) group.Go([&] { ++ran; });
  // A finishing thread leaves the running map and becomes the last finished one under a single
  // lock, so a count of 0 means that the hand-over is complete as well.
  ASSERT_TRUE(WaitUntil([&] { return group.Running() == 0; }));
  EXPECT_EQ(ran.load(), 40);
  // Only the last one to finish is still waiting to be joined.
  EXPECT_EQ(group.Threads(), 1u);
  group.JoinAll();
  EXPECT_EQ(group.Threads(), 0u);
}

TEST(TaskGroupTest, JoinAllWaitsForTasksStartedByTasks) {
  TaskGroup group;
  std::atomic<int> depth{0};
  // The counter reaches 1 to 4 in tasks that start another and 5 in the one that stops. Each task
  // adds its successor before it finishes, so the group is not empty in between and JoinAll cannot
  // return early.
  std::function<void()> spawn = [&] {
    if (++depth < 5) group.Go(spawn);
  };
  group.Go(spawn);
  group.JoinAll();
  EXPECT_EQ(depth.load(), 5);
  EXPECT_EQ(group.Threads(), 0u);
}

TEST(TaskGroupTest, BoundedJoinReportsTasksStillRunning) {
  TaskGroup group;
  std::promise<void> gate;
  auto released = gate.get_future().share();
  group.Go([released] { released.wait(); });
  EXPECT_FALSE(group.JoinAllFor(20ms));
  EXPECT_EQ(group.Running(), 1u);
  gate.set_value();
  EXPECT_TRUE(group.JoinAllFor(20s));
  EXPECT_EQ(group.Threads(), 0u);
}

TEST(TaskGroupTest, ACrashingTaskDoesNotTakeTheGroupDown) {
  TaskGroup group;
  std::atomic<bool> after{false};
  group.Go([] { throw std::runtime_error("broke"); });
  group.JoinAll();
  group.Go([&] { after = true; });
  group.JoinAll();
  EXPECT_TRUE(after.load());
}

TEST(TaskGroupTest, ShutdownOfTheReaperIsBounded) {
  std::promise<void> gate;
  auto released = gate.get_future().share();
  std::atomic<bool> done{false};
  Reaper().Go([released, &done] {
    released.wait();
    done = true;
  });
  EXPECT_FALSE(ShutdownReaper(20ms));  // left running, no longer joined
  EXPECT_EQ(Reaper().Threads(), 0u);
  gate.set_value();
  // The detached task writes to a local of this test, so the test must see that write before it
  // may return.
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  Reaper().Go([] {});
  EXPECT_TRUE(ShutdownReaper(20s));
}

}  // namespace
}  // namespace qv
