// Whole recordings with the real components a user meets: a private
// PulseAudio server whose microphones and speakers carry synthetic speech
// (espeak-ng through paplay), Debian's ffmpeg, and the recording test server
// on 127.0.0.1 taking the upload while the session records.
//
// One paplay stream of three channels keeps every utterance on one clock:
// the stream goes to a null sink, "qv_feed"; its first two channels are the
// two microphones (a remapped source each, which the capture layer sees as a
// microphone), and the sink itself is the system sound (its monitor, down-mixed).
// The private server's own sink is on the black list.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "recorder/recording_manager.h"

#include "common/settings.h"
#include "grpc/connection_manager.h"
#include "testing/log_capture/log_capture.h"
#include "testing/pulse_server/child_process.h"
#include "testing/pulse_server/pulse_server.h"
#include "tools/recording_server/recording_server.h"

namespace qv::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::PulseServer;
using qv::tools::recording_server::RecordingServer;

constexpr int kRate = 4000;  // analysis rate: speech energy is well below 2 kHz
constexpr char kKey[] = "e2e-key";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file decoded to 32-bit float at `rate`, `channels` interleaved.
std::vector<float> Decode(const fs::path& file, int channels, int rate = kRate) {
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

std::vector<float> Channel(const std::vector<float>& stereo, int c) {
  std::vector<float> mono(stereo.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = stereo[2 * i + c];
  return mono;
}

struct Match {
  double lagMs = 0;  // where `ref` starts in the signal
  double score = 0;  // normalised correlation at that lag
};

// The lag (in the signal, from `fromMs` to `toMs`) where `ref` matches best.
Match BestLag(const std::vector<float>& signal, const std::vector<float>& ref, double fromMs, double toMs) {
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
  void SetUp() override {
    auto folder = qv::testing::MakeTempFolder("qv-e2e-");
    ASSERT_TRUE(folder) << folder.error().Message();
    root_ = *folder;
    auto server = PulseServer::Start({.microphone = qv::testing::PulseServerOptions::Microphone::kNone});
    ASSERT_TRUE(server) << server.error().Message();
    pulse_ = std::move(*server);
    auto feed = pulse_->LoadModule("module-null-sink", {"sink_name=qv_feed", "rate=48000", "channels=3",
                                                        "channel_map=front-left,front-right,front-center",
                                                        "sink_properties=device.description=Speakers"});
    ASSERT_TRUE(feed) << feed.error().Message();
    for (const auto& [name, channel] : {std::pair{"qv_mic1", "front-left"}, std::pair{"qv_mic2", "front-right"}}) {
      auto source = pulse_->LoadModule(
          "module-remap-source", {"source_name=" + std::string(name), "master=qv_feed.monitor", "channels=1",
                                  "master_channel_map=" + std::string(channel), "channel_map=mono",
                                  "source_properties=device.description=" + std::string(name)});
      ASSERT_TRUE(source) << source.error().Message();
      micModules_[name] = *source;
    }
    // Utterances well apart in sound, so each matches only itself.
    speechA_ = Say("a", "The quick brown fox jumps over the lazy dog", "30");
    speechB_ = Say("b", "Seven silver spoons shimmer in the morning", "80");
    speechC_ = Say("c", "Remote colleague speaking about budgets and plans", "50");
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
    if (manager_) manager_.reset();
    if (uploaders_) (void)uploaders_->Shutdown();
    if (recordings_) recordings_->Stop();
    if (settings_) settings_->Stop();
    if (grpc_) (void)grpc_->Close();
    server_.reset();
    pulse_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Speech Say(const std::string& name, const std::string& text, const char* pitch) {
    Speech s;
    const fs::path wav = root_ / (name + ".wav");
    EXPECT_TRUE(qv::testing::RunAndCapture({"espeak-ng", "-p", pitch, "-w", wav.string(), text}, 30s));
    s.at48 = Decode(wav, 1, 48000);
    s.ref = Decode(wav, 1);
    s.ms = double(s.ref.size()) * 1000 / kRate;
    return s;
  }

  // The feed: each utterance at its start (ms) on its channel (0, 1: the
  // microphones; 2: the system sound), as s16le for paplay.
  fs::path Feed(const std::vector<std::tuple<const Speech*, double, int>>& parts, double totalMs) {
    const size_t frames = size_t(totalMs * 48);
    std::vector<int16_t> pcm(frames * 3, 0);
    for (const auto& [speech, atMs, channel] : parts) {
      const size_t first = size_t(atMs * 48);
      for (size_t i = 0; i < speech->at48.size() && first + i < frames; ++i) {
        pcm[(first + i) * 3 + channel] = int16_t(std::clamp(speech->at48[i], -1.0f, 1.0f) * 30000);
      }
    }
    const fs::path raw = root_ / "feed.raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    return raw;
  }

  // Plays the feed now; returns the wall-clock start in Unix ms.
  int64_t Play(const fs::path& raw) {
    const int64_t at = NowMs();
    auto child = pulse_->StartPaplay(raw, "qv_feed", {"--channels=3", "--latency-msec=20"});
    EXPECT_TRUE(child) << child.error().Message();
    if (child) players_.push_back(std::move(*child));
    return at;
  }

  void StartServices(bool online) {
    if (online) {
      server_ = std::make_unique<RecordingServer>(
          qv::tools::recording_server::ServerOptions{.storage_dir = root_ / "server"});
      ASSERT_TRUE(server_->Start());
      server_->AcceptKey(kKey, "{}");
      settingsValue_.grpc_url = "http://" + server_->Address();
    }
    settings_ = ::qv::common::NewSettingsService(settingsValue_);
    recordings_ = info::NewRecordings(settings_);
    ASSERT_TRUE(recordings_->Start());
    if (online) {
      grpc_ = std::make_shared<grpc::GrpcConnectionManager>(
          grpc::GrpcConfig{.GrpcURL = settingsValue_.grpc_url, .AuthKey = std::string(kKey)});
      uploaders_ = std::make_shared<uploader::UploaderManager>();
      uploaders_->Initialize(recordings_, grpc_, settings_->Get());
    }
    manager_ = NewRecordingManager(recordings_, uploaders_, nullptr, settings_, nullptr);
  }

  int SetupCount() { return log_.Count("pipeline setup complete: "); }

  // Waits until the three devices record and the capture layer has stopped
  // reshuffling them (a new microphone restarts the others once).
  bool DevicesSettled(int devices = 3) {
    size_t seen = 0;
    auto quietSince = std::chrono::steady_clock::now();
    return Eventually([&] {
      const size_t n = log_.Lines().size();
      const int changes = log_.Count("[multi_record.MultiAudioRecorder] Device ");
      if (size_t(changes) != seen) {
        seen = size_t(changes);
        quietSince = std::chrono::steady_clock::now();
      }
      (void)n;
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

  // Checks that the server's copy of every file of `id` is the local file.
  void ExpectUploadedByteForByte(RecordingLocalID id) {
    ASSERT_TRUE(server_);
    std::optional<int64_t> serverId;
    ASSERT_TRUE(Eventually([&] {
      serverId = recordings_->Get(id)->GetSnapshot().recording_id;
      return serverId.has_value();
    }));
    const fs::path folder = recordings_->GetLocalPath(id);
    for (const auto& [device, f] : Files(id)) {
      const std::string name = f.info->filename;
      ASSERT_TRUE(Eventually([&] {
        auto stored = server_->File(*serverId, name);
        return stored && stored->complete;
      }, 60s)) << "not uploaded: " << name;
      EXPECT_TRUE(server_->File(*serverId, name)->data == ReadAll(folder / name)) << name << " differs";
    }
    ASSERT_TRUE(Eventually([&] { return server_->CallCount("uploadingComplete") >= 1; }, 60s));
    std::this_thread::sleep_for(300ms);  // a second report would come right after the first
    EXPECT_EQ(server_->CallCount("uploadingComplete"), 1u);
  }

  fs::path root_;
  qv::testing::LogCapture log_;
  std::unique_ptr<PulseServer> pulse_;
  std::map<std::string, uint32_t> micModules_;
  Speech speechA_, speechB_, speechC_;
  std::vector<qv::testing::ChildProcess> players_;
  ::qv::common::RecorderSettings settingsValue_;
  std::unique_ptr<RecordingServer> server_;
  std::shared_ptr<::qv::common::SettingsService> settings_;
  std::shared_ptr<info::Recordings> recordings_;
  std::shared_ptr<grpc::GrpcConnectionManager> grpc_;
  std::shared_ptr<uploader::UploaderManager> uploaders_;
  std::shared_ptr<RecordingManager> manager_;
};

// Merged mode, online: microphone 1 speaks, the remote side speaks,
// microphone 2 speaks, then microphone 1 is unplugged. The left channel carries each speaking
// microphone where it spoke, the right channel the system sound, all on the
// file's registered timeline, and the server holds the same file, taken while
// it was written.
TEST_F(RecordingEndToEndTest, MergedFollowsTheSpeakingMicrophoneAndUploadsWhileRecording) {
  settingsValue_.channels.record_per_device = false;
  StartServices(true);
  ASSERT_TRUE(manager_->StartRecording(false));
  const RecordingLocalID id = manager_->GetCurrentRecordingID();
  ASSERT_TRUE(DevicesSettled()) << "the three devices did not join";

  // A, then C, then B; then microphone 1 is unplugged and the session goes on.
  // (Unplugging a microphone restarts the others, which costs them a moment
  // of audio: nothing is measured across it.)
  const double atA = 300, atC = atA + speechA_.ms + 300, atB = atC + speechC_.ms + 300;
  const int64_t played =
      Play(Feed({{&speechA_, atA, 0}, {&speechC_, atC, 2}, {&speechB_, atB, 1}}, atB + speechB_.ms + 300));
  // The upload runs behind the growing file.
  ASSERT_TRUE(server_->WaitForCalls("upload", 1, 10s));
  while (NowMs() < played + int64_t(atB + speechB_.ms) + 500) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(pulse_->UnloadModule(micModules_["qv_mic1"]));
  ASSERT_TRUE(Eventually([&] {
    return log_.Count("[multi_record.DeviceDetector] Device REMOVED: ID={0.0.1.00000000}.qv_mic1") == 1;
  }));
  std::this_thread::sleep_for(500ms);  // recording on with one microphone
  ASSERT_TRUE(manager_->StopRecording());

  auto files = Files(id);
  ASSERT_EQ(files.size(), 1u);
  const auto& merged = files.at("merged");
  EXPECT_FALSE(merged.recording_in_progress);
  const fs::path path = recordings_->GetLocalPath(id) / merged.info->filename;
  auto probe = qv::testing::RunAndCapture(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate", "-of", "csv=p=0", path.string()});
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, "opus,48000,2\n");

  const auto stereo = Decode(path, 2);
  const auto left = Channel(stereo, 0), right = Channel(stereo, 1);
  // Each utterance where it was played on the file's registered timeline.
  // Playback and capture add their latency (paplay starting, the server's
  // buffers): 0.05 to 0.4 s measured. On a busy machine the capture layer
  // restarts devices whose clock seems to drift, and the merged stream then
  // places a device's audio up to 0.7 s away from the others (seen with two
  // runs at once on a loaded 8-core machine): within 1 s of where it was
  // played, and within 0.75 s of each other, counts here.
  const double origin = double(merged.info->on_device_start_time_ms);
  auto late = [&](const char* what, const std::vector<float>& signal, const Speech& speech, double at) {
    const double expected = double(played) + at - origin;
    const Match m = BestLag(signal, speech.ref, expected - 1000, expected + 1000);
    EXPECT_GT(m.score, 0.3) << what << " is not in its channel";
    EXPECT_GE(m.lagMs - expected, -50) << what;
    EXPECT_LE(m.lagMs - expected, 1000) << what;
    return m.lagMs - expected;
  };
  const double lateA = late("microphone 1 on the left", left, speechA_, atA);
  const double lateC = late("system sound on the right", right, speechC_, atC);
  const double lateB = late("microphone 2 on the left", left, speechB_, atB);
  EXPECT_NEAR(lateA, lateC, 750);
  EXPECT_NEAR(lateB, lateC, 750);
  std::printf("late: microphone 1 %.0f ms, system sound %.0f ms, microphone 2 %.0f ms\n", lateA, lateC, lateB);
  if (HasFailure()) {
    for (const auto& l : log_.Matching("[Merger] Active m")) std::printf("%s\n", l.c_str());
  }
  ExpectUploadedByteForByte(id);
}

}  // namespace
}  // namespace qv::recorder
