/*
 * Checks RecordingInfoManager against a real temporary folder, with time driven by a fake clock.
 * The fixture's managers share one scheduler; a typical test lets immediate saves finish with
 * WaitIdle, notes Writes(), acts, then compares the count and decodes the file on disk. Ticks come
 * from advancing the clock and are awaited by polling, because periodic saves do not run on the
 * test's thread. To show that a tick wrote nothing, a test waits for a second record, registered
 * later, that the same tick must write. Further cases cover subscribers, failing writes, loading
 * and setters called from several threads.
 */
#include "recorder/info/recording_info_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recorder/info/test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::info {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::ReadText;

// 2026-01-01 12:00:00 UTC, the fake clock's start.
constexpr int64_t kStartMs = 1767268800000;

// The name is what tells files apart in a record, so it is the one part that varies.
UploaderFileInfo Audio(std::string name) {
  return UploaderFileInfo{std::move(name), "audio", kStartMs, "single_source", "Mic"};
}

// Counts the calls and runs an optional hook for each, so a test can log the order, throw or call
// back into the manager. The counters are atomic because the calls arrive on whichever thread used
// the setter.
class Recorder : public RecordingEventsSubscriber {
 public:
  std::function<void(const UploaderFileInfo&)> on_file_added;
  std::function<void()> on_stopped;
  std::atomic<int> added{0};
  std::atomic<int> stopped{0};
  std::vector<std::string> names;  // touched by the test's own thread only

  void OnFileAdded(const UploaderFileInfo& info) override {
    ++added;
    if (on_file_added) on_file_added(info);
  }
  void OnRecordingStopped() override {
    ++stopped;
    if (on_stopped) on_stopped();
  }
};

// Members are destroyed in reverse order, so the scheduler and clock go before the temporary
// folder. env_ is declared last because it copies the two pointers.
class ManagerTest : public ::testing::Test {
 protected:
  // The id lies one second before the clock's start, which keeps start_time_ms apart from
  // last_updated and the activity time in the checks.
  std::shared_ptr<RecordingInfoManager> New(RecorderOptions options = {}) {
    return NewRecordingInfoManager(kStartMs - 1000, dir_.path(), std::move(options), env_);
  }
  std::filesystem::path FilePath() const { return dir_.path() / "recording.json"; }
  // Fails the test but still returns an empty record when the text does not decode, so the
  // caller's later checks run instead of crashing.
  RecordingInfo OnDisk() const {
    auto info = DecodeRecordingInfo(ReadText(FilePath()));
    EXPECT_TRUE(info.has_value()) << info.error().Message();
    return info.value_or(RecordingInfo{});
  }

  // A record being recorded, registered after the ones under test: once a
  // tick has written it, the tick has passed every record before it.
  std::shared_ptr<RecordingInfoManager> NewSentinel() {
    std::filesystem::create_directory(dir_.path() / "sentinel");
    return NewRecordingInfoManager(kStartMs, dir_.path() / "sentinel", {}, env_);
  }
  // Advances the clock by one tick and returns when the sentinel has been written. It returns void
  // because ASSERT_TRUE needs that; a failed wait leaves this helper but not the calling test.
  void TickThrough(RecordingInfoManager& sentinel) {
    // Without this, a pending immediate save of the sentinel could raise the count and be taken
    // for the tick's write.
    scheduler_->WaitIdle();
    const uint64_t before = sentinel.Writes();
    clock_->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return sentinel.Writes() > before; }));
  }

  test::TempDir dir_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<SaveScheduler> scheduler_ = std::make_shared<SaveScheduler>(clock_);
  ManagerEnv env_{clock_, scheduler_};
};

