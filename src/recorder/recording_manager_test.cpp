// Whole recordings through the manager: the simulated capture engine (in
// real time), the real pipelines and Debian's ffmpeg, a registry in a
// temporary folder.
#include "recorder/recording_manager.h"

#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "recorder/platform/backend.h"
#include "recorder/uploader/uploader_test_fixture.h"
#include "testing/log_capture/log_capture.h"
#include "testing/pulse_server/child_process.h"
#include "testing/sim_audio/sim_engine.h"

namespace qv::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::SimAudioEngine;
using qv::testing::SimEndpointSpec;
using qv::testing::SimStreamScript;

constexpr char kMic[] = "{0.0.1.00000000}.mic";
constexpr char kMon[] = "{0.0.0.00000000}.speakers";

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::map<std::string, std::string> Probe(const fs::path& file) {
  auto out = qv::testing::RunAndCapture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=codec_name,sample_rate,channels", "-of",
                                         "default=noprint_wrappers=1", file.string()});
  std::map<std::string, std::string> fields;
  if (!out) return fields;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// RMS of each channel of a stereo file, decoded at 48 kHz.
std::pair<double, double> ChannelRms(const fs::path& file) {
  auto out = qv::testing::RunAndCapture(
      {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
  if (!out || out->size() < 8) return {-1, -1};
  const size_t n = out->size() / 8;
  const auto* s = reinterpret_cast<const float*>(out->data());
  double l = 0, r = 0;
  for (size_t i = 0; i < n; ++i) {
    l += double(s[2 * i]) * s[2 * i];
    r += double(s[2 * i + 1]) * s[2 * i + 1];
  }
  return {std::sqrt(l / n), std::sqrt(r / n)};
}

class RecordingManagerTest : public ::testing::Test {
 protected:
  RecordingManagerTest() {
    std::string tmpl = (fs::temp_directory_path() / "qv-rm-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    ::unsetenv("CONFIG_FILE");
    engine->AddEndpoint(SimEndpointSpec{.id = kMic, .name = "Desk Mic"});
    engine->AddEndpoint(SimEndpointSpec{.id = kMon, .name = "Speakers", .flow = platform::DataFlow::kRender});
    // The microphone carries 300 Hz, the system sound 1 kHz.
    engine->SetStreamScript(kMic, SimStreamScript{.signal = [](int64_t f, int) {
                              return 0.4 * std::sin(2 * M_PI * 300.0 * double(f) / 48000.0);
                            }});
    engine->SetStreamScript(kMon, SimStreamScript{.signal = [](int64_t f, int) {
                              return 0.3 * std::sin(2 * M_PI * 1000.0 * double(f) / 48000.0);
                            }});
    settingsValue.storage.recordings_folder = (root_ / "recordings").string();
    deps.pipeline.capture.newAudioBackend = [this]() { return platform::NewAudioBackendWithEngine(engine, clock); };
    // The counts are shared with the handler: a component of the session can
    // still hold the bus, and deliver to it, after the fixture is gone.
    (void)bus->SubscribePrefix("recording:", [counts = events_](const service::eventbus::Event& e) {
      std::lock_guard lock(counts->mu);
      counts->byName[e.Name]++;
    });
  }
  ~RecordingManagerTest() override {
    manager.reset();
    bus.reset();
    recordings->Stop();
    settings->Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Make() {
    settings = ::qv::common::NewSettingsService(settingsValue, clock);
    recordings = info::NewRecordings(settings, clock);
    ASSERT_TRUE(recordings->Start());
    manager = NewRecordingManager(recordings, nullptr, nullptr, settings, bus, deps);
  }

  int Events(const std::string& name) {
    std::lock_guard lock(events_->mu);
    return events_->byName[name];
  }

  // Waits until every registered audio file has grown past `bytes`.
  // Waits until at least `count` of the session's files hold `bytes`. A
  // device that the capture layer restarted early leaves a short file behind
  // beside its new one, so the short ones are not waited for.
  bool FilesGrow(RecordingLocalID id, size_t count, int64_t bytes) {
    return Eventually([&] {
      auto rim = recordings->Get(id);
      if (!rim) return false;
      size_t grown = 0;
      for (const auto& f : rim->GetSnapshot().files) {
        std::error_code ec;
        const auto size = fs::file_size(rim->GetFolderPath() / f.info->filename, ec);
        grown += !ec && static_cast<int64_t>(size) >= bytes;
      }
      return grown >= count;
    });
  }

  // The session's files with their sizes, for a failure message.
  std::string FileSizes(RecordingLocalID id) {
    auto rim = recordings->Get(id);
    if (!rim) return "no recording";
    std::string text;
    for (const auto& f : rim->GetSnapshot().files) {
      std::error_code ec;
      const auto size = fs::file_size(rim->GetFolderPath() / f.info->filename, ec);
      text += fmt::format("{}={} ", f.info->filename, ec ? -1 : static_cast<int64_t>(size));
    }
    return text;
  }

  fs::path root_;
  qv::testing::LogCapture log;
  std::shared_ptr<Clock> clock = SystemClock();
  std::shared_ptr<SimAudioEngine> engine = std::make_shared<SimAudioEngine>(clock);
  std::shared_ptr<service::eventbus::EventBus> bus = std::make_shared<service::eventbus::EventBus>();
  ::qv::common::RecorderSettings settingsValue;
  RecordingManagerDeps deps;
  std::shared_ptr<::qv::common::SettingsService> settings;
  std::shared_ptr<info::Recordings> recordings;
  std::shared_ptr<RecordingManager> manager;
  struct EventCounts {
    std::mutex mu;
    std::map<std::string, int> byName;
  };
  std::shared_ptr<EventCounts> events_ = std::make_shared<EventCounts>();
};

TEST_F(RecordingManagerTest, MergedRecordingWritesMicLeftAndSystemSoundRight) {
  settingsValue.channels.record_per_device = false;
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  EXPECT_TRUE(manager->IsRecording());
  const RecordingLocalID id = manager->GetCurrentRecordingID();
  ASSERT_NE(id, 0);
  EXPECT_EQ(log.Count("[RecordingManager] Using MergerPipeline (merged mode)"), 1);
  EXPECT_EQ(log.Count("uploader=false"), 1);
  auto again = manager->StartRecording(true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "recording already active");

  ASSERT_TRUE(FilesGrow(id, 1, 8000)) << "watchdog: the merged file did not grow";
  ASSERT_TRUE(Eventually([&] { return log.Count("Monitor pipeline setup complete") == 1; }));
  ASSERT_TRUE(FilesGrow(id, 1, 24000));
  const auto folder = recordings->GetLocalPath(id);
  ASSERT_TRUE(manager->StopRecording());
  EXPECT_FALSE(manager->IsRecording());
  EXPECT_EQ(manager->GetCurrentRecordingID(), 0);

  auto rim = recordings->Get(id);
  ASSERT_TRUE(rim);
  const auto snap = rim->GetSnapshot();
  EXPECT_GT(snap.end_time_ms, 0);
  ASSERT_EQ(snap.files.size(), 1u);
  const auto& f = snap.files[0];
  EXPECT_FALSE(f.recording_in_progress);
  EXPECT_EQ(f.info->device_name, "merged");
  const auto probe = Probe(folder / f.info->filename);
  EXPECT_EQ(probe.at("codec_name"), "opus");
  EXPECT_EQ(probe.at("channels"), "2");
  // Neither side is silence: the microphone plays on the left before any
  // speech chose it, the system sound on the right.
  const auto [left, right] = ChannelRms(folder / f.info->filename);
  EXPECT_GT(left, 0.05);
  EXPECT_GT(right, 0.05);
  EXPECT_EQ(Events("recording:started"), 1);
  EXPECT_TRUE(Eventually([&] { return Events("recording:stopped") == 1; }));
}

// A microphone that leaves and comes back gets a fresh chain; the old one
// (gain, converter, the merger's ring of about 1 MB) is let go at once, not
// kept until the session ends.
TEST_F(RecordingManagerTest, MicrophoneThatComesBackLeavesNoOldChainBehind) {
  settingsValue.channels.record_per_device = false;
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  auto pipeline = manager->GetPipeline();
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(Eventually([&] { return pipeline->GetAutoGain(kMic) != nullptr; }));
  std::weak_ptr<autogain::AutoGainAdjuster> first = pipeline->GetAutoGain(kMic);

  engine->RemoveEndpoint(kMic);
  ASSERT_TRUE(Eventually([&] { return pipeline->GetAutoGain(kMic) == nullptr; }));
  engine->AddEndpoint(SimEndpointSpec{.id = kMic, .name = "Desk Mic"});
  ASSERT_TRUE(Eventually([&] {
    auto now = pipeline->GetAutoGain(kMic);
    return now && now != first.lock();
  }));
  EXPECT_TRUE(Eventually([&] { return first.expired(); }, 5s)) << "the old microphone chain is still held";
  EXPECT_TRUE(manager->IsRecording());
  ASSERT_TRUE(manager->StopRecording());
}

TEST_F(RecordingManagerTest, PerDeviceAacWritesOneRegisteredFilePerDevice) {
  settingsValue.channels.mode = ::qv::common::PER_DEVICE;
  settingsValue.video_recording.codecs = "aac-h264";
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  const RecordingLocalID id = manager->GetCurrentRecordingID();
  EXPECT_EQ(log.Count("[RecordingManager] Using PerDevicePipeline (per-device mode)"), 1);
  ASSERT_TRUE(FilesGrow(id, 2, 8000)) << "watchdog: the device files did not grow";
  const auto folder = recordings->GetLocalPath(id);
  ASSERT_TRUE(manager->StopRecording());
  const auto snap = recordings->Get(id)->GetSnapshot();
  ASSERT_EQ(snap.files.size(), 2u);
  for (const auto& f : snap.files) {
    EXPECT_FALSE(f.recording_in_progress) << f.info->filename;
    auto probe = Probe(folder / f.info->filename);
    EXPECT_EQ(probe["codec_name"], "aac") << f.info->filename;
    EXPECT_EQ(probe["sample_rate"], "48000") << f.info->filename;
    EXPECT_EQ(probe["channels"], "2") << f.info->filename;
  }
  // System sound reaches the speech indicator's system-sound side.
  EXPECT_EQ(log.Count("SignalChecker not available"), 0);
}

TEST_F(RecordingManagerTest, PipelineStartFailureLeavesNothingBehind) {
  deps.pipeline.writer.encoder.find_ffmpeg = []() -> Result<fs::path> {
    return Fail("ffmpeg not found: no executable ffmpeg, nor one on PATH");
  };
  Make();
  auto st = manager->StartRecording(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start pipeline: ffmpeg not found: no executable ffmpeg, nor one on PATH");
  EXPECT_FALSE(manager->IsRecording());
  EXPECT_TRUE(recordings->ListRecordings().empty());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(root_ / "recordings", ec) || !fs::exists(root_ / "recordings"));
  EXPECT_EQ(Events("recording:started"), 0);

  // A broken ffmpeg is refused the same way.
  deps.pipeline.writer.encoder.find_ffmpeg = [src = std::string(getenv("QV_SOURCE_DIR") ? getenv("QV_SOURCE_DIR") : "")]()
      -> Result<fs::path> { return fs::path(src) / "testing/fake_ffmpeg/exit_at_once"; };
  manager = NewRecordingManager(recordings, nullptr, nullptr, settings, bus, deps);
  auto broken = manager->StartRecording(true);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("failed to start pipeline: ffmpeg ")) << broken.error().Message();
  EXPECT_TRUE(recordings->ListRecordings().empty());
}

TEST_F(RecordingManagerTest, EveryDeviceSwitchedOffRefusesToStart) {
  // New devices are not connected and every listed one is off: an empty
  // allow list would let the capture take every device.
  settingsValue.channels.auto_connect_new_devices = false;
  for (const char* id : {"mic", "speakers"}) settingsValue.channels.devices.push_back(::qv::common::NewDeviceEntry(id));
  Make();
  auto st = manager->StartRecording(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no enabled devices");
  EXPECT_FALSE(manager->IsRecording());
  EXPECT_TRUE(recordings->ListRecordings().empty());
}

TEST_F(RecordingManagerTest, TwoStopsAtOnceEndTheSessionOnce) {
  Make();
  ASSERT_TRUE(manager->StopRecordingAt(0));  // idle: nothing
  EXPECT_EQ(log.Count("[RecordingManager.StopRecordingAt] Not recording, exiting early"), 1);
  ASSERT_TRUE(manager->StartRecording(true));
  const RecordingLocalID id = manager->GetCurrentRecordingID();
  ASSERT_TRUE(FilesGrow(id, 1, 2000));
  EXPECT_TRUE(manager->HasSpeechIndicator());
  // One of the two (user and guard) ends the session and says so; the other
  // finds it idle.
  auto a = std::async(std::launch::async, [&] { return manager->EndRecordingAt(1234); });
  auto b = std::async(std::launch::async, [&] { return manager->EndRecordingAt(1234); });
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(log.Count("[RecordingManager.StopRecordingAt] <<< EXIT SUCCESS"), 1);
  EXPECT_FALSE(manager->EndRecordingAt(0));
  EXPECT_FALSE(manager->HasSpeechIndicator());
  EXPECT_EQ(log.Count("[RecordingManager.StopRecordingAt] Not recording, exiting early"), 3);
  EXPECT_EQ(recordings->Get(id)->GetSnapshot().end_time_ms, 1234);
  EXPECT_TRUE(Eventually([&] { return Events("recording:stopped") == 1; }));
}

// The record has its end time before its files close: when the last one
// closes, the end is already the one asked for, not the moment of the close,
// so the server hears one end time.
TEST_F(RecordingManagerTest, EndTimeIsInTheRecordBeforeTheLastFileCloses) {
  struct endWatch final : info::RecordingEventsSubscriber {
    explicit endWatch(std::shared_ptr<info::RecordingInfoManager> r) : rim(std::move(r)) {}
    void OnFileAdded(const info::UploaderFileInfo&) override {}
    void OnRecordingStopped() override { endAtStop = rim->GetSnapshot().end_time_ms; }
    std::shared_ptr<info::RecordingInfoManager> rim;
    std::optional<int64_t> endAtStop;
  };
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  const RecordingLocalID id = manager->GetCurrentRecordingID();
  ASSERT_TRUE(FilesGrow(id, 1, 2000));
  auto rim = recordings->Get(id);
  auto watch = std::make_shared<endWatch>(rim);
  rim->Subscribe(watch);
  const int64_t asked = clock->NowUnixMilli() - 700;
  ASSERT_TRUE(manager->EndRecordingAt(asked));
  rim->Unsubscribe(watch.get());
  EXPECT_EQ(watch->endAtStop, std::optional<int64_t>(asked));
  EXPECT_EQ(rim->GetSnapshot().end_time_ms, std::optional<int64_t>(asked));
}

// A stop closes every device's file at once, and the queries that the tray,
// the page and the guards make answer while it waits for them.
TEST_F(RecordingManagerTest, StopClosesTheFilesTogetherWhileQueriesAnswer) {
  engine->AddEndpoint(SimEndpointSpec{.id = "{0.0.1.00000000}.mic2", .name = "Second Mic"});
  settingsValue.channels.mode = ::qv::common::PER_DEVICE;
  const fs::path release = root_ / "release";
  ::setenv("QV_FAKE_FFMPEG_RELEASE", release.c_str(), 1);
  deps.pipeline.checkFFmpeg = [] { return Ok(); };
  deps.pipeline.writer.encoder.find_ffmpeg = []() -> Result<fs::path> {
    return fs::path(getenv("QV_SOURCE_DIR")) / "testing/fake_ffmpeg/waits_for_release";
  };
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  const RecordingLocalID id = manager->GetCurrentRecordingID();
  ASSERT_TRUE(FilesGrow(id, 3, 4000)) << "watchdog: the three device files did not grow: " << FileSizes(id);

  auto stop = std::async(std::launch::async, [&] { return manager->StopRecording(); });
  // Each encoder holds its close until the release: all three at the end of
  // their input at once means the closes run side by side (a device that the
  // capture layer restarted on a busy machine left one more file behind).
  auto atEof = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root_)) n += e.path().filename().string().starts_with("release.");
    return n;
  };
  const bool together = Eventually([&] { return atEof() >= 3; }, 10s);
  // Meanwhile (the stop holds the manager's lock) the queries answer at once.
  auto queries = std::async(std::launch::async, [&] {
    return std::make_pair(manager->IsRecording(), manager->GetCurrentRecordingID());
  });
  const bool answered = queries.wait_for(5s) == std::future_status::ready;
  std::ofstream(release).put('\n');
  ASSERT_TRUE(stop.get());
  ::unsetenv("QV_FAKE_FFMPEG_RELEASE");
  EXPECT_TRUE(together) << atEof() << " closes under way at once";
  ASSERT_TRUE(answered) << "IsRecording waited for the stop";
  EXPECT_EQ(queries.get(), std::make_pair(true, id)) << "the session ends when the stop returns";
  EXPECT_FALSE(manager->IsRecording());
  for (const auto& f : recordings->Get(id)->GetSnapshot().files) {
    EXPECT_FALSE(f.recording_in_progress) << f.info->filename;
    EXPECT_NE(f.upload_status, "error") << f.info->filename;
  }
}

using uploader::test::NoServerClient;

// A live uploader that keeps its stall callback for the test to call.
class StallingUploader final : public uploader::Uploader {
 public:
  Status AddFile(const std::string&) override { return Ok(); }
  void OnCompleted(uploader::CompletedCallback) override {}
  void OnStopRecording(uploader::StopRecordingCallback callback) override {
    std::lock_guard lock(mu_);
    onStop_ = std::move(callback);
  }
  Status StartUpload(RecordingLocalID) override { return Ok(); }
  Status StopUpload() override { return Ok(); }
  void Wait() override {}
  // Reports a stalled file, as the upload of a file being recorded does.
  void ReportStall() {
    uploader::StopRecordingCallback callback;
    {
      std::lock_guard lock(mu_);
      callback = onStop_;
    }
    if (callback) callback();
  }

 private:
  std::mutex mu_;
  uploader::StopRecordingCallback onStop_;
};

// The uploader finishes its upload after the session and may outlive the
// manager: a stall report that arrives while or after the manager goes
// reaches nothing that is gone.
TEST_F(RecordingManagerTest, StallReportWhileTheManagerGoesIsSafe) {
  auto up = std::make_shared<StallingUploader>();
  auto uploaders = std::make_shared<uploader::UploaderManager>(
      [up](std::shared_ptr<::qv::grpc::GrpcClient>, std::shared_ptr<info::Recordings>,
           const ::qv::common::RecorderSettings&) -> std::shared_ptr<uploader::Uploader> { return up; });
  Make();
  uploaders->Initialize(recordings, std::make_shared<NoServerClient>(), settings->Get());
  manager = NewRecordingManager(recordings, uploaders, nullptr, settings, bus, deps);
  ASSERT_TRUE(manager->StartRecording(false));
  ASSERT_TRUE(FilesGrow(manager->GetCurrentRecordingID(), 1, 2000));

  const std::string stalled = "[RecordingManager] Stopping recording due to encoder failure (file stall detected)";
  up->ReportStall();  // starts the stop on a task of the manager's
  EXPECT_EQ(log.Count(stalled), 1);
  // The manager goes while more reports arrive.
  auto destroyed = std::async(std::launch::async, [&] { manager.reset(); });
  for (int i = 0; i < 50 && destroyed.wait_for(0s) != std::future_status::ready; ++i) {
    up->ReportStall();
    std::this_thread::yield();
  }
  destroyed.get();

  const int before = log.Count(stalled);
  up->ReportStall();
  EXPECT_EQ(log.Count(stalled), before) << "a report after the manager went still reached it";
  EXPECT_TRUE(Eventually([&] { return Events("recording:stopped") == 1; }));
  EXPECT_EQ(log.Count("[RecordingManager.StopRecordingAt] <<< EXIT SUCCESS"), 1);
}

// A stall report of an ended session, arriving once the next one runs (the
// uploader finishes its upload after its session), is ignored: it stops only
// the session it was raised for.
TEST_F(RecordingManagerTest, LateStallReportOfAnEndedSessionLeavesTheNextOneRunning) {
  std::mutex mu;
  std::vector<std::shared_ptr<StallingUploader>> made;
  auto uploaders = std::make_shared<uploader::UploaderManager>(
      [&](std::shared_ptr<::qv::grpc::GrpcClient>, std::shared_ptr<info::Recordings>,
          const ::qv::common::RecorderSettings&) -> std::shared_ptr<uploader::Uploader> {
        std::lock_guard lock(mu);
        return made.emplace_back(std::make_shared<StallingUploader>());
      });
  Make();
  uploaders->Initialize(recordings, std::make_shared<NoServerClient>(), settings->Get());
  manager = NewRecordingManager(recordings, uploaders, nullptr, settings, bus, deps);

  ASSERT_TRUE(manager->StartRecording(false));
  const RecordingLocalID first = manager->GetCurrentRecordingID();
  ASSERT_TRUE(manager->StopRecording());
  std::this_thread::sleep_for(2ms);  // ids are start milliseconds
  ASSERT_TRUE(manager->StartRecording(false));
  const RecordingLocalID second = manager->GetCurrentRecordingID();
  ASSERT_NE(first, second);
  std::shared_ptr<StallingUploader> firstUploader, secondUploader;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(made.size(), 2u);
    firstUploader = made[0];
    secondUploader = made[1];
  }

  firstUploader->ReportStall();
  const std::string ignored =
      fmt::format("[RecordingManager] Stop request for recording {} ignored: recording {} is running", first, second);
  ASSERT_TRUE(Eventually([&] { return log.Contains(ignored); }));
  EXPECT_TRUE(manager->IsRecording());
  EXPECT_EQ(manager->GetCurrentRecordingID(), second);

  // The running session's own report still ends it.
  secondUploader->ReportStall();
  EXPECT_TRUE(Eventually([&] { return !manager->IsRecording(); }));
  EXPECT_TRUE(Eventually([&] { return Events("recording:stopped") == 2; }));
}

