// One timeline from the first word, measured on real recordings (see
// recording_e2e_fixture.h): a quiet tone plays on both microphones and the
// system sound from before the click on Record, then a train of clicks plays
// on all three at the same instant. Every file is decoded, placed on the
// recording's timeline by its registered offset (or, for the merged mode's
// raw files, which are not registered, by the offset in its name) and its
// clicks located:
//  - the same click lies within 5 ms in every track (the merged file's two
//    channels, every device's own file);
//  - the tone is in every track from at most 200 ms after the registered
//    start (or from when a plain recording started at the click got its
//    first audio, when the server gave it none before);
//  - no track is shorter than 1 s (nothing restarted at start);
//  - the merged file is as long as the session (within 50 ms).
// Each case runs on an otherwise idle recorder and with four busy loops on
// the recorder's cores.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>

#include "recorder/recording_e2e_fixture.h"

namespace qv::recorder::e2e {
namespace {

constexpr int kAt = 48000;             // analysis rate of this test: clicks need every sample
constexpr double kToneAmp = 0.05;      // the tone: well below the click threshold
constexpr double kClickAmp = 0.9;
constexpr double kClickThreshold = 0.4;
constexpr double kFirstClickMs = 3000;  // from the feed's start
constexpr double kClickEveryMs = 400;
constexpr int kClicks = 10;
constexpr double kRecordAtMs = 600;     // the click on Record, from the feed's start

struct Case {
  const char* name;
  bool perDeviceMode;  // else merged, with the raw per-device files
  const char* codecs;  // "opus-vp9" or "aac-h264"
  bool busy;
};

// Spins on every core the process may use until destroyed, beside the
// recorder's threads.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, cpu = cpus[size_t(i) % cpus.size()]] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyLoops() { stop_.store(true); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

// One track on the recording's timeline.
struct Track {
  std::string what;
  double offsetMs = 0;        // where its first sample lies after the registered start
  std::vector<float> samples;  // mono at kAt
};

// The first sample of each click: the first one above the threshold after at
// least 100 ms below it.
std::vector<double> ClickTimesMs(const Track& t) {
  std::vector<double> out;
  int64_t lastLoud = -kAt;
  for (size_t i = 0; i < t.samples.size(); ++i) {
    if (std::abs(t.samples[i]) < kClickThreshold) continue;
    if (int64_t(i) - lastLoud > kAt / 10) out.push_back(t.offsetMs + double(i) * 1000 / kAt);
    lastLoud = int64_t(i);
  }
  return out;
}

// Where the tone begins: the first sample of a 10 ms stretch that carries it.
double ToneStartMs(const Track& t) {
  const size_t win = kAt / 100;
  for (size_t i = 0; i + win <= t.samples.size(); i += win / 2) {
    double peak = 0;
    for (size_t j = i; j < i + win; ++j) peak = std::max(peak, double(std::abs(t.samples[j])));
    if (peak > kToneAmp / 2) return t.offsetMs + double(i) * 1000 / kAt;
  }
  return 1e9;
}

// "00-00-01-234_mic_x.flac" -> 1234.
double NameOffsetMs(const std::string& name) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(name.c_str(), "%d-%d-%d-%d_", &h, &m, &s, &ms) != 4) return -1;
  return double(((h * 60 + m) * 60 + s) * 1000 + ms);
}

class AlignmentTest : public RecordingEndToEndTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The tone on all three channels for the whole feed, and the clicks.
  fs::path ClickFeed(double totalMs) {
    const size_t frames = size_t(totalMs * 48);
    std::vector<int16_t> pcm(frames * 3, 0);
    for (size_t i = 0; i < frames; ++i) {
      const double tone = kToneAmp * std::sin(2 * M_PI * 330.0 * double(i) / 48000);
      for (int c = 0; c < 3; ++c) pcm[i * 3 + size_t(c)] = int16_t(tone * 30000);
    }
    for (int k = 0; k < kClicks; ++k) {
      const size_t first = size_t((kFirstClickMs + k * kClickEveryMs) * 48);
      for (size_t i = first; i < first + 48 && i < frames; ++i) {
        for (int c = 0; c < 3; ++c) pcm[i * 3 + size_t(c)] = int16_t(kClickAmp * 30000);
      }
    }
    const fs::path raw = root_ / "clicks.raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    return raw;
  }
};

