/*
 * Checks the manager with ScriptedUploaders in place of real ones, so that a test chooses when a
 * completion is reported and can count the stops. The usual order is records on disk,
 * StartRegistry, MakeManager, Initialize; Initialize passes on the `recordings_` pointer that
 * StartRegistry fills. Completions take effect on other threads, so their results are awaited with
 * Eventually or JoinAll before they are checked. One test uses the real factory to see a refused
 * start come through.
 */
#include "recorder/uploader/uploader_manager.h"

#include <gtest/gtest.h>

#include <map>

#include "recorder/uploader/uploader_test_fixture.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::uploader {
namespace {

using namespace std::chrono_literals;
using test::DiskFile;
using test::DiskRecord;
using test::ScriptedUploader;

constexpr int64_t kStart = 1767258000000;  // 2026-01-01 09:00:00 UTC, before the fake clock's now

class UploaderManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseUtc();
    log_ = std::make_unique<qv::testing::LogCapture>();
    // Points the registry at the temporary folder, which keeps the tests' records apart from one
    // another.
    settings_->Modify([&](common::RecorderSettings& s) { s.storage.recordings_folder = Folder().string(); });
  }
  void TearDown() override {
    // The manager goes first: its destructor may still run Shutdown, which writes log lines and
    // joins tasks while the capture and the fixture exist.
    manager_.reset();
    log_.reset();
  }

  std::filesystem::path Folder() const { return dir_.path() / "recordings"; }

  // Starts the registry over the records put so far.
  void StartRegistry() {
    recordings_ = info::NewRecordings(settings_, clock_);
    ASSERT_TRUE(recordings_->Start());
  }

  // A manager whose uploaders are ScriptedUploaders; those of ids in
  // `refuse_` fail to start.
  void MakeManager() {
    manager_ = std::make_shared<UploaderManager>(
        [this](std::shared_ptr<grpc::GrpcClient>, std::shared_ptr<info::Recordings>, const common::RecorderSettings& s) {
          std::lock_guard lock(mu_);
          // Kept in creation order; this is how a test sees which copy of the settings the manager
          // handed to each uploader.
          chunk_sizes_.push_back(s.upload.chunk_size);
          // `refuse_` is read anew for each uploader, so a test can switch it between two
          // creations.
          auto up = std::make_shared<ScriptedUploader>(
              refuse_ ? [](info::RecordingLocalID) { return std::optional<Error>(Error("status sync refused")); }
                      : ScriptedUploader::Refusal());
          made_.push_back(up);
          return up;
        });
  }
  // Hands over the settings as they are now. The manager keeps a copy, so a later Modify needs
  // another call to reach it.
  void Initialize() { manager_->Initialize(recordings_, client_, settings_->Get()); }

  std::shared_ptr<ScriptedUploader> Made(size_t i) {
    std::lock_guard lock(mu_);
    // at() throws for an uploader that was not made, which fails the test instead of reading past
    // the end.
    return made_.at(i);
  }

  test::TempDir dir_;
  std::unique_ptr<qv::testing::LogCapture> log_;
  std::shared_ptr<test::TestSettings> settings_ = std::make_shared<test::TestSettings>();
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<info::Recordings> recordings_;
  std::shared_ptr<grpc::GrpcClient> client_ = std::make_shared<test::NoServerClient>();
  std::shared_ptr<UploaderManager> manager_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedUploader>> made_;
  std::vector<int64_t> chunk_sizes_;
  bool refuse_ = false;
};

TEST_F(UploaderManagerTest, CreateRefusals) {
  StartRegistry();
  MakeManager();
  // The factory is set but client, registry and settings are not, so the refusal comes before an
  // uploader is built.
  auto before = manager_->CreateUploader(kStart);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "UploaderManager not initialized");

  Initialize();
  ASSERT_TRUE(manager_->CreateUploader(kStart));
  auto twice = manager_->CreateUploader(kStart);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "uploader already exists for recording: 2026-01-01_09-00-00-000 (timestamp: 1767258000000)");

  refuse_ = true;
  // Another id than the one above, which would be refused as a duplicate before the factory is
  // asked.
  auto refused = manager_->CreateUploader(kStart + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to start uploader: status sync refused");
  EXPECT_FALSE(manager_->HasUploaderFor(kStart + 1));
  EXPECT_EQ(manager_->ListActiveUploaders(), std::vector<int64_t>{kStart});
}

