/*
 * Checks which records the background queue accepts and how it moves from one upload to the next.
 * The fixture writes records to a temporary folder, builds a real registry, manager and service
 * over them, and has the manager make ScriptedUploader objects that a test completes by hand.
 * Uploads run on other threads, so tests wait on log lines, on the gate or on StartedId before
 * they assert. The usual order is Put, StartAll, any script flags, then Start and a trigger.
 */
#include "recorder/uploader/background_upload_service.h"

#include <gtest/gtest.h>

#include <set>

#include "recorder/uploader/uploader_test_fixture.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::uploader {
namespace {

using namespace std::chrono_literals;
using test::DiskFile;
using test::DiskRecord;
using test::ScriptedUploader;

// A recording's id is its start time in milliseconds, so kTen + kHour is both a different id and a
// start one hour later, at 11:00.
constexpr int64_t kTen = 1767261600000;  // 2026-01-01 10:00:00 UTC
constexpr int64_t kHour = 3600000;

TEST(QualifiesForBackgroundUploadTest, Table) {
  struct Case {
    const char* name;
    std::vector<info::RecordingFileInfo> files;
    std::optional<int64_t> server_id;
    const char* server_status;
    bool qualifies;
  };
  // Rows with the same files differ by id and server status. Without an id only "none" qualifies,
  // since the recording can still be announced; "started" or "failed" without an id does not. With
  // id 5 and a completed file, "uploading" qualifies and "completed" does not.
  const Case cases[] = {
      {"never announced, idle file", {DiskFile("a", "idle")}, std::nullopt, "none", true},
      {"paused file", {DiskFile("a", "paused")}, 5, "started", true},
      {"uploading file", {DiskFile("a", "uploading")}, 5, "uploading", true},
      {"all completed, server completed", {DiskFile("a", "completed")}, 5, "completed", false},
      {"all completed, server not told yet", {DiskFile("a", "completed")}, 5, "uploading", true},
      {"all completed, announced only", {DiskFile("a", "completed")}, 5, "started", true},
      {"one error file beside an idle one", {DiskFile("a", "error"), DiskFile("b", "idle")}, 5, "started", true},
      {"all error, server not told yet", {DiskFile("a", "error")}, 5, "uploading", true},
      {"all error, server failed", {DiskFile("a", "error")}, 5, "failed", false},
      {"no id, server failed: no progress possible", {DiskFile("a", "idle")}, std::nullopt, "failed", false},
      {"refused for good: idle file never uploads", {DiskFile("a", "idle")}, 5, "failed", false},
      {"no id, server started: no progress possible", {DiskFile("a", "paused")}, std::nullopt, "started", false},
      {"no files, never announced", {}, std::nullopt, "none", true},
      {"no files, completed", {}, 5, "completed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualifiesForBackgroundUpload(DiskRecord(kTen, c.files, c.server_id, c.server_status)), c.qualifies)
        << c.name;
  }
  // The idle file alone would qualify, as in the first row of the table; the status "recording"
  // must override it.
  auto live = DiskRecord(kTen, {DiskFile("a", "idle")});
  live.recording_status = "recording";
  EXPECT_FALSE(QualifiesForBackgroundUpload(live));
}

// Owns the whole chain from settings to service. The factory and the uploaders' start scripts
// capture this fixture, so their threads must be finished before its members are destroyed.
class BackgroundUploadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare folder names such as 2026-01-01_10-00-00-000, which is kTen read in UTC.
    test::UseUtc();
    log_ = std::make_unique<qv::testing::LogCapture>();
    settings_->Modify([&](common::RecorderSettings& s) { s.storage.recordings_folder = Folder().string(); });
  }
  // Stops the queue first so that no pass starts another uploader, then shuts the manager down,
  // and only then joins the scripted uploaders.
  void TearDown() override {
    if (service_) (void)service_->Stop();
    if (manager_) (void)manager_->Shutdown();
    std::vector<std::shared_ptr<ScriptedUploader>> made;
    {
      // Copies the list and releases mu_ before joining, because the start scripts and the factory
      // lock mu_ too; joining with it held could block for good.
      std::lock_guard lock(mu_);
      made = made_;
    }
    for (auto& up : made) up->JoinAll();
    service_.reset();
    manager_.reset();
    log_.reset();
  }