// ffmpeg that can no longer be started ends the merged recording visibly:
// after three tries the session stops through the fatal path, with a device
// error for the merged file.
TEST_F(RecordingManagerTest, MergedFileWhoseFFmpegCannotStartEndsTheSessionWithADeviceError) {
  deps.pipeline.checkFFmpeg = [] { return Ok(); };
  deps.pipeline.writer.encoder.find_ffmpeg = []() -> Result<fs::path> { return Fail("ffmpeg not found"); };
  std::mutex mu;
  std::vector<std::string> errors;
  (void)bus->SubscribeExact("device:error", [&](const service::eventbus::Event& e) {
    std::lock_guard lock(mu);
    errors.push_back(e.Data.at(0).at("deviceName").get<std::string>());
  });
  settingsValue.channels.record_per_device = false;
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  ASSERT_TRUE(Eventually([&] { return !manager->IsRecording(); })) << "the session went on with nothing written";
  EXPECT_TRUE(Eventually([&] { return Events("recording:stopped") == 1; }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return std::ranges::count(errors, std::string("merged.ogg")) == 1;
  }));
  EXPECT_EQ(log.Count("[AudioWriter] Giving up on merged.ogg: ffmpeg failed 3 times in a row"), 1);
  manager.reset();
  bus.reset();  // its handlers use the above
}