TEST_F(UploaderManagerTest, RealUploaderOfAnUnknownRecordingIsRefused) {
  StartRegistry();
  // This constructor makes NewUploader the factory. The registry is empty, so StartUpload itself
  // refuses, and its text follows the manager's prefix.
  manager_ = std::make_shared<UploaderManager>(clock_);
  Initialize();
  auto created = manager_->CreateUploader(kStart);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(),
            "failed to start uploader: recording not found: 2026-01-01_09-00-00-000 (timestamp: 1767258000000)");
  EXPECT_FALSE(manager_->HasActiveUploader());
}

TEST_F(UploaderManagerTest, CompletionRemovesTheUploaderBeforeTheOwnerHears) {
  StartRegistry();
  MakeManager();
  Initialize();
  std::atomic<int> owner_calls{0};
  // Starts as true, so the check below passes only when the owner's callback ran and found the
  // entry gone.
  std::atomic<bool> listed_at_owner_call{true};
  auto created = manager_->CreateUploader(kStart, {.on_completed = [&](info::RecordingLocalID id) {
                                                     // Takes the manager's lock from within a completion
                                                     // callback, which works because RemoveUploader ran
                                                     // before it and has released the lock.
                                                     listed_at_owner_call = manager_->HasUploaderFor(id);
                                                     ++owner_calls;
                                                   }});
  ASSERT_TRUE(created);
  EXPECT_EQ(manager_->GetUploader(kStart), *created);
  Made(0)->Complete();
  ASSERT_TRUE(test::Eventually([&] { return owner_calls == 1; }));
  EXPECT_FALSE(listed_at_owner_call);
  EXPECT_FALSE(manager_->HasActiveUploader());
  EXPECT_EQ(log_->Count("[UploaderManager] Removing completed uploader for recording: 2026-01-01_09-00-00-000 "
                        "(timestamp: 1767258000000) (remaining: 0)"),
            1);

  // A repeated completion is harmless, and the recording may be taken up again.
  Made(0)->Complete();
  ASSERT_TRUE(test::Eventually([&] { return owner_calls == 2; }));
  ASSERT_TRUE(manager_->CreateUploader(kStart));
  // Still one: the repeated completion found no entry and returned before the log line, and the
  // new uploader has not completed.
  EXPECT_EQ(log_->Count("Removing completed uploader"), 1);
}

TEST_F(UploaderManagerTest, AnOldUploaderNeverRemovesItsSuccessor) {
  StartRegistry();
  MakeManager();
  Initialize();
  ASSERT_TRUE(manager_->CreateUploader(kStart));
  ASSERT_TRUE(manager_->StopUploader(kStart));
  EXPECT_EQ(Made(0)->stops(), 1);
  auto second = manager_->CreateUploader(kStart);
  ASSERT_TRUE(second);

  Made(0)->Complete();  // the first one's late completion
  // Without this wait the next check could pass merely because the late callback had not run yet.
  Made(0)->JoinAll();
  // Both uploaders had the same id, so it is the pointer comparison in RemoveUploader that keeps
  // the second one listed.
  EXPECT_EQ(manager_->GetUploader(kStart), *second);

  // Ids are milliseconds: five more than kStart gives a folder name that ends in 005, and no
  // uploader is listed for it.
  auto missing = manager_->StopUploader(kStart + 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "no uploader found for recording: 2026-01-01_09-00-00-005 (timestamp: 1767258000005)");
}

TEST_F(UploaderManagerTest, ShutdownStopsLiveAndCompletedUploadersAndRefusesNewOnes) {
  StartRegistry();
  MakeManager();
  Initialize();
  ASSERT_TRUE(manager_->CreateUploader(kStart));
  ASSERT_TRUE(manager_->CreateUploader(kStart + 1));
  Made(0)->Complete();
  // Shutdown must find just the second uploader in the table; without the wait it could still take
  // out both and log 2.
  ASSERT_TRUE(test::Eventually([&] { return !manager_->HasUploaderFor(kStart); }));

  ASSERT_TRUE(manager_->Shutdown());
  EXPECT_EQ(log_->Count("[UploaderManager] Shutdown: stopping 1 active uploaders"), 1);
  // Read without waiting, since Shutdown has joined the group on which the completed uploader is
  // stopped.
  EXPECT_EQ(Made(0)->stops(), 1);  // completed, but its last tasks end here too
  EXPECT_EQ(Made(1)->stops(), 1);
  EXPECT_FALSE(manager_->HasActiveUploader());

  auto after = manager_->CreateUploader(kStart + 2);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "UploaderManager is shut down");
}