  std::filesystem::path Folder() const { return dir_.path() / "recordings"; }

  // Writes a record to disk. The tests call it before StartAll, so the registry started there
  // finds it. The defaults describe a recording never announced to the server.
  void Put(int64_t start, std::vector<info::RecordingFileInfo> files, std::optional<int64_t> id = std::nullopt,
           std::string status = "none") {
    test::PutRecord(Folder(), DiskRecord(start, std::move(files), id, std::move(status)));
  }

  // Builds the service but does not start it, so a test can still set refuse_, gate_first_ or the
  // settings before the queue task exists.
  void StartAll() {
    recordings_ = info::NewRecordings(settings_, clock_);
    ASSERT_TRUE(recordings_->Start());
    manager_ = std::make_shared<UploaderManager>(
        [this](std::shared_ptr<grpc::GrpcClient>, std::shared_ptr<info::Recordings>, const common::RecorderSettings&) {
          auto up = std::make_shared<ScriptedUploader>([this](info::RecordingLocalID id) -> std::optional<Error> {
            // The factory adds the uploader to made_ before its script runs, so a size of 1 means
            // the first one. This must come before the lock: Made() takes mu_ itself, and the test
            // thread needs mu_ while the gate is closed.
            if (gate_first_ && Made().size() == 1) gate_.Wait();
            std::lock_guard lock(mu_);
            // This error makes CreateUploader fail, which is how a test has one recording refused.
            if (refuse_.contains(id)) return Error("recording not found");
            return std::nullopt;
          });
          std::lock_guard lock(mu_);
          made_.push_back(up);
          return up;
        });
    manager_->Initialize(recordings_, client_, settings_->Get());
    service_ = NewBackgroundUploadService(settings_, recordings_, manager_, clock_);
  }

  std::vector<std::shared_ptr<ScriptedUploader>> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  // The recording of the n-th uploader, once it has been started.
  info::RecordingLocalID StartedId(size_t n) {
    EXPECT_TRUE(test::Eventually([&] { return Made().size() > n && Made()[n]->id() != 0; }));
    return Made().size() > n ? Made()[n]->id() : 0;
  }
  int64_t Pending() { return std::get<int64_t>(service_->GetStatus().at("pending_sessions")); }

  test::TempDir dir_;
  std::unique_ptr<qv::testing::LogCapture> log_;
  std::shared_ptr<test::TestSettings> settings_ = std::make_shared<test::TestSettings>();
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<test::NoServerClient> client_ = std::make_shared<test::NoServerClient>();
  std::shared_ptr<info::Recordings> recordings_;
  std::shared_ptr<UploaderManager> manager_;
  std::shared_ptr<BackgroundUploadService> service_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedUploader>> made_;
  std::set<info::RecordingLocalID> refuse_;
  // The start script reads this without a lock, so set it before service_->Start().
  bool gate_first_ = false;
  test::Gate gate_;
};

