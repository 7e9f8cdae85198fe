// Whole recordings in merged mode with the real components a user meets
// (see recording_e2e_fixture.h).
#include "recorder/recording_e2e_fixture.h"

#include <signal.h>

#include <cstdio>

namespace qv::recorder::e2e {
namespace {

// Merged mode, online: microphone 1 speaks, the remote side speaks,
// microphone 2 speaks, then microphone 1 is unplugged. The left channel carries each speaking
// microphone where it spoke, the right channel the system sound, all on the
// file's registered timeline (the same words on both channels within 100 ms
// of each other), and the server holds the same file, taken while it was
// written.
TEST_F(RecordingEndToEndTest, MergedFollowsTheSpeakingMicrophoneAndUploadsWhileRecording) {
  settingsValue_.channels.record_per_device = false;
  StartServices(true);
  ASSERT_TRUE(manager_->StartRecording(false));
  const RecordingLocalID id = manager_->GetCurrentRecordingID();
  ASSERT_TRUE(DevicesSettled()) << "the three devices did not join";

  // A, then C, then B; then microphone 1 is unplugged and the session goes on.
  // (Unplugging a microphone restarts the others, which costs them a moment
  // of audio: nothing is measured across it.) The remote side also says C
  // into microphone 1 and B with microphone 2, so that the same words at the
  // same moment lie on both channels: the devices' timelines are compared by
  // them.
  const double atA = 300, atC = atA + speechA().ms + 300, atB = atC + speechC().ms + 300;
  const int64_t played = Play(Feed({{&speechA(), atA, 0},
                                    {&speechC(), atC, 2},
                                    {&speechC(), atC, 0},
                                    {&speechB(), atB, 1},
                                    {&speechB(), atB, 2}},
                                   atB + speechB().ms + 300));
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
  // buffers), and on a loaded machine paplay itself falls behind, so a later
  // utterance comes later than planned: within 1 s of where it was played
  // counts here. The same words on both channels must lie within 100 ms of
  // each other: the microphone and the system sound on one timeline.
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
  const double lateCLeft = late("microphone 1 on the left, with the system sound", left, speechC(), atC);
  const double lateB = late("microphone 2 on the left", left, speechB(), atB);
  const double lateBRight = late("system sound on the right, with microphone 2", right, speechB(), atB);
  EXPECT_NEAR(lateCLeft, lateC, 100) << "microphone 1 against the system sound";
  EXPECT_NEAR(lateB, lateBRight, 100) << "microphone 2 against the system sound";
  std::printf("late: microphone 1 %.0f ms, system sound %.0f ms, microphone 2 %.0f ms; same words: microphone 1 %.0f "
              "against system sound %.0f ms, microphone 2 %.0f against %.0f ms\n",
              lateA, lateC, lateB, lateCLeft, lateC, lateB, lateBRight);
  if (HasFailure()) {
    for (const auto& l : log_.Matching("[Merger] Active m")) std::printf("%s\n", l.c_str());
  }
  ExpectUploadedByteForByte(id);
}

// Merged mode, online: the merged file's ffmpeg is killed mid-recording. The
// session keeps recording, the stream goes on in merged_2.ogg (the words said
// after the kill are there, where they were said), and both files go up byte
// for byte in one completed upload.
TEST_F(RecordingEndToEndTest, MergedFFmpegKilledMidRecordingContinuesInTheNextFile) {
  settingsValue_.channels.record_per_device = false;
  StartServices(true);
  ASSERT_TRUE(manager_->StartRecording(false));
  const RecordingLocalID id = manager_->GetCurrentRecordingID();
  ASSERT_TRUE(DevicesSettled()) << "the three devices did not join";
  ASSERT_TRUE(server_->WaitForCalls("upload", 1, 10s));

  pid_t pid = 0;
  for (const auto& line : log_.Matching("Started ffmpeg process (pid=")) {
    if (line.find("merged.ogg") != std::string::npos) pid = std::atoi(line.substr(line.find("pid=") + 4).c_str());
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return log_.Contains("[AudioWriter] merged.ogg continues in merged_2.ogg"); }, 10s));
  const auto continued = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count();
  std::printf("the merged stream went on in merged_2.ogg %.0f ms after the kill\n", continued);
  // The next block finds the dead pipe (a block is due every 20 ms); the
  // bound only allows for a machine in trouble.
  EXPECT_LT(continued, 3000);
  EXPECT_TRUE(manager_->IsRecording());

  const double at = 300;
  const int64_t played = Play(Feed({{&speechA(), at, 0}}, at + speechA().ms + 300));
  SleepUntilMs(played + int64_t(at + speechA().ms) + 500);
  ASSERT_TRUE(manager_->StopRecording());

  std::optional<info::RecordingFileInfo> next;
  for (const auto& f : recordings_->Get(id)->GetSnapshot().files) {
    EXPECT_FALSE(f.recording_in_progress) << f.info->filename;
    if (f.info->filename == "merged_2.ogg") next = f;
  }
  ASSERT_TRUE(next) << "no file after the kill";
  const auto left = Channel(Decode(recordings_->GetLocalPath(id) / "merged_2.ogg", 2), 0);
  const double expected = double(played) + at - double(next->info->on_device_start_time_ms);
  const Match m = BestLag(left, speechA().ref, expected - 1000, expected + 1000);
  EXPECT_GT(m.score, 0.3) << "the words after the kill are not in the next file";
  EXPECT_GE(m.lagMs - expected, -50);
  EXPECT_LE(m.lagMs - expected, 1000);
  ExpectUploadedByteForByte(id);
}

}  // namespace
}  // namespace qv::recorder::e2e
