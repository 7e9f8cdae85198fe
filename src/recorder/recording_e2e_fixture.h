// The fixture of the whole-recording tests: the real components a user
// meets. A private PulseAudio server whose microphones and speakers carry
// synthetic speech (espeak-ng through paplay), Debian's ffmpeg, and the
// recording test server on 127.0.0.1 taking the upload.
//
// One paplay stream of three channels keeps every utterance on one clock:
// the stream goes to a null sink, "qv_feed"; its first two channels are the
// two microphones (a remapped source each, which the capture layer sees as a
// microphone), and the sink itself is the system sound (its monitor,
// down-mixed). The private server's own sink is on the black list.
//
// The feed sink keeps no rewind reserve: the server holds back what it
// passes from a sink's monitor to a virtual source by that reserve (one
// 10 ms packet here), so with it the microphones would hear every sound one
// packet after the system sound does, to any client. Without it the three
// devices get the same audio at the same moment, as one sound heard by a
// real microphone and played on real speakers would.
//
// One PulseAudio server and one set of utterances serve every test of a
// program (made in SetUpTestSuite); each test gets a fresh data folder
// (LOCALAPPDATA), registry, settings and, when online, recording server. A
// test that unplugs a microphone gets it back for the next test.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/recording_manager.h"

#include "common/settings.h"
#include "grpc/connection_manager.h"
#include "testing/log_capture/log_capture.h"
#include "testing/pulse_server/child_process.h"
#include "testing/pulse_server/pulse_server.h"
#include "tools/recording_server/recording_server.h"

namespace qv::recorder::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::PulseServer;
using qv::tools::recording_server::RecordingServer;