// Three of the six recordings qualify: 10:00, 11:00 and 12:00. Those of 09:00 (completed) and
// 08:00 (failed) are finished, and 13:00 is live. They are written out of order so that the queue
// has to do the sorting.
TEST_F(BackgroundUploadServiceTest, UploadsOldestFirstOneAtATime) {
  Put(kTen + 2 * kHour, {DiskFile("a", "idle")});
  Put(kTen, {DiskFile("a", "paused")}, 3, "started");
  Put(kTen + kHour, {DiskFile("a", "completed")}, 4, "uploading");
  Put(kTen - kHour, {DiskFile("a", "completed")}, 2, "completed");  // done
  Put(kTen - 2 * kHour, {DiskFile("a", "error")}, 1, "failed");     // given up
  StartAll();
  // The recording being made now is never taken.
  auto live = recordings_->Add(kTen + 3 * kHour, {});
  ASSERT_TRUE(live);
  (*live)->AddFile(info::UploaderFileInfo{"live.wav", "audio", 0, "", "Mic"});

  auto status = service_->GetStatus();
  EXPECT_EQ(std::get<WallTime>(status.at("last_run_time")), WallTime{});
  EXPECT_EQ(std::get<int64_t>(status.at("current_session")), 0);
  EXPECT_EQ(std::get<bool>(status.at("is_running")), false);
  // Only the 08:00 record counts; its single file is in "error".
  EXPECT_EQ(std::get<int64_t>(status.at("error_sessions")), 1);

  ASSERT_TRUE(service_->Start());
  service_->TriggerUpload();
  ASSERT_EQ(StartedId(0), kTen);
  // Three were found and the first has left the queue, so two remain while it uploads.
  EXPECT_EQ(Pending(), 2);
  status = service_->GetStatus();
  EXPECT_EQ(std::get<bool>(status.at("is_running")), true);
  EXPECT_EQ(std::get<bool>(status.at("has_active_upload")), true);
  EXPECT_EQ(std::get<int64_t>(status.at("current_session")), kTen);
  // The test does not move the fake clock, so the time of the pass can be compared exactly.
  EXPECT_EQ(std::get<WallTime>(status.at("last_run_time")), clock_->Now());
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Found 3 incomplete uploads"), 1);

  // No further trigger is given from here on: each Complete() alone must bring the next recording.
  Made()[0]->Complete();
  ASSERT_EQ(StartedId(1), kTen + kHour);
  EXPECT_EQ(Pending(), 1);
  Made()[1]->Complete();
  ASSERT_EQ(StartedId(2), kTen + 2 * kHour);
  EXPECT_EQ(Pending(), 0);
  Made()[2]->Complete();
  ASSERT_TRUE(log_->WaitFor("[BackgroundUploadService] All uploads completed"));
  EXPECT_EQ(Made().size(), 3u);
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Upload completed for recording: 2026-01-01_10-00-00-000"), 1);
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Starting upload for recording: 2026-01-01_12-00-00-000"), 1);
}

// The uploader for 10:00 is made and then refused, so it holds index 0 and 11:00 gets index 1.
// Nothing calls Complete(), which shows that the queue moves past a refusal without a completion.
TEST_F(BackgroundUploadServiceTest, RefusedRecordingIsSkippedAtOnce) {
  Put(kTen, {DiskFile("a", "idle")});
  Put(kTen + kHour, {DiskFile("a", "idle")});
  StartAll();
  // Filled before Start, while no queue task can be reading it.
  refuse_.insert(kTen);
  ASSERT_TRUE(service_->Start());
  service_->TriggerUpload();
  ASSERT_EQ(StartedId(1), kTen + kHour);
  EXPECT_TRUE(Made()[1]->started());
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Failed to create uploader: failed to start uploader: recording "
                        "not found"),
            1);
  EXPECT_EQ(Pending(), 0);
}

// Holds the first pass inside CreateUploader, after its own trigger was cleared, so the five that
// follow all fall on one flag.
TEST_F(BackgroundUploadServiceTest, TriggersDuringAPassFoldIntoOne) {
  Put(kTen, {DiskFile("a", "idle")});
  StartAll();
  gate_first_ = true;
  ASSERT_TRUE(service_->Start());
  service_->TriggerUpload();
  ASSERT_TRUE(gate_.WaitForWaiter());  // the first pass is creating its uploader
  for (int i = 0; i < 5; ++i) service_->TriggerUpload();
  gate_.Open();
  // The one folded pass finds the first upload still active. That message is what the test counts
  // passes by.
  ASSERT_TRUE(log_->WaitFor("[BackgroundUploadService] Uploader already active, skipping check"));
  // One more trigger gives exactly one more pass: the five made only one.
  service_->TriggerUpload();
  ASSERT_TRUE(test::Eventually(
      [&] { return log_->Count("[BackgroundUploadService] Uploader already active, skipping check") >= 2; }));
  // One for the folded pass and one for the last trigger. Had the five not folded, they would add
  // up to six.
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Uploader already active, skipping check"), 2);
  EXPECT_EQ(Made().size(), 1u);
}

