// Crash safety of a whole recording. The command-line recorder runs a session
// with the real engines (a private PulseAudio server: one microphone and the
// speakers' monitor; Debian's ffmpeg) and is killed with SIGKILL while it
// records. A restart on the same data folder (the registry and the upload
// side, as the program starts them) must end the recording in the registry,
// leave every file playable up to about its last page or fragment, and the
// background queue must upload every registered file byte for byte to the
// recording test server.
//
// Two ways to die: the recorder alone (its encoders read the end of their
// input and finish their files), and the recorder with its encoders (a power
// cut: the files end wherever ffmpeg was, one of them cut inside its last
// page or fragment on top).
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/uploader/background_upload_service.h"
#include "recorder/uploader/uploader_manager.h"

#include "base/log.h"
#include "common/settings.h"
#include "common/settings_service.h"
#include "grpc/connection_manager.h"
#include "recorder/info/recording_info_manager.h"
#include "recorder/info/recordings.h"
#include "recorder/recording_e2e_fixture.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"
#include "testing/pulse_server/child_process.h"
#include "testing/pulse_server/pulse_server.h"
#include "tools/recording_server/recording_server.h"

namespace qv::tools::record {
namespace {

namespace fs = std::filesystem;
namespace info = qv::recorder::info;
using namespace std::chrono_literals;
using qv::testing::ChildProcess;
using qv::testing::PulseServer;
using qv::tools::recording_server::RecordingServer;
using recorder::e2e::Eventually;
using recorder::e2e::NowMs;
using recorder::e2e::ReadAll;

// Decoded length in milliseconds (at the whole-recording tests' analysis
// rate); fails the test when ffmpeg cannot decode the file.
double DecodedMs(const fs::path& file) { return recorder::e2e::DecodedSeconds(file) * 1000; }

constexpr char kKey[] = "crash-key";

// A process that is gone: no /proc entry, or a zombie waiting for its reaper.
bool Gone(pid_t pid) {
  const std::string stat = ReadAll(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The running children of `parent` whose command name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

struct Case {
  const char* name;
  const char* mode;    // channels.mode
  const char* codecs;  // video_recording.codecs
  bool kill_encoders;  // SIGKILL the encoders too, and (offline) cut one file inside its last page
  bool upload = false;  // the session uploads while it records (killed mid-upload)
};

class RecordCrashTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    auto server = PulseServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    pulse_ = server->release();
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pulse_);
    auto folder = qv::testing::MakeTempFolder("qv-crash-");
    ASSERT_TRUE(folder) << folder.error().Message();
    root_ = *folder;
    server_ = std::make_unique<RecordingServer>(
        qv::tools::recording_server::ServerOptions{.storage_dir = root_ / "server"});
    ASSERT_TRUE(server_->Start());
    server_->AcceptKey(kKey, "{}");

    settings_ = ::qv::common::NewRecorderSettings();
    settings_.storage.recordings_folder = (root_ / "Quorvane" / "recordings").string();
    settings_.channels.mode = GetParam().mode;
    settings_.channels.auto_connect_new_devices = true;
    settings_.video_recording.codecs = GetParam().codecs;
    settings_.grpc_url = "http://" + server_->Address();
    settings_.auth_key = kKey;
    fs::create_directories(root_ / "Quorvane");
    auto text = ::qv::common::EncodeSettings(settings_);
    ASSERT_TRUE(text);
    std::ofstream(root_ / "Quorvane" / "settings.json") << *text;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::printf("--- recorder output\n%s\n--- recorder errors\n%s\n", ReadAll(root_ / "out.txt").c_str(),
                  ReadAll(root_ / "err.txt").c_str());
    }
    recorder_.Stop(SIGKILL, 1s);
    if (queue_) (void)queue_->Stop();
    if (uploaders_) (void)uploaders_->Shutdown();
    if (recordings_) recordings_->Stop();
    if (settings_service_) settings_service_->Stop();
    if (grpc_) (void)grpc_->Close();
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts the recorder; returns the recording's folder from what it prints.
  fs::path StartRecorder() {
    auto env = qv::testing::CurrentEnvironment();
    env["LOCALAPPDATA"] = root_.string();
    env["CONFIG_FILE"] = (root_ / "Quorvane" / "settings.json").string();
    std::vector<std::string> argv = {QV_RECORD_PROGRAM, "--seconds", "600"};
    if (GetParam().upload) argv.push_back("--upload");
    auto child = ChildProcess::Spawn(argv,
                                     {.env = env, .stdout_path = root_ / "out.txt", .stderr_path = root_ / "err.txt"});
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return {};
    recorder_ = std::move(*child);
    static const std::regex started(R"(recording (\d+) for 600 s into (\S+) )");
    std::smatch m;
    std::string out;
    EXPECT_TRUE(Eventually([&] {
      out = ReadAll(root_ / "out.txt");
      return std::regex_search(out, m, started) || !recorder_.Running();
    })) << "the recorder did not start";
    if (!std::regex_search(out, m, started)) return {};
    id_ = std::stoll(m[1]);
    return fs::path(m[2].str());
  }