inline constexpr int kRate = 4000;  // analysis rate: speech energy is well below 2 kHz
inline constexpr char kKey[] = "e2e-key";
inline constexpr char kMic1[] = "{0.0.1.00000000}.qv_mic1";
inline constexpr char kMic2[] = "{0.0.1.00000000}.qv_mic2";
inline constexpr char kSpeakers[] = "{0.0.0.00000000}.qv_feed";

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls `done` (every 10 ms) until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sleeps until the wall clock reads `ms` (Unix ms): the feed plays in real time.
inline void SleepUntilMs(int64_t ms) {
  while (NowMs() < ms) std::this_thread::sleep_for(20ms);
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file decoded to 32-bit float at `rate`, `channels` interleaved.
inline std::vector<float> Decode(const fs::path& file, int channels, int rate = kRate) {
  auto out = qv::testing::RunAndCapture({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-ac",
                                         std::to_string(channels), "-ar", std::to_string(rate), "-"},
                                        30s);
  if (!out) {
    ADD_FAILURE() << "decoding " << file << ": " << out.error().Message();
    return {};
  }
  std::vector<float> samples(out->size() / sizeof(float));
  std::memcpy(samples.data(), out->data(), samples.size() * sizeof(float));
  return samples;
}

inline std::vector<float> Channel(const std::vector<float>& stereo, int c) {
  std::vector<float> mono(stereo.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = stereo[2 * i + c];
  return mono;
}

// ffprobe's view of a file's first stream and its container: codec_name,
// channels, sample_rate, width, height (streams) and duration (the format's).
inline std::map<std::string, std::string> Probe(const fs::path& file) {
  std::map<std::string, std::string> fields;
  auto out = qv::testing::RunAndCapture({"ffprobe", "-v", "error", "-select_streams", "0", "-show_entries",
                                         "stream=codec_name,channels,sample_rate,width,height:format=duration", "-of",
                                         "default=noprint_wrappers=1", file.string()},
                                        30s);
  if (!out) {
    ADD_FAILURE() << "probing " << file << ": " << out.error().Message();
    return fields;
  }
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// The duration in seconds by decoding the whole file (a growing file's
// container may carry none).
inline double DecodedSeconds(const fs::path& file) {
  return double(Decode(file, 1).size()) / kRate;
}

struct Match {
  double lagMs = 0;  // where `ref` starts in the signal
  double score = 0;  // normalised correlation at that lag
};

// The lag (in the signal, from `fromMs` to `toMs`) where `ref` matches best.
inline Match BestLag(const std::vector<float>& signal, const std::vector<float>& ref, double fromMs, double toMs) {
  Match best{0, -1};
  double refEnergy = 0;
  for (float r : ref) refEnergy += double(r) * r;
  const int64_t from = std::max<int64_t>(0, int64_t(fromMs * kRate / 1000));
  const int64_t to = std::min<int64_t>(int64_t(signal.size()) - int64_t(ref.size()), int64_t(toMs * kRate / 1000));
  for (int64_t lag = from; lag <= to; ++lag) {
    double dot = 0, energy = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const double s = signal[lag + i];
      dot += s * ref[i];
      energy += s * s;
    }
    if (energy <= 0) continue;
    const double score = dot / std::sqrt(energy * refEnergy);
    if (score > best.score) best = {double(lag) * 1000 / kRate, score};
  }
  return best;
}

// One utterance, at 48 kHz for the feed and at the analysis rate.
struct Speech {
  std::vector<float> at48;  // 48 kHz
  std::vector<float> ref;   // the analysis rate
  double ms = 0;
};

class RecordingEndToEndTest : public ::testing::Test {
 protected:
  // What every test of the program shares.
  struct Shared {
    fs::path folder;
    std::unique_ptr<PulseServer> pulse;
    std::map<std::string, std::optional<uint32_t>> micModules;  // none: unplugged
    Speech speechA, speechB, speechC;
  };
  static inline Shared* shared_ = nullptr;

  static void SetUpTestSuite() {
    shared_ = new Shared;
    auto folder = qv::testing::MakeTempFolder("qv-e2e-");
    ASSERT_TRUE(folder) << folder.error().Message();
    shared_->folder = *folder;
    auto server = PulseServer::Start({.microphone = qv::testing::PulseServerOptions::Microphone::kNone});
    ASSERT_TRUE(server) << server.error().Message();
    shared_->pulse = std::move(*server);
    auto feed = shared_->pulse->LoadModule("module-null-sink", {"sink_name=qv_feed", "rate=48000", "channels=3",
                                                                "channel_map=front-left,front-right,front-center",
                                                                "norewinds=1",
                                                                "sink_properties=device.description=Speakers"});
    ASSERT_TRUE(feed) << feed.error().Message();
    shared_->micModules = {{"qv_mic1", std::nullopt}, {"qv_mic2", std::nullopt}};
    PlugMicrophones();
    // Utterances well apart in sound, so each matches only itself.
    shared_->speechA = Say("a", "The quick brown fox jumps over the lazy dog", "30");
    shared_->speechB = Say("b", "Seven silver spoons shimmer in the morning", "80");
    shared_->speechC = Say("c", "Remote colleague speaking about budgets and plans", "50");
  }

  static void TearDownTestSuite() {
    if (!shared_) return;
    shared_->pulse.reset();
    std::error_code ec;
    fs::remove_all(shared_->folder, ec);
    delete shared_;
    shared_ = nullptr;
  }

  // Loads the microphones that are not plugged in.
  static void PlugMicrophones() {
    for (auto& [name, module] : shared_->micModules) {
      if (module) continue;
      const std::string channel = name == "qv_mic1" ? "front-left" : "front-right";
      auto source = shared_->pulse->LoadModule(
          "module-remap-source", {"source_name=" + name, "master=qv_feed.monitor", "channels=1",
                                  "master_channel_map=" + channel, "channel_map=mono",
                                  "source_properties=device.description=" + name});
      ASSERT_TRUE(source) << source.error().Message();
      module = *source;
    }
  }

  static Speech Say(const std::string& name, const std::string& text, const char* pitch) {
    Speech s;
    const fs::path wav = shared_->folder / (name + ".wav");
    EXPECT_TRUE(qv::testing::RunAndCapture({"espeak-ng", "-p", pitch, "-w", wav.string(), text}, 30s));
    s.at48 = Decode(wav, 1, 48000);
    s.ref = Decode(wav, 1);
    s.ms = double(s.ref.size()) * 1000 / kRate;
    return s;
  }

  void SetUp() override {
    ASSERT_TRUE(shared_ && shared_->pulse) << "no PulseAudio server";
    PlugMicrophones();
    auto folder = qv::testing::MakeTempFolder("qv-e2e-");
    ASSERT_TRUE(folder) << folder.error().Message();
    root_ = *folder;
    // The settings file and logs of the session stay in the test's folder.
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    ::unsetenv("CONFIG_FILE");
    settingsValue_.storage.recordings_folder = (root_ / "recordings").string();
    settingsValue_.channels.auto_connect_new_devices = true;
    settingsValue_.channels.devices = {
        {.enabled = false, .device_id = "{0.0.0.00000000}.qv_test_sink", .gain = 1}};
    settingsValue_.auth_key = kKey;
  }

  void TearDown() override {
    if (HasFailure() && getenv("QV_E2E_LOG")) {
      std::ofstream(getenv("QV_E2E_LOG")) << log_.Text();
    }
    manager_.reset();
    bus_.reset();
    if (background_) (void)background_->Stop();
    background_.reset();
    if (uploaders_) (void)uploaders_->Shutdown();
    if (recordings_) recordings_->Stop();
    if (settings_) settings_->Stop();
    if (grpc_) (void)grpc_->Close();
    server_.reset();
    players_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const Speech& speechA() const { return shared_->speechA; }
  const Speech& speechB() const { return shared_->speechB; }
  const Speech& speechC() const { return shared_->speechC; }
  PulseServer& pulse() const { return *shared_->pulse; }

  // Unplugs a microphone ("qv_mic1" or "qv_mic2"); the next test gets it back.
  void Unplug(const std::string& name) {
    auto& module = shared_->micModules.at(name);
    ASSERT_TRUE(module);
    ASSERT_TRUE(pulse().UnloadModule(*module));
    module.reset();
  }

  // The feed: each utterance at its start (ms) on its channel (0, 1: the
  // microphones; 2: the system sound), as s16le for paplay, scaled by `gain`
  // (clipped to full scale).
  fs::path Feed(const std::vector<std::tuple<const Speech*, double, int>>& parts, double totalMs,
                double gain = 1.0) {
    const size_t frames = size_t(totalMs * 48);
    std::vector<int16_t> pcm(frames * 3, 0);
    for (const auto& [speech, atMs, channel] : parts) {
      const size_t first = size_t(atMs * 48);
      for (size_t i = 0; i < speech->at48.size() && first + i < frames; ++i) {
        pcm[(first + i) * 3 + channel] =
            int16_t(std::clamp(double(speech->at48[i]) * gain, -1.0, 1.0) * 30000);
      }
    }
    const fs::path raw = root_ / "feed.raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    return raw;
  }

  // Plays the feed now; returns the wall-clock start in Unix ms. The player
  // keeps 100 ms buffered in the server: with less, a loaded machine starves
  // it, and every gap it leaves moves the rest of the feed later (0.5 s over
  // 5 s seen with a 20 ms buffer).
  int64_t Play(const fs::path& raw) {
    const int64_t at = NowMs();
    auto child = pulse().StartPaplay(raw, "qv_feed", {"--channels=3", "--channel-map=front-left,front-right,front-center", "--latency-msec=100"});
    EXPECT_TRUE(child) << child.error().Message();
    if (child) players_.push_back(std::move(*child));
    return at;
  }

  // The recording server on a free port of 127.0.0.1, taking kKey; the
  // settings point at it. Not yet listening unless `listening`.
  void StartServer(bool listening = true) {
    server_ = std::make_unique<RecordingServer>(
        qv::tools::recording_server::ServerOptions{.storage_dir = root_ / "server"});
    ASSERT_TRUE(server_->Start());
    server_->AcceptKey(kKey, "{}");
    settingsValue_.grpc_url = "http://" + server_->Address();
    if (!listening) server_->Stop();
  }

  // Settings, registry and manager; with `online` also the recording server,
  // the connection and the uploader manager (a server made by StartServer
  // before stays as it is).
  void StartServices(bool online, RecordingManagerDeps deps = {}) {
    if (online) {
      if (!server_) StartServer();
      grpc_ = std::make_shared<grpc::GrpcConnectionManager>(
          grpc::GrpcConfig{.GrpcURL = settingsValue_.grpc_url, .AuthKey = std::string(kKey)});
      uploaders_ = std::make_shared<uploader::UploaderManager>();
    }
    settings_ = ::qv::common::NewSettingsService(settingsValue_, settingsClock_ ? settingsClock_ : SystemClock());
    recordings_ = info::NewRecordings(settings_);
    ASSERT_TRUE(recordings_->Start());
    if (online) uploaders_->Initialize(recordings_, grpc_, settings_->Get());
    manager_ = NewRecordingManager(recordings_, uploaders_, background_, settings_, bus_, std::move(deps));
  }

  // Waits until `devices` devices record and the capture layer has stopped
  // reshuffling them (a new microphone restarts the others once).
  bool DevicesSettled(int devices = 3) {
    size_t seen = 0;
    auto quietSince = std::chrono::steady_clock::now();
    return Eventually([&] {
      const int changes = log_.Count("[multi_record.MultiAudioRecorder] Device ");
      if (size_t(changes) != seen) {
        seen = size_t(changes);
        quietSince = std::chrono::steady_clock::now();
      }
      const int live = log_.Count("[multi_record.MultiAudioRecorder] Device added") -
                       log_.Count("[multi_record.MultiAudioRecorder] Device removed");
      return live >= devices && std::chrono::steady_clock::now() - quietSince > 800ms;
    });
  }

  // The registered files of the recording, by device name.
  std::map<std::string, info::RecordingFileInfo> Files(RecordingLocalID id) {
    std::map<std::string, info::RecordingFileInfo> files;
    for (const auto& f : recordings_->Get(id)->GetSnapshot().files) {
      if (f.info) files[f.info->device_name] = f;
    }
    return files;
  }

  // Checks that the server's copy of every registered file of `id` is the
  // local file byte for byte, and that the upload ended with one
  // uploadingComplete naming every file, after which the record's server
  // status is "completed".
  void ExpectUploadedByteForByte(RecordingLocalID id, std::chrono::seconds limit = 60s) {
    ASSERT_TRUE(server_);
    std::optional<int64_t> serverId;
    ASSERT_TRUE(Eventually([&] {
      serverId = recordings_->Get(id)->GetSnapshot().recording_id;
      return serverId.has_value();
    }, limit)) << "the server never gave the recording an id";
    const fs::path folder = recordings_->GetLocalPath(id);
    const auto files = recordings_->Get(id)->GetSnapshot().files;
    for (const auto& f : files) {
      const std::string name = f.info->filename;
      ASSERT_TRUE(Eventually([&] {
        auto stored = server_->File(*serverId, name);
        return stored && stored->complete;
      }, limit)) << "not uploaded: " << name;
      EXPECT_TRUE(server_->File(*serverId, name)->data == ReadAll(folder / name)) << name << " differs";
    }
    ASSERT_TRUE(Eventually([&] {
      return recordings_->Get(id)->GetSnapshot().server_status == info::ServerStatusCompleted;
    }, limit)) << "server status " << recordings_->Get(id)->GetSnapshot().server_status;
    // The uploader that sent it is gone once it completed: nothing more comes.
    ASSERT_TRUE(Eventually([&] { return !uploaders_->HasUploaderFor(id); }));
    const auto completes = server_->Calls("uploadingComplete");
    ASSERT_EQ(completes.size(), 1u);
    const auto request = completes[0].Request<qv_recorder::UploadingCompleteProto>();
    EXPECT_EQ(request.recording_id(), *serverId);
    EXPECT_EQ(size_t(request.files_size()), files.size());
  }

  fs::path root_;
  qv::testing::LogCapture log_;
  std::vector<qv::testing::ChildProcess> players_;
  ::qv::common::RecorderSettings settingsValue_;
  std::shared_ptr<Clock> settingsClock_;  // the settings' debounce clock; the system clock when null
  std::unique_ptr<RecordingServer> server_;
  std::shared_ptr<::qv::common::SettingsService> settings_;
  std::shared_ptr<info::Recordings> recordings_;
  std::shared_ptr<grpc::GrpcConnectionManager> grpc_;
  std::shared_ptr<uploader::UploaderManager> uploaders_;
  std::shared_ptr<uploader::BackgroundUploadService> background_;
  std::shared_ptr<service::eventbus::EventBus> bus_;  // none unless a test makes one
  std::shared_ptr<RecordingManager> manager_;
};

}  // namespace qv::recorder::e2e
