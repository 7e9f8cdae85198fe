/*
 * Drives StatusSync through a recording's life on the server: announcing it, storing the id it
 * gets back, sending progress and reporting that uploading is complete. The fixture joins a real
 * recordings registry in a temporary folder to a scripted client and a fake clock, so a test
 * queues answers, advances time tick by tick, and then reads the recorded requests, the record's
 * server_status, the callbacks and the log. The tasks under test run on their own threads, so what
 * they share with a test is guarded by a mutex and handed out as copies. The last test swaps the
 * fakes for a real connection to the recording test server and real time.
 */
#include "recorder/uploader/status_sync.h"

#include <gtest/gtest.h>

#include <future>

#include "grpc/connection_manager.h"
#include "recorder/info/recordings.h"
#include "recorder/uploader/upload_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"
#include "tools/recording_server/recording_server.h"

namespace qv::recorder::uploader {
namespace {

using namespace std::chrono_literals;
using qv::testing::FakeClock;
using test::Eventually;

// Settings that stay as they were built, so the registry keeps using the folder the test handed
// in.
class FixedSettings : public common::SettingsProvider {
 public:
  explicit FixedSettings(std::filesystem::path folder) {
    settings_.storage.recordings_folder = folder.string();
    settings_.storage.limit_by_days = 0;
  }
  common::RecorderSettings Get() const override { return settings_; }

