// The program as a user starts it: the headless host under a private data
// folder and runtime folder, driven through its page bridge.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/host/headless/test_client.h"
#include "app/host/host.h"
#include "testing/pulse_server/child_process.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using app::host::headless::testing::Client;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file in `folder` whose name starts with `prefix`, joined.
std::string ReadLogs(const std::filesystem::path& folder, std::string_view prefix) {
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix) && !e.is_symlink()) text += ReadFile(e.path());
  }
  return text;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = qv::testing::MakeTempFolder("qv-main-");
    ASSERT_TRUE(folder) << folder.error().Message();
    root_ = *folder;
    std::filesystem::create_directories(root_ / "runtime");
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    env_ = qv::testing::CurrentEnvironment();
    env_["LOCALAPPDATA"] = root_.string();
    env_["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    env_["XDG_DATA_HOME"] = (root_ / "data").string();
    env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env_["QV_HOST"] = "headless";
    env_.erase("CONFIG_FILE");
    env_.erase("DEV_MODE");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Result<qv::testing::ChildProcess> Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), QV_PROGRAM);
    qv::testing::SpawnOptions options;
    options.env = env_;
    options.stdout_path = root_ / "stdout.txt";
    options.stderr_path = root_ / "stderr.txt";
    return qv::testing::ChildProcess::Spawn(args, options);
  }

  // The main page's address, once the program printed it.
  std::string WaitForURL() {
    std::regex line(R"(Quorvane: (http://127\.0\.0\.1:(\d+)/\?mode=main&token=([0-9a-f]+)))");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      std::string out = ReadFile(root_ / "stdout.txt");
      if (std::regex_search(out, m, line)) {
        port_ = std::stoi(m[2]);
        token_ = m[3];
        return m[1];
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::filesystem::path DataFolder() const { return root_ / "Quorvane"; }

  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ProgramTest, ServesThePageAnswersTheBridgeAndShutsDownOnSigterm) {
  std::filesystem::create_directories(DataFolder());
  std::ofstream(DataFolder() / "settings.json") << R"({"mver": 0, "auth_key": "secret-key-1", "grpc_url": "http://127.0.0.1:9"})";

  auto program = Start();
  ASSERT_TRUE(program) << program.error().Message();
  std::string url = WaitForURL();
  ASSERT_FALSE(url.empty()) << ReadFile(root_ / "stderr.txt");

  {  // The page, with the bridge script in front of the page's own.
    Client c(port_);
    c.Send(fmt::format("GET /?mode=main&token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token_, port_));
    std::string page = c.ReadAll();
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("window.qvHost"), std::string::npos);
  }

  Client ws(port_);
  ws.Send(fmt::format("GET /__qv/ws?token={0} HTTP/1.1\r\nHost: 127.0.0.1:{1}\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{1}\r\n\r\n",
                      token_, port_));
  ASSERT_TRUE(ws.ReadHead().starts_with("HTTP/1.1 101"));
  auto call = [&](int seq, std::string_view op) {
    ws.SendText(fmt::format(R"({{"t":"call","seq":{},"id":{},"args":[]}})", seq, app::host::OperationID(op)));
    return nlohmann::ordered_json::parse(ws.ReadText());
  };
  auto settings = call(1, "GetSettings");
  ASSERT_EQ(settings["ok"], true) << settings.dump();
  EXPECT_EQ(settings["result"]["auth_key"], "") << "the key never reaches the page";
  EXPECT_EQ(settings["result"]["auth_key_set"], true);
  EXPECT_EQ(settings["result"]["mver"], 1) << "the migration reached the live record";
  EXPECT_EQ(settings.dump().find("secret-key-1"), std::string::npos);
  auto version = call(2, "GetVersionInfo");
  ASSERT_EQ(version["ok"], true);
  EXPECT_EQ(version["result"]["component"], "quorvane");
  EXPECT_EQ(call(3, "NotifyFrontendReady")["ok"], true);

  // A second launch hands its link over and ends at once.
  auto second = qv::testing::RunAndCapture({QV_PROGRAM, "quorvane://callback?key=secret-key-2"}, 30s, env_);
  EXPECT_TRUE(second) << (second ? "" : second.error().Message());

  ::kill(program->Pid(), SIGTERM);
  auto status = program->Wait(60s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  std::string log = ReadLogs(DataFolder(), "quorvane_");
  EXPECT_NE(log.find("[main] Received auth URL from second instance: quorvane://callback"), std::string::npos) << log;
  EXPECT_NE(log.find("[App] Shutdown: Stopping logging"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-key"), std::string::npos);
  EXPECT_NE(ReadFile(DataFolder() / "settings.json").find(R"("mver": 1)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_ / "runtime" / "com.quorvane.app.sock"));
}

TEST_F(ProgramTest, HeadlessChromiumShowsThePageThroughTheBridge) {
  auto program = Start();
  ASSERT_TRUE(program) << program.error().Message();
  std::string url = WaitForURL();
  ASSERT_FALSE(url.empty()) << ReadFile(root_ / "stderr.txt");
  auto dom = qv::testing::RunAndCapture({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                         "--user-data-dir=" + (root_ / "chromium").string(),
                                         "--virtual-time-budget=8000", "--dump-dom", url},
                                        120s, env_);
  ASSERT_TRUE(dom) << dom.error().Message();
  // Without a key the page asks for sign-in, which it can only know from
  // the program's answers.
  EXPECT_NE(dom->find("Вход в приложение"), std::string::npos) << dom->substr(0, 2000);
  ::kill(program->Pid(), SIGTERM);
  auto status = program->Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(ReadLogs(DataFolder(), "quorvane_").find("[App] Frontend ready - flushing pending events"),
            std::string::npos);
}

TEST_F(ProgramTest, UnreadableSettingsEndInAFatalPanicWithCodeOne) {
  std::filesystem::create_directories(DataFolder());
  std::ofstream(DataFolder() / "settings.json") << "{ not json";
  auto program = Start();
  ASSERT_TRUE(program) << program.error().Message();
  auto status = program->Wait(60s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // Standard error is the error log by then; the run log has the same text.
  std::string err = ReadLogs(DataFolder(), "err-");
  EXPECT_NE(err.find("FATAL PANIC: Failed to load settings: failed to parse config file"), std::string::npos) << err;
  EXPECT_NE(ReadLogs(DataFolder(), "quorvane_").find("FATAL PANIC: Failed to load settings:"), std::string::npos);
}

}  // namespace
}  // namespace qv
