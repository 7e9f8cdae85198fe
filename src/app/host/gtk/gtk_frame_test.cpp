// The panel's frame comes off under a real X server: the window manager's
// hints say no decorations and no resizing, and a screenshot shows the page
// at the window's own size.
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host/gtk/gtk_host.h"
#include "testing/pulse_server/child_process.h"
#include "testing/xvfb/xvfb.h"

namespace qv::app::host::gtk {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 306, kHeight = 52;

std::string Xprop(const std::string& title, const std::string& property) {
  auto out = qv::testing::RunAndCapture({"xprop", "-name", title, property}, 10s);
  return out ? *out : out.error().Message();
}

TEST(GtkFrameTest, PanelWithoutItsFrame) {
  auto x = qv::testing::Xvfb::Start();
  ASSERT_TRUE(x) << x.error().Message();

  HostOptions options;
  options.page_source = [](const PageRequest&) {
    return PageResponse{200, "text/html; charset=utf-8",
                        "<html><body style='margin:0;background:#2d5bd7'>"
                        "<div style='width:120px;height:30px;margin:11px;background:#ff4b4b'></div></body></html>"};
  };
  auto host = NewGtkHost(std::move(options));
  ASSERT_TRUE(host) << host.error().Message();
  WindowOptions panel_options;
  panel_options.title = "Quorvane Panel";
  panel_options.url = "/?mode=panel";
  panel_options.width = panel_options.min_width = panel_options.max_width = kWidth;
  panel_options.height = panel_options.min_height = panel_options.max_height = kHeight;
  // Made with a frame, to see it go.
  panel_options.frameless = false;
  panel_options.resizable = false;
  panel_options.x = 100;
  panel_options.y = 100;
  auto panel = (*host)->NewWindow(panel_options);
  ASSERT_TRUE(panel);

  std::string hints_before, hints_after, size_hints, geometry, shot;
  Host* h = host->get();
  std::shared_ptr<Window> window = *panel;
  Status loop = h->Run([&] {
    for (int i = 0; i < 500 && !window->IsShown(); ++i) std::this_thread::sleep_for(10ms);
    hints_before = Xprop("Quorvane Panel", "_MOTIF_WM_HINTS");
    window->RemoveFrame();
    hints_after = Xprop("Quorvane Panel", "_MOTIF_WM_HINTS");
    size_hints = Xprop("Quorvane Panel", "WM_NORMAL_HINTS");
    geometry = qv::testing::RunAndCapture({"xwininfo", "-name", "Quorvane Panel"}, 10s).value_or("");
    // Let the page draw, then take the panel's region.
    std::filesystem::path png = std::filesystem::path(QV_BINARY_DIR) / "window_screens" / "panel_frameless.png";
    std::filesystem::create_directories(png.parent_path());
    for (int i = 0; i < 100; ++i) {
      auto out = qv::testing::RunAndCapture({QV_SCREENSHOT, png.string(), "100", "100", std::to_string(kWidth),
                                             std::to_string(kHeight)},
                                            30s);
      shot = out ? *out : out.error().Message();
      std::smatch m;
      if (std::regex_search(shot, m, std::regex(R"(colours=(\d+))")) && std::stoi(m[1]) >= 2) break;
      std::this_thread::sleep_for(100ms);
    }
    h->Quit();
  });
  ASSERT_TRUE(loop) << loop.error().Message();

  // The frame's hints: decorations 0, only moving and closing allowed.
  EXPECT_EQ(hints_before.find("0x3, 0x24, 0x0"), std::string::npos) << hints_before;
  EXPECT_NE(hints_after.find("= 0x3, 0x24, 0x0"), std::string::npos) << hints_after;
  // Not resizable: the smallest and largest sizes are the window's own.
  EXPECT_NE(size_hints.find(fmt::format("minimum size: {} by {}", kWidth, kHeight)), std::string::npos) << size_hints;
  EXPECT_NE(size_hints.find(fmt::format("maximum size: {} by {}", kWidth, kHeight)), std::string::npos) << size_hints;
  // The window is the template's size (GTK's own non-resizable mode made it
  // as tall as the web view's natural height).
  EXPECT_NE(geometry.find(fmt::format("Width: {}\n", kWidth)), std::string::npos) << geometry;
  EXPECT_NE(geometry.find(fmt::format("Height: {}\n", kHeight)), std::string::npos) << geometry;
  // The screenshot of its region shows the page.
  EXPECT_NE(shot.find(fmt::format("{}x{} colours=", kWidth, kHeight)), std::string::npos) << shot;
}

}  // namespace
}  // namespace qv::app::host::gtk