// The full text pins the key order and shows that the unset end time and recording id are left out
// rather than written as null. No wait is needed, because the first save runs inside
// NewRecordingInfoManager.
TEST_F(ManagerTest, NewRecordIsWrittenAtOnce) {
  auto manager = New();
  EXPECT_EQ(manager->Writes(), 1u);
  EXPECT_EQ(ReadText(FilePath()),
            "{\n"
            "  \"start_time_ms\": 1767268799000,\n"
            "  \"server_status\": \"none\",\n"
            "  \"recording_status\": \"recording\",\n"
            "  \"upload_status\": \"idle\",\n"
            "  \"upload_progress\": 0,\n"
            "  \"last_updated\": 1767268800000,\n"
            "  \"last_activity_time_ms\": 1767268800000,\n"
            "  \"options\": {},\n"
            "  \"files\": []\n"
            "}");
  EXPECT_EQ(test::Mode(FilePath()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "recording.json.tmp"));
  EXPECT_EQ(manager->GetFolderPath(), dir_.path());
  EXPECT_EQ(manager->GetLastActivity(), kStartMs);
}

// An empty label and an unset folder must stay different: the first is written as "", the second
// does not appear.
TEST_F(ManagerTest, NewRecordKeepsEmptyLabel) {
  auto manager = New(RecorderOptions{.label = "", .folder = std::nullopt});
  EXPECT_NE(ReadText(FilePath()).find("\"options\": {\n    \"label\": \"\"\n  },"),
            std::string::npos);
}

// Runs each setter on its own and counts the writes it causes before the clock moves. The record
// is still being recorded, so a tick would write it in any case; keeping the clock still is what
// separates immediate saves from periodic ones.
TEST_F(ManagerTest, ImportantChangesAreSavedAtOnceOthersOnTheTick) {
  auto manager = New();
  manager->AddFile(Audio("a.flac"));
  scheduler_->WaitIdle();

  struct Op {
    const char* name;
    std::function<void(RecordingInfoManager&)> apply;
    bool immediate;
  };
  // The order matters: b.flac has to be added before its status is set, and the entries from
  // UpdateFileSize on ask for no save, so their values are still missing from the file after the
  // loop. The last entries return early because the name is already listed or is unknown.
  const std::vector<Op> ops = {
      {"SetRecordingID", [](auto& m) { m.SetRecordingID(77); }, true},
      {"SetEndTime", [](auto& m) { m.SetEndTime(kStartMs + 5); }, true},
      {"SetServerStatus", [](auto& m) { m.SetServerStatus("started"); }, true},
      {"SetLabel", [](auto& m) { m.SetLabel("Weekly"); }, true},
      {"SetFolder", [](auto& m) { m.SetFolder("f1"); }, true},
      {"AddFile", [](auto& m) { m.AddFile(Audio("b.flac")); }, true},
      {"SetFileUploadStatus", [](auto& m) { m.SetFileUploadStatus("b.flac", "uploading"); }, true},
      {"SetFileRecordingInProgress", [](auto& m) { m.SetFileRecordingInProgress("b.flac", false); },
       true},
      {"UpdateFileSize", [](auto& m) { m.UpdateFileSize("a.flac", 4096); }, false},
      {"UpdateFrameCount", [](auto& m) { m.UpdateFrameCount("a.flac", 480); }, false},
      {"UpdateBytesUploaded", [](auto& m) { m.UpdateBytesUploaded("a.flac", 1024); }, false},
      {"UpdateLastActivity", [](auto& m) { m.UpdateLastActivity(); }, false},
      {"AddFile of a listed name", [](auto& m) { m.AddFile(Audio("a.flac")); }, false},
      {"SetFileUploadStatus of no file", [](auto& m) { m.SetFileUploadStatus("x", "error"); },
       false},
      {"SetFileRecordingInProgress of no file",
       [](auto& m) { m.SetFileRecordingInProgress("x", false); }, false},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    const uint64_t before = manager->Writes();
    op.apply(*manager);
    // Immediate saves run on the scheduler, so the count is settled only once it is idle.
    scheduler_->WaitIdle();
    EXPECT_EQ(manager->Writes() - before, op.immediate ? 1u : 0u);
  }

  RecordingInfo disk = OnDisk();
  EXPECT_EQ(disk.recording_id, 77);
  EXPECT_EQ(disk.end_time_ms, kStartMs + 5);
  EXPECT_EQ(disk.server_status, "started");
  EXPECT_EQ(disk.options.label, "Weekly");
  EXPECT_EQ(disk.options.folder, "f1");
  ASSERT_EQ(disk.files.size(), 2u);
  EXPECT_EQ(disk.files[0].file_size, 0);  // not written yet
  // b.flac is "uploading" (rank 4) and a.flac "idle" (rank 1); the higher rank decides the
  // record's status.
  EXPECT_EQ(disk.upload_status, "uploading");

  // The tick writes the rest, and moves last_updated.
  const uint64_t before = manager->Writes();
  clock_->Advance(1s);
  // Writes() rises after the file is in place, so reading the disk after this wait finds the new
  // text.
  ASSERT_TRUE(Eventually([&] { return manager->Writes() == before + 1; }));
  disk = OnDisk();
  EXPECT_EQ(disk.files[0].file_size, 4096);
  EXPECT_EQ(disk.files[0].frame_count, 480);
  EXPECT_EQ(disk.files[0].bytes_uploaded, 1024);
  // a.flac has 1024 of 4096 bytes uploaded and b.flac has size 0, which gives 0.25.
  EXPECT_DOUBLE_EQ(disk.upload_progress, 0.25);
  // The clock had not moved when UpdateLastActivity ran, so it found the same millisecond and
  // changed nothing.
  EXPECT_EQ(disk.last_activity_time_ms, kStartMs);
  EXPECT_EQ(disk.last_updated, kStartMs + 1000);
  EXPECT_EQ(disk, manager->GetSnapshot());
  EXPECT_EQ(test::Mode(FilePath()), 0600u);
}