  // The recording's record as the recorder last saved it.
  info::RecordingInfo OnDisk(const fs::path& folder) {
    auto read = info::ReadRecordingInfo(folder);
    return read ? *read : info::RecordingInfo{};
  }

  // The registry and the upload side of a fresh start over the same folder.
  // The upload side runs on a clock that goes 25 times faster than real
  // time, so the status reports' 10 s rhythm takes under half a second.
  void Restart() {
    upload_clock_ = std::make_shared<qv::testing::FakeClock>(std::chrono::system_clock::now());
    pump_ = std::jthread([clock = upload_clock_](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(2ms);
        clock->Advance(50ms);
      }
    });
    settings_service_ = ::qv::common::NewSettingsService(settings_);
    recordings_ = info::NewRecordings(settings_service_);
    ASSERT_TRUE(recordings_->Start());
    grpc_ = std::make_shared<qv::grpc::GrpcConnectionManager>(
        qv::grpc::GrpcConfig{.GrpcURL = settings_.grpc_url, .AuthKey = std::string(kKey)});
    uploaders_ = std::make_shared<recorder::uploader::UploaderManager>(upload_clock_);
    uploaders_->Initialize(recordings_, grpc_, settings_service_->Get());
    queue_ = recorder::uploader::NewBackgroundUploadService(settings_service_, recordings_, uploaders_, upload_clock_);
    queue_->SetGrpcClient(grpc_);
    ASSERT_TRUE(queue_->Start());
    queue_->TriggerUpload();
  }

  static PulseServer* pulse_;
  fs::path root_;
  qv::testing::LogCapture log_;
  ::qv::common::RecorderSettings settings_;
  std::unique_ptr<RecordingServer> server_;
  ChildProcess recorder_;
  int64_t id_ = 0;
  std::shared_ptr<::qv::common::SettingsService> settings_service_;
  std::shared_ptr<info::Recordings> recordings_;
  std::shared_ptr<qv::grpc::GrpcConnectionManager> grpc_;
  std::shared_ptr<recorder::uploader::UploaderManager> uploaders_;
  std::shared_ptr<recorder::uploader::BackgroundUploadService> queue_;
  std::shared_ptr<qv::testing::FakeClock> upload_clock_;
  std::jthread pump_;  // runs on until the upload side has shut down
};

PulseServer* RecordCrashTest::pulse_ = nullptr;

