// Whole recordings in per-device mode with the real components a user meets
// (see recording_e2e_fixture.h): one file per device, in Opus and in AAC,
// each carrying its own device's sound on the session's timeline, all of them
// uploaded while they are written.
#include <mutex>

#include <fmt/format.h>

#include "recorder/recording_e2e_fixture.h"

namespace qv::recorder::e2e {
namespace {

struct CodecCase {
  const char* codecs;           // the codecs setting
  const char* codec;            // what ffprobe names the audio codec
  const char* speakerChannels;  // of the three-channel system sound's file
};

class PerDeviceEndToEndTest : public RecordingEndToEndTest, public ::testing::WithParamInterface<CodecCase> {
 protected:
  void CountSpeechEvents() {
    bus_ = std::make_shared<service::eventbus::EventBus>();
    (void)bus_->SubscribePrefix("speech:", [this](const service::eventbus::Event& e) {
      std::lock_guard lock(eventsMu_);
      events_[e.Name]++;
    });
  }
  // Lines of the capture layer that say it moved a device's audio on its
  // timeline (a gap filled, a stall or restart for drift, skips or jumps).
  int CaptureDisturbances() {
    return log_.Count("triggering stall") + log_.Count("Stream gap") + log_.Count("STALLED");
  }
  int Events(const std::string& name) {
    std::lock_guard lock(eventsMu_);
    return events_[name];
  }