// Follows one record from its heartbeat phase into its finished phase, where the change counter
// alone decides whether a tick or Stop writes.
TEST_F(ManagerTest, RecordBeingRecordedIsWrittenEverySecondOthersOnlyWhenChanged) {
  auto manager = New();
  // Being recorded (no file yet, then one in progress): a heartbeat every tick.
  for (int i = 1; i <= 3; ++i) {
    if (i == 2) manager->AddFile(Audio("a.flac"));
    // In the second round AddFile asks for a save of its own, which has to be counted before the
    // tick's write is measured.
    scheduler_->WaitIdle();
    const uint64_t before = manager->Writes();
    clock_->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return manager->Writes() == before + 1; }));
    EXPECT_EQ(OnDisk().last_updated, kStartMs + 1000 * i);
  }

  // Finished: an unchanged record is not written again, by ticks or by Stop.
  auto sentinel = NewSentinel();
  manager->SetFileRecordingInProgress("a.flac", false);
  scheduler_->WaitIdle();
  // Closing the file changed the status and was saved at once; the checks below count from here.
  const uint64_t finished = manager->Writes();
  const auto tick = [&] { TickThrough(*sentinel); };
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(manager->Writes(), finished);

  // A change, or a value that changed back and forth, is written by the next tick.
  manager->UpdateBytesUploaded("a.flac", 10);
  manager->UpdateFileSize("a.flac", 10);  // equal to the value on disk after two moves
  // Two changes lead to one write, since Save compares counters and does not write once per
  // change.
  tick();
  EXPECT_EQ(manager->Writes(), finished + 1);
  EXPECT_EQ(OnDisk().files.at(0).bytes_uploaded, 10);
  manager->UpdateBytesUploaded("a.flac", 10);  // the same value: no change
  manager->UpdateFileSize("a.flac", 10);
  tick();
  EXPECT_EQ(manager->Writes(), finished + 1);

  manager->UpdateFrameCount("a.flac", 5);
  // Stop saves on the calling thread, so the count can be checked without waiting.
  manager->Stop();  // the last save writes the change
  EXPECT_EQ(manager->Writes(), finished + 2);
  EXPECT_EQ(OnDisk().files.at(0).frame_count, 5);
}

