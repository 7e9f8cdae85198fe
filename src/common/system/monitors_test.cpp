/*
 * Checks monitor selection against a fake enumerator, so the rules can be tested without a
 * display. The first two tests fill the fake's list in enumeration order, or set its failure flag,
 * and compare what the selection functions return. The last builds a record by hand and checks its
 * JSON text alone.
 */
#include "common/system/monitors.h"

#include <gtest/gtest.h>

namespace qv::common::system {
namespace {

class FakeEnumerator : public MonitorEnumerator {
 public:
  Result<std::vector<DisplayMonitor>> EnumerateMonitors() override {
    if (fail) return Fail("cannot open display");
    return monitors;
  }
  std::vector<DisplayMonitor> monitors;
  bool fail = false;
};

// Takes a size and derives the far edges: Mon(-1280, 0, 1280, 1024) gets right = 0, just where the
// primary monitor of the first test begins.
DisplayMonitor Mon(int left, int top, int w, int h, bool primary = false, unsigned dpi = 96) {
  return DisplayMonitor{.left = left, .top = top, .right = left + w, .bottom = top + h, .primary = primary, .dpi = dpi};
}

TEST(MonitorsTest, SelectionByScreenNumber) {
  FakeEnumerator two;  // the primary one is enumerated second
  two.monitors = {Mon(-1280, 0, 1280, 1024), Mon(0, 0, 2560, 1440, /*primary=*/true, 144)};
  FakeEnumerator no_primary;
  no_primary.monitors = {Mon(0, 0, 800, 600), Mon(800, 0, 1024, 768)};

  // A result is recognised by its x alone, so the monitors of one list need different left edges.
  struct Case {
    FakeEnumerator* e;
    int screen;
    int want_x;
  } cases[] = {
      {&two, 0, 0},            // primary, although second
      {&two, 1, -1280},        // first
      {&two, 2, 0},            // second
      {&two, 3, -1280},        // out of range: first
      {&two, -1, -1280},       // negative: first
      {&no_primary, 0, 0},     // no primary: first
      {&no_primary, 2, 800},
  };
  for (const auto& c : cases) {
    auto m = GetMonitorInfo(*c.e, c.screen);
    ASSERT_TRUE(m) << c.screen;
    EXPECT_EQ(m->x, c.want_x) << "screen " << c.screen;
  }

  auto primary = GetMonitorInfo(two, 0);
  // The scale is 144 / 96 = 1.5.
  EXPECT_EQ(*primary, (MonitorInfo{.width = 2560, .height = 1440, .x = 0, .y = 0, .is_primary = true, .scale_factor = 1.5}));
}

TEST(MonitorsTest, UnreadableMonitorsAndDpi) {
  FakeEnumerator e;
  // The broken monitor stands first, so screen 1 reaches the good one only if filtering comes
  // before counting.
  DisplayMonitor broken = Mon(0, 0, 10, 10);
  broken.info_ok = false;
  e.monitors = {broken, Mon(100, 50, 1920, 1080, false, /*dpi=*/0)};
  auto all = GetAvailableMonitors(e);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);  // the unreadable one is left out
  EXPECT_EQ((*all)[0], (MonitorInfo{.width = 1920, .height = 1080, .x = 100, .y = 50, .is_primary = false, .scale_factor = 1}));
  EXPECT_EQ(GetMonitorInfo(e, 1)->x, 100);  // numbering skips the unreadable one

  FakeEnumerator none;
  EXPECT_EQ(GetAvailableMonitors(none).error().Message(), "no monitors found");
  EXPECT_EQ(GetMonitorInfo(none, 0).error().Message(), "no monitors found");
  // The enumerator's own error text does not come through.
  none.fail = true;
  EXPECT_EQ(GetMonitorInfo(none, 0).error().Message(), "no monitors found");
}

TEST(MonitorsTest, JsonKeyOrder) {
  MonitorInfo m{.width = 1920, .height = 1080, .x = -5, .y = 7, .is_primary = true, .scale_factor = 1.25};
  // Compared as text, so a changed key order fails.
  EXPECT_EQ(MonitorInfoToJson(m).dump(),
            R"({"width":1920,"height":1080,"x":-5,"y":7,"is_primary":true,"scale_factor":1.25})");
}

}  // namespace
}  // namespace qv::common::system