  std::mutex eventsMu_;
  std::map<std::string, int> events_;
};

// Microphone 1 speaks, the remote side speaks, microphone 2 speaks: three
// files, each with its device's channels, the codec of the setting and the
// session's length, each utterance in its own device's file where it was
// played (on one timeline: the remote side's words, which every device
// hears, lie within 100 ms of each other by the files' registered starts),
// and the server holds every file byte for byte.
TEST_P(PerDeviceEndToEndTest, WritesAndUploadsOneFilePerDevice) {
  settingsValue_.channels.mode = ::qv::common::PER_DEVICE;
  settingsValue_.video_recording.codecs = GetParam().codecs;
  CountSpeechEvents();
  StartServices(true);
  ASSERT_TRUE(manager_->StartRecording(false));
  const RecordingLocalID id = manager_->GetCurrentRecordingID();
  ASSERT_TRUE(DevicesSettled()) << "the three devices did not join";

  const double atA = 300, atC = atA + speechA().ms + 300, atB = atC + speechC().ms + 300;
  // A second after the last word: playback and capture add their latency.
  const double totalMs = atB + speechB().ms + 1000;
  // The remote side is played on all three channels, microphone 1 and 2 on
  // the first and second: the system sound's file keeps all three.
  const int64_t played = Play(Feed(
      {{&speechA(), atA, 0}, {&speechC(), atC, 0}, {&speechC(), atC, 1}, {&speechC(), atC, 2}, {&speechB(), atB, 1}},
      totalMs));
  ASSERT_TRUE(server_->WaitForCalls("upload", 3, 10s)) << "the files do not upload while they grow";
  const int calmBefore = CaptureDisturbances();
  SleepUntilMs(played + int64_t(totalMs));
  ASSERT_TRUE(manager_->StopRecording());
  const int disturbances = CaptureDisturbances() - calmBefore;
  const auto snap = recordings_->Get(id)->GetSnapshot();
  ASSERT_TRUE(snap.end_time_ms);

  // One file per device; a device the capture layer restarted may have left
  // a short file beside its new one: the file that holds the device's speech
  // counts.
  const fs::path folder = recordings_->GetLocalPath(id);
  std::multimap<std::string, info::RecordingFileInfo> byDevice;
  for (const auto& f : snap.files) {
    ASSERT_TRUE(f.info);
    EXPECT_EQ(f.info->file_type, "audio");
    EXPECT_FALSE(f.recording_in_progress) << f.info->filename;
    byDevice.emplace(f.info->device_name, f);
  }
  struct Expect {
    std::string device;
    std::string channels;
    const Speech* speech;
    double at;
  };
  const std::vector<Expect> expected = {
      {"qv_mic1", "1", &speechA(), atA}, {"Speakers", GetParam().speakerChannels, &speechC(), atC}, {"qv_mic2", "1", &speechB(), atB}};
  // Where each utterance lies in its device's file, against where it was
  // played: playback (paplay starting, the server's buffers) and capture add
  // their latency, and on a loaded machine paplay itself falls behind, so a
  // later utterance comes later than planned. Each is held within -50 ms to
  // 1 s of its plan. The devices' timelines are compared on the one utterance
  // all three hear at once, the remote side: the files' registered starts
  // must place it within 100 ms across the devices. A device whose restart
  // cut its utterance has nothing to be measured by.
  std::map<std::string, double> late, remote;
  std::string report;
  for (const auto& e : expected) {
    ASSERT_TRUE(byDevice.contains(e.device)) << "no file for " << e.device << " among " << snap.files.size();
    Match best{0, -1}, bestRemote{0, -1};
    double bestLate = 0, remoteLate = 0;
    bool cut = false;
    for (auto [it, end] = byDevice.equal_range(e.device); it != end; ++it) {
      const auto& f = it->second;
      const fs::path path = folder / f.info->filename;
      const auto probe = Probe(path);
      EXPECT_EQ(probe.at("codec_name"), GetParam().codec) << f.info->filename;
      EXPECT_EQ(probe.at("sample_rate"), "48000") << f.info->filename;
      EXPECT_EQ(probe.at("channels"), e.channels) << f.info->filename;
      const auto mono = Decode(path, 1);
      // The file lasts from its registered start to the session's end.
      const double seconds = double(mono.size()) / kRate;
      const double expectedSeconds = double(*snap.end_time_ms - f.info->on_device_start_time_ms) / 1000;
      if (byDevice.count(e.device) == 1) {
        EXPECT_NEAR(seconds, expectedSeconds, 0.5) << f.info->filename;
        EXPECT_NEAR(std::stod(probe.at("duration")), seconds, 0.1) << f.info->filename;
      }
      const double startMs = double(f.info->on_device_start_time_ms - played);
      // A file started within either utterance misses part of it.
      const double from = std::min(e.at, atC), to = std::max(e.at + e.speech->ms, atC + speechC().ms);
      cut = cut || (startMs > from - 500 && startMs < to + 500);
      const double expectedMs = e.at - startMs;
      const Match m = BestLag(mono, e.speech->ref, expectedMs - 1000, expectedMs + 2000);
      if (m.score > best.score) {
        best = m;
        bestLate = m.lagMs - expectedMs;
      }
      const Match r = BestLag(mono, speechC().ref, atC - startMs - 1000, atC - startMs + 2000);
      if (r.score > bestRemote.score) {
        bestRemote = r;
        remoteLate = r.lagMs - (atC - startMs);
      }
    }
    report += fmt::format(" {} {:.0f} ms (score {:.2f}{}), remote side {:.0f} ms (score {:.2f});", e.device, bestLate,
                          best.score, cut ? ", restarted during its speech" : "", remoteLate, bestRemote.score);
    if (cut) continue;
    EXPECT_GT(best.score, disturbances ? 0.2 : 0.3) << e.device << " does not carry its speech";
    EXPECT_GE(bestLate, -50) << e.device;
    EXPECT_LE(bestLate, 1000) << e.device;
    late[e.device] = bestLate;
    if (bestRemote.score > 0.3) remote[e.device] = remoteLate;
  }
  std::printf("%s late:%s capture disturbances: %d\n", GetParam().codec, report.c_str(), disturbances);
  if (!disturbances) {
    EXPECT_EQ(late.size(), expected.size()) << "a device restarted without a word from the capture layer";
    EXPECT_EQ(remote.size(), expected.size()) << "the remote side is missing from a device's file";
  }
  for (const auto& [device, ms] : remote) {
    for (const auto& [other, otherMs] : remote) {
      EXPECT_NEAR(ms, otherMs, 100) << device << " against " << other << " on the remote side's words";
    }
  }
  // A microphone's file holds its own microphone only.
  for (auto [it, end] = byDevice.equal_range("qv_mic1"); it != end; ++it) {
    const auto mono = Decode(folder / it->second.info->filename, 1);
    const double expectedMs = double(played) + atB - double(it->second.info->on_device_start_time_ms);
    EXPECT_LT(BestLag(mono, speechB().ref, expectedMs - 1000, expectedMs + 1000).score, 0.2)
        << "microphone 2 is heard in microphone 1's file";
  }
  // Both sides reached the speech indicator, in either codec.
  EXPECT_TRUE(Eventually([&] { return Events("speech:start_mic") >= 1; }, 5s));
  EXPECT_TRUE(Eventually([&] { return Events("speech:start_mon") >= 1; }, 5s));

  ExpectUploadedByteForByte(id);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PerDeviceEndToEndTest,
                         ::testing::Values(CodecCase{"opus-vp9", "opus", "3"}, CodecCase{"aac-h264", "aac", "3"}),
                         [](const auto& info) { return std::string(info.param.codec); });

}  // namespace
}  // namespace qv::recorder::e2e