// A failed write leaves written_changes_ behind changes_, so the change stays due. The file is
// closed first because a record still being recorded would be written on the next tick anyway and
// prove nothing.
TEST_F(ManagerTest, FailedWriteOfAChangeIsRetriedOnTheNextTick) {
  auto manager = New();
  manager->AddFile(Audio("a.flac"));
  manager->SetFileRecordingInProgress("a.flac", false);
  auto sentinel = NewSentinel();
  scheduler_->WaitIdle();
  const uint64_t before = manager->Writes();

  // A non-empty folder in the record's place: the rename fails.
  const std::filesystem::path aside = dir_.path() / "aside.json";
  std::filesystem::rename(FilePath(), aside);
  // The folder has to be non-empty, since a rename may be able to replace an empty one on some
  // systems.
  std::filesystem::create_directories(FilePath() / "blocker");
  auto capture = std::make_unique<qv::testing::LogCapture>();
  manager->UpdateBytesUploaded("a.flac", 7);
  // UpdateBytesUploaded asks for no immediate save, so this tick makes the only attempt and one
  // log line is expected. The sentinel has its own folder and is written normally.
  TickThrough(*sentinel);
  const auto log = capture->Lines();
  capture.reset();
  EXPECT_EQ(manager->Writes(), before);
  EXPECT_EQ(qv::testing::Matching(log, "[RecordingInfo] Failed to rename ").size(), 1u);

  // With the obstacle gone, the next tick succeeds without any further setter call.
  std::filesystem::remove_all(FilePath());
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return manager->Writes() == before + 1; }));
  EXPECT_EQ(OnDisk().files.at(0).bytes_uploaded, 7);
}

// Calls follow the subscription order, and the list may hold one subscriber more than once. The
// hooks can push to a plain vector because AddFile calls them on this thread before it returns.
TEST_F(ManagerTest, AddFileListsItAndTellsSubscribersInOrder) {
  auto manager = New();
  std::vector<std::string> calls;
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  first->on_file_added = [&](const UploaderFileInfo& info) {
    calls.push_back("1:" + info.filename);
  };
  second->on_file_added = [&](const UploaderFileInfo& info) {
    calls.push_back("2:" + info.filename);
  };
  manager->Subscribe(first);
  manager->Subscribe(nullptr);
  manager->Subscribe(second);
  manager->Subscribe(first);  // twice: called twice

  manager->AddFile(Audio("merged.ogg"));
  manager->AddFile(Audio("merged.ogg"));  // listed already: nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"1:merged.ogg", "2:merged.ogg", "1:merged.ogg"}));

  // The list was first, second, first; it is now second, first, so the next file is reported in
  // that order.
  manager->Unsubscribe(first.get());  // the first entry only
  calls.clear();
  manager->AddFile(Audio("mic.flac"));
  EXPECT_EQ(calls, (std::vector<std::string>{"2:mic.flac", "1:mic.flac"}));

  const RecordingInfo info = manager->GetSnapshot();
  ASSERT_EQ(info.files.size(), 2u);
  EXPECT_EQ(info.files[0].info, Audio("merged.ogg"));
  EXPECT_TRUE(info.files[0].recording_in_progress);
  EXPECT_EQ(info.files[0].upload_status, "idle");
  EXPECT_EQ(info.recording_status, "recording");
}

