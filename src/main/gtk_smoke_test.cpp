// The program with its real windows under a private X server: both windows
// come up with the page drawn in them at their template sizes, and SIGTERM
// ends the program and its web processes with exit code 0.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "main/program_test_support.h"
#include "testing/pulse_server/child_process.h"
#include "testing/xvfb/xvfb.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using program_test::ReadFile;

// The direct children of `pid`.
std::set<int> Children(int pid) {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path() / "stat");
    // The command name in stat stands in parentheses and may itself hold spaces or ')', so the
    // last ')' marks its end. From "12 (a) b) S 7" the text after it gives state S and parent 7. A
    // text without ')', such as an empty one, is skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.insert(std::stoi(name));
  }
  return out;
}

// Resident memory from the VmRSS line of the status text; stol skips the blanks after the colon
// and stops before the unit. 0 when there is no such line.
long RssKiB(int pid) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Stays all zero when the screenshot tool fails or prints no matching line.
struct Shot {
  int width = 0, height = 0, colours = 0;
};

// A screenshot of a part of the screen, saved as `png`.
Shot Screenshot(const std::filesystem::path& png, int x, int y, int w, int h) {
  auto out = qv::testing::RunAndCapture({QV_SCREENSHOT, png.string(), std::to_string(x), std::to_string(y),
                                         std::to_string(w), std::to_string(h)},
                                        30s);
  Shot shot;
  if (!out) return shot;
  std::smatch m;
  // "306x52 colours=87" becomes {306, 52, 87}.
  if (std::regex_search(*out, m, std::regex(R"((\d+)x(\d+) colours=(\d+))"))) {
    shot = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
  }
  return shot;
}

class GtkSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The X server comes up before the environment is copied below, so that a DISPLAY set by its
    // start reaches the program through env_.
    auto x = qv::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
    auto folder = qv::testing::MakeTempFolder("qv-gtk-");
    ASSERT_TRUE(folder) << folder.error().Message();
    root_ = *folder;
    env_ = qv::testing::CurrentEnvironment();
    program_test::UseScratchFolders(root_, "gtk", env_);
    // An inherited CONFIG_FILE could lead the program to other settings than those Start() writes.
    env_.erase("CONFIG_FILE");
    env_.erase("DEV_MODE");
    // Start() opens settings.json in this folder, and a file stream creates no folders.
    std::filesystem::create_directories(root_ / "Quorvane");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Result<qv::testing::ChildProcess> Start(const std::string& settings) {
    std::ofstream(root_ / "Quorvane" / "settings.json") << settings;
    return program_test::StartProgram(QV_PROGRAM, root_, env_);
  }

  // Waits until the region shows more than a flat fill (the page has drawn).
  Shot WaitForDrawn(const std::string& name, int x, int y, int w, int h) {
    // On a timeout the last shot is returned as it is, so the caller's own checks report its size
    // and colours.
    Shot shot;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      shot = Screenshot(Shots() / name, x, y, w, h);
      if (shot.colours > 20) break;
      std::this_thread::sleep_for(200ms);
    }
    return shot;
  }

  // Lies outside root_, so the pictures outlast TearDown.
  std::filesystem::path Shots() const {
    std::filesystem::path dir = std::filesystem::path(QV_BINARY_DIR) / "window_screens";
    std::filesystem::create_directories(dir);
    return dir;
  }

  void StopAndCheck(qv::testing::ChildProcess& program) {
    // Taken before the signal: once the program is gone, its children no longer carry its pid as
    // their parent.
    std::set<int> helpers = Children(program.Pid());
    ::kill(program.Pid(), SIGTERM);
    auto status = program.Wait(60s);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_TRUE(WIFEXITED(*status)) << *status << "\n" << ReadFile(root_ / "stderr.txt");
    EXPECT_EQ(WEXITSTATUS(*status), 0) << ReadFile(root_ / "stderr.txt");
    // The web processes end with the program.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Counts the helpers still running. A zombie keeps its /proc entry until it is reaped, so
    // state Z counts as ended.
    auto alive = [&] {
      int n = 0;
      for (int pid : helpers) n += std::filesystem::exists(fmt::format("/proc/{}", pid)) &&
                                   ReadFile(fmt::format("/proc/{}/stat", pid)).find(") Z") == std::string::npos;
      return n;
    };
    while (alive() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(alive(), 0);
  }

  std::unique_ptr<qv::testing::Xvfb> xvfb_;
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
};

TEST_F(GtkSmokeTest, PanelAloneOnANormalLaunch) {
  auto program = Start(R"({"auth_key": "k", "grpc_url": "http://127.0.0.1:9", "app_settings": {"first_launch": false}})");
  ASSERT_TRUE(program) << program.error().Message();
  // 1920 wide at scale 1: the panel sits at X = (1920 - 306) / 2, Y = 100.
  Shot panel = WaitForDrawn("panel.png", 807, 100, 306, 52);
  EXPECT_EQ(panel.width, 306);
  EXPECT_EQ(panel.height, 52);
  EXPECT_GT(panel.colours, 20) << "the panel shows nothing";
  // The panel ends at Y = 100 + 52 = 152; this strip starts 8 pixels lower, at 160, and must be
  // flat background.
  Shot below = Screenshot(Shots() / "below_panel.png", 807, 160, 306, 52);
  EXPECT_LE(below.colours, 2) << "the panel is taller than its template";
  std::set<int> helpers = Children(program->Pid());
  long helpers_kib = 0;
  // Pages shared between the web processes count once for each of them, so the sum can exceed the
  // memory really used.
  for (int pid : helpers) helpers_kib += RssKiB(pid);
  // The sizes are recorded and printed for comparison; no limit is checked.
  RecordProperty("rss_kib_panel_shown", static_cast<int>(RssKiB(program->Pid())));
  RecordProperty("rss_kib_web_processes", static_cast<int>(helpers_kib));
  fmt::print("memory, panel shown: program {} KiB, web processes {} KiB\n", RssKiB(program->Pid()), helpers_kib);
  StopAndCheck(*program);
}

TEST_F(GtkSmokeTest, MainWindowForSignInWithoutAKey) {
  auto program = Start(R"({"grpc_url": "http://127.0.0.1:9"})");
  ASSERT_TRUE(program) << program.error().Message();
  // Centred 800 x 600 on the 1920 x 1080 screen.
  Shot main_window = WaitForDrawn("main.png", 560, 240, 800, 600);
  EXPECT_EQ(main_window.width, 800);
  EXPECT_EQ(main_window.height, 600);
  EXPECT_GT(main_window.colours, 20) << "the main window shows nothing";
  // The panel was shown once at start and hidden again.
  Shot panel = Screenshot(Shots() / "panel_hidden.png", 807, 100, 306, 52);
  EXPECT_LE(panel.colours, 2);
  StopAndCheck(*program);
}

}  // namespace
}  // namespace qv
