/*
 * Exercises the recording registry against real folders in a temporary directory, with a fake
 * clock and fake settings. A typical test writes record files, starts a registry and then compares
 * three views of the result: the managers' snapshots, the files on disk and the captured log.
 * Record files have to be in place before Start, because that is when folders are loaded. Time
 * moves only when a test advances the clock, but saves and the daily clean-up run on other
 * threads, so their effects are polled for with Eventually.
 */
#include "recorder/info/recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "recorder/info/test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::info {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Eventually;
using test::ReadText;
using qv::testing::Matching;

constexpr int64_t kNow = 1767268800000;  // the fake clock's start
constexpr int64_t kDay = 24LL * 3600 * 1000;

// Settings a test can change while a registry is using them. Get returns a copy made under the
// lock, so a reader on another thread never sees a folder from one Set and a day limit from
// another.
class FakeSettings : public common::SettingsProvider {
 public:
  common::RecorderSettings Get() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void Set(fs::path folder, int64_t days) {
    std::lock_guard lock(mu_);
    settings_.storage.recordings_folder = folder.string();
    settings_.storage.limit_by_days = days;
  }

 private:
  mutable std::mutex mu_;
  common::RecorderSettings settings_;
};

// Tests that call AddFile pass on just the `info` part, so the status and the in-progress flag
// given here count only for records written with Put. For a live manager they have to be set
// through its own methods.
RecordingFileInfo File(std::string name, std::string status, bool in_progress = false) {
  RecordingFileInfo file;
  file.info = UploaderFileInfo{std::move(name), "audio", 0, "single_source", "Mic"};
  file.upload_status = std::move(status);
  file.recording_in_progress = in_progress;
  return file;
}

// A finished one-minute recording, last saved one second after its end. The statuses are
// recomputed from the files as the last step, so a field that a test changes on the returned
// record stays as the test set it, even where it contradicts the files. The crash and clean-up
// tests depend on that.
RecordingInfo Record(int64_t start, std::vector<RecordingFileInfo> files) {
  RecordingInfo info;
  info.start_time_ms = start;
  info.end_time_ms = start + 60000;
  info.recording_id = 7;
  info.server_status = "completed";
  info.recording_status = "completed";
  info.upload_status = "completed";
  info.last_updated = start + 61000;
  info.last_activity_time_ms = start;
  info.files = std::move(files);
  RecomputeStatuses(info, start);
  return info;
}

// Applied after Record has computed the statuses, so "failed" is what reaches the disk. The id is
// a parameter because a refusal must count the same with and without one.
RecordingInfo Refused(RecordingInfo info, std::optional<int64_t> id) {
  info.recording_id = id;
  info.server_status = "failed";
  return info;
}

// The counterpart of Refused: there is no id either, but the server status "none" means the
// recording can still be announced, so its idle file may yet upload and the clean-up has to keep
// it.
RecordingInfo Announceable(RecordingInfo info) {
  info.recording_id.reset();
  info.server_status = "none";
  return info;
}

// The file clock may count from a different epoch than the system clock, so the Unix time is
// converted with from_sys rather than used as a raw count.
void SetModified(const fs::path& path, int64_t unix_ms) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

class RecordingsTest : public ::testing::Test {
 protected:
  // Folder names use local time and new folders get their mode through the umask. Fixing both
  // makes names such as "2026-01-01_12-00-00-000" and the mode 0755 hold on any machine. The
  // recordings folder itself is not created here, so that Start has to do it.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::umask(022);
    settings_->Set(Folder(), 14);
  }

  fs::path Folder() const { return dir_.path() / "data" / "recordings"; }

  // Writes a record into a folder of the recordings folder (named after its
  // start time unless given a name).
  fs::path Put(const RecordingInfo& info, std::string name = "") {
    // The default is the name the registry would choose itself. Passing another name shows that a
    // loaded recording is found by the contents of its record and not by its folder's name.
    if (name.empty()) name = Recordings::GetFolderName(info.start_time_ms);
    const fs::path folder = Folder() / name;
    fs::create_directories(folder);
    test::WriteText(folder / "recording.json", EncodeRecordingInfo(info).value());
    return folder;
  }

  // A record that cannot be decoded comes back as a default one instead of failing the test, so a
  // polling condition simply sees a mismatch and tries again.
  RecordingInfo OnDisk(const fs::path& folder) const {
    return DecodeRecordingInfo(ReadText(folder / "recording.json")).value_or(RecordingInfo{});
  }

  std::shared_ptr<Recordings> Make() { return NewRecordings(settings_, clock_); }

  // Tests keep their registry in a local variable, so its destructor stops the background work
  // before this directory and the other members are destroyed.
  test::TempDir dir_;
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
};