TEST_F(UploaderManagerTest, CompletedUploadersAreStoppedAndDroppedAtOnce) {
  StartRegistry();
  MakeManager();
  Initialize();
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(manager_->CreateUploader(kStart + i));
    Made(i)->Complete();
  }
  // Long before shut-down, every completed uploader has been stopped and the
  // manager holds none of them.
  ASSERT_TRUE(test::Eventually([&] {
    for (int i = 0; i < kCount; ++i) {
      if (Made(i)->stops() != 1) return false;
    }
    return true;
  }));
  ASSERT_TRUE(test::Eventually([&] {
    // A use count of 1 leaves `made_` as the sole holder: the table entry and the stopping task's
    // copy are gone. That copy can outlive the stop by a moment, hence a second wait after the one
    // for the stops.
    std::lock_guard lock(mu_);
    for (const auto& up : made_) {
      if (up.use_count() != 1) return false;
    }
    return true;
  }));
  EXPECT_FALSE(manager_->HasActiveUploader());
  ASSERT_TRUE(manager_->Shutdown());
  // Shutdown stops what is still in the table, so an uploader that left it earlier is not stopped
  // twice.
  EXPECT_EQ(Made(0)->stops(), 1);
}

TEST_F(UploaderManagerTest, ShutdownWithNothingToStop) {
  MakeManager();
  ASSERT_TRUE(manager_->Shutdown());
  const auto lines = log_->Lines();
  // Just the opening and the closing line: there is no uploader to name between them, and Shutdown
  // needs no Initialize.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[UploaderManager] Shutdown: stopping 0 active uploaders"), std::string::npos);
  EXPECT_NE(lines[1].find("[UploaderManager] All uploaders stopped"), std::string::npos);
}

TEST_F(UploaderManagerTest, StatisticsOfCompletedAndLiveRecordings) {
  // A finished recording with two completed files, and a live one with one
  // file uploading (5,000 bytes, 3,000 uploaded) and one completed (1,000).
  test::PutRecord(Folder(), DiskRecord(kStart, {DiskFile("a.wav", "completed", "audio", 1000, 1000),
                                                DiskFile("b.wav", "completed", "audio", 2000, 2000)},
                                       7, "completed"));
  test::PutRecord(Folder(), DiskRecord(kStart + 1, {DiskFile("c.wav", "uploading", "audio", 5000, 3000),
                                                    DiskFile("d.wav", "completed", "audio", 1000, 1000)},
                                       8, "uploading"));
  StartRegistry();
  MakeManager();
  Initialize();
  ASSERT_TRUE(manager_->CreateUploader(kStart));
  Made(0)->Complete();
  ASSERT_TRUE(test::Eventually([&] { return !manager_->HasActiveUploader(); }));
  // 1,000 + 2,000 bytes moved to the running totals on completion. The other recording is in the
  // registry too, but counts for nothing while it has no uploader.
  EXPECT_EQ(manager_->GetUploadStats(), (UploadStats{.ActiveFiles = 0,
                                                     .TotalFilesProcessed = 2,
                                                     .PendingBytes = 0,
                                                     .TotalBytesProcessed = 3000}));

  ASSERT_TRUE(manager_->CreateUploader(kStart + 1));
  // The registry load turned "uploading" into "paused": put it back as a
  // running upload would.
  recordings_->Get(kStart + 1)->SetFileUploadStatus("c.wav", "uploading");
  // The earlier 2 files and 3,000 bytes plus two live files at full size: 3,000 + 5,000 + 1,000 =
  // 9,000. Pending is 5,000 - 3,000 = 2,000; the completed file adds none.
  EXPECT_EQ(manager_->GetUploadStats(), (UploadStats{.ActiveFiles = 1,
                                                     .TotalFilesProcessed = 4,
                                                     .PendingBytes = 2000,
                                                     .TotalBytesProcessed = 9000}));
}

TEST_F(UploaderManagerTest, InitializeAgainReachesOnlyLaterUploaders) {
  StartRegistry();
  MakeManager();
  Initialize();
  ASSERT_TRUE(manager_->CreateUploader(kStart));
  settings_->Modify([](common::RecorderSettings& s) { s.upload.chunk_size = 4096; });
  Initialize();
  ASSERT_TRUE(manager_->CreateUploader(kStart + 1));
  std::lock_guard lock(mu_);
  // The first uploader got the chunk size that was set before Modify, the second the one stored by
  // the second Initialize.
  EXPECT_EQ(chunk_sizes_, (std::vector<int64_t>{131072, 4096}));
}

}  // namespace
}  // namespace qv::recorder::uploader