// The recording ends when no file is in progress any more, not when the first one closes. The end
// time is then taken from the clock: the start plus 10 seconds.
TEST_F(ManagerTest, RecordingStopsOnceWhenTheLastFileCloses) {
  auto manager = New();
  auto recorder = std::make_shared<Recorder>();
  manager->Subscribe(recorder);
  manager->AddFile(Audio("a.flac"));
  manager->AddFile(Audio("b.flac"));

  clock_->Advance(10s);
  manager->SetFileRecordingInProgress("a.flac", false);
  EXPECT_EQ(recorder->stopped, 0);  // b is still being recorded
  EXPECT_FALSE(manager->GetSnapshot().end_time_ms.has_value());

  manager->SetFileRecordingInProgress("b.flac", false);
  EXPECT_EQ(recorder->stopped, 1);
  RecordingInfo info = manager->GetSnapshot();
  EXPECT_EQ(info.end_time_ms, kStartMs + 10000);
  // Both files are still "idle" here, yet the record has already moved from "recording" to
  // "uploading".
  EXPECT_EQ(info.recording_status, "uploading");

  // Closing a closed file and changing an upload status both recompute the statuses, but the
  // record has already left "recording", so there is no second call.
  manager->SetFileRecordingInProgress("b.flac", false);
  manager->SetFileUploadStatus("a.flac", "completed");
  EXPECT_EQ(recorder->stopped, 1);

  // An explicit end time replaces the automatic one.
  manager->SetEndTime(kStartMs + 9000);
  EXPECT_EQ(manager->GetSnapshot().end_time_ms, kStartMs + 9000);
}

// SetEndTime does not end the recording: the stop is still reported when the file closes, 5
// seconds later. The automatic end time fills an empty field only, so the earlier value stays.
TEST_F(ManagerTest, StoppingKeepsAnEndTimeAlreadySet) {
  auto manager = New();
  auto recorder = std::make_shared<Recorder>();
  manager->Subscribe(recorder);
  manager->AddFile(Audio("a.flac"));
  manager->SetEndTime(kStartMs + 1);
  clock_->Advance(5s);
  manager->SetFileRecordingInProgress("a.flac", false);
  EXPECT_EQ(recorder->stopped, 1);
  EXPECT_EQ(manager->GetSnapshot().end_time_ms, kStartMs + 1);
}

// The throwing subscriber comes first, so the second is reached only if each call is guarded by
// itself. The exception is logged with its message and does not leave the setter.
TEST_F(ManagerTest, SubscriberThatThrowsDoesNotStopTheOthers) {
  auto capture = std::make_unique<qv::testing::LogCapture>();
  auto manager = New();
  auto bad = std::make_shared<Recorder>();
  bad->on_stopped = [] { throw std::runtime_error("boom"); };
  auto good = std::make_shared<Recorder>();
  manager->Subscribe(bad);
  manager->Subscribe(good);
  manager->AddFile(Audio("a.flac"));
  manager->SetFileRecordingInProgress("a.flac", false);
  const auto log = capture->Lines();
  capture.reset();
  EXPECT_EQ(good->stopped, 1);
  EXPECT_EQ(qv::testing::Matching(log, "[PANIC] RecordingInfo subscriber panic: boom").size(), 1u);
}

// After Stop the record in memory and the file may drift apart, and that is intended.
TEST_F(ManagerTest, StopSavesOnceMoreThenNeverAgain) {
  auto manager = New();
  std::filesystem::create_directory(dir_.path() / "other");
  // Registered after the record under test and still being recorded, so its next write shows that
  // the tick has passed the stopped one.
  auto other = NewRecordingInfoManager(kStartMs, dir_.path() / "other", {}, env_);
  manager->AddFile(Audio("a.flac"));
  manager->UpdateFileSize("a.flac", 100);
  scheduler_->WaitIdle();

  const uint64_t before = manager->Writes();
  manager->Stop();
  EXPECT_EQ(manager->Writes(), before + 1);
  EXPECT_EQ(OnDisk().files.at(0).file_size, 100);
  EXPECT_TRUE(manager->Stopped());

  // Neither change is written, although SetEndTime asks for an immediate save and the second Stop
  // comes while changes are unwritten.
  manager->SetEndTime(kStartMs + 3);  // memory only
  manager->UpdateFileSize("a.flac", 200);
  manager->Stop();
  const uint64_t other_before = other->Writes();
  clock_->Advance(1s);
  // The tick has reached the other record; this one stays as it was.
  ASSERT_TRUE(Eventually([&] { return other->Writes() > other_before; }));
  scheduler_->WaitIdle();
  EXPECT_EQ(manager->Writes(), before + 1);
  EXPECT_EQ(manager->GetSnapshot().end_time_ms, kStartMs + 3);
  EXPECT_FALSE(OnDisk().end_time_ms.has_value());
}