TEST(RecordingsFolderNameTest, LocalStartTimeWithMilliseconds) {
  struct Case {
    const char* tz;
    int64_t id;
    const char* name;
  };
  // The sign in a POSIX TZ value is reversed: "XST-3" is three hours ahead of UTC, so midnight UTC
  // becomes 03:00, while "XST+5" is five hours behind and falls on 19:00 of the previous day and
  // year. The id -1 checks rounding towards the past: it must give second 59 and millisecond 999
  // of the day before the epoch, not a negative remainder.
  const Case cases[] = {
      {"XST-3", 1767225600123, "2026-01-01_03-00-00-123"},  // three hours east of UTC
      {"UTC", 1767225600005, "2026-01-01_00-00-00-005"},
      {"UTC", 1767311999999, "2026-01-01_23-59-59-999"},
      {"XST+5", 1767225600000, "2025-12-31_19-00-00-000"},
      {"UTC", -1, "1969-12-31_23-59-59-999"},
  };
  // The C library has to be told to read TZ again after each change. UTC is restored after the
  // loop because the environment is shared with every later test in the process.
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(Recordings::GetFolderName(c.id), c.name) << c.tz << " " << c.id;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(RecordingsTest, StartCreatesTheFolderAndAddMakesRecords) {
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());
  EXPECT_TRUE(fs::is_directory(Folder()));
  EXPECT_EQ(test::Mode(Folder()), 0755u);
  EXPECT_TRUE(recordings->ListRecordings().empty());
  EXPECT_TRUE(recordings->Start().has_value());  // again: nothing to do

  auto added = recordings->Add(kNow, RecorderOptions{.label = "A", .folder = std::nullopt});
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  const fs::path folder = Folder() / "2026-01-01_12-00-00-000";
  EXPECT_EQ((*added)->GetFolderPath(), folder);
  EXPECT_EQ(test::Mode(folder), 0755u);
  // Read without polling: the record must already be on disk when Add returns, so that a crash
  // right afterwards still leaves something to load.
  EXPECT_EQ(OnDisk(folder).options.label, "A");

  auto again = recordings->Add(kNow, RecorderOptions{.label = "B", .folder = std::nullopt});
  ASSERT_TRUE(again.has_value());
  // A second Add with the same id returns the existing manager and ignores the new options, which
  // is why the label stays "A".
  EXPECT_EQ(again->get(), added->get());
  EXPECT_EQ((*again)->GetSnapshot().options.label, "A");
  EXPECT_EQ(recordings->Get(kNow), *added);
  EXPECT_EQ(recordings->Get(kNow + 1), nullptr);
  EXPECT_EQ(recordings->GetLocalPath(kNow), folder);
  // For an unregistered id the path is only computed, here from a start time one millisecond
  // later.
  EXPECT_EQ(recordings->GetLocalPath(kNow + 1), Folder() / "2026-01-01_12-00-00-001");
}

TEST_F(RecordingsTest, FolderFailures) {
  // The recordings folder's parent is a plain file.
  fs::create_directories(dir_.path() / "data");
  test::WriteText(dir_.path() / "data" / "file", "x");
  // A directory cannot be created beneath a plain file, whatever rights the process has, so this
  // failure also occurs when the tests run as root.
  settings_->Set(dir_.path() / "data" / "file" / "recordings", 14);
  auto recordings = Make();
  auto started = recordings->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Message().starts_with("failed to create recordings directory: "))
      << started.error().Message();

  auto added = recordings->Add(kNow, {});
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().Message().starts_with("failed to create recording folder: "))
      << added.error().Message();
  // A failed Add must leave nothing registered, or a later Add with this id would return a manager
  // that has no folder.
  EXPECT_EQ(recordings->Get(kNow), nullptr);
  recordings->Stop();  // never started: nothing to do
}