// Counts triggers, not passes: the client is subscribed twice, so one Restore() logs twice, but
// the two may fold into a single pass. With no records on disk, a pass ends at "No incomplete
// uploads found".
TEST_F(BackgroundUploadServiceTest, RestoredConnectionTriggersAPassPerSubscription) {
  StartAll();
  service_->SetGrpcClient(client_);
  service_->SetGrpcClient(client_);
  ASSERT_TRUE(service_->Start());
  client_->Restore();
  ASSERT_TRUE(log_->WaitFor("[BackgroundUploadService] No incomplete uploads found"));
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Server connection restored - triggering upload check"), 2);
}

// Walks one service through the settings: both switches in turn keep Start from creating the task,
// then the second is turned off in the middle of a queue, and lastly Stop is shown to be final.
TEST_F(BackgroundUploadServiceTest, SettingsGateTheQueue) {
  Put(kTen, {DiskFile("a", "idle")});
  Put(kTen + kHour, {DiskFile("a", "idle")});
  StartAll();
  settings_->Modify([](common::RecorderSettings& s) { s.upload.uploader_enabled = false; });
  ASSERT_TRUE(service_->Start());
  // No task exists yet, so this only sets the flag, which stays set through the next refused
  // Start.
  service_->TriggerUpload();
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Uploader disabled in settings, not starting"), 1);
  EXPECT_FALSE(std::get<bool>(service_->GetStatus().at("is_running")));

  settings_->Modify([](common::RecorderSettings& s) {
    s.upload.uploader_enabled = true;
    s.upload.background_uploader_enabled = false;
  });
  ASSERT_TRUE(service_->Start());
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Background uploader disabled in settings, not starting"), 1);
  EXPECT_TRUE(Made().empty());  // the early trigger was never served

  settings_->Modify([](common::RecorderSettings& s) { s.upload.background_uploader_enabled = true; });
  ASSERT_TRUE(service_->Start());  // serves the trigger left waiting
  ASSERT_EQ(StartedId(0), kTen);
  // Switched off while an upload runs: that upload finishes, the queue stops.
  settings_->Modify([](common::RecorderSettings& s) { s.upload.background_uploader_enabled = false; });
  Made()[0]->Complete();
  ASSERT_TRUE(
      log_->WaitFor("[BackgroundUploadService] Background uploader disabled in settings, stopping upload queue"));
  EXPECT_EQ(Made().size(), 1u);
  // The 11:00 recording was not popped, because the setting is checked before the queue is
  // touched.
  EXPECT_EQ(Pending(), 1);
  // The task itself still runs with the setting off; it wakes and skips the check.
  service_->TriggerUpload();
  ASSERT_TRUE(log_->WaitFor("[BackgroundUploadService] Background uploader disabled in settings, skipping check"));

  ASSERT_TRUE(service_->Stop());
  EXPECT_EQ(log_->Count("[BackgroundUploadService] Stopped"), 1);
  // Turned on again so that the earlier Stop is the one thing left to keep Start from running.
  settings_->Modify([](common::RecorderSettings& s) { s.upload.background_uploader_enabled = true; });
  ASSERT_TRUE(service_->Start());  // not started again after Stop
  EXPECT_FALSE(std::get<bool>(service_->GetStatus().at("is_running")));
}

}  // namespace
}  // namespace qv::recorder::uploader
