// A recording written by the writers with Debian's ffmpeg and uploaded live to
// the recording test server: a file whose ffmpeg is killed mid-recording goes
// on in the next file, and a device that never delivers a block holds neither
// the recording nor its upload.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc/connection_manager.h"
#include "recorder/info/recordings.h"
#include "recorder/uploader/uploader.h"
#include "recorder/uploader/uploader_test_fixture.h"
#include "recorder/writer/audio_writer.h"
#include "recorder/writer/multi_writer.h"
#include "testing/log_capture/log_capture.h"
#include "tools/recording_server/recording_server.h"

namespace qv::recorder::writer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::recording_server::RecordingServer;
namespace ut = uploader::test;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

multi_record::AudioData Tone(int channels, int64_t& frame) {
  std::vector<float> s(static_cast<size_t>(960 * channels));
  for (int i = 0; i < 960; ++i, ++frame) {
    for (int c = 0; c < channels; ++c) {
      s[static_cast<size_t>(i * channels + c)] = 0.2f * static_cast<float>(((frame / 50) % 2) * 2 - 1);
    }
  }
  return {"dev", 0, multi_record::MakeSampleBlock(std::move(s))};
}

std::optional<info::RecordingFileInfo> FileIn(const info::RecordingInfoManager& rim, const std::string& name) {
  for (const auto& f : rim.GetSnapshot().files) {
    if (f.info && f.info->filename == name) return f;
  }
  return std::nullopt;
}

// The merged file's ffmpeg is killed mid-recording: merged.ogg leaves the
// recording state at once with what it holds, the stream goes on in
// merged_2.ogg (everything after the kill), and both go up byte for byte in
// one completed upload; a device that never delivers leaves nothing.
TEST(WriterUploadEndToEndTest, KilledFFmpegContinuesInTheNextFileAndSilentFilesHoldNothingUp) {
  ut::UseUtc();
  qv::testing::LogCapture log;
  ut::TempDir dir;
  RecordingServer server;
  ASSERT_TRUE(server.Start());
  auto conn = std::make_shared<grpc::GrpcConnectionManager>(
      grpc::GrpcConfig{.GrpcURL = "http://" + server.Address(), .AuthKey = std::string("key")});
  auto settings = std::make_shared<ut::TestSettings>();
  settings->Modify([&](qv::common::RecorderSettings& s) {
    s.storage.recordings_folder = (dir.path() / "recordings").string();
    s.upload.chunk_size = 4096;
    s.upload.in_flight_queue_size = 16384;
  });
  // The uploader's time runs five times faster than real time: its 30 s
  // no-growth rule would stop the recording within 6 s of a file left
  // "being recorded" without growing.
  auto clock = std::make_shared<qv::testing::FakeClock>();
  auto recordings = info::NewRecordings(settings, clock);
  ASSERT_TRUE(recordings->Start());
  const int64_t id = clock->NowUnixMilli();
  auto rim = recordings->Add(id, {}).value();
  auto up = uploader::NewUploader(conn, recordings, settings->Get(), clock);
  std::atomic<int> completed{0}, stop_requests{0};
  up->OnCompleted([&](info::RecordingLocalID) { ++completed; });
  up->OnStopRecording([&] { ++stop_requests; });
  ASSERT_TRUE(up->StartUpload(id));
  auto pump = std::make_unique<ut::ClockPump>(clock, 10ms, 2ms);

  // The writers run on real time with the real ffmpeg.
  auto mw = NewMultiWriter();
  std::atomic<int> fatal{0};
  mw->SetOnFatalError([&](const std::string&, const Error&) { ++fatal; });
  ASSERT_TRUE(mw->Start(rim->GetFolderPath().string(), "opus", rim));
  auto merged = mw->AddDevice({.DeviceID = "merged", .Name = "merged", .Channels = 2, .SampleRate = 48000});
  auto silent = mw->AddDevice({.DeviceID = "m-silent", .Name = "Silent Mic", .Channels = 1, .SampleRate = 48000});
  const std::string silent_name = std::dynamic_pointer_cast<AudioWriter>(silent)->Info().FileName;

  int64_t merged_frame = 0;
  for (int i = 0; i < 50; ++i) merged->OnAudioData(Tone(2, merged_frame));
  ASSERT_TRUE(ut::Eventually([&] {
    std::error_code ec;
    return fs::file_size(rim->GetFolderPath() / "merged.ogg", ec) > 0 && !ec;
  }, 20s));
  pid_t pid = 0;
  for (const auto& line : log.Matching("Started ffmpeg process (pid=")) {
    if (line.find("merged.ogg") != std::string::npos) pid = std::atoi(line.substr(line.find("pid=") + 4).c_str());
  }
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(ut::Eventually([&] { return log.Contains("[AudioWriter] Encoder fatal error for merged.ogg"); }, 10s));
  // The recording never looks ended: a record without a file being
  // recorded gets its end time and its upload completes.
  EXPECT_EQ(rim->GetSnapshot().recording_status, "recording");

  for (int i = 0; i < 50; ++i) merged->OnAudioData(Tone(2, merged_frame));
  // Long before the stop the failed file leaves the recording state, once
  // the next one is registered.
  ASSERT_TRUE(ut::Eventually([&] {
    return FileIn(*rim, "merged_2.ogg").has_value() && !FileIn(*rim, "merged.ogg")->recording_in_progress;
  }, 20s));
  EXPECT_EQ(rim->GetSnapshot().recording_status, "recording");
  EXPECT_FALSE(rim->GetSnapshot().end_time_ms);
  std::printf("merged_2.ogg registered %lld ms after the kill\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
  ASSERT_TRUE(mw->Stop());
  rim->SetEndTime(clock->NowUnixMilli());

  ASSERT_TRUE(ut::Eventually([&] { return completed.load() == 1; }, 60s));
  EXPECT_EQ(stop_requests.load(), 0);
  EXPECT_EQ(fatal.load(), 0);  // one death is not the end
  EXPECT_EQ(server.CallCount("uploadingComplete"), 1u);
  const int64_t server_id = rim->GetSnapshot().recording_id.value_or(-1);
  for (const std::string name : {"merged.ogg", "merged_2.ogg"}) {
    SCOPED_TRACE(name);
    const auto stored = server.File(server_id, name);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->complete);
    EXPECT_FALSE(stored->data.empty());
    EXPECT_TRUE(stored->data == ReadAll(rim->GetFolderPath() / name));
  }
  // Every block went to one of the two files: what the killed ffmpeg had not
  // taken, and everything after the kill, is in the next file.
  const int first_frames = server.File(server_id, "merged.ogg")->frame_count.value_or(0);
  const int next_frames = server.File(server_id, "merged_2.ogg")->frame_count.value_or(0);
  EXPECT_EQ(first_frames + next_frames, 100 * 1920);
  EXPECT_GE(next_frames, 50 * 1920);
  // The silent device left nothing: no file, no entry.
  EXPECT_FALSE(FileIn(*rim, silent_name));
  EXPECT_FALSE(fs::exists(rim->GetFolderPath() / silent_name));
  const auto snapshot = rim->GetSnapshot();
  EXPECT_EQ(snapshot.files.size(), 2u);
  for (const auto& f : snapshot.files) EXPECT_FALSE(f.recording_in_progress) << f.info->filename;

  pump.reset();
  (void)up->StopUpload();
  recordings->Stop();
  (void)conn->Close();
}

}  // namespace
}  // namespace qv::recorder::writer