// The same in per-device mode, where every device's file gives up: each is a
// device error, and only the last one (no file left writing) ends the session
// and says so.
TEST_F(RecordingManagerTest, PerDeviceFilesWhoseFFmpegCannotStartEndTheSessionWithTheLastGiveUp) {
  deps.pipeline.checkFFmpeg = [] { return Ok(); };
  deps.pipeline.writer.encoder.find_ffmpeg = []() -> Result<fs::path> { return Fail("ffmpeg not found"); };
  auto errors = std::make_shared<std::pair<std::mutex, std::vector<std::pair<std::string, bool>>>>();
  (void)bus->SubscribeExact("device:error", [errors](const service::eventbus::Event& e) {
    std::lock_guard lock(errors->first);
    const auto& v = e.Data.at(0);
    errors->second.emplace_back(v.at("deviceName").get<std::string>(), v.value("recordingStopped", false));
  });
  auto reported = [errors] {
    std::lock_guard lock(errors->first);
    return errors->second;
  };
  settingsValue.channels.mode = ::qv::common::PER_DEVICE;
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  ASSERT_TRUE(Eventually([&] { return !manager->IsRecording(); })) << "the session went on with nothing written";
  EXPECT_TRUE(Eventually([&] { return Events("recording:stopped") == 1; }));
  // The bus delivers each event on a task of its own, in either order. When
  // the first file gives up before the second device is announced, no file
  // is left writing and that give-up alone ends the session.
  ASSERT_TRUE(Eventually([&] { return std::ranges::count(reported(), true, &std::pair<std::string, bool>::second) == 1; }))
      << "exactly one give-up, the last, ends the session";
  // Every give-up is logged, then published.
  ASSERT_TRUE(Eventually([&] {
    const int64_t files = log.Count("[PerDevicePipeline] File ");
    return (files == 1 || files == 2) && static_cast<int64_t>(reported().size()) == files;
  })) << reported().size() << " device errors";
  const auto got = reported();
  for (const auto& [name, stopped] : got) EXPECT_TRUE(name.ends_with(".ogg")) << name;
  if (got.size() == 2) {
    EXPECT_NE(got[0].first, got[1].first);
  }
  EXPECT_EQ(std::ranges::count(got, true, &std::pair<std::string, bool>::second), 1);
}