TEST_P(AlignmentTest, TheSameClickLiesAtTheSameMomentInEveryTrack) {
  const Case c = GetParam();
  settingsValue_.channels.mode = c.perDeviceMode ? ::qv::common::PER_DEVICE : settingsValue_.channels.mode;
  settingsValue_.channels.record_per_device = !c.perDeviceMode;
  settingsValue_.video_recording.codecs = c.codecs;
  StartServices(false);

  std::optional<BusyLoops> busy;
  if (c.busy) busy.emplace(4);
  const double totalMs = kFirstClickMs + kClicks * kClickEveryMs + 600;
  Play(ClickFeed(totalMs));
  // The feed's timeline starts when the server plays it, not when the player
  // was started (which takes a while on a busy machine).
  ASSERT_TRUE(pulse().WaitForCount("sink-inputs", 1));
  const int64_t played = NowMs();
  SleepUntilMs(played + int64_t(kRecordAtMs));
  // The reference: a plain recording of a microphone started at the click,
  // and when its first audio reached its file. Before then the server gave
  // no client anything to record.
  const fs::path refFile = root_ / "reference.raw";
  auto reference = pulse().StartParecord("qv_mic1", refFile, {"--channels=1", "--latency-msec=10"});
  ASSERT_TRUE(reference) << reference.error().Message();
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<double> referenceMs{-1};
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested() && std::chrono::steady_clock::now() - t0 < 5s) {
      std::error_code ec;
      if (fs::file_size(refFile, ec) > 0 && !ec) {
        referenceMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(manager_->StartRecording(true));
  const double startMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const RecordingLocalID id = manager_->GetCurrentRecordingID();
  SleepUntilMs(played + int64_t(totalMs) + 500);
  const int64_t stopAt = NowMs();
  ASSERT_TRUE(manager_->StopRecording());
  busy.reset();

  // Every track on the registered timeline.
  const fs::path folder = recordings_->GetLocalPath(id);
  std::vector<Track> tracks;
  double mergedMs = -1;
  for (const auto& [device, f] : Files(id)) {
    const fs::path path = folder / f.info->filename;
    const double offset = double(f.info->on_device_start_time_ms - id);
    if (device == "merged") {
      const auto stereo = Decode(path, 2, kAt);
      mergedMs = double(stereo.size() / 2) * 1000 / kAt;
      tracks.push_back({"merged left", offset, Channel(stereo, 0)});
      tracks.push_back({"merged right", offset, Channel(stereo, 1)});
    } else {
      if (c.perDeviceMode) {
        EXPECT_NEAR(NameOffsetMs(f.info->filename), offset, 2) << f.info->filename << ": name and record disagree";
      }
      tracks.push_back({f.info->filename, offset, Decode(path, 1, kAt)});
    }
  }
  if (!c.perDeviceMode) {
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() != ".flac") continue;
      const std::string name = e.path().filename().string();
      tracks.push_back({name, NameOffsetMs(name), Decode(e.path(), 1, kAt)});
    }
  }
  ASSERT_EQ(tracks.size(), c.perDeviceMode ? 3u : 5u);

  // Start-up restarts leave no stub tracks.
  for (const auto& t : tracks) {
    EXPECT_GE(double(t.samples.size()) / kAt, 1.0) << t.what << " is a stub";
  }
  // The tone from before the click is there from at most 200 ms after the
  // registered start, or, where the server itself gave the reference
  // recording its first audio later than that, from no later than it did.
  watch.join();
  reference->Stop();
  ASSERT_GE(referenceMs.load(), 0) << "the reference recording got nothing";
  // (A microphone's file starts with its noise suppressor settling, up to
  // some 60 ms of near-silence.)
  const double toneBound = std::max(200.0, referenceMs.load() + 100);
  for (const auto& t : tracks) EXPECT_LE(ToneStartMs(t), toneBound) << t.what << ": the first words are lost";

  // The same click at the same moment everywhere: each click of the first
  // track against the nearest one of every other track.
  std::vector<std::vector<double>> clicks;
  for (const auto& t : tracks) {
    clicks.push_back(ClickTimesMs(t));
    EXPECT_GE(clicks.back().size(), size_t(kClicks / 2)) << t.what << ": the clicks are not there";
  }
  double worst = 0;
  std::string worstWhat;
  for (const double at : clicks[0]) {
    for (size_t i = 1; i < tracks.size(); ++i) {
      double nearest = 1e9;
      for (const double other : clicks[i]) {
        if (std::abs(other - at) < std::abs(nearest)) nearest = other - at;
      }
      if (std::abs(nearest) > kClickEveryMs / 2) continue;  // not captured there
      if (std::abs(nearest) > std::abs(worst)) {
        worst = nearest;
        worstWhat = tracks[i].what + " against " + tracks[0].what;
      }
    }
  }
  // The server gives the three devices the same sound at the same moment
  // (see the fixture), so every track has it within half a packet.
  EXPECT_LE(std::abs(worst), 5) << worstWhat;
  // The merged file covers the session: from the registered start to the
  // stop, give or take the last packets in flight when it stopped.
  if (!c.perDeviceMode) {
    EXPECT_NEAR(mergedMs, double(stopAt - id), 50);
  }

  std::printf("[%s] StartRecording %.0f ms; reference's first audio %.0f ms; worst click offset %.1f ms (%s);",
              c.name, startMs, referenceMs.load(), worst, worstWhat.c_str());
  for (size_t i = 0; i < tracks.size(); ++i) {
    std::printf(" %s: tone at %.0f ms, %zu clicks, first at %.1f ms;", tracks[i].what.c_str(), ToneStartMs(tracks[i]),
                clicks[i].size(), clicks[i].empty() ? -1.0 : clicks[i][0]);
  }
  if (!c.perDeviceMode) std::printf(" merged %.0f ms for %lld ms", mergedMs, (long long)(stopAt - id));
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, AlignmentTest,
                         ::testing::Values(Case{"merged_opus_quiet", false, "opus-vp9", false},
                                           Case{"merged_opus_busy", false, "opus-vp9", true},
                                           Case{"per_device_opus_quiet", true, "opus-vp9", false},
                                           Case{"per_device_opus_busy", true, "opus-vp9", true},
                                           Case{"per_device_aac_quiet", true, "aac-h264", false},
                                           Case{"per_device_aac_busy", true, "aac-h264", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::recorder::e2e