 private:
  common::RecorderSettings settings_;
};

// A status client whose answers the test scripts. Every call notes the fake
// clock's monotonic time.
class FakeStatusClient : public grpc::GrpcStatusClient {
 public:
  explicit FakeStatusClient(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  Status Ping() override { return Ok(); }
  Status RecordingComplete(const qv_recorder::RecordingCompleteProto&) override { return Ok(); }
  void SetOnConnectionRestored(std::function<void()>) override {}

  // Notes the request and its time before it may block, so StartedCalls() already counts a call
  // that is still held. With no answer queued the call fails as Unavailable, an error StatusSync
  // retries; a test that queues nothing therefore sees attempts go on.
  Result<qv_recorder::RecordingInfoProto> RecordingStarted(const qv_recorder::RecordingStartedProto& request) override {
    std::unique_lock lock(mu_);
    started_.push_back(request);
    started_times_.push_back(clock_->Monotonic());
    cv_.notify_all();
    // The wait gives up mu_ while the call is held, so Hold(false) and the reading methods can
    // still get in. The answer is picked only afterwards, so one queued during the hold is used.
    cv_.wait(lock, [&] { return !hold_; });
    if (started_answers_.empty()) return Fail("rpc error: code = Unavailable desc = connection error: refused");
    auto answer = started_answers_.front();
    started_answers_.pop_front();
    return answer;
  }
  // The request is kept although the call fails, so the tests also show that a failed progress
  // report does not stop the sync from going on to uploadingComplete.
  Status Progress(const qv_recorder::ProgressProto& request) override {
    std::lock_guard lock(mu_);
    progress_.push_back(request);
    return Fail("progress is dropped");  // not looked at
  }
  // Unlike RecordingStarted, an empty queue here means success; only texts queued with
  // FailComplete make a call fail, one call each, in the order they were queued. Failed calls are
  // recorded too, so Completes() counts attempts rather than successes.
  Status UploadingComplete(const qv_recorder::UploadingCompleteProto& request) override {
    std::lock_guard lock(mu_);
    complete_.push_back(request);
    if (complete_answers_.empty()) return Ok();
    const std::string error = complete_answers_.front();
    complete_answers_.pop_front();
    return Fail(error);
  }

  void AnswerStarted(Result<qv_recorder::RecordingInfoProto> answer) {
    std::lock_guard lock(mu_);
    started_answers_.push_back(std::move(answer));
  }
  // Takes zero and negative ids as well, which lets a test send a call that succeeds but carries
  // an unusable id.
  void AnswerStartedWithId(int64_t id) {
    qv_recorder::RecordingInfoProto info;
    info.set_recording_id(id);
    AnswerStarted(info);
  }
  // The next uploadingComplete fails with this text.
  void FailComplete(std::string error) {
    std::lock_guard lock(mu_);
    complete_answers_.push_back(std::move(error));
  }
  // Blocks or releases RecordingStarted. A held call returns only after Hold(false), so a test
  // that holds must release before it waits for a Stop() to finish.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  size_t StartedCalls() const {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  // Returns a copy, as the other readers do: a reference would be read without the lock while a
  // sync task may be appending and moving the elements.
  std::vector<Duration> StartedTimes() const {
    std::lock_guard lock(mu_);
    return started_times_;
  }
  std::vector<qv_recorder::RecordingStartedProto> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<qv_recorder::ProgressProto> Progresses() const {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::vector<qv_recorder::UploadingCompleteProto> Completes() const {
    std::lock_guard lock(mu_);
    return complete_;
  }

 private:
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::deque<Result<qv_recorder::RecordingInfoProto>> started_answers_;
  std::deque<std::string> complete_answers_;
  std::vector<qv_recorder::RecordingStartedProto> started_;
  std::vector<Duration> started_times_;
  std::vector<qv_recorder::ProgressProto> progress_;
  std::vector<qv_recorder::UploadingCompleteProto> complete_;
};

// What the owner's callbacks heard.
struct Heard {
  std::mutex mu;
  std::vector<int64_t> ids;
  int completed = 0;
  std::vector<std::string> fatal;

  // Called before Start() in these tests, because a sync with a stored id or a missing record can
  // report as soon as it runs.
  void Attach(StatusSync& sync) {
    sync.SetCallbacks(
        [this](int64_t id) {
          std::lock_guard lock(mu);
          ids.push_back(id);
        },
        [this] {
          std::lock_guard lock(mu);
          ++completed;
        },
        [this](const Error& err) {
          std::lock_guard lock(mu);
          fatal.push_back(err.Message());
        });
  }
  std::vector<int64_t> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
  int Completed() {
    std::lock_guard lock(mu);
    return completed;
  }
  std::vector<std::string> Fatal() {
    std::lock_guard lock(mu);
    return fatal;
  }
};

class StatusSyncTest : public ::testing::Test {
 protected:
  // Builds the sync but does not start it, so each test can first prepare the record and queue
  // answers. The first recorder option is the label and the second the folder; here only the label
  // is set.
  void SetUp() override {
    log_ = std::make_unique<qv::testing::LogCapture>();
    recordings_ = info::NewRecordings(std::make_shared<FixedSettings>(dir_.path() / "recordings"));
    ASSERT_TRUE(recordings_->Start());
    rim_ = recordings_->Add(kId, info::RecorderOptions{std::string("Standup"), std::nullopt}).value();
    sync_ = NewStatusSync(client_, recordings_, kId, clock_);
    heard_.Attach(*sync_);
  }
  // The sync stops first, since its tasks use the registry and call into heard_, which is
  // destroyed before sync_ as the later member. The log capture goes last so that it covers both
  // stops.
  void TearDown() override {
    sync_->Stop();
    recordings_->Stop();
    log_.reset();
  }

  // One tick of the status timer (and whatever else falls due within it):
  // waits until `before` tasks wait on the clock, advances, and waits until
  // `after` wait again.
  void Tick(int before = 1, Duration d = 1s, int after = -1) {
    ASSERT_TRUE(clock_->BlockUntilWaiters(before));
    clock_->Advance(d);
    ASSERT_TRUE(clock_->BlockUntilWaiters(after < 0 ? before : after));
  }

  // Real wall-clock milliseconds, not fake time. The local id is also what the server receives as
  // the on-device start time.
  const int64_t kId = SystemClock()->NowUnixMilli();
  test::TempDir dir_;
  std::unique_ptr<qv::testing::LogCapture> log_;
  // Must be declared before client_, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeStatusClient> client_ = std::make_shared<FakeStatusClient>(clock_);
  std::shared_ptr<info::Recordings> recordings_;
  std::shared_ptr<info::RecordingInfoManager> rim_;
  std::shared_ptr<StatusSync> sync_;
  Heard heard_;
};

TEST_F(StatusSyncTest, AnnouncesOneMillisecondAfterStartThenRetriesEverySecond) {
  ASSERT_TRUE(sync_->Start());
  // Two tasks sleep after Start(): the status timer with its 1 s period and the announcement, due
  // after 1 ms. This advance wakes only the announcement, which fails and goes back to sleep, so
  // the count is 2 again.
  Tick(2, 1ms);
  ASSERT_EQ(client_->StartedCalls(), 1u);
  for (int attempt = 2; attempt <= 21; ++attempt) Tick(2);
  ASSERT_EQ(client_->StartedCalls(), 21u);

  const auto times = client_->StartedTimes();
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 1s) << i;
  const auto request = client_->Started().front();
  EXPECT_EQ(request.on_device_start_time_ms(), kId);
  EXPECT_EQ(request.recording_label(), "Standup");
  EXPECT_FALSE(request.has_folder());

  // Of the 21 failures only attempts 1, 10 and 20 are logged, which keeps a long outage from
  // filling the log. The retry line starts at #2, as the first attempt is not a retry.
  EXPECT_EQ(log_->Count("[StatusSync] recordingStarted failed (attempt "), 3);
  for (int n : {1, 10, 20}) EXPECT_EQ(log_->Count(fmt::format("failed (attempt {}): recordingStarted gRPC call failed", n)), 1);
  EXPECT_EQ(log_->Count("=== Retry attempt #1 "), 0);
  EXPECT_EQ(log_->Count("[StatusSync] === Retry attempt #2 for recordingStarted ==="), 1);

  // Attempt 22 gets the id. It must reach both the callback and the record, because a later sync
  // reads the stored id instead of announcing again.
  client_->AnswerStartedWithId(77);
  Tick(1);
  EXPECT_TRUE(Eventually([&] { return heard_.Ids() == std::vector<int64_t>{77}; }));
  EXPECT_EQ(rim_->GetSnapshot().recording_id, 77);
  EXPECT_EQ(rim_->GetSnapshot().server_status, "started");
  EXPECT_TRUE(log_->WaitFor("[StatusSync] recordingStarted succeeded after 22 attempts"));
  EXPECT_EQ(log_->Count("recordingStarted succeeded after"), 1);
}

// A call that succeeds with id 0 or -3 counts as a failed attempt: nothing is stored, the status
// stays "none" and the next attempt follows a second later. The third answer, 8, is accepted and
// ends the retry task, hence the drop from two waiters to one.
TEST_F(StatusSyncTest, AnswerWithoutAUsableIdIsRetried) {
  client_->AnswerStartedWithId(0);
  client_->AnswerStartedWithId(-3);
  client_->AnswerStartedWithId(8);
  ASSERT_TRUE(sync_->Start());
  Tick(2, 1ms);
  EXPECT_EQ(log_->Count("recordingStarted failed (attempt 1): recordingStarted returned an invalid recording id 0"), 1);
  EXPECT_FALSE(rim_->GetSnapshot().recording_id.has_value());
  EXPECT_EQ(rim_->GetSnapshot().server_status, "none");
  Tick(2);
  Tick(2, 1s, 1);
  EXPECT_TRUE(Eventually([&] { return heard_.Ids() == std::vector<int64_t>{8}; }));
  EXPECT_EQ(client_->StartedCalls(), 3u);
  EXPECT_EQ(rim_->GetSnapshot().recording_id, 8);
  EXPECT_EQ(rim_->GetSnapshot().server_status, "started");
}

// With an id already in the record only the status task runs, so Tick() expects one waiter. The
// owner still hears the id through the same callback as after a fresh announcement.
TEST_F(StatusSyncTest, StoredIdSkipsTheAnnouncement) {
  rim_->SetRecordingID(55);
  rim_->SetServerStatus("started");
  ASSERT_TRUE(sync_->Start());
  EXPECT_TRUE(Eventually([&] { return heard_.Ids() == std::vector<int64_t>{55}; }));
  Tick();
  EXPECT_EQ(client_->StartedCalls(), 0u);
  EXPECT_EQ(log_->Count("[StatusSync] recording_id loaded from RecordingInfo: 55"), 1);
}

// A record without an id may be announced only from status "none". Anything else is reported as
// fatal without a call to the server, and the status task then notices "failed" on its next tick.
TEST_F(StatusSyncTest, UnexpectedStatusWithoutIdIsFatal) {
  rim_->SetServerStatus("failed");
  ASSERT_TRUE(sync_->Start());
  EXPECT_TRUE(Eventually([&] { return heard_.Fatal().size() == 1; }));
  EXPECT_EQ(heard_.Fatal()[0], "unexpected server_status: failed (expected: none)");
  EXPECT_EQ(rim_->GetSnapshot().server_status, "failed");
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(1s);
  EXPECT_TRUE(log_->WaitFor("[StatusSync] Recording marked as failed"));
  EXPECT_EQ(client_->StartedCalls(), 0u);
}

// NotFound is final, unlike the connection errors that are retried: one call, one fatal callback,
// and the record becomes "failed". The message keeps the server's text behind the prefixes added
// on the way.
TEST_F(StatusSyncTest, FatalRecordingStartedErrorFailsTheRecording) {
  client_->AnswerStarted(std::unexpected(Error("rpc error: code = NotFound desc = Unknown Recording")));
  ASSERT_TRUE(sync_->Start());
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));
  clock_->Advance(1ms);
  EXPECT_TRUE(Eventually([&] { return heard_.Fatal().size() == 1; }));
  EXPECT_EQ(heard_.Fatal()[0],
            "fatal error in recordingStarted: recordingStarted gRPC call failed: rpc error: code = NotFound desc = "
            "Unknown Recording");
  EXPECT_EQ(rim_->GetSnapshot().server_status, "failed");
  EXPECT_EQ(client_->StartedCalls(), 1u);
}

// Follows the status task by tick number. Attempts fall at 0.001 s, 1.001 s and 2.001 s, so the id
// arrives just after tick 2, and the first progress still waits for tick 10.
TEST_F(StatusSyncTest, ProgressEveryTenthTickThenUploadingThenComplete) {
  rim_->AddFile(info::UploaderFileInfo{"merged.ogg", "audio", kId, "", "merged"});
  rim_->UpdateFileSize("merged.ogg", 5000);
  rim_->UpdateBytesUploaded("merged.ogg", 3000);
  rim_->SetFileUploadStatus("merged.ogg", "uploading");
  rim_->AddFile(info::UploaderFileInfo{"screen.mp4", "video", kId, "", "screencast"});
  rim_->UpdateFileSize("screen.mp4", 1000);
  rim_->SetFileUploadStatus("screen.mp4", "error");
  client_->AnswerStarted(std::unexpected(Error("connection error")));
  client_->AnswerStarted(std::unexpected(Error("connection error")));
  client_->AnswerStartedWithId(1001);  // third attempt, at 2.001 s
  ASSERT_TRUE(sync_->Start());
  Tick(2, 1ms);
  Tick(2);
  Tick(2, 1s, 1);  // tick 2; the id comes just after it and the retry task ends
  ASSERT_TRUE(Eventually([&] { return heard_.Ids() == std::vector<int64_t>{1001}; }));
  for (int tick = 3; tick <= 9; ++tick) Tick();
  EXPECT_EQ(client_->Progresses().size(), 0u);
  Tick();  // tick 10
  ASSERT_EQ(client_->Progresses().size(), 1u);
  EXPECT_EQ(rim_->GetSnapshot().server_status, "started");

  // Setting the end time does not change the status at once: ticks 11 to 19 leave it at "started",
  // and tick 20 sends progress and moves it to "uploading". From then on completion is considered
  // on each tick.
  rim_->SetEndTime(kId + 60000);
  for (int tick = 11; tick <= 19; ++tick) Tick();
  EXPECT_EQ(client_->Progresses().size(), 1u);
  EXPECT_EQ(rim_->GetSnapshot().server_status, "started");
  Tick();  // tick 20
  EXPECT_EQ(client_->Progresses().size(), 2u);
  EXPECT_EQ(rim_->GetSnapshot().server_status, "uploading");
  Tick();
  EXPECT_TRUE(client_->Completes().empty());  // a file is still uploading

  // FailedPrecondition is not final for uploadingComplete, so the next tick tries again.
  // Completion waits for merged.ogg but not for screen.mp4, whose "error" status counts as
  // settled; both are still listed in the request.
  client_->FailComplete("rpc error: code = FailedPrecondition desc = cannot complete uploading from status RECORDING");
  rim_->SetFileUploadStatus("merged.ogg", "completed");
  Tick();  // first uploadingComplete: not final, retried
  ASSERT_EQ(client_->Completes().size(), 1u);
  Tick(1, 1s, 0);  // succeeds; the status task ends
  ASSERT_TRUE(Eventually([&] { return client_->Completes().size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return heard_.Completed() == 1; }));
  EXPECT_EQ(rim_->GetSnapshot().server_status, "completed");

  const auto complete = client_->Completes().back();
  EXPECT_EQ(complete.recording_id(), 1001);
  ASSERT_EQ(complete.files_size(), 2);
  EXPECT_EQ(complete.files(0).filename(), "merged.ogg");
  EXPECT_EQ(complete.files(0).file_size(), 5000);
  EXPECT_EQ(complete.files(1).filename(), "screen.mp4");
  // The totals cover both files: 5000 + 1000 = 6000 bytes in size and 3000 + 0 uploaded. The
  // uploaded figure comes from the byte counters, so marking merged.ogg "completed" does not raise
  // it to 5000.
  const auto progress = client_->Progresses().back();
  EXPECT_EQ(client_->Progresses().size(), 4u);  // ticks 10, 20 and before each uploadingComplete
  EXPECT_EQ(progress.recording_id(), 1001);
  EXPECT_EQ(progress.duration_ms(), 60000);
  EXPECT_EQ(progress.file_size(), 6000);
  EXPECT_EQ(progress.uploaded_size(), 3000);
  EXPECT_TRUE(progress.has_video());
  EXPECT_EQ(progress.recording_stop_time(), kId + 60000);
  EXPECT_EQ(log_->Count("[StatusSync] uploadingComplete failed: uploadingComplete gRPC call failed"), 1);
  EXPECT_EQ(log_->Count("[StatusSync] Status sync completed successfully"), 1);
}

// A record already at "uploading" is completed on the first tick rather than the tenth, and having
// no files does not hold it back. The second round shows that a "not found" answer is final here
// too and fails the recording.
TEST_F(StatusSyncTest, UploadingRecordingWithoutFilesCompletesOrFailsAtOnce) {
  for (bool fatal : {false, true}) {
    SCOPED_TRACE(fatal);
    // The fixture has already added kId, so each round takes an id of its own. The fixture's sync_
    // is never started here, which leaves the round's status task as the one waiter on the clock.
    const int64_t id = kId + (fatal ? 2 : 1);
    auto rim = recordings_->Add(id, {}).value();
    rim->SetRecordingID(900);
    rim->SetServerStatus("uploading");
    auto sync = NewStatusSync(client_, recordings_, id, clock_);
    Heard heard;
    heard.Attach(*sync);
    if (fatal) client_->FailComplete("recording 900 not found for account 4");
    ASSERT_TRUE(sync->Start());
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
    clock_->Advance(1s);
    if (fatal) {
      EXPECT_TRUE(Eventually([&] { return heard.Fatal().size() == 1; }));
      EXPECT_EQ(heard.Fatal()[0],
                "uploadingComplete fatal error: uploadingComplete gRPC call failed: recording 900 not found for "
                "account 4");
      EXPECT_EQ(rim->GetSnapshot().server_status, "failed");
    } else {
      EXPECT_TRUE(Eventually([&] { return heard.Completed() == 1; }));
      EXPECT_EQ(rim->GetSnapshot().server_status, "completed");
      EXPECT_EQ(client_->Completes().back().files_size(), 0);
    }
    sync->Stop();
    EXPECT_EQ(heard.Ids(), std::vector<int64_t>{900});
  }
}

TEST_F(StatusSyncTest, StopWaitsForTheAttemptUnderWayAndMakesNoOther) {
  client_->Hold(true);
  ASSERT_TRUE(sync_->Start());
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));
  clock_->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return client_->StartedCalls() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { sync_->Stop(); });
  // Stop() must still be blocked, as the attempt is held. This has to be an EXPECT: returning here
  // would run the destructor of the std::async future, which waits for Stop(), while the call it
  // waits for is never released.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  client_->Hold(false);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // Five seconds would be enough for several retries, so an unchanged count proves that the retry
  // task has ended and is not merely asleep.
  clock_->Advance(5s);
  EXPECT_EQ(client_->StartedCalls(), 1u);
  EXPECT_EQ(log_->Count("[StatusSync] recordingStarted retry"), 0);  // ended without waiting again
  EXPECT_EQ(log_->Count("[StatusSync] Stopped for recording: "), 1);

  // Stopping twice is allowed and logs again, but a sync cannot be started a second time, even
  // after Stop(); a new one is needed. Stopping one that never started logs nothing, so the count
  // stays at 2.
  sync_->Stop();
  EXPECT_EQ(log_->Count("[StatusSync] Stopped for recording: "), 2);
  const Status again = sync_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "status sync already running");

  auto idle = NewStatusSync(client_, recordings_, kId, clock_);
  idle->Stop();
  EXPECT_EQ(log_->Count("[StatusSync] Stopped for recording: "), 2);
}

