// End to end through the uploader manager and the background queue: a live
// recording uploaded while its writers write, a second one interrupted by a
// crash mid-upload, and the restarted program finishing it from the records
// left on disk.
#include <gtest/gtest.h>

#include <algorithm>

#include "grpc/connection_manager.h"
#include "recorder/uploader/background_upload_service.h"
#include "recorder/uploader/uploader_manager.h"
#include "recorder/uploader/uploader_test_fixture.h"
#include "testing/fake_writer/fake_writer.h"
#include "testing/log_capture/log_capture.h"
#include "tools/recording_server/recording_server.h"

namespace qv::recorder::uploader {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::testing::FakeWriter;
using qv::testing::PatternBytes;
using tools::recording_server::RecordingServer;
using tools::recording_server::UploadScript;

// Copies the tree under `from` to `to` as it is now, while the registry may
// still be saving records: a save's temporary file that is renamed away
// between listing and copying is not part of what a crash leaves anyway.
void CopyAsOnDisk(const fs::path& from, const fs::path& to) {
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    const auto target = to / it->path().lexically_relative(from);
    if (it->is_directory(ec)) {
      fs::create_directories(target);
    } else if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) {
      ASSERT_EQ(ec, std::errc::no_such_file_or_directory) << it->path() << ": " << ec.message();
    }
  }
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the program's upload side over a recordings folder.
struct Program {
  Program(const std::shared_ptr<test::TestSettings>& settings, std::shared_ptr<grpc::GrpcClient> client,
          std::shared_ptr<Clock> clock) {
    recordings = info::NewRecordings(settings, clock);
    EXPECT_TRUE(recordings->Start());
    manager = std::make_shared<UploaderManager>(clock);
    manager->Initialize(recordings, client, settings->Get());
    queue = NewBackgroundUploadService(settings, recordings, manager, clock);
    queue->SetGrpcClient(client);
    EXPECT_TRUE(queue->Start());
  }
  // As the recording session does: a streaming uploader whose completion
  // wakes the queue.
  void StartStreaming(info::RecordingLocalID id) {
    auto created = manager->CreateUploader(id, {.on_completed = [q = std::weak_ptr(queue)](info::RecordingLocalID) {
                                                  if (auto queue = q.lock()) queue->TriggerUpload();
                                                }});
    ASSERT_TRUE(created);
  }
  // The shell's shut-down order.
  void Shutdown() {
    recordings->Stop();
    (void)queue->Stop();
    (void)manager->Shutdown();
  }

  std::shared_ptr<info::Recordings> recordings;
  std::shared_ptr<UploaderManager> manager;
  std::shared_ptr<BackgroundUploadService> queue;
};

