/*
 * Runs real uploaders against a recording server started by the fixture and compares what the
 * server received with the record, the log and the callbacks. A finished recording is laid down by
 * PutDone; a live one is made with StartRegistry and played by FakeWriters. Then come Make, the
 * callbacks, StartUpload and RunClock, and until RunClock the fake clock stands still, so a test
 * can set its scene before timed retries are due. The work runs on the uploader's own tasks, so
 * tests wait for log lines, calls or states instead of assuming them.
 */
#include "recorder/uploader/uploader.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "grpc/connection_manager.h"
#include "recorder/uploader/uploader_test_fixture.h"
#include "testing/fake_writer/fake_writer.h"
#include "testing/log_capture/log_capture.h"
#include "tools/recording_server/recording_server.h"

namespace qv::recorder::uploader {
namespace {

using namespace std::chrono_literals;
using qv::testing::FakeWriter;
using qv::testing::PatternBytes;
using test::DiskFile;
using test::DiskRecord;
using tools::recording_server::RecordingServer;
using tools::recording_server::UploadScript;

constexpr int64_t kDone = 1767250800000;  // 2026-01-01 07:00:00 UTC, a recording made before

// The 5 is the file's start time on the device in milliseconds, the field that holds 123 in the
// mapping test below.
info::UploaderFileInfo Describe(std::string name, std::string type = "audio") {
  return info::UploaderFileInfo{std::move(name), std::move(type), 5, "independent_channels", "Mic"};
}

TEST(BuildUploadStreamParamsTest, TypeAndModeMapping) {
  struct Case {
    const char* type;
    const char* mode;
    qv_recorder::RecordingFileTypeProto want_type;
    // nullopt means the field must be absent from the message, which is different from being sent
    // with a default value.
    std::optional<qv_recorder::RecognitionModeTypeProto> want_mode;
  };
  // The last two rows cover the fallbacks: the unknown mode "other" becomes single_source, the
  // unknown type "text" becomes AUDIO, and an empty mode leaves the field out.
  const Case cases[] = {
      {"audio", "independent_channels", qv_recorder::AUDIO, qv_recorder::independent_channels},
      {"video", "single_source", qv_recorder::VIDEO, qv_recorder::single_source},
      {"image", "other", qv_recorder::IMAGE, qv_recorder::single_source},
      {"text", "", qv_recorder::AUDIO, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = BuildUploadStreamParams(77, info::UploaderFileInfo{"f.bin", c.type, 123, c.mode, ""});
    EXPECT_EQ(p.recording_id(), 77);
    EXPECT_EQ(p.filename(), "f.bin");
    EXPECT_EQ(p.file_type(), c.want_type) << c.type;
    EXPECT_EQ(p.on_device_start_time_ms(), 123);
    EXPECT_EQ(p.has_recognition_mode_for_audio(), c.want_mode.has_value()) << c.mode;
    if (c.want_mode) {
      EXPECT_EQ(p.recognition_mode_for_audio(), *c.want_mode) << c.mode;
    }
    EXPECT_TRUE(p.has_device_name());  // sent even when empty
  }
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseUtc();
    log_ = std::make_unique<qv::testing::LogCapture>();
    ASSERT_TRUE(server_.Start());
    // Built after the server has started, because the URL is made from the server's address.
    conn_ = std::make_shared<grpc::GrpcConnectionManager>(
        grpc::GrpcConfig{.GrpcURL = "http://" + server_.Address(), .AuthKey = std::string("key")});
    settings_->Modify([&](common::RecorderSettings& s) {
      s.storage.recordings_folder = Folder().string();
      // Small chunks make short test files span several of them: 40,000 bytes are nine chunks of
      // 4,096 and a last one of 3,136.
      s.upload.chunk_size = 4096;
      s.upload.in_flight_queue_size = 16384;
    });
  }
  void TearDown() override {
    // Comes first, while clock, registry and connection still work: StopUpload waits for the
    // uploader's tasks, and after it none of them uses the fixture. An uploader that its test has
    // already stopped is simply stopped again.
    for (auto& up : uploaders_) (void)up->StopUpload();
    pump_.reset();
    uploaders_.clear();
    // Null when a test ended before it started the registry.
    if (recordings_) recordings_->Stop();
    (void)conn_->Close();
    log_.reset();
  }

  std::filesystem::path Folder() const { return dir_.path() / "recordings"; }

  void StartRegistry() {
    recordings_ = info::NewRecordings(settings_, clock_);
    ASSERT_TRUE(recordings_->Start());
  }
  void RunClock() { pump_ = std::make_unique<test::ClockPump>(clock_); }

  // Each uploader is remembered so that TearDown stops it even when an assertion ends the test
  // early. A client passed in takes the place of the plain connection, as the gated one does to
  // hold calls back.
  std::shared_ptr<Uploader> Make(std::shared_ptr<grpc::GrpcClient> client = nullptr) {
    auto up = NewUploader(client ? client : conn_, recordings_, settings_->Get(), clock_);
    uploaders_.push_back(up);
    return up;
  }
  std::shared_ptr<info::RecordingInfoManager> Rim(int64_t id) { return recordings_->Get(id); }
  // Within the fixture and its tests this name hides the type Status. A file that is not in the
  // record gives a marker text, which shows up readably in a failed comparison.
  std::string Status(int64_t id, const std::string& file) {
    for (const auto& f : Rim(id)->GetSnapshot().files) {
      if (f.info && f.info->filename == file) return f.upload_status;
    }
    return "<missing>";
  }
  // Names of the files the server saw upload streams for (a file uploader
  // may retry a stream; each name counts once).
  std::vector<std::string> UploadedNames() {
    std::set<std::string> names;
    for (const auto& call : server_.Calls("upload")) {
      // The first message of an upload stream carries the initial parameters, and with them the
      // file name.
      names.insert(call.Request<qv_recorder::UploadStreamProto>(0).initial().filename());
    }
    return {names.begin(), names.end()};
  }
  // Counts every stream, retries included, where UploadedNames counts a name once; this is what
  // shows that a file was not tried again.
  size_t StreamsFor(const std::string& name) {
    size_t n = 0;
    for (const auto& call : server_.Calls("upload")) {
      n += call.Request<qv_recorder::UploadStreamProto>(0).initial().filename() == name;
    }
    return n;
  }
  // Puts a finished recording on disk with these files (each with its bytes
  // on disk) and starts the registry.
  void PutDone(std::vector<std::pair<info::RecordingFileInfo, std::string>> files, std::optional<int64_t> id,
               std::string server_status) {
    std::vector<info::RecordingFileInfo> described;
    for (auto& [f, bytes] : files) {
      // The size comes from the bytes really written, so record and disk agree whatever DiskFile
      // filled in.
      f.file_size = static_cast<int64_t>(bytes.size());
      described.push_back(f);
    }
    const auto folder = test::PutRecord(Folder(), DiskRecord(kDone, described, id, server_status));
    for (const auto& [f, bytes] : files) test::WriteFile(folder / f.info->filename, bytes);
    // Last, because the start reads the folder: record and files have to be there already.
    StartRegistry();
  }

  // A completion callback that records its calls under a name.
  CompletedCallback Recorder(std::string name) {
    return [this, name](info::RecordingLocalID id) {
      // Callbacks run on the uploader's tasks while the test reads the list. The order of the
      // entries is the order in which the callbacks ran.
      std::lock_guard lock(mu_);
      calls_.push_back(name + ":" + std::to_string(id));
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  test::TempDir dir_;
  std::unique_ptr<qv::testing::LogCapture> log_;
  RecordingServer server_;
  std::shared_ptr<grpc::GrpcConnectionManager> conn_;
  std::shared_ptr<test::TestSettings> settings_ = std::make_shared<test::TestSettings>();
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<info::Recordings> recordings_;
  std::vector<std::shared_ptr<Uploader>> uploaders_;
  std::unique_ptr<test::ClockPump> pump_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(UploaderTest, LiveRecordingFilesWaitForTheIdThenUploadWhileWritten) {
  StartRegistry();
  // The first two announcements fail, so the id comes with the third call, which is the count
  // checked below.
  server_.SetError("recordingStarted", ::grpc::StatusCode::UNAVAILABLE, "try later", 2);
  const int64_t id = clock_->NowUnixMilli();
  auto rim = recordings_->Add(id, {}).value();
  auto up = Make();
  up->OnCompleted(Recorder("owner"));
  ASSERT_TRUE(up->StartUpload(id));

  FakeWriter mic(rim, rim->GetFolderPath(), Describe("mic.wav"));
  FakeWriter sys(rim, rim->GetFolderPath(), Describe("sys.wav"));
  // The test does not call AddFile here. Registering puts the file into the record, and the
  // uploader hears of it from there, as the log lines below show.
  mic.Register();
  sys.Register();
  EXPECT_EQ(log_->Count("[Uploader] AddFile(mic.wav): recording_id not yet set, will upload after obtaining ID"), 1);
  EXPECT_EQ(log_->Count("[Uploader] AddFile(sys.wav): recording_id not yet set, will upload after obtaining ID"), 1);
  mic.Append(PatternBytes(10000, 1));
  sys.Append(PatternBytes(7000, 2));

  // The retries of the announcement wait for the clock, so both files are registered before the id
  // can arrive; that makes the count of 2 below certain.
  RunClock();
  ASSERT_TRUE(log_->WaitFor("[Uploader] Resumed/started 2 file uploads"));
  EXPECT_EQ(server_.CallCount("recordingStarted"), 3u);
  const int64_t server_id = *rim->GetSnapshot().recording_id;

  // Registered after the id: starts at once; a second AddFile starts nothing.
  FakeWriter screen(rim, rim->GetFolderPath(), Describe("screen.mp4", "video"));
  screen.Register();
  ASSERT_TRUE(log_->WaitFor("[Uploader] Starting upload from file for screen.mp4"));
  ASSERT_TRUE(up->AddFile("screen.mp4"));

  // The files grow while their streams are open: mic.wav to 10,000 + 5 x 3,000 = 25,000 bytes,
  // sys.wav to 7,000 + 5 x 2,000 = 17,000 and screen.mp4 to 45,000.
  for (int i = 0; i < 5; ++i) {
    mic.Append(PatternBytes(3000, 10 + i));
    sys.Append(PatternBytes(2000, 20 + i));
    screen.Append(PatternBytes(9000, 30 + i));
  }
  // The uploads cannot end before this: a file that is still being written may grow further.
  mic.Close(100);
  sys.Close(70);
  screen.Close(5);
  rim->SetEndTime(clock_->NowUnixMilli());

  ASSERT_TRUE(test::Eventually([&] { return Calls().size() == 1; }, 20s));
  EXPECT_EQ(Calls(), std::vector<std::string>{"owner:" + std::to_string(id)});
  for (const auto* w : {&mic, &sys, &screen}) {
    auto stored = server_.File(server_id, w->Filename());
    ASSERT_TRUE(stored) << w->Filename();
    EXPECT_TRUE(stored->complete);
    // Compared inside EXPECT_TRUE so that a failure prints the file name and not thousands of
    // bytes.
    EXPECT_TRUE(stored->data == w->Written()) << w->Filename();
    EXPECT_EQ(Status(id, w->Filename()), "completed");
  }
  // In alphabetical order, since the names pass through a std::set; it says nothing about which
  // upload began first.
  EXPECT_EQ(UploadedNames(), (std::vector<std::string>{"mic.wav", "screen.mp4", "sys.wav"}));
  // One file task for screen.mp4 despite the second AddFile.
  EXPECT_EQ(log_->Count("[FileUploader] Starting upload for screen.mp4 from position 0"), 1);
  EXPECT_EQ(server_.CallCount("uploadingComplete"), 1u);
  EXPECT_EQ(rim->GetSnapshot().server_status, "completed");
  EXPECT_EQ(log_->Count("[Uploader] OnRecordingStopped"), 1);
  // A lower bound only, because the number of progress reports depends on timing.
  EXPECT_GE(server_.CallCount("progress"), 1u);
}

TEST_F(UploaderTest, RestartTakesUpOnlyPausedAndIdleFiles) {
  const std::string done = PatternBytes(5000, 1), part = PatternBytes(9000, 2), fresh = PatternBytes(3000, 3),
                    bad = PatternBytes(100, 4);
  server_.PutFile(501, "done.wav", done, true);
  // The server holds the first 4,000 of 9,000 bytes. An upload that went on from a wrong position
  // would fail the comparison with the whole file below.
  server_.PutFile(501, "part.wav", part.substr(0, 4000), false);
  server_.PutFile(501, "bad.wav", bad, true);  // the server holds it, so completion can succeed
  PutDone({{DiskFile("done.wav", "completed"), done},
           {DiskFile("part.wav", "paused"), part},
           {DiskFile("new.wav", "idle"), fresh},
           {DiskFile("bad.wav", "error"), bad}},
          501, "started");
  auto up = Make();
  up->OnCompleted(Recorder("owner"));
  ASSERT_TRUE(up->StartUpload(kDone));
  RunClock();

  ASSERT_TRUE(test::Eventually([&] { return Calls().size() == 1; }, 20s));
  EXPECT_EQ(log_->Count("[Uploader] Skipping file with error status: bad.wav (will not retry)"), 1);
  // Two of the four files start, the paused and the idle one. The completed file needs nothing,
  // and the one in error is left as it is.
  EXPECT_EQ(log_->Count("[Uploader] Resumed/started 2 file uploads"), 1);
  // The record already has its server id, 501, so the recording is not announced again.
  EXPECT_EQ(server_.CallCount("recordingStarted"), 0u);
  EXPECT_EQ(UploadedNames(), (std::vector<std::string>{"new.wav", "part.wav"}));
  EXPECT_TRUE(server_.File(501, "part.wav")->data == part);
  EXPECT_TRUE(server_.File(501, "new.wav")->data == fresh);
  EXPECT_EQ(Status(kDone, "bad.wav"), "error");
  EXPECT_EQ(Status(kDone, "done.wav"), "completed");
  const auto complete = server_.Calls("uploadingComplete").back().Request<qv_recorder::UploadingCompleteProto>();
  // The completion names all four files, also the one in error and the one finished before the
  // restart.
  EXPECT_EQ(complete.files_size(), 4);
}

TEST_F(UploaderTest, FatalErrorOfOneFileLetsTheOthersFinish) {
  const std::string a = PatternBytes(20000, 1), b = PatternBytes(15000, 2), c = PatternBytes(500, 3);
  UploadScript refuse;
  // The refusal is scripted for this file name alone, so the other two streams meet a normal
  // server.
  refuse.refuse = {{::grpc::StatusCode::PERMISSION_DENIED, "upload not allowed for this account"}};
  server_.SetUploadScript("bad.wav", refuse);
  // Without a server id the recording is announced first, and the three files start together when
  // the id arrives.
  PutDone({{DiskFile("a.wav", "idle"), a}, {DiskFile("bad.wav", "idle"), c}, {DiskFile("b.mp4", "idle", "video"), b}},
          std::nullopt, "none");
  auto up = Make();
  up->OnCompleted(Recorder("owner"));
  ASSERT_TRUE(up->StartUpload(kDone));
  RunClock();

  ASSERT_TRUE(log_->WaitFor("[Uploader] !!! FATAL ERROR during file upload !!!"));
  ASSERT_TRUE(log_->WaitFor("[Uploader] Upload completed for a.wav"));
  ASSERT_TRUE(log_->WaitFor("[Uploader] Upload completed for b.mp4"));
  ASSERT_TRUE(test::Eventually([&] {
    auto calls = server_.Calls("uploadingComplete");
    // A call can be listed before its request has been read, and the message is taken from it just
    // below.
    return !calls.empty() && !calls.front().requests.empty();
  }));
  const auto complete = server_.Calls("uploadingComplete").front().Request<qv_recorder::UploadingCompleteProto>();
  EXPECT_EQ(complete.files_size(), 3);  // the failed file included
  EXPECT_EQ(Status(kDone, "bad.wav"), "error");
  EXPECT_EQ(Status(kDone, "a.wav"), "completed");
  EXPECT_EQ(log_->Count("[Uploader]     Marking file as ERROR (other files will continue)"), 1);
  // A second stream would mean that the refusal was treated as a passing fault and tried again.
  EXPECT_EQ(StreamsFor("bad.wav"), 1u);  // not retried
  const int64_t server_id = *Rim(kDone)->GetSnapshot().recording_id;
  EXPECT_TRUE(server_.File(server_id, "b.mp4")->data == b);
}

TEST_F(UploaderTest, AlreadyFinalRecordingStopsEveryUploadAndCompletesTwice) {
  const std::string slow = PatternBytes(50000, 1), bad = PatternBytes(800, 2);
  UploadScript withheld;
  // The server leaves the data of slow.wav unconfirmed, so that upload is still open when the
  // other file fails.
  withheld.confirm = UploadScript::Confirm::kWithheld;
  server_.SetUploadScript("slow.wav", withheld);
  PutDone({{DiskFile("slow.wav", "idle"), slow}, {DiskFile("bad.wav", "idle"), bad}}, 900, "started");
  UploadScript final_status;
  // This status with this text says that the recording itself is final. It ends the whole upload,
  // unlike the refusal in the test above, which cost one file.
  final_status.refuse = {
      {::grpc::StatusCode::FAILED_PRECONDITION, "Upload not allowed: recording in status RecordingStatusType.COMPLETED"}};
  server_.SetUploadScript("bad.wav", final_status);
  auto up = Make();
  up->OnCompleted(Recorder("first"));
  up->OnCompleted(Recorder("second"));
  ASSERT_TRUE(up->StartUpload(kDone));
  RunClock();

  // Two callbacks, one round. A second round needs both files on the server, and they are put
  // there further down, so the count cannot run past 2 before it is seen.
  ASSERT_TRUE(test::Eventually([&] { return Calls().size() == 2; }, 20s));
  EXPECT_EQ(log_->Count("[Uploader] !!! RECORDING ALREADY COMPLETED/ERROR !!!"), 1);
  EXPECT_EQ(log_->Count("[Uploader] Fatal error for 2026-01-01_07-00-00-000: recording already in final status: "),
            1);
  // Nothing was wrong with slow.wav; it ends in error because the other file's fatal error stopped
  // its upload, on a task of its own, hence the wait.
  ASSERT_TRUE(test::Eventually([&] { return Status(kDone, "slow.wav") == "error"; }));
  EXPECT_EQ(Status(kDone, "bad.wav"), "error");

  // The status sync goes on and completes the recording: every callback runs
  // a second time, in the same order.
  server_.PutFile(900, "slow.wav", slow, true);
  // With this second file the server holds everything the recording names, so its completion can
  // now succeed.
  server_.PutFile(900, "bad.wav", bad, true);
  ASSERT_TRUE(test::Eventually([&] { return Calls().size() == 4; }, 20s));
  const std::string id = std::to_string(kDone);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"first:" + id, "second:" + id, "first:" + id, "second:" + id}));
  EXPECT_EQ(Rim(kDone)->GetSnapshot().server_status, "completed");
}

TEST_F(UploaderTest, StopUploadEndsEveryTaskAndStartsNothingAfter) {
  UploadScript withheld;
  withheld.confirm = UploadScript::Confirm::kWithheld;
  server_.SetUploadScript(withheld);
  PutDone({{DiskFile("a.wav", "idle"), PatternBytes(40000, 1)}}, 300, "started");
  auto up = Make();
  ASSERT_TRUE(up->StartUpload(kDone));
  RunClock();
  // The stop has to meet an upload in progress; without the wait it might come before the stream
  // was opened.
  ASSERT_TRUE(test::Eventually([&] { return server_.OpenUploads() == 1; }));

  ASSERT_TRUE(up->StopUpload());
  EXPECT_EQ(log_->Count("[Uploader] StopUpload completed"), 1);
  EXPECT_EQ(Status(kDone, "a.wav"), "error");  // in memory; shut-down saves no more
  ASSERT_TRUE(test::Eventually([&] { return server_.OpenUploads() == 0; }));

  // Taken after the stop has returned; a task still running would raise one of these counts by the
  // end of the test.
  const size_t uploads = server_.CallCount("upload");
  const size_t progress = server_.CallCount("progress");
  // Paused is a status that a running uploader takes up, so it is the stop alone that keeps
  // AddFile from starting a stream. AddFile still reports success.
  Rim(kDone)->SetFileUploadStatus("a.wav", "paused");
  ASSERT_TRUE(up->AddFile("a.wav"));
  test::WriteFile(Rim(kDone)->GetFolderPath() / "late.wav", "x");
  Rim(kDone)->AddFile(Describe("late.wav"));  // no longer followed
  std::this_thread::sleep_for(100ms);         // let a wrongly started task show itself
  EXPECT_EQ(server_.CallCount("upload"), uploads);
  EXPECT_EQ(server_.CallCount("progress"), progress);
  EXPECT_EQ(log_->Count("[Uploader] OnFileAdded: late.wav"), 0);
}

TEST_F(UploaderTest, DeletingTheRecordingEndsItsUpload) {
  UploadScript withheld;
  withheld.confirm = UploadScript::Confirm::kWithheld;
  server_.SetUploadScript(withheld);
  PutDone({{DiskFile("a.wav", "idle"), PatternBytes(40000, 1)}}, 300, "started");
  auto up = Make();
  up->OnCompleted(Recorder("owner"));
  ASSERT_TRUE(up->StartUpload(kDone));
  RunClock();
  ASSERT_TRUE(test::Eventually([&] { return server_.OpenUploads() == 1; }));
  ASSERT_TRUE(recordings_->Delete(kDone));
  // The owner hears of the end (so the background queue moves on), and the
  // stream is closed.
  ASSERT_TRUE(test::Eventually([&] { return !Calls().empty(); }));
  EXPECT_EQ(Calls().front(), "owner:" + std::to_string(kDone));
  ASSERT_TRUE(test::Eventually([&] { return server_.OpenUploads() == 0; }));
  // Returns once every file task has ended; the test would hang here if one outlived the deletion.
  up->Wait();
}

TEST_F(UploaderTest, IdArrivingWhileStoppingStartsNoUpload) {
  PutDone({{DiskFile("a.wav", "idle"), PatternBytes(3000, 1)}}, std::nullopt, "none");
  auto gated = std::make_shared<test::GatedClient>(conn_);
  // Closed before the start, so the very first announcement is held and the recording stays
  // without an id.
  gated->CloseGate();
  auto up = Make(gated);
  ASSERT_TRUE(up->StartUpload(kDone));
  RunClock();
  ASSERT_TRUE(test::Eventually([&] { return gated->WaitingProgress() == 1; }));  // recordingStarted under way

  // StopUpload waits for that call; its answer brings the id.
  std::jthread stopper([&] { (void)up->StopUpload(); });
  // The stop has begun once the status task has seen the cancellation.
  ASSERT_TRUE(log_->WaitFor("[StatusSync] Context cancelled, exiting"));
  // Opened only after the cancellation was seen, so that the id reaches an uploader that is
  // already stopping. Opened earlier, it could start the upload in the normal way.
  gated->OpenGate();
  // StopUpload has returned after this, so the checks below need no waiting.
  stopper.join();
  // The id did arrive and was noted, yet no stream was opened. The file stays idle, a status that
  // a later uploader takes up.
  EXPECT_EQ(log_->Count("[Uploader] Recording ID obtained: "), 1);
  EXPECT_EQ(server_.CallCount("upload"), 0u);
  EXPECT_EQ(Status(kDone, "a.wav"), "idle");
}

TEST_F(UploaderTest, CompletionBeforeTheOwnerRegistersStillReachesIt) {
  // Never announced, and the server status says it failed: the upload ends at
  // once.
  PutDone({{DiskFile("a.wav", "idle"), "abc"}}, std::nullopt, "failed");
  auto up = Make();
  // Started without a completion callback on purpose, so that the end of the upload finds nobody
  // to tell.
  ASSERT_TRUE(up->StartUpload(kDone));
  RunClock();
  ASSERT_TRUE(log_->WaitFor("[Uploader] !!! WARNING: No completion callbacks registered for recording: "
                            "2026-01-01_07-00-00-000 (timestamp: 1767250800000)"));
  up->OnCompleted(Recorder("late"));
  // The late callback runs on a task of the uploader and not inside OnCompleted, so its effect is
  // waited for.
  ASSERT_TRUE(test::Eventually([&] { return Calls().size() == 1; }));
  EXPECT_EQ(Calls().front(), "late:" + std::to_string(kDone));
  EXPECT_EQ(server_.CallCount("upload"), 0u);

  // The ended upload no longer follows the record; a later uploader takes
  // up what is left.
  test::WriteFile(Rim(kDone)->GetFolderPath() / "late.wav", "x");
  Rim(kDone)->AddFile(Describe("late.wav"));
  EXPECT_EQ(log_->Count("[Uploader] OnFileAdded: late.wav"), 0);
}

TEST_F(UploaderTest, StoppingTheRecordingNeverWaitsForTheProgressReport) {
  StartRegistry();
  auto gated = std::make_shared<test::GatedClient>(conn_);
  const int64_t id = clock_->NowUnixMilli();
  auto rim = recordings_->Add(id, {}).value();
  FakeWriter mic(rim, rim->GetFolderPath(), Describe("mic.wav"));
  mic.Register();
  auto up = Make(gated);
  ASSERT_TRUE(up->StartUpload(id));
  RunClock();
  ASSERT_TRUE(log_->WaitFor("[Uploader] Resumed/started 1 file uploads"));
  mic.Append(PatternBytes(2000, 1));

  // Closed only now: the announcement and the start of the file upload had to get through first.
  gated->CloseGate();
  // Closing the last file stops the recording; the progress report it asks
  // for is held at the gate, and the writer must not wait for it.
  auto closing = std::async(std::launch::async, [&] { mic.Close(10); });
  // The outcome is only stored here, because the gate has to open before the test may end: the
  // destructor of a future from std::async waits for its task, and a Close stuck behind the gate
  // would never return.
  const bool returned = closing.wait_for(10s) == std::future_status::ready;
  // Shows that a report really was held. Without one, the quick return of Close would prove
  // nothing.
  const bool report_held = test::Eventually([&] { return gated->WaitingProgress() >= 1; });
  gated->OpenGate();
  closing.wait();
  EXPECT_TRUE(returned) << "closing the last file waited for the progress report";
  EXPECT_TRUE(report_held);
  EXPECT_EQ(log_->Count("[Uploader] OnRecordingStopped"), 1);
}

TEST_F(UploaderTest, StalledFileAsksToStopTheRecording) {
  StartRegistry();
  const int64_t id = clock_->NowUnixMilli();
  auto rim = recordings_->Add(id, {}).value();
  auto up = Make();
  // Atomic because the callback runs on a task of the uploader while the test polls the count.
  std::atomic<int> stops{0};
  up->OnStopRecording([&] { ++stops; });
  ASSERT_TRUE(up->StartUpload(id));
  RunClock();
  // By now the id is known and no file waits for it, so mic.wav begins to upload as soon as it is
  // registered.
  ASSERT_TRUE(log_->WaitFor("[Uploader] No files to resume/start"));
  FakeWriter mic(rim, rim->GetFolderPath(), Describe("mic.wav"));
  mic.Register();
  mic.Append(PatternBytes(2000, 1));  // then nothing more: the encoder has died
  // Close is not called, so the record still shows the file as being written while it stays at
  // 2,000 bytes; that is what counts as a stall.
  ASSERT_TRUE(log_->WaitFor("[Uploader] File stall detected for mic.wav: ", 1, 20s));
  // The stop is asked for just after that line is written.
  EXPECT_TRUE(test::Eventually([&] { return stops.load() >= 1; }));
}

}  // namespace
}  // namespace qv::recorder::uploader
