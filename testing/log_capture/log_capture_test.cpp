/*
 * Checks LogCapture through the real Log and Logf calls. The tests cover filtering and nesting,
 * searches by content, the echo to standard error, and waiting for lines written by a second
 * thread. The echo test changes QV_TEST_ECHO_LOG and puts the earlier value back.
 */
#include "testing/log_capture/log_capture.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

TEST(LogCaptureTest, CollectsStripsAndRestores) {
  {
    LogCapture outer;
    {
      LogCapture inner([](std::string_view l) { return l.starts_with("[Noise]"); });
      Log("[A] one");
      Log("[Noise] dropped");
      // The trailing line feed is stripped, so the line is kept as "[A] two".
      Logf("[A] {}\n", "two");
      EXPECT_EQ(inner.Lines(), (std::vector<std::string>{"[A] one", "[A] two"}));
      EXPECT_EQ(inner.Count("[A]"), 2);
      EXPECT_FALSE(inner.Contains("dropped"));
      EXPECT_EQ(inner.Text(), "[A] one\n[A] two\n");
      EXPECT_EQ(inner.Take().size(), 2u);
      EXPECT_TRUE(inner.Lines().empty());
    }
    // The inner capture is gone: lines reach the outer one again.
    Log("[B] three");
    // The inner lines are absent, as one output is installed at a time.
    EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"[B] three"}));
  }
}

TEST(LogCaptureTest, FindsLinesByContent) {
  LogCapture log;
  for (const char* line : {"[A] one", "[B] two", "[A] three"}) Log(line);
  EXPECT_EQ(log.Matching("[A]"), (std::vector<std::string>{"[A] one", "[A] three"}));
  EXPECT_TRUE(log.Matching("[C]").empty());
  EXPECT_EQ(Matching(log.Lines(), "t"), (std::vector<std::string>{"[B] two", "[A] three"}));
  EXPECT_EQ(log.IndexOf("[A]"), 0);
  EXPECT_EQ(log.IndexOf("three"), 2);
  EXPECT_EQ(log.IndexOf("[C]"), -1);
}

TEST(LogCaptureTest, EchoesTheLinesAsLoggedWhenAsked) {
  const char* set = std::getenv("QV_TEST_ECHO_LOG");
  const std::optional<std::string> before = set ? std::optional<std::string>(set) : std::nullopt;
  ASSERT_EQ(unsetenv("QV_TEST_ECHO_LOG"), 0);
  ::testing::internal::CaptureStderr();
  {
    // The variable is read once, when the capture is constructed, so it must be set or unset
    // before that.
    LogCapture quiet;
    Log("[E] not echoed");
  }
  ASSERT_EQ(setenv("QV_TEST_ECHO_LOG", "1", 1), 0);
  {
    LogCapture echoing([](std::string_view l) { return l.starts_with("[Noise]"); });
    Log("[E] echoed");
    Log("[Noise] echoed but not kept");
    EXPECT_EQ(echoing.Lines(), (std::vector<std::string>{"[E] echoed"}));
  }
  // Restored before the checks, because a failing ASSERT_EQ leaves the test at once.
  if (before) {
    setenv("QV_TEST_ECHO_LOG", before->c_str(), 1);
  } else {
    unsetenv("QV_TEST_ECHO_LOG");
  }
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  // Only the echoing capture's lines, each whole: "YYYY/MM/DD hh:mm:ss ",
  // text, line feed.
  const std::string a = "[E] echoed\n", b = "[Noise] echoed but not kept\n";
  // 20 + 11 + 20 + 28 = 79 bytes; the second text starts at 51.
  ASSERT_EQ(echoed.size(), 20 + a.size() + 20 + b.size()) << echoed;
  EXPECT_EQ(echoed.substr(20, a.size()), a);
  EXPECT_EQ(echoed.substr(20 + a.size() + 20), b);
}

TEST(LogCaptureTest, WaitForLinesFromAnotherThread) {
  LogCapture log;
  std::jthread writer([] {
    for (int i = 0; i < 3; i++) Logf("[W] line {}", i);
  });
  EXPECT_TRUE(log.WaitFor("[W]", 3));
  writer.join();
  // The writer has ended with three lines, so waiting for a fourth must time out.
  EXPECT_FALSE(log.WaitFor("[W]", 4, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace qv::testing