TEST_F(RecordingsTest, LoadSkipsFoldersItCannotUseAndNeverDeletesThem) {
  settings_->Set(Folder(), 0);  // every usable recording is old
  fs::create_directories(Folder() / "empty");
  fs::create_directories(Folder() / "broken");
  test::WriteText(Folder() / "broken" / "recording.json", "{not json");
  const fs::path no_start = Put(Record(0, {File("a.ogg", "completed")}), "no-start");
  test::WriteText(Folder() / "stray.txt", "x");
  // The control case: a usable record one day old, which a limit of zero days makes disposable. It
  // accounts for the single deletion in the log and proves that the clean-up ran while the other
  // entries survived.
  Put(Record(kNow - kDay, {File("a.ogg", "completed")}));

  auto capture = std::make_unique<qv::testing::LogCapture>();
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());
  const auto log = capture->Lines();
  capture.reset();

  EXPECT_TRUE(recordings->ListRecordings().empty());
  EXPECT_EQ(Matching(log, "Failed to load recording from " + (Folder() / "empty").string() +
                              ": failed to read recording.json: open ")
                .size(),
            1u);
  EXPECT_EQ(Matching(log, "Failed to load recording from " + (Folder() / "broken").string() +
                              ": failed to parse recording.json: ")
                .size(),
            1u);
  // This record parses and its file is uploaded, so its start time of 0 is what keeps it out of
  // the registry, and with that out of reach of the clean-up.
  EXPECT_EQ(Matching(log, "[Recordings] Skipping recording in " + no_start.string()).size(), 1u);
  EXPECT_EQ(Matching(log, "[Recordings] Cleanup: deleted 1 old recordings").size(), 1u);
  for (const char* kept : {"empty", "broken", "no-start", "stray.txt"}) {
    EXPECT_TRUE(fs::exists(Folder() / kept)) << kept;
  }
  EXPECT_EQ(OnDisk(no_start).last_updated, 61000);  // not even rewritten
}

TEST_F(RecordingsTest, LaterFolderOfTheSameStartTimeWinsAndTheEarlierIsNoLongerSaved) {
  const RecordingInfo info = Record(kNow - kDay, {File("a.ogg", "completed")});
  const fs::path first = Put(info, "a-first");
  const fs::path second = Put(info, "b-second");
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());
  ASSERT_EQ(recordings->ListRecordings().size(), 1u);
  EXPECT_EQ(recordings->GetLocalPath(info.start_time_ms), second);

  // Taken after Start, so the comparison below covers just the tick that follows. The tick sets
  // the second folder's save time to kNow + 1000; the first folder must keep the value read here.
  const int64_t first_saved = OnDisk(first).last_updated;
  recordings->Get(info.start_time_ms)->UpdateBytesUploaded("a.ogg", 1);
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return OnDisk(second).last_updated == kNow + 1000; }));
  EXPECT_EQ(OnDisk(first).last_updated, first_saved);

  // Deletion follows the registered folder. The earlier folder with the same start time stays on
  // disk, though no manager refers to it any more.
  ASSERT_TRUE(recordings->Delete(info.start_time_ms).has_value());
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(first));
}

