/*
 * Checks that a throwing body yields false and one logged line, that a crash on a worker thread
 * stays there, and how log lines are laid out. The fixture routes the process log into a capture,
 * and the tests read back its lines with the timestamp cut off.
 */
#include "base/guard.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "base/log_test_util.h"

namespace qv {
namespace {

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetLogOutput(out_); }
  void TearDown() override { SetLogOutput(previous_); }
  // A new fixture is built for each test, so the capture starts empty and the line counts below
  // are exact.
  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
  std::shared_ptr<LogOutput> previous_;
};

// Drops the "YYYY/MM/DD hh:mm:ss " prefix.
std::string Message(const std::string& line) { return line.substr(20); }

TEST_F(GuardTest, ReportsEachKindOfCrashAndReturnsFalse) {
  struct Case {
    std::function<void()> body;
    std::string want;
  } cases[] = {
      {[] { throw std::runtime_error("index out of range"); }, "[PANIC] task panic: index out of range\n"},
      {[] { throw Error("bad state"); }, "[PANIC] task panic: bad state\n"},
      {[] { throw 42; }, "[PANIC] task panic: unknown panic\n"},
      {[] { throw std::string("text"); }, "[PANIC] task panic: text\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RunGuarded("[PANIC] task panic: ", c.body));
    ASSERT_FALSE(out_->Lines().empty());
    EXPECT_EQ(Message(out_->Lines().back()), c.want);
  }
  // One line per throwing case; the run that succeeds below must add none.
  EXPECT_EQ(out_->Lines().size(), 4u);

  int ran = 0;
  EXPECT_TRUE(RunGuarded("[PANIC] unused: ", [&] { ran++; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(out_->Lines().size(), 4u);
}

TEST_F(GuardTest, CrashOnAnotherThreadStaysThere) {
  std::thread t([] { RunGuarded("[PANIC] worker panic: ", [] { throw std::logic_error("boom"); }); });
  // The line is written by the worker, so it is read only after the join.
  t.join();
  ASSERT_EQ(out_->Lines().size(), 1u);
  EXPECT_EQ(Message(out_->Lines()[0]), "[PANIC] worker panic: boom\n");
}

TEST_F(GuardTest, LogLineFormat) {
  // 2026-01-01 12:00:00 UTC, shown in the local zone that TZ selects.
  setenv("TZ", "UTC", 1);
  // Makes the C library reread TZ; setenv alone need not take effect.
  tzset();
  std::chrono::system_clock::time_point t{std::chrono::seconds(1767268800)};
  EXPECT_EQ(FormatLogLine(t, "[App] started"), "2026/01/01 12:00:00 [App] started\n");
  EXPECT_EQ(FormatLogLine(t, "already ends\n"), "2026/01/01 12:00:00 already ends\n");
  setenv("TZ", "Asia/Yekaterinburg", 1);  // UTC+5
  tzset();
  EXPECT_EQ(FormatLocalDateTime(t), "2026/01/01 17:00:00");
  unsetenv("TZ");
  tzset();

  Logf("[Test] {} and {}", 1, "two");
  // The formatting calls above only return text, so Logf's line is the first one captured.
  ASSERT_EQ(out_->Lines().size(), 1u);
  EXPECT_EQ(Message(out_->Lines()[0]), "[Test] 1 and two\n");
}

}  // namespace
}  // namespace qv