// A screen video that ends on its own (the display gave no picture) ends
// visibly: a device error that names the video and says the recording goes
// on, and the audio does go on.
TEST_F(RecordingManagerTest, ScreenVideoThatFailsIsAWriteFailedErrorAndTheAudioGoesOn) {
  class FailingScreen final : public ScreenRecorder {
   public:
    explicit FailingScreen(std::string file) : file_(std::move(file)) {}
    Status Start() override {
      // Told on a thread of the recorder's, as the real one does.
      teller_ = std::jthread([cb = onFailed_] { cb(Error("no picture of display 0 for 10s")); });
      return Ok();
    }
    Status Stop() override { return Ok(); }
    std::string GetOutputFile() override { return file_; }
    int64_t GetFrameCount() override { return 0; }
    void SetOnFailed(std::function<void(const Error&)> callback) override { onFailed_ = std::move(callback); }

   private:
    const std::string file_;
    std::function<void(const Error&)> onFailed_;
    std::jthread teller_;
  };
  deps.newScreenRecorder = [](int64_t, const std::string& folder, const std::string& name, Duration,
                              bool) -> Result<std::shared_ptr<ScreenRecorder>> {
    return std::make_shared<FailingScreen>((fs::path(folder) / (name + ".webm")).string());
  };
  settingsValue.video_recording.start_by_default = true;
  auto errors = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  (void)bus->SubscribeExact("device:error", [errors](const service::eventbus::Event& e) {
    std::lock_guard lock(errors->first);
    errors->second.push_back(e.Data.at(0).dump());
  });
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(errors->first);
    return !errors->second.empty();
  }));
  {
    std::lock_guard lock(errors->first);
    EXPECT_EQ(errors->second,
              std::vector<std::string>{R"({"deviceId":"screencast","deviceName":"screen.webm","reason":"WRITE_FAILED",)"
                                       R"("error":"no picture of display 0 for 10s","recordingStopped":false})"});
  }
  EXPECT_TRUE(manager->IsRecording());
  EXPECT_TRUE(manager->StopRecording());
}

