#include "testing/log_capture/log_capture.h"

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
    EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"[B] three"}));
  }
}

TEST(LogCaptureTest, WaitForLinesFromAnotherThread) {
  LogCapture log;
  std::jthread writer([] {
    for (int i = 0; i < 3; i++) Logf("[W] line {}", i);
  });
  EXPECT_TRUE(log.WaitFor("[W]", 3));
  writer.join();
  EXPECT_FALSE(log.WaitFor("[W]", 4, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace qv::testing
