// The program as a user starts it: the headless host under a private data
// folder and runtime folder, driven through its page bridge; and a whole
// recording under a private X server and PulseAudio server, uploaded to the
// recording test server.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/host/headless/test_client.h"
#include "app/host/host.h"
#include "grpc/protocol.h"
#include "main/program_test_support.h"
#include "testing/pulse_server/child_process.h"
#include "testing/pulse_server/pulse_server.h"
#include "testing/xvfb/xvfb.h"
#include "tools/recording_server/recording_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using app::host::headless::testing::Client;
using Json = nlohmann::ordered_json;

using program_test::ReadFile;
using program_test::ReadLogs;

// Polls `done` (real time) until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Every process below `pid`, by pid with its command name.
std::map<int, std::string> Descendants(int pid) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string id = e.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path() / "stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(id)] = ppid;
    name[std::stoi(id)] = stat.substr(open + 1, close - open - 1);
  }
  std::map<int, std::string> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [child, ppid] : parent) {
      if ((ppid == pid || out.contains(ppid)) && !out.contains(child)) {
        out[child] = name[child];
        grew = true;
      }
    }
  }
  return out;
}

// A process that exists and is not a zombie.
bool Alive(int pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = qv::testing::MakeTempFolder("qv-main-");
    ASSERT_TRUE(folder) << folder.error().Message();
    root_ = *folder;
    env_ = qv::testing::CurrentEnvironment();
    program_test::UseScratchFolders(root_, "headless", env_);
    env_.erase("CONFIG_FILE");
    env_.erase("DEV_MODE");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Result<qv::testing::ChildProcess> Start(std::vector<std::string> args = {}) {
    return program_test::StartProgram(QV_PROGRAM, root_, env_, std::move(args));
  }

  // The main page's address, once the program printed it.
  std::string WaitForURL() {
    auto address = program_test::WaitForPageAddress(root_ / "stdout.txt");
    if (!address) return {};
    port_ = address->port;
    token_ = address->token;
    return address->url;
  }

  std::filesystem::path DataFolder() const { return root_ / "Quorvane"; }

  // The page's bridge, connected with the run's token.
  std::unique_ptr<Client> Connect() {
    auto ws = std::make_unique<Client>(port_);
    EXPECT_TRUE(program_test::OpenBridge(*ws, port_, token_).starts_with("HTTP/1.1 101"));
    return ws;
  }

  // One call over the bridge; events pushed meanwhile are skipped.
  Json Call(Client& ws, std::string_view op, const Json& args = Json::array()) {
    return program_test::CallOverBridge(ws, ++seq_, op, args);
  }

  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  std::string token_;
  int seq_ = 100;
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
  ASSERT_TRUE(program_test::OpenBridge(ws, port_, token_).starts_with("HTTP/1.1 101"));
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

  std::string log = ReadLogs(DataFolder());
  EXPECT_NE(log.find("[main] Received auth URL from second instance: quorvane://callback"), std::string::npos) << log;
  EXPECT_NE(log.find("[App] Shutdown: Stopping logging"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-key"), std::string::npos);
  EXPECT_NE(ReadFile(DataFolder() / "settings.json").find(R"("mver": 1)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_ / "runtime" / "com.quorvane.app.sock"));
}

// SIGTERM as soon as the program's run log exists, long before its services
// and its event loop run: the program still ends in order with code 0.
TEST_F(ProgramTest, SigtermDuringStartUpEndsInOrder) {
  std::filesystem::create_directories(DataFolder());
  std::ofstream(DataFolder() / "settings.json") << R"({"auth_key": "k", "grpc_url": "http://127.0.0.1:9"})";
  auto program = Start();
  ASSERT_TRUE(program) << program.error().Message();
  ASSERT_TRUE(Eventually([&] { return !ReadLogs(DataFolder()).empty(); }, 60s));
  ::kill(program->Pid(), SIGTERM);
  auto status = program->Wait(60s);
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(ReadLogs(DataFolder()).find("[main] Received signal 15, shutting down"), std::string::npos);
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
  EXPECT_NE(ReadLogs(DataFolder()).find("[App] Frontend ready - flushing pending events"),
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
  EXPECT_NE(ReadLogs(DataFolder()).find("FATAL PANIC: Failed to load settings:"), std::string::npos);
}

// The program recording from a microphone that carries a tone, under a
// private X server and PulseAudio server, with the recording test server to
// upload to.
class RecordingProgramTest : public ProgramTest {
 protected:
  static constexpr char kKey[] = "smoke-key";

  void SetUp() override {
    ProgramTest::SetUp();
    auto x = qv::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    auto pulse = qv::testing::PulseServer::Start({.microphone = qv::testing::PulseServerOptions::Microphone::kNone});
    ASSERT_TRUE(pulse) << pulse.error().Message();
    pulse_ = std::move(*pulse);
    auto tone = pulse_->LoadModule("module-sine-source", {"source_name=qv_tone", "frequency=440", "rate=48000",
                                                          "source_properties=device.description=Tone"});
    ASSERT_TRUE(tone) << tone.error().Message();
    for (const char* name : {"DISPLAY", "PULSE_SERVER", "PULSE_CLIENTCONFIG"}) {
      if (const char* value = getenv(name)) env_[name] = value;
    }
    server_ = std::make_unique<tools::recording_server::RecordingServer>(
        tools::recording_server::ServerOptions{.storage_dir = root_ / "server"});
    ASSERT_TRUE(server_->Start());
    server_->AcceptKey(kKey, R"({"name":"smoke","account":{"account_id":7}})");
    std::ofstream(root_ / "settings.json") << fmt::format(
        R"({{"auth_key": "{}", "grpc_url": "http://{}", "app_url": "http://127.0.0.1:9",
            "app_settings": {{"first_launch": false}}, "storage": {{"recordings_folder": "{}"}}}})",
        kKey, server_->Address(), Recordings().string());
    env_["CONFIG_FILE"] = (root_ / "settings.json").string();
  }

  void TearDown() override {
    server_.reset();
    pulse_.reset();
    x_.reset();
    ProgramTest::TearDown();
  }

  std::filesystem::path Recordings() const { return root_ / "recordings"; }

  // Starts the program, waits for its uploader and starts a recording that
  // has run at least 5 s with ffmpeg under the program.
  void StartRecordingProgram(std::optional<qv::testing::ChildProcess>& program, std::unique_ptr<Client>& ws) {
    auto started = Start();
    ASSERT_TRUE(started) << started.error().Message();
    program.emplace(std::move(*started));
    ASSERT_FALSE(WaitForURL().empty()) << ReadFile(root_ / "stderr.txt");
    ws = Connect();
    ASSERT_EQ(Call(*ws, "NotifyFrontendReady")["ok"], true);
    ASSERT_TRUE(Eventually(
        [&] { return ReadLogs(DataFolder()).find("[App] Uploader services successfully started") !=
                     std::string::npos; },
        30s))
        << ReadLogs(DataFolder());
    Json recording = Call(*ws, "StartRecording");
    ASSERT_EQ(recording["ok"], true) << recording.dump();
    int64_t seconds = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          seconds = Call(*ws, "GetRecordingDuration")["result"].get<int64_t>();
          return seconds >= 5;
        },
        30s))
        << "the recording ran " << seconds << " s";
    EXPECT_EQ(Call(*ws, "IsRecording")["result"], true);
    // The encoders run under the program while it records.
    EXPECT_TRUE(std::ranges::any_of(Descendants(program->Pid()), [](const auto& p) { return p.second == "ffmpeg"; }))
        << "no ffmpeg under the program";
  }

  // SIGTERM: exit code 0, and nothing the program started (`helpers`, and
  // what runs under it now) outlives it.
  void StopAndExpectNothingLeft(qv::testing::ChildProcess& program, std::map<int, std::string> helpers = {}) {
    for (const auto& [pid, name] : Descendants(program.Pid())) helpers.emplace(pid, name);
    ::kill(program.Pid(), SIGTERM);
    auto status = program.Wait(60s);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << ReadFile(root_ / "stderr.txt");
    std::set<std::string> left;
    Eventually(
        [&] {
          left.clear();
          for (const auto& [pid, name] : helpers) {
            if (Alive(pid)) left.insert(fmt::format("{} ({})", name, pid));
          }
          return left.empty();
        },
        10s);
    EXPECT_TRUE(left.empty()) << fmt::format("still running: {}", fmt::join(left, ", "));
    EXPECT_EQ(ReadLogs(DataFolder()).find(kKey), std::string::npos) << "no key in the log";
  }

  std::unique_ptr<qv::testing::Xvfb> x_;
  std::unique_ptr<qv::testing::PulseServer> pulse_;
  std::unique_ptr<tools::recording_server::RecordingServer> server_;
};

