// Whole sessions with the real components a user meets (see
// recording_e2e_fixture.h): screen video under Xvfb beside the audio, a
// session started offline or with the server unreachable and uploaded once
// the server is there, and a microphone's new gain reaching the settings file.
#include <nlohmann/json.hpp>

#include "recorder/recording_e2e_fixture.h"
#include "recorder/uploader/background_upload_service.h"
#include "testing/clock/fake_clock.h"
#include "testing/xvfb/xvfb.h"

namespace qv::recorder::e2e {
namespace {

// The time of a video's last picture plus one picture at 30 per second,
// decoded from the file.
double VideoSeconds(const fs::path& file) {
  auto out = qv::testing::RunAndCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=pts_time", "-of", "csv=p=0", file.string()},
                                        30s);
  if (!out) {
    ADD_FAILURE() << out.error().Message();
    return 0;
  }
  double last = -1;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = std::max(last, std::stod(line));
  }
  return last + 1.0 / 30;
}

class ScreenEndToEndTest : public RecordingEndToEndTest {
 protected:
  static void SetUpTestSuite() {
    RecordingEndToEndTest::SetUpTestSuite();
    auto x = qv::testing::Xvfb::Start({.width = 320, .height = 240});
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = x->release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
    RecordingEndToEndTest::TearDownTestSuite();
  }

  // Paints the display a new colour, so the video has pictures that differ.
  static void Paint(const char* colour) {
    EXPECT_TRUE(qv::testing::RunAndCapture({"xsetroot", "-solid", colour}));
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb_) << "no X server";
    RecordingEndToEndTest::SetUp();
    settingsValue_.video_recording.start_by_default = true;
    deps_.newScreenRecorder = NewX11ScreenRecorderFactory();
  }

  static inline qv::testing::Xvfb* xvfb_ = nullptr;
  RecordingManagerDeps deps_;
};

// The session's screen video is registered beside the merged audio, plays
// for the session's length and reaches the server byte for byte with it.
TEST_F(ScreenEndToEndTest, VideoIsRegisteredPlaysAndUploads) {
  StartServices(true, deps_);
  ASSERT_TRUE(manager_->StartRecording(false));
  const RecordingLocalID id = manager_->GetCurrentRecordingID();
  EXPECT_TRUE(manager_->IsScreencastActive());
  ASSERT_TRUE(log_.WaitFor("[RecordingManager] Added video file: ", 1, 5s));
  ASSERT_TRUE(DevicesSettled());
  // A few seconds of changing pictures while microphone 1 speaks.
  const double totalMs = 300 + speechA().ms + 500;
  const int64_t played = Play(Feed({{&speechA(), 300, 0}}, totalMs));
  for (const char* colour : {"red", "green", "blue", "yellow", "white"}) {
    Paint(colour);
    SleepUntilMs(NowMs() + int64_t(totalMs / 5));
  }
  SleepUntilMs(played + int64_t(totalMs));
  ASSERT_TRUE(server_->WaitForCalls("upload", 2, 10s)) << "the video does not upload while it grows";
  ASSERT_TRUE(manager_->StopRecording());
  EXPECT_FALSE(manager_->IsScreencastActive());

  const auto snap = recordings_->Get(id)->GetSnapshot();
  auto files = Files(id);
  ASSERT_EQ(files.size(), 2u) << "merged and screencast";
  const auto& video = files.at("screencast");
  EXPECT_EQ(video.info->file_type, "video");
  EXPECT_FALSE(video.recording_in_progress);
  EXPECT_NE(video.upload_status, "error");
  EXPECT_GT(video.frame_count, 0);
  EXPECT_TRUE(video.info->filename.ends_with("_screen.webm")) << video.info->filename;
  const fs::path path = recordings_->GetLocalPath(id) / video.info->filename;
  EXPECT_EQ(video.file_size, int64_t(fs::file_size(path)));
  const auto probe = Probe(path);
  EXPECT_EQ(probe.at("codec_name"), "vp9");
  EXPECT_EQ(probe.at("width"), "320");
  EXPECT_EQ(probe.at("height"), "240");
  // It plays every registered picture at 30 a second (the file only grows
  // while it is written, so its header names no duration: the last
  // picture's time is its length), for as long as it was recorded. On a
  // loaded machine ffmpeg takes the pictures more slowly than they are due
  // and the recorder's pace drops the ticks it missed: the video is shorter
  // than the session (seen: 17 pictures a second with the load at four
  // times the cores), so it is held to at least 40% of it here.
  const double recorded = double(*snap.end_time_ms - video.info->on_device_start_time_ms) / 1000;
  const double seconds = VideoSeconds(path);
  std::printf("video %.2f s of %.2f s recorded, %lld pictures\n", seconds, recorded, (long long)video.frame_count);
  EXPECT_NEAR(seconds, double(video.frame_count) / 30, 0.1);
  EXPECT_LE(seconds, recorded + 0.5);
  EXPECT_GE(seconds, recorded * 0.4);
  EXPECT_FALSE(files.at("merged").recording_in_progress);
  ExpectUploadedByteForByte(id);
}