// The end time is the latest sign of life: the record was saved at start + 90 s and mic.flac was
// written at start + 95 s, so start + 95 s wins. Following "../outside.ogg" out of the folder
// would give start + 500 s instead.
TEST_F(RecordingsTest, CrashRecoveryEndsTheRecordingWhenItWasLastAlive) {
  const int64_t start = kNow - kDay;
  // Interrupted while recording and uploading: last saved at start+90 s,
  // its audio file last written at start+95 s.
  RecordingInfo crashed =
      Record(start, {File("mic.flac", "idle", true), File("merged.ogg", "uploading"),
                     File("../outside.ogg", "completed")});
  crashed.end_time_ms.reset();
  crashed.recording_status = "recording";
  crashed.last_updated = start + 90000;
  const fs::path crashed_folder = Put(crashed);
  test::WriteText(crashed_folder / "mic.flac", "audio");
  SetModified(crashed_folder / "mic.flac", start + 95000);
  // A name that leaves the folder must not be looked at.
  test::WriteText(Folder() / "outside.ogg", "x");
  SetModified(Folder() / "outside.ogg", start + 500000);

  // Nothing known but the creation time.
  RecordingInfo bare = Record(start + 1, {File("gone.ogg", "idle", true)});
  bare.end_time_ms.reset();
  // With no save time and no gone.ogg on disk, the only time left is the last activity, which
  // Record sets to the start, so the recording ends where it began.
  bare.last_updated = 0;
  const fs::path bare_folder = Put(bare);

  // An end time already set stays; a file still in progress restarts "idle".
  RecordingInfo ended = Record(start + 2, {File("a.ogg", "uploading", true)});
  const fs::path ended_folder = Put(ended);

  // "recording" with no file in progress is left as it is.
  RecordingInfo empty = Record(start + 3, {});
  empty.recording_status = "recording";
  empty.end_time_ms.reset();
  Put(empty);

  auto capture = std::make_unique<qv::testing::LogCapture>();
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());
  const auto log = capture->Lines();
  capture.reset();

  const RecordingInfo got = recordings->Get(start)->GetSnapshot();
  EXPECT_EQ(got.end_time_ms, start + 95000);
  EXPECT_FALSE(got.files[0].recording_in_progress);
  // A file cut off while being recorded becomes "idle", as its upload has to begin afresh; one
  // that was merely uploading becomes "paused".
  EXPECT_EQ(got.files[0].upload_status, "idle");
  EXPECT_EQ(got.files[1].upload_status, "paused");
  EXPECT_EQ(got.recording_status, "uploading");
  EXPECT_EQ(got.upload_status, "paused");
  // Saved at once: the clock has not moved, so no tick wrote it.
  ASSERT_TRUE(Eventually([&] {
    RecordingInfo disk = OnDisk(crashed_folder);
    disk.last_updated = got.last_updated;  // the save's own time
    return disk == got;
  }));
  EXPECT_EQ(Matching(log, "[Recordings] Recovered crashed recording " + std::to_string(start) +
                              ", set end time to last activity")
                .size(),
            1u);

  EXPECT_EQ(recordings->Get(start + 1)->GetSnapshot().end_time_ms, bare.last_activity_time_ms);
  ASSERT_TRUE(Eventually([&] { return OnDisk(bare_folder).end_time_ms.has_value(); }));

  const RecordingInfo got_ended = recordings->Get(start + 2)->GetSnapshot();
  EXPECT_EQ(got_ended.end_time_ms, ended.end_time_ms);
  EXPECT_EQ(got_ended.files[0].upload_status, "idle");
  // The whole record is compared, so this also shows that recovery neither set an end time nor
  // changed the status.
  EXPECT_EQ(recordings->Get(start + 3)->GetSnapshot(), empty);
  // Just the two recordings without an end time that had a file in progress are reported. The one
  // that already had an end time is repaired without this message.
  EXPECT_EQ(Matching(log, "Recovered crashed recording").size(), 2u);
}

