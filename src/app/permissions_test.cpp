/*
 * Tests the permission checks with injected probes and the settings requests with a private folder
 * of small scripts. The checks are compared by result and by log line, because the log is where
 * the reason for a refusal appears. The request tests replace the search path, so programs
 * installed on the machine cannot affect which one is chosen. All but the last of them also
 * replace the start function and merely record the command; the last one really launches a script.
 */
#include "app/permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture/log_capture.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using notification::NotificationServerState;
using ::testing::ElementsAre;

// Fills all three check probes, so a status built from them does not touch the real system.
PermissionProbes Probes(NotificationServerState server, bool mic = true, bool display = true) {
  PermissionProbes p;
  p.microphone = [mic] { return mic; };
  p.display = [display] { return display; };
  p.notification_server = [server] { return server; };
  return p;
}

TEST(PermissionsTest, StatusCarriesEveryCheckInThePagesKeyOrder) {
  // Only presence is set; the unset switches count as allowed, which gives notification_granted
  // true below.
  NotificationServerState server{.present = true};
  auto status = GetPermissionsStatus(Probes(server, /*mic=*/false, /*display=*/true));
  EXPECT_EQ(status.ToJson().dump(),
            R"({"is_macos":false,"is_windows":true,"microphone_granted":false,"screen_capture_granted":true,)"
            R"("screen_picker_bypass_granted":true,"notification_granted":true})");
  auto no_display = GetPermissionsStatus(Probes(server, true, false));
  EXPECT_FALSE(no_display.screen_capture_granted);
  EXPECT_TRUE(no_display.microphone_granted);
}

// Each refusing row reaches a different exit of the check, and the expected log line tells which
// one. The first row leaves the switches unknown and is granted just like the last, where all are
// known and on.
TEST(PermissionsTest, NotificationsNeedAServerThatIsNotInDoNotDisturb) {
  struct Case {
    const char* name;
    NotificationServerState state;
    bool granted;
    const char* line;
  } cases[] = {
      {"server, no switches known", {.present = true}, true, "[Permissions] Notification permissions OK"},
      {"no server", {.present = false, .error = "name has no owner"}, false,
       "[Permissions] Notifications DISABLED: no notification server answers (name has no owner)"},
      {"server's do not disturb", {.present = true, .inhibited = true}, false,
       "[Permissions] Notifications DISABLED globally (do not disturb: Inhibited=true)"},
      {"desktop's banners off", {.present = true, .inhibited = false, .show_banners = false}, false,
       "[Permissions] Notifications DISABLED globally (do not disturb: show-banners=false)"},
      {"only this program off", {.present = true, .show_banners = true, .app_enabled = false}, false,
       "[Permissions] Notifications DISABLED for Quorvane app (enable=false)"},
      {"every switch on", {.present = true, .inhibited = false, .show_banners = true, .app_enabled = true}, true,
       "[Permissions] Notification permissions OK"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so index 0 below is the first line of this row's check.
    testing::LogCapture log;
    EXPECT_EQ(CheckNotificationPermission(Probes(c.state)), c.granted) << c.name;
    EXPECT_EQ(log.IndexOf("[Permissions] Checking Windows notification permissions..."), 0) << c.name;
    EXPECT_TRUE(log.Contains(c.line)) << c.name << "\n" << log.Text();
  }
}

TEST(PermissionsTest, ACrashInTheCheckCountsAsGranted) {
  testing::LogCapture log;
  PermissionProbes p;
  // The exception's text must appear in the log after the guard's prefix, while the result stays
  // granted.
  p.notification_server = []() -> NotificationServerState { throw std::runtime_error("bus exploded"); };
  EXPECT_TRUE(CheckNotificationPermission(p));
  EXPECT_TRUE(log.Contains("[Permissions] PANIC in checkNotificationPermissions: bus exploded"));
}

// Gives each test an empty program folder. Its Probes member hides the free function of the same
// name and sets only the search path and the start function, which is all the requests use.
class SettingsProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folders.
    folder_ = fs::temp_directory_path() / ("qv-perm-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Creates a script and makes it executable, so that the program search accepts it.
  void Program(const std::string& name) {
    fs::path p = folder_ / name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
  PermissionProbes Probes() {
    PermissionProbes p;
    p.search_path = folder_.string();
    p.start = [this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      return Ok();
    };
    return p;
  }
  fs::path folder_;
  std::vector<std::vector<std::string>> started_;
};

// The microphone list reaches pavucontrol before systemsettings. The notification list has no
// pavucontrol, so the same folder gives systemsettings there.
TEST_F(SettingsProgramsTest, TheFirstSettingsProgramFoundOpensAndTheAnswerIsFalse) {
  Program("pavucontrol");
  Program("systemsettings");
  EXPECT_FALSE(RequestMicrophonePermission(Probes()));
  EXPECT_FALSE(RequestNotificationPermission(Probes()));
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_THAT(started_[0], ElementsAre((folder_ / "pavucontrol").string(), "--tab=4"));
  EXPECT_THAT(started_[1], ElementsAre((folder_ / "systemsettings").string(), "kcm_notifications"));

  // This program heads both lists, so adding it changes both choices although the earlier programs
  // are still present.
  Program("gnome-control-center");
  started_.clear();
  EXPECT_FALSE(RequestMicrophonePermission(Probes()));
  EXPECT_FALSE(RequestNotificationPermission(Probes()));
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_THAT(started_[0], ElementsAre((folder_ / "gnome-control-center").string(), "sound"));
  EXPECT_THAT(started_[1], ElementsAre((folder_ / "gnome-control-center").string(), "notifications"));
}

// The error names each candidate once, in the order tried, and nothing is started.
TEST_F(SettingsProgramsTest, WithoutASettingsProgramTheFailureIsLogged) {
  testing::LogCapture log;
  EXPECT_FALSE(RequestMicrophonePermission(Probes()));
  EXPECT_FALSE(RequestNotificationPermission(Probes()));
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(log.Contains("[Permissions] Failed to open microphone settings: no sound settings program found "
                           "(gnome-control-center, pavucontrol, systemsettings, systemsettings5)"));
  EXPECT_TRUE(log.Contains("[Permissions] Failed to open notification settings: no notification settings program "
                           "found (gnome-control-center, systemsettings, systemsettings5)"));
}

TEST_F(SettingsProgramsTest, ARealStartRunsTheProgramDetached) {
  fs::path marker = folder_ / "started";
  fs::path p = folder_ / "pavucontrol";
  // The script writes its arguments to the marker file, which shows both that it ran and what it
  // was given.
  std::ofstream(p) << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\n";
  ::chmod(p.c_str(), 0755);
  // The start probe stays empty, so the request takes the real launch path.
  PermissionProbes probes;
  probes.search_path = folder_.string();
  EXPECT_FALSE(RequestMicrophonePermission(probes));
  // The program runs detached and the request does not wait for it, so the test polls for up to
  // 1000 × 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) ::usleep(10000);
  std::ifstream in(marker);
  std::string args;
  std::getline(in, args);
  // "$@" leaves out the program's own path, so only the option from the command list remains.
  EXPECT_EQ(args, "--tab=4");
}

}  // namespace
}  // namespace qv::app
