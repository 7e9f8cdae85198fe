// Whole recordings in merged mode with the real components a user meets
// (see recording_e2e_fixture.h).
#include "recorder/recording_e2e_fixture.h"

namespace qv::recorder::e2e {
namespace {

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
  const double atA = 300, atC = atA + speechA().ms + 300, atB = atC + speechC().ms + 300;
  const int64_t played =
      Play(Feed({{&speechA(), atA, 0}, {&speechC(), atC, 2}, {&speechB(), atB, 1}}, atB + speechB().ms + 300));
  // The upload runs behind the growing file.
  ASSERT_TRUE(server_->WaitForCalls("upload", 1, 10s));
  SleepUntilMs(played + int64_t(atB + speechB().ms) + 500);
  Unplug("qv_mic1");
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
  const double lateA = late("microphone 1 on the left", left, speechA(), atA);
  const double lateC = late("system sound on the right", right, speechC(), atC);
  const double lateB = late("microphone 2 on the left", left, speechB(), atB);
  EXPECT_NEAR(lateA, lateC, 750);
  EXPECT_NEAR(lateB, lateC, 750);
  std::printf("late: microphone 1 %.0f ms, system sound %.0f ms, microphone 2 %.0f ms\n", lateA, lateC, lateB);
  if (HasFailure()) {
    for (const auto& l : log_.Matching("[Merger] Active m")) std::printf("%s\n", l.c_str());
  }
  ExpectUploadedByteForByte(id);
}

}  // namespace
}  // namespace qv::recorder::e2e