TEST_P(RecordCrashTest, KilledMidRecordingIsRecoveredAndUploadedWhole) {
  const Case& c = GetParam();
  const bool per_device = std::string(c.mode) == ::qv::common::PER_DEVICE;
  const size_t registered = per_device ? 2 : 1;  // the microphone and the speakers, or the merged file
  const fs::path folder = StartRecorder();
  ASSERT_FALSE(folder.empty());

  // Record until the saved record lists every file, then until each of them
  // has grown on disk for two seconds more.
  std::map<std::string, uintmax_t> first_sizes;
  auto sizes = [&](std::map<std::string, uintmax_t>& out) {
    const auto info = OnDisk(folder);
    if (info.files.size() < registered) return false;
    out.clear();
    for (const auto& f : info.files) {
      std::error_code ec;
      const auto size = fs::file_size(folder / f.info->filename, ec);
      if (ec || size == 0) return false;
      out[f.info->filename] = size;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return sizes(first_sizes); }, 30s)) << "the files did not appear";
  const int64_t files_seen = NowMs();
  ASSERT_TRUE(Eventually(
      [&] {
        // (A device that the capture layer restarts goes on in a new file.)
        std::map<std::string, uintmax_t> now;
        if (NowMs() - files_seen < 2000 || !sizes(now)) return false;
        size_t growing = 0;
        for (const auto& [name, size] : now) growing += size > first_sizes[name];
        return growing >= registered;
      },
      30s))
      << "the files did not grow";
  if (c.upload) {
    // Killed mid-upload: the server holds part of the files.
    ASSERT_TRUE(Eventually([&] {
      const auto info = OnDisk(folder);
      if (!info.recording_id) return false;
      for (const auto& f : info.files) {
        auto held = server_->File(*info.recording_id, f.info->filename);
        if (held && !held->data.empty()) return true;
      }
      return false;
    })) << "nothing reached the server";
  }
  ASSERT_TRUE(recorder_.Running());

  // The crash.
  const std::vector<pid_t> encoders = ChildrenNamed(recorder_.Pid(), "ffmpeg");
  ASSERT_GE(encoders.size(), registered);
  if (c.kill_encoders) {
    ASSERT_EQ(::kill(recorder_.Pid(), SIGSTOP), 0);
    for (pid_t pid : encoders) ::kill(pid, SIGKILL);
  }
  const int64_t killed_at = NowMs();
  ASSERT_EQ(::kill(recorder_.Pid(), SIGKILL), 0);
  ASSERT_TRUE(recorder_.Wait(10s));
  // No encoder outlives the recorder for long: each reads the end of its
  // input and finishes its file.
  const auto wait_start = std::chrono::steady_clock::now();
  for (pid_t pid : encoders) {
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 10s)) << "ffmpeg " << pid << " outlived the recorder";
  }
  const auto encoders_gone_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wait_start).count();

  const info::RecordingInfo left = OnDisk(folder);
  ASSERT_EQ(left.recording_status, "recording");
  ASSERT_GE(left.files.size(), registered);
  std::string cut_file;
  if (c.kill_encoders && !c.upload) {
    // What a power cut can leave: the last page or fragment half written.
    // (Not where the server may already hold more of the file than the disk.)
    cut_file = std::max_element(left.files.begin(), left.files.end(), [](const auto& a, const auto& b) {
                 return a.info->on_device_start_time_ms < b.info->on_device_start_time_ms;
               })->info->filename;
    const std::string bytes = ReadAll(folder / cut_file);
    const auto last = bytes.rfind(fs::path(cut_file).extension() == ".ogg" ? "OggS" : "moof");
    ASSERT_NE(last, std::string::npos) << cut_file << " holds no complete page or fragment";
    fs::resize_file(folder / cut_file, last + (bytes.size() - last) / 2);
  }

  // The next start.
  const auto restart = std::chrono::steady_clock::now();
  Restart();
  auto rim = recordings_->Get(id_);
  ASSERT_TRUE(rim);
  const info::RecordingInfo recovered = rim->GetSnapshot();
  EXPECT_EQ(log_.Count("[Recordings] Recovered crashed recording " + std::to_string(id_) +
                       ", set end time to last activity"),
            1);
  EXPECT_NE(recovered.recording_status, "recording");
  ASSERT_TRUE(recovered.end_time_ms);
  EXPECT_GT(*recovered.end_time_ms, id_);
  EXPECT_LE(*recovered.end_time_ms, killed_at + 5000);  // the encoders finish a little later
  EXPECT_GE(*recovered.end_time_ms, killed_at - 2000);
  for (const auto& f : recovered.files) {
    // Interrupted while recorded, whether or not its upload had begun: it
    // is uploaded again from where the server stands.
    EXPECT_FALSE(f.recording_in_progress) << f.info->filename;
    EXPECT_EQ(f.upload_status, "idle") << f.info->filename;
  }

  // The background queue uploads every registered file as it is on disk.
  ASSERT_TRUE(Eventually([&] { return rim->GetSnapshot().server_status == "completed"; }, 60s))
      << "upload status: " << rim->GetSnapshot().upload_status;
  const auto done = rim->GetSnapshot();
  ASSERT_TRUE(done.recording_id);
  EXPECT_EQ(done.upload_status, "completed");
  for (const auto& f : done.files) {
    const std::string name = f.info->filename;
    auto stored = server_->File(*done.recording_id, name);
    ASSERT_TRUE(stored) << name << " was not uploaded";
    EXPECT_TRUE(stored->complete) << name;
    EXPECT_TRUE(stored->data == ReadAll(folder / name)) << name << " differs from the server's copy";
    EXPECT_EQ(f.upload_status, "completed") << name;
    EXPECT_EQ(f.file_size, int64_t(fs::file_size(folder / name))) << name << ": the record's size";
    EXPECT_EQ(f.bytes_uploaded, int64_t(fs::file_size(folder / name))) << name << ": the record's uploaded bytes";
  }
  EXPECT_EQ(server_->CallCount("uploadingComplete"), 1u);
  if (c.upload) {
    // The recording kept its server id and went on from what the server held.
    EXPECT_EQ(done.recording_id, left.recording_id);
    EXPECT_EQ(server_->CallCount("recordingStarted"), 1u);
    EXPECT_GE(log_.Count("[FileUploader] Resuming "), 1);
  }
  std::printf("[ %s ] recovered and uploaded in %lld ms\n", c.name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - restart)
                                         .count()));

  // Every audio file decodes. What is missing at the end of each device's
  // last file is what the recorder still held plus, after a power cut, the
  // encoder's last page or fragment. (A device that the capture layer
  // restarted goes on in a new file; its earlier file ended then.)
  std::map<std::string, int64_t> last_start;
  for (const auto& f : done.files) {
    auto& start = last_start[f.info->device_name];
    start = std::max(start, f.info->on_device_start_time_ms);
  }
  for (const auto& f : done.files) {
    const std::string name = f.info->filename;
    const double decoded = DecodedMs(folder / name);
    EXPECT_GT(decoded, 0) << name;
    if (f.info->on_device_start_time_ms != last_start[f.info->device_name]) continue;
    const double lost = double(killed_at) - double(f.info->on_device_start_time_ms) - decoded;
    std::printf("[ %s ] %s: %.0f ms decoded, %.0f ms lost at the end%s; encoders gone %lld ms after the kill\n",
                c.name, name.c_str(), decoded, lost, name == cut_file ? " (cut inside its last page or fragment)" : "",
                static_cast<long long>(encoders_gone_ms));
    // Finished by the encoder: the merger's 100 ms behind real time and the
    // capture latency. Cut by a power cut: one page or fragment more, and
    // the one being filled.
    EXPECT_GE(lost, -500) << name;
    EXPECT_LE(lost, c.kill_encoders ? 2000 : 1000) << name;
  }
  // The raw per-device files of merged mode stay local; they decode too.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".flac") continue;
    const double decoded = DecodedMs(entry.path());
    std::printf("[ %s ] %s (local): %.0f ms decoded\n", c.name, entry.path().filename().c_str(), decoded);
    EXPECT_GT(decoded, 0) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordCrashTest,
                         ::testing::Values(Case{"merged-opus-live-upload", "merged", "opus-vp9", false, true},
                                           Case{"merged-aac-power-cut", "merged", "aac-h264", true},
                                           Case{"per-device-opus-power-cut", "per_device", "opus-vp9", true},
                                           Case{"per-device-aac-live-upload", "per_device", "aac-h264", false, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace qv::tools::record