// Start() succeeds even for an id the registry does not know; the failure arrives through the
// fatal callback instead. A triggered progress report is dropped without an error when the record
// or its server id is missing.
TEST_F(StatusSyncTest, MissingRecordIsFatalAndTriggeredProgressNeedsAnId) {
  auto sync = NewStatusSync(client_, recordings_, kId + 5, clock_);
  Heard heard;
  heard.Attach(*sync);
  ASSERT_TRUE(sync->Start());
  EXPECT_TRUE(Eventually([&] { return heard.Fatal() == std::vector<std::string>{"recording info not found"}; }));
  sync->TriggerImmediateProgress();
  sync_->TriggerImmediateProgress();  // a record without an id
  EXPECT_TRUE(client_->Progresses().empty());
  rim_->SetRecordingID(12);
  // Works on a sync that was never started and sends before returning, so the request can be
  // checked without polling. The stop time is left out because the record has no end time yet.
  sync_->TriggerImmediateProgress();
  ASSERT_EQ(client_->Progresses().size(), 1u);
  EXPECT_FALSE(client_->Progresses()[0].has_recording_stop_time());
  sync->Stop();
}

// Runs in real time, as no clock is passed. The options are the reverse of the fixture's, with a
// folder and no label, so the two tests together cover both optional fields being present and
// absent.
TEST(StatusSyncServerTest, AnnouncesToTheRecordingServer) {
  qv::testing::LogCapture log;
  test::TempDir dir;
  qv::tools::recording_server::RecordingServer server;
  ASSERT_TRUE(server.Start());
  auto manager = std::make_shared<grpc::GrpcConnectionManager>(
      grpc::GrpcConfig{.GrpcURL = "http://" + server.Address(), .AuthKey = std::string("key")});
  auto recordings = info::NewRecordings(std::make_shared<FixedSettings>(dir.path() / "recordings"));
  ASSERT_TRUE(recordings->Start());
  const int64_t id = SystemClock()->NowUnixMilli();
  auto rim = recordings->Add(id, info::RecorderOptions{std::nullopt, std::string("Team")}).value();
  auto sync = NewStatusSync(manager, recordings, id);
  Heard heard;
  heard.Attach(*sync);
  ASSERT_TRUE(sync->Start());
  EXPECT_TRUE(Eventually([&] { return heard.Ids().size() == 1; }));
  // Stopped before the calls are counted, so no further attempt can slip in between the callback
  // and the check for exactly one announcement.
  sync->Stop();
  const auto calls = server.Calls("recordingStarted");
  ASSERT_EQ(calls.size(), 1u);
  const auto request = calls[0].Request<qv_recorder::RecordingStartedProto>();
  EXPECT_EQ(request.on_device_start_time_ms(), id);
  EXPECT_FALSE(request.has_recording_label());
  EXPECT_EQ(request.folder(), "Team");
  EXPECT_EQ(rim->GetSnapshot().recording_id, heard.Ids()[0]);
  EXPECT_EQ(rim->GetSnapshot().server_status, "started");
  (void)manager->Close();
  recordings->Stop();
}

}  // namespace
}  // namespace qv::recorder::uploader