// Takes the record through an immediate save request, a clock step and the last save in Stop after
// its folder has been removed. None of them may create the folder again, count a write or log a
// line, so deleting a recording stays quiet.
TEST_F(ManagerTest, DeletedFolderIsNotBroughtBack) {
  auto manager = New();
  auto capture = std::make_unique<qv::testing::LogCapture>();
  std::filesystem::remove_all(dir_.path());
  manager->SetLabel("x");
  scheduler_->WaitIdle();
  clock_->Advance(1s);
  manager->Stop();
  const auto log = capture->Lines();
  capture.reset();
  EXPECT_FALSE(std::filesystem::exists(dir_.path()));
  EXPECT_EQ(manager->Writes(), 1u);
  EXPECT_TRUE(log.empty());
}

// The first save fails inside NewRecordingInfoManager, yet a manager is still returned, with
// Writes() at 0. The temporary file has to be removed again, and the log line names both paths of
// the rename.
TEST_F(ManagerTest, FailedRenameIsLoggedAndLeavesNoTemporaryFile) {
  // A non-empty folder where the record should be: the rename cannot replace it.
  std::filesystem::create_directories(FilePath() / "blocker");
  auto capture = std::make_unique<qv::testing::LogCapture>();
  auto manager = New();
  const auto log = capture->Lines();
  capture.reset();
  EXPECT_EQ(manager->Writes(), 0u);
  const auto lines = qv::testing::Matching(log, "[RecordingInfo] Failed to rename ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(FilePath().string() + ".tmp -> " + FilePath().string() + ": "),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "recording.json.tmp"));
}

TEST_F(ManagerTest, LoadTakesTheRecordAsStoredAndSavesItsChangesOnTheTick) {
  RecordingInfo stored;
  {
    auto manager = New(RecorderOptions{.label = "L", .folder = std::nullopt});
    manager->AddFile(Audio("a.flac"));
    manager->SetServerStatus("completed");
    manager->Stop();
    // Taken after Stop, so it includes the last_updated of the final write and can be compared
    // with the loaded record as a whole.
    stored = manager->GetSnapshot();
  }
  // A record edited by hand keeps its statuses: nothing is recomputed.
  std::string text = ReadText(FilePath());
  // If the key and value were not in the text, find would return npos and replace would throw, so
  // the edit cannot be skipped unnoticed.
  text.replace(text.find("\"recording_status\": \"recording\""),
               std::string("\"recording_status\": \"recording\"").size(),
               "\"recording_status\": \"completed\"");
  test::WriteText(FilePath(), text);
  stored.recording_status = "completed";

  auto loaded = LoadRecordingInfoManager(dir_.path(), env_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  auto manager = *loaded;
  EXPECT_EQ(manager->GetSnapshot(), stored);
  EXPECT_EQ(manager->GetFolderPath(), dir_.path());
  // Nothing changed: the ticks leave the file alone.
  auto sentinel = NewSentinel();
  TickThrough(*sentinel);
  // The loaded record is not live and its counters start equal, so neither reason for a write
  // applies.
  EXPECT_EQ(manager->Writes(), 0u);
  // A change is written by the next tick, the stored statuses kept.
  manager->UpdateFrameCount("a.flac", 3);
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return manager->Writes() == 1u; }));
  // UpdateFrameCount does not recompute statuses. A setter such as UpdateFileSize would, and the
  // edited status would then be derived anew from the files.
  EXPECT_EQ(OnDisk().recording_status, "completed");
  EXPECT_EQ(OnDisk().files.at(0).frame_count, 3);
}

