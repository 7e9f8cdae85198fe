#include "testing/xvfb/xvfb.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>

namespace qv::testing {
namespace {

TEST(XvfbTest, ServesItsDisplayUntilDestroyed) {
  ::setenv("DISPLAY", ":9999", 1);
  pid_t pid = -1;
  std::string name;
  {
    XvfbOptions options;
    options.width = 1280;
    options.height = 720;
    auto x = Xvfb::Start(options);
    ASSERT_TRUE(x) << x.error().Message();
    pid = (*x)->Pid();
    name = (*x)->Display();
    EXPECT_EQ(std::getenv("DISPLAY"), name);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DisplayWidth(d, 0), 1280);
    EXPECT_EQ(DisplayHeight(d, 0), 720);
    XCloseDisplay(d);

    // A second server gets a different display.
    auto other = Xvfb::Start();
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_NE((*other)->Display(), name);
  }
  EXPECT_STREQ(std::getenv("DISPLAY"), ":9999");
  // Only the process is checked: once it is gone, a test running alongside
  // may already serve a display of the same number.
  EXPECT_NE(::kill(pid, 0), 0) << "Xvfb still alive";
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace qv::testing
