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

struct Point {
  int x = 0;
  int y = 0;
};

}  // namespace
}  // namespace qv

template <>
struct fmt::formatter<qv::Point> : fmt::formatter<std::string_view> {
  auto format(const qv::Point& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.x, p.y);
  }
};

namespace qv {
namespace {

// A line's message is exactly what fmt makes of the format and arguments,
// however often the format comes back, whatever its fields, and when another
// format takes the same text's place in memory.
TEST_F(LogTest, FormattedMessageIsFmtsText) {
  const std::string many = [] {
    std::string f;
    for (int i = 0; i < 20; ++i) f += "{}.";
    return f;
  }();
  const std::string long_text = std::string(300, '-') + " {} end";
  const int n = 7;
  for (int round = 0; round < 3; ++round) {
    const std::string label = "r" + std::to_string(round);
    Logf("[T] {} ok {} {} {} {} {}", label, -12345678901LL, 2.5, true, 'c', static_cast<const void*>(&n));
    EXPECT_EQ(out_->Lines().back().substr(20),
              fmt::format("[T] {} ok {} {} {} {} {}\n", label, -12345678901LL, 2.5, true, 'c',
                          static_cast<const void*>(&n)));
    Logf("{}{}", Point{1, round}, "");
    EXPECT_EQ(out_->Lines().back().substr(20), fmt::format("(1, {})\n", round));
    Logf("{{}} {{{}}} {:>4} }}", round, round);
    EXPECT_EQ(out_->Lines().back().substr(20), fmt::format("{{}} {{{}}} {:>4} }}\n", round, round));
    Logf("{0}-{0}", round);
    EXPECT_EQ(out_->Lines().back().substr(20), fmt::format("{0}-{0}\n", round));
    Logf(fmt::runtime(many), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, round);
    EXPECT_EQ(out_->Lines().back().substr(20), fmt::format(fmt::runtime(many + "\n"), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                           10, 11, 12, 13, 14, 15, 16, 17, 18, round));
    Logf(fmt::runtime(long_text), round);
    EXPECT_EQ(out_->Lines().back().substr(20), std::string(300, '-') + " " + std::to_string(round) + " end\n");
  }

  // One buffer holding two formats of one length in turn.
  std::string format = "a {} b {}";
  Logf(fmt::runtime(format), 1, 2);
  format = "c {} {} d";
  Logf(fmt::runtime(format), 3, 4);
  format = "e {{}} {}";
  Logf(fmt::runtime(format), 5);
  auto lines = out_->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].substr(20), "a 1 b 2\n");
  EXPECT_EQ(lines[lines.size() - 2].substr(20), "c 3 4 d\n");
  EXPECT_EQ(lines[lines.size() - 1].substr(20), "e {} 5\n");

  // A field without an argument is fmt's error, as before.
  EXPECT_THROW(Logf(fmt::runtime("{} {}"), 1), fmt::format_error);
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