// A display that cannot be recorded leaves the audio session running: the
// start only logs it, StartScreencast says it failed, the audio records on
// and is the one file uploaded.
TEST_F(ScreenEndToEndTest, ScreenFailureKeepsTheAudioSession) {
  settingsValue_.video_recording.selected_monitor = 5;  // Xvfb has one
  StartServices(true, deps_);
  ASSERT_TRUE(manager_->StartRecording(false));
  const RecordingLocalID id = manager_->GetCurrentRecordingID();
  EXPECT_EQ(log_.Count("[RecordingManager] Failed to create screen recorder: ") +
                log_.Count("[RecordingManager] Failed to start screen recorder: "),
            1);
  EXPECT_FALSE(manager_->IsScreencastActive());
  ASSERT_TRUE(DevicesSettled());
  const double totalMs = 300 + speechA().ms + 500;
  const int64_t played = Play(Feed({{&speechA(), 300, 0}}, totalMs));
  auto again = manager_->StartScreencast();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "failed to start screencast");
  EXPECT_TRUE(manager_->IsRecording());
  SleepUntilMs(played + int64_t(totalMs));
  EXPECT_TRUE(manager_->IsRecording());
  ASSERT_TRUE(manager_->StopRecording());

  auto files = Files(id);
  ASSERT_EQ(files.size(), 1u);
  const fs::path merged = recordings_->GetLocalPath(id) / files.at("merged").info->filename;
  const auto left = Channel(Decode(merged, 2), 0);
  EXPECT_GT(BestLag(left, speechA().ref, 0, 1e9).score, 0.3) << "the speech is not in the audio";
  ExpectUploadedByteForByte(id);
}

class OfflineEndToEndTest : public RecordingEndToEndTest {
 protected:
  // A short session with speech on microphone 1; returns its id.
  RecordingLocalID RecordSpeech(bool offline) {
    EXPECT_TRUE(manager_->StartRecording(offline));
    const RecordingLocalID id = manager_->GetCurrentRecordingID();
    EXPECT_TRUE(DevicesSettled());
    const double totalMs = 300 + speechA().ms + 1000;
    const int64_t played = Play(Feed({{&speechA(), 300, 0}}, totalMs));
    SleepUntilMs(played + int64_t(totalMs));
    EXPECT_TRUE(manager_->StopRecording());
    return id;
  }

  // The session's files are complete on disk: closed and playable.
  void ExpectRecordedLocally(RecordingLocalID id) {
    auto files = Files(id);
    ASSERT_EQ(files.size(), 1u);
    const auto& merged = files.at("merged");
    EXPECT_FALSE(merged.recording_in_progress);
    const fs::path path = recordings_->GetLocalPath(id) / merged.info->filename;
    EXPECT_EQ(merged.file_size, int64_t(fs::file_size(path)));
    EXPECT_EQ(Probe(path).at("codec_name"), "opus");
    EXPECT_GT(DecodedSeconds(path), 3);
  }