TEST_F(RecordingsTest, CleanupDeletesOnlyOldRecordingsThatExistElsewhere) {
  // The flag tells whether the recording must survive the first pass. The limit is 14 days, so the
  // first row is one millisecond too old. The small offsets on the 20-day rows keep their ids and
  // folder names distinct, since the start time serves as both.
  const std::vector<std::pair<RecordingInfo, bool>> records = {
      {Record(kNow - 14 * kDay - 1, {File("a", "completed")}), false},
      {Record(kNow - 14 * kDay + 3600000, {File("a", "completed")}), true},  // 13 d 23 h
      {Record(kNow - 20 * kDay, {File("a", "completed"), File("b", "error")}), false},
      {Record(kNow - 20 * kDay + 1, {}), false},
      {Record(kNow - 20 * kDay + 2, {File("a", "completed"), File("b", "idle")}), true},
      {Record(kNow - 20 * kDay + 3, {File("a", "uploading")}), true},  // paused after the crash
      {Record(kNow - 20 * kDay + 4, {File("a", "paused")}), true},
      // Refused by the server for good: its idle file can never upload.
      {Refused(Record(kNow - 20 * kDay + 5, {File("a", "idle")}), 7), false},
      {Refused(Record(kNow - 20 * kDay + 6, {File("a", "idle")}), std::nullopt), false},
      // Never announced yet: it still can.
      {Announceable(Record(kNow - 20 * kDay + 7, {File("a", "idle")})), true},
  };
  for (const auto& [info, kept] : records) Put(info);

  auto capture = std::make_unique<qv::testing::LogCapture>();
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());
  for (const auto& [info, kept] : records) {
    EXPECT_EQ(recordings->Get(info.start_time_ms) != nullptr, kept) << info.start_time_ms;
    EXPECT_EQ(fs::exists(Folder() / Recordings::GetFolderName(info.start_time_ms)), kept)
        << info.start_time_ms;
  }
  EXPECT_EQ(capture->Matching("[Recordings] Cleanup: deleted 5 old recordings").size(), 1u);

  // A day later the daily pass finds the 13-day recording old.
  const RecordingLocalID young = records[1].first.start_time_ms;
  // The spared recording was 13 days and 23 hours old, so one more day takes it to 14 days and 23
  // hours. The other four survivors were already past the limit and stay because an upload is
  // still possible.
  clock_->Advance(24h);
  ASSERT_TRUE(Eventually([&] { return recordings->Get(young) == nullptr; }));
  // Checked without polling, so the pass must have deleted the folder by the time Get can report
  // the recording as gone.
  EXPECT_FALSE(fs::exists(Folder() / Recordings::GetFolderName(young)));
  const auto log = capture->Lines();
  capture.reset();
  EXPECT_EQ(Matching(log, "[Recordings] Cleanup: deleted 1 old recordings").size(), 1u);
  EXPECT_EQ(recordings->ListRecordings().size(), 4u);
}

TEST_F(RecordingsTest, CleanupNeverTakesTheRecordingBeingRecorded) {
  // With a limit of zero days age protects nothing, so what keeps a recording here is that it is
  // still being recorded.
  settings_->Set(Folder(), 0);
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());

  auto live = recordings->Add(kNow, {}).value();  // no file yet
  auto writing = recordings->Add(kNow + 1, {}).value();
  writing->AddFile(File("m.ogg", "completed").info.value());
  // AddFile marks the file as being recorded. Its upload now counts as completed, yet the
  // recording has no end time, so the pass must leave it alone.
  writing->SetFileUploadStatus("m.ogg", "completed");
  auto finished = recordings->Add(kNow + 2, {}).value();
  finished->AddFile(File("m.ogg", "completed").info.value());
  finished->SetFileRecordingInProgress("m.ogg", false);
  finished->SetFileUploadStatus("m.ogg", "completed");

  clock_->Advance(24h);
  // The finished recording shows that the pass ran.
  ASSERT_TRUE(Eventually([&] { return recordings->Get(kNow + 2) == nullptr; }));
  EXPECT_EQ(recordings->Get(kNow), live);
  EXPECT_EQ(recordings->Get(kNow + 1), writing);

  // Once stopped and uploaded, the finished one goes with the next pass.
  writing->SetFileRecordingInProgress("m.ogg", false);
  // This recording has no file whose end could finish it, so its end time is set directly.
  live->SetEndTime(kNow + 5);
  clock_->Advance(24h);
  ASSERT_TRUE(Eventually([&] { return recordings->ListRecordings().empty(); }));
}