// A stop with an ffmpeg slower than real time is bounded: the writer's drain
// gives up after its 5 s, what it could not write is logged, and meanwhile
// the queries answer. Unbounded, the stop of this recording would take the
// backlog at a fifth of real time, over 20 s.
TEST_F(RecordingManagerTest, StopWithASlowFFmpegIsBoundedAndQueriesAnswer) {
  deps.pipeline.checkFFmpeg = [] { return Ok(); };
  deps.pipeline.writer.encoder.find_ffmpeg = []() -> Result<fs::path> {
    return fs::path(getenv("QV_SOURCE_DIR")) / "testing/fake_ffmpeg/slow_reader";
  };
  settingsValue.channels.record_per_device = false;
  Make();
  ASSERT_TRUE(manager->StartRecording(true));
  const RecordingLocalID id = manager->GetCurrentRecordingID();
  std::this_thread::sleep_for(6s);
  const auto began = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [&] { return manager->StopRecording(); });
  ASSERT_TRUE(Eventually([&] { return log.Contains("[MergerPipeline] Stopping..."); }));
  auto queries = std::async(std::launch::async, [&] {
    return std::make_tuple(manager->IsRecording(), manager->GetCurrentRecordingInfo().has_value(),
                           manager->GetPipeline() != nullptr, manager->IsScreencastActive());
  });
  const bool answered = queries.wait_for(3s) == std::future_status::ready;
  ASSERT_TRUE(stop.get());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(answered) << "a query waited for the stop";
  // Drain 5 s, then the close of an ffmpeg that reads out its pipe (under a
  // second) and exits: far below the unbounded 20 s and more.
  EXPECT_LT(took, 15s) << "the stop took " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_TRUE(log.Contains("merged.ogg: ") && log.Contains("not written within the 5s drain limit, dropped"));
  const auto file = recordings->Get(id)->GetSnapshot().files;
  ASSERT_FALSE(file.empty());
  EXPECT_FALSE(file.front().recording_in_progress);
}