  void StartBackgroundQueue() {
    background_ = uploader::NewBackgroundUploadService(settings_, recordings_, uploaders_);
    ASSERT_TRUE(background_->Start());
    background_->TriggerUpload();
  }
};

// Started offline: no uploader, nothing reaches the server; the session
// completes locally, and once the server is there the background queue
// uploads it byte for byte.
TEST_F(OfflineEndToEndTest, OfflineStartUploadsFromTheBackgroundQueueLater) {
  StartServer(/*listening=*/false);
  StartServices(true);
  const RecordingLocalID id = RecordSpeech(/*offline=*/true);
  EXPECT_EQ(log_.Count("uploader=false"), 1);
  EXPECT_FALSE(uploaders_->HasUploaderFor(id));
  ExpectRecordedLocally(id);
  EXPECT_FALSE(recordings_->Get(id)->GetSnapshot().recording_id);

  ASSERT_TRUE(server_->Start());
  EXPECT_TRUE(server_->Calls().empty());
  StartBackgroundQueue();
  ExpectUploadedByteForByte(id);
}

// Started online while the server is unreachable: the session records as
// usual; its upload goes through once the server is there.
TEST_F(OfflineEndToEndTest, UnreachableServerAtStartUploadsOnceItIsThere) {
  StartServer(/*listening=*/false);
  StartServices(true);
  const RecordingLocalID id = RecordSpeech(/*offline=*/false);
  ExpectRecordedLocally(id);
  EXPECT_FALSE(recordings_->Get(id)->GetSnapshot().recording_id);

  ASSERT_TRUE(server_->Start());
  StartBackgroundQueue();
  ExpectUploadedByteForByte(id);
}

// A microphone's new gain (loud speech clips, automatic gain cuts at once)
// goes into the settings at once and into the file 1 s after the last
// report, the settings' debounce clock being a fake one moved by hand.
TEST_F(RecordingEndToEndTest, GainReachesTheSettingsFileOneSecondAfterTheLastReport) {
  auto clock = std::make_shared<qv::testing::FakeClock>();
  settingsClock_ = clock;
  // Microphone 2 starts at gain 3: its speech clips at once.
  settingsValue_.channels.devices.push_back({.enabled = true, .device_id = kMic2, .gain = 3});
  StartServices(false);
  ASSERT_TRUE(manager_->StartRecording(true));
  ASSERT_TRUE(DevicesSettled());
  auto storedGain = [&]() -> float {
    for (const auto& d : settings_->Get().channels.devices) {
      if (d.device_id == kMic2) return d.gain;
    }
    return 0;
  };
  const double totalMs = 300 + speechB().ms + 500;
  const int64_t played = Play(Feed({{&speechB(), 300, 1}}, totalMs));
  ASSERT_TRUE(Eventually([&] { return storedGain() != 3; }, 20s)) << "no gain report for microphone 2";
  SleepUntilMs(played + int64_t(totalMs));
  ASSERT_TRUE(manager_->StopRecording());  // no report after this

  const float gain = storedGain();
  EXPECT_LT(gain, 3);
  EXPECT_GT(gain, 0);
  auto fileGain = [&]() -> std::optional<float> {
    auto path = ::qv::common::ConfigFilePath();
    if (!path || !fs::exists(*path)) return std::nullopt;
    const auto json = nlohmann::json::parse(ReadAll(*path), nullptr, false);
    if (json.is_discarded() || !json["channels"]["devices"].is_array()) return std::nullopt;
    for (const auto& d : json["channels"]["devices"]) {
      if (d["device_id"] == kMic2) return d["gain"].get<float>();
    }
    return std::nullopt;
  };
  EXPECT_NE(fileGain(), gain) << "written before its time";
  clock->Advance(999ms);
  EXPECT_NE(fileGain(), gain) << "written before 1 s had passed";
  clock->Advance(1ms);
  EXPECT_EQ(fileGain(), gain) << "not written 1 s after the last report";
  EXPECT_EQ(log_.Count("Settings updated (debounced)"), 1);
}

}  // namespace
}  // namespace qv::recorder::e2e
