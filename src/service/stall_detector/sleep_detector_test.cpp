#include "service/stall_detector/sleep_detector.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

extern char** environ;

namespace qv::service::stall_detector {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A detector on a fake clock with a bus that records "suspend_detected".
class SleepDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<qv::testing::LogCapture>();
    ASSERT_TRUE(bus_->SubscribeExact("suspend_detected", [this](const eventbus::Event& e) {
      std::lock_guard lock(mu_);
      for (const auto& v : e.Data) events_.push_back(v.dump());
    }));
    detector_.SetEventBus(bus_);
    ASSERT_TRUE(detector_.Start());
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  }
  void TearDown() override { log_.reset(); }

  // One tick after `d` of machine sleep.
  void SuspendThenTick(Duration d) {
    clock_->Suspend(d);
    Tick();
  }
  void Tick(Duration d = kTimerInterval) {
    clock_->Advance(d);
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));  // the tick was taken
  }
  // Every delivery finished: the published events.
  std::vector<std::string> Events() {
    detector_.Stop();
    detector_.SetEventBus(nullptr);
    bus_.reset();  // the last reference: waits for the deliveries
    std::lock_guard lock(mu_);
    return events_;
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<eventbus::EventBus> bus_ = eventbus::New();
  SleepDetector detector_{clock_};
  std::unique_ptr<qv::testing::LogCapture> log_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(SleepDetectorTest, LongSuspendIsPublishedOnceWithItsStartAndLag) {
  const int64_t before_ms = clock_->NowUnixMilli();
  SuspendThenTick(120s + 1ms);
  Tick();
  ASSERT_TRUE(detector_.GetSleepingInfo().has_value());
  EXPECT_EQ(detector_.GetSleepingInfo()->To - detector_.GetSleepingInfo()->From, 120s + 1ms + kTimerInterval);
  EXPECT_THAT(log_->Text(), HasSubstr("[SleepDetector] Large lag detected: 2m0.001s (elapsed=2m0.021s, expected=20ms)\n"));
  EXPECT_THAT(log_->Text(), HasSubstr("[SleepDetector] Long suspend detected: 2m0.001s (threshold: 2m0s)\n"));
  EXPECT_THAT(Events(), ::testing::ElementsAre("{\"timeBeforeSleepMs\":" + std::to_string(before_ms) +
                                               ",\"lagMs\":120001}"));
}

TEST_F(SleepDetectorTest, SuspendOfExactlyTheThresholdIsNotPublished) {
  SuspendThenTick(120s);
  EXPECT_TRUE(detector_.GetSleepingInfo().has_value());
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(SleepDetectorTest, ShortSuspendSetsLastSleepOnly) {
  SuspendThenTick(60s);
  EXPECT_TRUE(detector_.GetSleepingInfo().has_value());
  EXPECT_THAT(log_->Text(), HasSubstr("Large lag detected: 1m0s (elapsed=1m0.02s, expected=20ms)"));
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(SleepDetectorTest, WallClockChangesAreNoLag) {
  EXPECT_EQ(detector_.GetLag("r"), 0.0);
  clock_->JumpWall(3min);
  Tick();
  clock_->JumpWall(-1h);
  Tick();
  EXPECT_EQ(detector_.GetLag("r"), 0.0);
  EXPECT_FALSE(detector_.GetSleepingInfo().has_value());
  EXPECT_THAT(log_->Text(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(SleepDetectorTest, LagIsSummedPerRegisteredReader) {
  EXPECT_EQ(detector_.GetLag("perf_logger"), 0.0);  // registers
  EXPECT_EQ(detector_.GetLag("other"), 0.0);
  Tick();  // on time
  Tick(500ms);  // a stall: 480 ms late
  Tick();
  Tick(120ms);  // 100 ms late
  EXPECT_NEAR(detector_.GetLag("perf_logger"), 0.58, 1e-9);
  EXPECT_EQ(detector_.GetLag("perf_logger"), 0.0);  // consumed
  Tick(70ms);
  EXPECT_EQ(detector_.GetLag("late"), 0.0);  // registered only now
  EXPECT_NEAR(detector_.GetLag("other"), 0.63, 1e-9);
  EXPECT_NEAR(detector_.GetLag("perf_logger"), 0.05, 1e-9);
  EXPECT_FALSE(detector_.GetSleepingInfo().has_value());
}

TEST(SleepDetectorLifecycleTest, NoBusNoEventAndRestartable) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto detector = NewSleepDetector(clock);
  ASSERT_TRUE(detector->Start());
  ASSERT_TRUE(detector->Start());  // no second task
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  EXPECT_EQ(clock->Waiters(), 1);
  clock->Suspend(150s);
  clock->Advance(20ms);
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  EXPECT_TRUE(detector->GetSleepingInfo().has_value());  // no bus: only remembered
  ASSERT_TRUE(detector->Stop());
  ASSERT_TRUE(detector->Stop());
  ASSERT_TRUE(detector->Start());
  EXPECT_TRUE(clock->BlockUntilWaiters(1));
}

// The real clock: a process that the kernel does not run for a while (here
// stopped with SIGSTOP) sees that time as lag on its next tick.
std::string RunChild(pid_t* pid, int* out_fd) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=SleepDetectorChild.DISABLED_ReportLagAfterStop";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
  int rc = posix_spawn(pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) return "spawn failed";
  *out_fd = pipe_fds[0];
  return {};
}

std::string ReadLine(FILE* in) {
  char buf[512];
  while (std::fgets(buf, sizeof buf, in) != nullptr) {
    std::string line(buf);
    if (line.rfind("child:", 0) == 0) return line.substr(6);
  }
  return {};
}

TEST(SleepDetectorRealClockTest, StoppedProcessSeesTheStopAsLag) {
  pid_t pid = 0;
  int fd = -1;
  ASSERT_EQ(RunChild(&pid, &fd), "");
  FILE* in = fdopen(fd, "r");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(ReadLine(in), "ready\n");
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  std::string result = ReadLine(in);
  while (std::fgetc(in) != EOF) {
  }  // the rest of the child's output, so that it never writes to a closed pipe
  std::fclose(in);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(result.rfind("lag=", 0), 0u) << result;
  double lag = std::stod(result.substr(4));
  EXPECT_GE(lag, 0.25);
}

// Run only as the child of the test above.
TEST(SleepDetectorChild, DISABLED_ReportLagAfterStop) {
  SleepDetector detector;
  detector.GetLag("r");
  ASSERT_TRUE(detector.Start());
  std::this_thread::sleep_for(50ms);  // a few ticks to settle
  detector.GetLag("r");
  std::printf("child:ready\n");
  std::fflush(stdout);
  double total = 0;
  for (int i = 0; i < 1000 && total < 0.25; ++i) {
    std::this_thread::sleep_for(10ms);
    total += detector.GetLag("r");
  }
  std::printf("child:lag=%.3f\n", total);
  std::fflush(stdout);
}

}  // namespace
}  // namespace qv::service::stall_detector