TEST_F(RecordingsTest, ListDeleteAndFoldersFoundAtLoad) {
  Put(Record(kNow - 3 * kDay, {}));
  const fs::path renamed = Put(Record(kNow - 2 * kDay, {}), "renamed by hand");
  Put(Record(kNow - 1 * kDay, {}));
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());

  std::vector<int64_t> order;
  for (const auto& info : recordings->ListRecordings()) order.push_back(info.start_time_ms);
  EXPECT_EQ(order, (std::vector<int64_t>{kNow - kDay, kNow - 2 * kDay, kNow - 3 * kDay}));

  // The path comes from where the record was found. A name derived from the start time would miss
  // the renamed folder, and Delete would then leave it behind.
  EXPECT_EQ(recordings->GetLocalPath(kNow - 2 * kDay), renamed);
  ASSERT_TRUE(recordings->Delete(kNow - 2 * kDay).has_value());
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_EQ(recordings->Get(kNow - 2 * kDay), nullptr);

  EXPECT_TRUE(recordings->Delete(12345).has_value());  // unknown: nothing happens
  fs::remove_all(recordings->GetLocalPath(kNow - kDay));
  EXPECT_TRUE(recordings->Delete(kNow - kDay).has_value());  // folder already gone
  EXPECT_FALSE(fs::exists(Folder() / Recordings::GetFolderName(kNow - kDay)));
  EXPECT_EQ(recordings->ListRecordings().size(), 1u);
}

TEST_F(RecordingsTest, StopSavesEveryRecordAndKeepsThemListed) {
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());
  auto manager = recordings->Add(kNow, {}).value();
  // The clock is never advanced in this test, so no once-a-second save can write the size. Finding
  // 777 on disk therefore proves the last save made by Stop.
  manager->AddFile(File("a.ogg", "idle").info.value());
  manager->UpdateFileSize("a.ogg", 777);  // written only by the next save

  recordings->Stop();
  EXPECT_TRUE(manager->Stopped());
  EXPECT_EQ(OnDisk(manager->GetFolderPath()).files.at(0).file_size, 777);
  EXPECT_EQ(recordings->Get(kNow), manager);
  EXPECT_EQ(recordings->ListRecordings().size(), 1u);
  recordings->Stop();  // already stopped

  // A recording added after the stop is saved by its own manager, and a new
  // start keeps that manager rather than an older copy from disk.
  auto late = recordings->Add(kNow + 1, {}).value();
  late->AddFile(File("b.ogg", "idle").info.value());
  ASSERT_TRUE(recordings->Start().has_value());
  EXPECT_EQ(recordings->Get(kNow + 1), late);
  // Crash recovery is meant for records read from disk. Applied to this live manager, it would
  // have cleared the flag and ended a recording that is still running.
  EXPECT_TRUE(late->GetSnapshot().files.at(0).recording_in_progress);
  EXPECT_NE(recordings->Get(kNow), manager);  // reloaded from its folder
  EXPECT_EQ(recordings->Get(kNow)->GetSnapshot().files.at(0).file_size, 777);
}

TEST_F(RecordingsTest, ConcurrentUse) {
  // The recordings start two days before the clock's first time, so with a limit of one day each
  // is disposable once finished and uploaded. The clean-up thus competes with the threads that
  // add, update and delete them.
  settings_->Set(Folder(), 1);
  auto recordings = Make();
  ASSERT_TRUE(recordings->Start().has_value());
  std::atomic<bool> done{false};
  // Each jump of an hour brings a save tick closer than the scheduler's one-second interval, and
  // 24 jumps make a clean-up due, so both run repeatedly while the other threads work.
  std::thread ticker([&] {
    while (!done) clock_->Advance(1h);
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 30; ++i) {
          // Thread numbers are a full second apart and each thread uses 30 consecutive
          // milliseconds, so no two threads share an id.
          const int64_t id = kNow - 2 * kDay + t * 1000 + i;
          auto manager = recordings->Add(id, {});
          ASSERT_TRUE(manager.has_value());
          (*manager)->AddFile(File("a.ogg", "idle").info.value());
          (*manager)->SetFileRecordingInProgress("a.ogg", false);
          (*manager)->SetFileUploadStatus("a.ogg", "completed");
          recordings->ListRecordings();
          recordings->GetLocalPath(id);
          if (i % 3 == 0) {
            // The clean-up may have removed the recording already, which is why deleting an
            // unknown id has to succeed.
            EXPECT_TRUE(recordings->Delete(id).has_value());
          }
        }
      });
    }
  }
  // The worker threads were joined when their vector went out of scope, so the clock kept moving
  // for as long as they ran. Survivors are not counted, since that depends on timing; the test is
  // about finishing without a deadlock or a failed call.
  done = true;
  ticker.join();
  recordings->Stop();
}

}  // namespace
}  // namespace qv::recorder::info