// The prefix tells a file that cannot be opened from one that does not decode; here the text is
// valid JSON with a string where a number belongs.
TEST_F(ManagerTest, LoadErrors) {
  auto missing = LoadRecordingInfoManager(dir_.path(), env_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read recording.json: open "))
      << missing.error().Message();

  test::WriteText(FilePath(), "{\"start_time_ms\": \"soon\"}");
  auto bad = LoadRecordingInfoManager(dir_.path(), env_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to parse recording.json: json: "))
      << bad.error().Message();
}

// Runs file setters, record setters and ticks at the same time, while the subscriber calls back
// from inside AddFile and SetFileRecordingInProgress. If those called it with the record lock
// held, the test would hang, as std::mutex is not recursive.
TEST_F(ManagerTest, ConcurrentSettersWithSubscribersThatCallBack) {
  auto manager = New();
  // The manager owns the recorder, so a shared_ptr in the hooks would form a cycle and the manager
  // would never be destroyed.
  RecordingInfoManager* raw = manager.get();
  auto recorder = std::make_shared<Recorder>();
  recorder->on_file_added = [raw](const UploaderFileInfo& info) {
    // What an uploader does: read the record and change the file at once.
    raw->GetSnapshot();
    raw->SetFileUploadStatus(info.filename, "uploading");
  };
  recorder->on_stopped = [raw] { raw->SetServerStatus("uploading"); };
  manager->Subscribe(recorder);

  constexpr int kFiles = 4;
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::latch all_added(kFiles);
  std::vector<std::jthread> threads;
  std::thread ticker([&] {
    while (!done) clock_->Advance(1s);
  });
  for (int f = 0; f < kFiles; ++f) {
    threads.emplace_back([&, f] {
      const std::string name = "f" + std::to_string(f);
      manager->AddFile(Audio(name));
      // Otherwise one thread could close its file while no other was listed, and the recording
      // would stop more than once.
      all_added.arrive_and_wait();  // no file closes before all are listed
      for (int i = 1; i <= kRounds; ++i) {
        manager->UpdateFileSize(name, i * 100);
        manager->UpdateFrameCount(name, i);
        manager->UpdateBytesUploaded(name, i * 50);
        if (i % 50 == 0) manager->SetServerStatus("started");
      }
      manager->SetFileRecordingInProgress(name, false);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      manager->SetLabel(std::to_string(i));
      manager->SetRecordingID(i);
      (void)manager->GetSnapshot();
    }
  });
  // The jthreads join as they are destroyed. The ticker runs until after that, so ticks keep
  // coming during all the setter calls.
  threads.clear();  // joins
  done = true;
  ticker.join();

  EXPECT_EQ(recorder->added, kFiles);
  EXPECT_EQ(recorder->stopped, 1);
  // Writes whatever the last tick had not yet saved and ends further saves, so the file and the
  // snapshot can be compared exactly.
  manager->Stop();
  const RecordingInfo info = OnDisk();
  EXPECT_EQ(info, manager->GetSnapshot());
  EXPECT_EQ(info.files.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(info.recording_status, "uploading");
  // Each file was set to "uploading" by the callback in AddFile, and nothing changes it later.
  EXPECT_EQ(info.upload_status, "uploading");
  // Every file thread set "started" before closing its file; the callback came last.
  EXPECT_EQ(info.server_status, "uploading");
  // Each file ends with 200 * 50 = 10000 bytes uploaded out of 200 * 100 = 20000, so the whole
  // record stands at 0.5.
  EXPECT_DOUBLE_EQ(info.upload_progress, 0.5);
}

}  // namespace
}  // namespace qv::recorder::info
