#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_test_util.h"

namespace qv {
namespace {

using std::chrono::system_clock;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetLogOutput(out_); }
  void TearDown() override {
    SetLogOutput(previous_);
    unsetenv("TZ");
    tzset();
  }

  // The local "YYYY/MM/DD hh:mm:ss" texts a line logged between `before` and
  // `after` may carry: the logger reads the clock at the kernel's tick, which
  // may lag a precise read by a few milliseconds.
  static std::set<std::string> StampsBetween(system_clock::time_point before, system_clock::time_point after) {
    std::set<std::string> stamps{FormatLocalDateTime(after)};
    for (auto t = before - std::chrono::milliseconds(100); t < after; t += std::chrono::seconds(1)) {
      stamps.insert(FormatLocalDateTime(t));
    }
    return stamps;
  }

  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
  std::shared_ptr<LogOutput> previous_;
};

TEST_F(LogTest, LineIsLocalStampSpaceMessageAndOneLineFeed) {
  struct Case {
    std::string message;
    std::string want;  // after the stamp
  } cases[] = {
      {"[App] started", " [App] started\n"},
      {"already ends\n", " already ends\n"},
      {"", " \n"},
      {"two\nparts", " two\nparts\n"},
      // Longer than the logger's buffer on the stack.
      {std::string(5000, 'x'), " " + std::string(5000, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    auto before = system_clock::now();
    Log(c.message);
    auto after = system_clock::now();
    ASSERT_FALSE(out_->Lines().empty());
    const std::string line = out_->Lines().back();
    ASSERT_GE(line.size(), 19u);
    EXPECT_EQ(line.substr(19), c.want);
    EXPECT_TRUE(StampsBetween(before, after).contains(line.substr(0, 19))) << line.substr(0, 19);
  }

  Logf("[Test] {} and {} of {:.2f}", 1, std::string("two"), 3.0);
  EXPECT_EQ(out_->Lines().back().substr(19), " [Test] 1 and two of 3.00\n");
}

// The stamp follows a change of time zone at once, within the same second.
TEST_F(LogTest, StampFollowsTheTimeZoneThatTzsetInstalls) {
  const char* zones[] = {"UTC0", "XYZ-5:30", "UTC0", "ABC+3"};
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    auto before = system_clock::now();
    Log("[Test] zone");
    auto after = system_clock::now();
    const std::string line = out_->Lines().back();
    EXPECT_TRUE(StampsBetween(before, after).contains(line.substr(0, 19))) << zone << ": " << line;
  }
}

// Lines of several threads arrive whole, one call each, and every thread's
// own lines in its order.
TEST_F(LogTest, ConcurrentLinesStayWholeAndInOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("[T{}] line {} {}", t, i, std::string(static_cast<size_t>(i % 700), '.'));
    });
  }
  for (auto& th : threads) th.join();

  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "[T%d] line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line;
    EXPECT_EQ(line, line.substr(0, 20) + fmt::format("[T{}] line {} {}\n", t, i,
                                                     std::string(static_cast<size_t>(i % 700), '.')));
  }
}

}  // namespace
}  // namespace qv