TEST(UploadRecoveryEndToEndTest, CrashMidUploadThenBackgroundQueueFinishesEveryFile) {
  test::UseUtc();
  qv::testing::LogCapture log;
  test::TempDir dir;
  RecordingServer server;
  ASSERT_TRUE(server.Start());
  auto conn = std::make_shared<grpc::GrpcConnectionManager>(
      grpc::GrpcConfig{.GrpcURL = "http://" + server.Address(), .AuthKey = std::string("key")});
  auto clock = std::make_shared<qv::testing::FakeClock>();
  auto settings = std::make_shared<test::TestSettings>();
  const fs::path first_folder = dir.path() / "first";
  const fs::path crash_folder = dir.path() / "after-crash";
  settings->Modify([&](common::RecorderSettings& s) {
    s.storage.recordings_folder = first_folder.string();
    s.upload.chunk_size = 8192;
    s.upload.in_flight_queue_size = 32768;
  });
  test::ClockPump pump(clock);

  const int64_t live_id = clock->NowUnixMilli();
  const int64_t cut_id = live_id + 5000;
  {
    Program program(settings, conn, clock);
    // A recording made while its upload runs live.
    auto rim = program.recordings->Add(live_id, {}).value();
    program.StartStreaming(live_id);
    FakeWriter mic(rim, rim->GetFolderPath(), {"mic.wav", "audio", 0, "single_source", "merged"});
    FakeWriter screen(rim, rim->GetFolderPath(), {"screen.mp4", "video", 0, "", "screencast"});
    mic.Register();
    screen.Register();
    for (int i = 0; i < 8; ++i) {
      mic.Append(PatternBytes(12000, i));
      screen.Append(PatternBytes(30000, 100 + i));
    }
    mic.Close(800);
    screen.Close(40);
    rim->SetEndTime(clock->NowUnixMilli());
    ASSERT_TRUE(test::Eventually([&] { return rim->GetSnapshot().server_status == "completed"; }, 30s));
    // Its completion woke the queue, which found nothing left.
    ASSERT_TRUE(log.WaitFor("[BackgroundUploadService] No incomplete uploads found"));

    // A second recording, cut off by a crash while one file is half sent and
    // still being written.
    UploadScript withheld;
    withheld.confirm = UploadScript::Confirm::kWithheld;
    server.SetUploadScript("long.wav", withheld);
    auto cut = program.recordings->Add(cut_id, {}).value();
    program.StartStreaming(cut_id);
    FakeWriter long_file(cut, cut->GetFolderPath(), {"long.wav", "audio", 0, "single_source", "merged"});
    FakeWriter short_file(cut, cut->GetFolderPath(), {"short.wav", "audio", 0, "independent_channels", "Mic"});
    long_file.Register();
    short_file.Register();
    short_file.Append(PatternBytes(5000, 7));
    short_file.Close(50);
    for (int i = 0; i < 5; ++i) long_file.Append(PatternBytes(20000, 200 + i));
    ASSERT_TRUE(test::Eventually([&] {
      auto held = server.File(cut->GetSnapshot().recording_id.value_or(0), "long.wav");
      return held && held->data.size() >= 40000;
    }));
    ASSERT_TRUE(test::Eventually([&] {
      for (const auto& f : cut->GetSnapshot().files) {
        if (f.info->filename == "short.wav") return f.upload_status == "completed";
      }
      return false;
    }));

    // The crash: the link goes, and the disk stays as it is at this moment.
    server.Stop();
    CopyAsOnDisk(first_folder, crash_folder);
    program.Shutdown();
  }

  // The next start, over the folder left by the crash.
  server.SetUploadScript("long.wav", UploadScript{});
  ASSERT_TRUE(server.Restart());
  settings->Modify([&](common::RecorderSettings& s) { s.storage.recordings_folder = crash_folder.string(); });
  const size_t restart_line = log.Lines().size();
  Program program(settings, conn, clock);
  const auto cut_folder = crash_folder / info::Recordings::GetFolderName(cut_id);
  auto recovered = program.recordings->Get(cut_id)->GetSnapshot();
  EXPECT_NE(recovered.recording_status, "recording");
  program.queue->TriggerUpload();
  ASSERT_TRUE(test::Eventually(
      [&] { return program.recordings->Get(cut_id)->GetSnapshot().server_status == "completed"; }, 30s));

  const int64_t cut_server_id = *recovered.recording_id;
  for (const char* name : {"long.wav", "short.wav"}) {
    auto stored = server.File(cut_server_id, name);
    ASSERT_TRUE(stored) << name;
    EXPECT_TRUE(stored->complete) << name;
    EXPECT_TRUE(stored->data == ReadAll(cut_folder / name)) << name;
  }
  // long.wav went on from what the server already held.
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin() + restart_line, lines.end(), [](const std::string& line) {
    return line.find("[FileUploader] Resuming long.wav from position: ") != std::string::npos;
  }));
  int completes_for_cut = 0;
  for (const auto& call : server.Calls("uploadingComplete")) {
    completes_for_cut += call.Request<qv_recorder::UploadingCompleteProto>().recording_id() == cut_server_id;
  }
  EXPECT_EQ(completes_for_cut, 1);
  EXPECT_EQ(server.CallCount("uploadingComplete"), 2u);  // one per recording
  ASSERT_TRUE(log.WaitFor("[BackgroundUploadService] All uploads completed"));
  program.Shutdown();
  (void)conn->Close();
}

}  // namespace
}  // namespace qv::recorder::uploader
