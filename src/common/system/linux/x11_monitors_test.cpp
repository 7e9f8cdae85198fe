#include "common/system/linux/x11_monitors.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/system/linux/linux_os.h"
#include "testing/xvfb/xvfb.h"

// After gtest: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qv::common::system::linux {
namespace {

TEST(X11MonitorsTest, XftDpiFromResources) {
  struct Case {
    const char* in;
    unsigned want;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"Xft.dpi:\t144\n", 144},
      {"Xcursor.size:\t24\nXft.dpi: 120.4\nXft.hinting:\t1\n", 120},
      {"Xft.dpi:\tabc\n", 0},
      {"Xft.dpi:\t-96\n", 0},
      {"Xft.dpiX:\t144\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(XftDpiFromResources(c.in), c.want) << (c.in ? c.in : "null");
}

// Defines a RandR monitor (optionally claiming an output).
void SetMonitor(::Display* d, const char* name, int x, int y, int w, int h, bool primary,
                RROutput* output = nullptr) {
  XRRMonitorInfo m{};
  m.name = XInternAtom(d, name, False);
  m.primary = primary;
  m.automatic = False;
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.mwidth = w / 4;
  m.mheight = h / 4;
  m.noutput = output ? 1 : 0;
  m.outputs = output;
  XRRSetMonitor(d, DefaultRootWindow(d), &m);
}

TEST(X11MonitorsTest, RealDisplayMonitorsPrimaryAndScale) {
  qv::testing::XvfbOptions options;
  options.width = 3000;
  options.height = 1200;
  auto x = qv::testing::Xvfb::Start(options);
  ASSERT_TRUE(x) << x.error().Message();
  auto os = NewOS();

  // The plain server: one monitor covering the screen, scale 1.
  auto one = os->GetAvailableMonitors();
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].width, 3000);
  EXPECT_EQ((*one)[0].height, 1200);
  EXPECT_EQ((*one)[0].scale_factor, 1.0);

  // Two monitors, the second primary, and a desktop DPI of 144.
  ::Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // Xvfb's automatic monitor of its only output gives way to the left one,
  // which claims that output.
  int n = 0;
  XRRMonitorInfo* old = XRRGetMonitors(d, DefaultRootWindow(d), False, &n);
  ASSERT_EQ(n, 1);
  ASSERT_EQ(old[0].noutput, 1);
  RROutput output = old[0].outputs[0];
  XRRFreeMonitors(old);
  SetMonitor(d, "LEFT", 0, 100, 1080, 1000, false, &output);
  SetMonitor(d, "MAIN", 1080, 0, 1920, 1080, true);
  const char* resources = "Xft.dpi:\t144\n";
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources), static_cast<int>(strlen(resources)));
  XSync(d, False);
  XCloseDisplay(d);

  auto all = os->GetAvailableMonitors();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  MonitorInfo left{.width = 1080, .height = 1000, .x = 0, .y = 100, .is_primary = false, .scale_factor = 1.5};
  MonitorInfo main{.width = 1920, .height = 1080, .x = 1080, .y = 0, .is_primary = true, .scale_factor = 1.5};
  // Screen 0 is the primary monitor wherever RandR lists it.
  EXPECT_EQ(*os->GetMonitorInfo(0), main);
  EXPECT_TRUE(((*all)[0] == left && (*all)[1] == main) || ((*all)[0] == main && (*all)[1] == left));
  EXPECT_EQ(*os->GetMonitorInfo(2), (*all)[1]);
  EXPECT_EQ(*os->GetMonitorInfo(7), (*all)[0]);
}

TEST(X11MonitorsTest, NoDisplayMeansNoMonitors) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  ::setenv("DISPLAY", ":65000", 1);
  auto os = NewOS();
  auto r = os->GetMonitorInfo(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no monitors found");
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace qv::common::system::linux
