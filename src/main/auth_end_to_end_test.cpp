// Browser sign-in as a user meets it: the real program (headless host) signs
// in against the recording test server. Its "browser" is the desktop's
// default handler for https, a script that, like the web application after a
// sign-in, opens the quorvane:// link; the desktop hands the link to the
// program's own URL handler, a second launch, which passes it to the running
// program through the single-instance hand-over.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/host/headless/test_client.h"
#include "app/host/host.h"
#include "main/program_test_support.h"
#include "testing/pulse_server/child_process.h"
#include "tools/recording_server/recording_server.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::host::headless::testing::Client;
using Json = nlohmann::ordered_json;

constexpr char kKey[] = "secret-e2e-key";
constexpr char kAttackerKey[] = "secret-attacker";

using program_test::ReadFile;

class AuthEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = qv::testing::MakeTempFolder("qv-auth-");
    ASSERT_TRUE(folder) << folder.error().Message();
    root_ = *folder;
    env_ = qv::testing::CurrentEnvironment();
    program_test::UseScratchFolders(root_, "headless", env_);
    env_["XDG_DATA_DIRS"] = (root_ / "none").string();
    env_["XDG_CONFIG_DIRS"] = (root_ / "none").string();
    for (const char* name : {"CONFIG_FILE", "DEV_MODE", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      env_.erase(name);
    }

    ASSERT_TRUE(server_.Start());
    server_.AcceptKey(kKey, R"({"name":"desk","account":{"account_id":42}})");
    server_.AcceptKey(kAttackerKey, R"({"account":{"account_id":666}})");
    fs::create_directories(DataFolder());
    std::ofstream(DataFolder() / "settings.json")
        << fmt::format(R"({{"grpc_url": "http://{}", "app_url": "http://127.0.0.1:9", "client_name": "e2e desk"}})",
                       server_.Address());

    // The default browser: notes the address, then answers as the web
    // application does, through the desktop (or, without GIO's tool, by
    // starting the program with the link itself).
    fs::path script = root_ / "fake-browser";
    std::ofstream(script) << fmt::format(
        "#!/bin/sh\n"
        "printf '%s\\n' \"$1\" >> {0}/browser.log\n"
        "link='quorvane://callback?key={1}'\n"
        "if command -v gio >/dev/null; then echo via-desktop >> {0}/browser.log; exec gio open \"$link\"; fi\n"
        "echo via-program >> {0}/browser.log\n"
        "exec {2} \"$link\"\n",
        root_.string(), kKey, QV_PROGRAM);
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(root_ / "data" / "applications");
    std::ofstream(root_ / "data" / "applications" / "fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
           "x-scheme-handler/https=fake-browser.desktop\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path DataFolder() const { return root_ / "Quorvane"; }

  std::string RunLog() { return program_test::ReadLogs(DataFolder()); }

  // Waits (real time, bounded) until the program's logs hold `needle`.
  bool WaitForLog(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (RunLog().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool WaitForPort() {
    auto address = program_test::WaitForPageAddress(root_ / "stdout.txt");
    if (!address) return false;
    port_ = address->port;
    token_ = address->token;
    return true;
  }

  // One call over the page's bridge; events that arrive meanwhile are kept.
  Json Call(Client& ws, int seq, std::string_view op, Json args = Json::array()) {
    return program_test::CallOverBridge(ws, seq, op, args, [this](const Json& e) { events_.push_back(e); });
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  tools::recording_server::RecordingServer server_;
  int port_ = 0;
  std::string token_;
  std::vector<Json> events_;
};

TEST_F(AuthEndToEndTest, BrowserSignInThroughTheDesktopAndASecondLaunch) {
  auto program = program_test::StartProgram(QV_PROGRAM, root_, env_);
  ASSERT_TRUE(program) << program.error().Message();
  ASSERT_TRUE(WaitForPort()) << ReadFile(root_ / "stderr.txt");

  Client ws(port_);
  ASSERT_TRUE(program_test::OpenBridge(ws, port_, token_).starts_with("HTTP/1.1 101"));
  ASSERT_EQ(Call(ws, 1, "NotifyFrontendReady")["ok"], true);

  // A link that nobody asked for (a web page, another program) signs nobody in.
  auto attack = qv::testing::RunAndCapture({QV_PROGRAM, std::string("quorvane://callback?key=") + kAttackerKey}, 30s,
                                           env_);
  EXPECT_TRUE(attack) << (attack ? "" : attack.error().Message());
  ASSERT_TRUE(WaitForLog("[main] Error handling URL callback: sign-in callback refused: callback not initialized"))
      << RunLog();
  EXPECT_EQ(ReadFile(DataFolder() / "settings.json").find("auth_key"), std::string::npos);
  EXPECT_EQ(server_.CallCount("check"), 0u);

  // The user signs in through the browser.
  Json result = Call(ws, 2, "StartBrowserAuth");
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["result"]["success"], true) << result.dump();
  EXPECT_EQ(result["result"]["message"], "Авторизация успешна");
  EXPECT_EQ(result["result"]["satellite_data"], R"({"name":"desk","account":{"account_id":42}})");
  std::string browser = ReadFile(root_ / "browser.log");
  EXPECT_NE(browser.find("http://127.0.0.1:9/app/recorder-auth?callback=quorvane%3A%2F%2Fcallback&client_name=e2e+desk"),
            std::string::npos)
      << browser;
  std::cerr << "browser answered " << (browser.find("via-desktop") != std::string::npos ? "through the desktop's URL handler" : "by starting the program") << "\n";
  std::string settings = ReadFile(DataFolder() / "settings.json");
  EXPECT_NE(settings.find(fmt::format(R"("auth_key": "{}")", kKey)), std::string::npos) << settings;
  for (const auto& call : server_.Calls("check")) EXPECT_EQ(call.auth, kKey);
  ASSERT_TRUE(WaitForLog("[App] Uploader services successfully started"));
  EXPECT_EQ(Call(ws, 3, "GetAccountID")["result"], 42);

  // And out again.
  ASSERT_EQ(Call(ws, 4, "Logout")["ok"], true);
  EXPECT_EQ(ReadFile(DataFolder() / "settings.json").find("auth_key"), std::string::npos);
  EXPECT_EQ(Call(ws, 5, "CheckServerStatus")["result"]["status"], "no_auth");

  ::kill(program->Pid(), SIGTERM);
  auto status = program->Wait(60s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  std::string log = RunLog();
  EXPECT_EQ(log.find("secret"), std::string::npos) << "no key in the log";
  for (const auto& e : events_) EXPECT_EQ(e.dump().find("secret"), std::string::npos) << e.dump();
}

}  // namespace
}  // namespace qv
