/*
 * Checks the start-up helpers with fixed inputs and exact results, from argument parsing to the
 * window templates. The hand-over tests need a real App, so their fixture builds one over a
 * temporary folder and gives it a sign-in handler that records each URL and then fails. Effects
 * that are not returned are checked in the log, so each LogCapture is created before the calls it
 * observes.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "testing/log_capture/log_capture.h"

namespace qv::app {
namespace {

// A flag matches by its entire string, case included, so "--autostart=1" and a flag with a
// trailing space set nothing. Repeating a flag changes nothing, the bare prefix already counts as
// a URL, and the earlier of two URLs is kept.
TEST(CommandLineTest, FlagsAreWholeExactArgumentsAndTheFirstURLWins) {
  struct Case {
    std::vector<std::string> args;
    bool autostart, first_launch;
    std::optional<std::string> url;
  } cases[] = {
      {{}, false, false, std::nullopt},
      {{"--autostart", "--autostart"}, true, false, std::nullopt},
      {{"--autostart", "--first-launch"}, true, true, std::nullopt},
      {{"--autostart=1", "--AUTOSTART", "-autostart", "--first-launch "}, false, false, std::nullopt},
      {{"quorvane://"}, false, false, "quorvane://"},
      {{"x", "quorvane://callback?key=a", "quorvane://callback?key=b"}, false, false, "quorvane://callback?key=a"},
      {{"Quorvane://callback?key=a"}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.autostart, c.autostart);
    EXPECT_EQ(cl.first_launch, c.first_launch);
    EXPECT_EQ(cl.url, c.url);
  }
}

// The expected X is (width / scale - 306) / 2: 1920 at 1.5 gives 1280, then 974 / 2 = 487. A
// 300-wide monitor gives -3, so X is not clamped to zero. Scales 0 and -2 give the result of scale
// 1, (1920 - 306) / 2 = 807.
TEST(PanelPositionTest, CentresOnTheLogicalWidthOfMonitorZero) {
  auto monitor = [](int width, double scale) {
    common::system::MonitorInfo m;
    m.width = width;
    m.scale_factor = scale;
    return Result<common::system::MonitorInfo>(m);
  };
  qv::testing::LogCapture log;
  EXPECT_EQ(PanelX(Result<common::system::MonitorInfo>(Fail("no monitors found"))), 100);
  EXPECT_EQ(PanelX(monitor(1920, 1.5)), 487);
  EXPECT_EQ(PanelX(monitor(1366, 1.25)), 393);
  EXPECT_EQ(PanelX(monitor(300, 1)), -3);
  EXPECT_EQ(PanelX(monitor(1920, 0)), 807);
  EXPECT_EQ(PanelX(monitor(1920, -2)), 807);
  EXPECT_TRUE(
      log.Contains("[main] Panel position calculated: X=487 (screen width=1920, virtual=1280, scale=1.50, panel width=306)"));
}

TEST(WindowTemplateTest, MainWindowAndPanel) {
  auto m = MainWindowTemplate();
  EXPECT_EQ(m.title, "Quorvane");
  EXPECT_EQ(m.url, "/?mode=main");
  EXPECT_TRUE(m.hidden && m.frameless && m.centered && !m.always_on_top);
  EXPECT_EQ(m.background.r, 27);
  EXPECT_EQ(m.background.g, 38);
  EXPECT_EQ(m.background.b, 54);
  auto p = PanelTemplate(487);
  EXPECT_EQ(p.title, "Quorvane Panel");
  EXPECT_EQ(p.url, "/?mode=panel");
  EXPECT_TRUE(!p.hidden && p.frameless && p.always_on_top && p.transparent);
  // Equal minimum and maximum hold the width at the 306 that PanelX centres with.
  EXPECT_EQ(p.min_width, 306);
  EXPECT_EQ(p.max_width, 306);
  EXPECT_EQ(p.height, 52);
  EXPECT_EQ(p.x, 487);
  EXPECT_EQ(p.y, 100);
}

class HandOverTest : public ::testing::Test {
 protected:
  HandOverTest() {
    AppParts parts;
    char tmpl[] = "/tmp/qv-startup-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The data folder too: a hand-over reads it, and it must land in root_.
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    ::setenv("CONFIG_FILE", (root_ / "settings.json").c_str(), 1);
    parts.settings = common::NewSettingsService(common::NewRecorderSettings());
    parts.event_bus = service::eventbus::New();
    app_ = std::make_shared<App>(std::move(parts));
    // Recording before failing lets one handler show both which URL arrived and that its error is
    // logged.
    app_->SetURLCallbackHandler([this](const std::string& url) -> Status {
      urls_.push_back(url);
      return Fail("auth key is missing");
    });
  }
  ~HandOverTest() override {
    // The handler appends to urls_, which is declared after app_ and would be destroyed before it,
    // so the App is released first, while the folder also still exists.
    app_.reset();
    ::unsetenv("CONFIG_FILE");
    ::unsetenv("LOCALAPPDATA");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::shared_ptr<App> app_;
  std::vector<std::string> urls_;
};

TEST_F(HandOverTest, TheFirstSignInURLGoesToTheSignInAndTheKeyIsNeverLogged) {
  qv::testing::LogCapture log;
  HandleSecondInstance(*app_, {{"/usr/bin/quorvane", "--autostart", "quorvane://callback?key=SECRET",
                                "quorvane://callback?key=OTHER"},
                               "/"});
  handleAuthCallback(*app_, {"/usr/bin/quorvane", "quorvane://"});
  // One URL per call: the second prefixed argument is dropped, and the bare prefix is still
  // delivered.
  EXPECT_EQ(urls_, (std::vector<std::string>{"quorvane://callback?key=SECRET", "quorvane://"}));
  EXPECT_TRUE(log.Contains(
      "[main] Second instance detected, args: [/usr/bin/quorvane --autostart quorvane://callback quorvane://callback]"));
  EXPECT_TRUE(log.Contains("[main] Received auth URL from second instance: quorvane://callback"));
  EXPECT_TRUE(log.Contains("[main] Received URL from launch args: quorvane://"));
  EXPECT_EQ(log.Count("[main] Error handling URL callback: auth key is missing"), 2);
  EXPECT_EQ(log.Text().find("SECRET"), std::string::npos);
  // A URL goes to the sign-in instead of raising the window, even when the sign-in fails.
  EXPECT_FALSE(log.Contains("Bringing first instance to front"));
}

TEST_F(HandOverTest, WithoutAURLTheWindowComesToTheFront) {
  qv::testing::LogCapture log;
  HandleSecondInstance(*app_, {{"/usr/bin/quorvane"}, "/"});
  EXPECT_TRUE(log.Contains("[main] Bringing first instance to front"));
  // No windows are attached in this test: the main-window page says so.
  EXPECT_TRUE(log.Contains("[MainWindowPage] Show: mainWindow is nil!") ||
              log.Contains("[PanelPage]") || app_->IsPanelWindowVisible());
  EXPECT_TRUE(urls_.empty());
}

}  // namespace
}  // namespace qv::app