TEST(BuildPipelineOptionsTest, ListModesFollowAutoConnect) {
  qv::testing::LogCapture log;
  ::qv::common::RecorderSettings s;
  s.channels.devices = {{.enabled = true, .device_id = "A", .gain = 1.5f},
                        {.enabled = false, .device_id = "B", .gain = 0.5f}};
  s.channels.auto_connect_new_devices = true;
  auto black = RecordingManager::buildPipelineOptions(&s);
  EXPECT_TRUE(black.DevicesWhiteList.empty());
  EXPECT_EQ(black.DevicesBlackList, std::vector<std::string>{"B"});
  EXPECT_EQ(black.DeviceConfigs.size(), 2u);
  EXPECT_DOUBLE_EQ(black.DeviceConfigs["A"].Gain, 1.5);
  EXPECT_EQ(log.Count("[RecordingManager] Using blacklist mode: 1 devices disabled, blacklist=[B]"), 1);

  s.channels.auto_connect_new_devices = false;
  auto white = RecordingManager::buildPipelineOptions(&s);
  EXPECT_EQ(white.DevicesWhiteList, std::vector<std::string>{"A"});
  EXPECT_TRUE(white.DevicesBlackList.empty());

  s.channels.devices[0].enabled = false;
  EXPECT_TRUE(RecordingManager::buildPipelineOptions(&s).DevicesWhiteList.empty());  // every device admitted

  auto none = RecordingManager::buildPipelineOptions(nullptr);
  EXPECT_TRUE(none.RecordPerDevice);
  EXPECT_FALSE(none.MicNoiseSuppression);
}

}  // namespace
}  // namespace qv::recorder