// Five seconds recorded and uploaded: the server ends up with the local file
// byte for byte, and SIGTERM leaves nothing running.
TEST_F(RecordingProgramTest, RecordsFiveSecondsUploadsThemAndLeavesNothingRunning) {
  std::optional<qv::testing::ChildProcess> program;
  std::unique_ptr<Client> ws;
  ASSERT_NO_FATAL_FAILURE(StartRecordingProgram(program, ws));
  std::map<int, std::string> helpers = Descendants(program->Pid());
  Json stopped = Call(*ws, "StopRecording");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(Call(*ws, "IsRecording")["result"], false);

  // The upload ends with the server told the recording is complete; every
  // file it names is the local file, byte for byte.
  ASSERT_TRUE(server_->WaitForCalls("uploadingComplete", 1, 30s)) << ReadLogs(DataFolder());
  auto complete = server_->Calls("uploadingComplete").front().Request<qv_recorder::UploadingCompleteProto>();
  EXPECT_FALSE(complete.error()) << complete.error_message();
  ASSERT_GT(complete.files_size(), 0);
  std::map<std::string, std::filesystem::path> local;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Recordings())) {
    if (e.is_regular_file()) local[e.path().filename().string()] = e.path();
  }
  for (const auto& file : complete.files()) {
    SCOPED_TRACE(file.filename());
    auto stored = server_->File(complete.recording_id(), file.filename());
    ASSERT_TRUE(stored && stored->complete);
    ASSERT_TRUE(local.contains(file.filename()));
    std::string data = ReadFile(local[file.filename()]);
    EXPECT_GT(data.size(), 1000u);
    EXPECT_EQ(file.file_size(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(stored->data == data) << "server " << stored->data.size() << " bytes, local " << data.size();
  }
  StopAndExpectNothingLeft(*program, helpers);
}

// SIGTERM in the middle of a recording and its upload: the program stops the
// recording itself, ends with code 0, and no encoder outlives it.
TEST_F(RecordingProgramTest, SigtermWhileRecordingStopsItAndLeavesNothingRunning) {
  std::optional<qv::testing::ChildProcess> program;
  std::unique_ptr<Client> ws;
  ASSERT_NO_FATAL_FAILURE(StartRecordingProgram(program, ws));
  StopAndExpectNothingLeft(*program);
  EXPECT_NE(ReadLogs(DataFolder()).find("[App] Shutdown: Stopping active recording"), std::string::npos);
}

}  // namespace
}  // namespace qv
