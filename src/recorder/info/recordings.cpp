/*
 * Keeps the set of recordings, each with its own manager and folder, in a map keyed by start time
 * in milliseconds. Start loads the folders found on disk, recovers interrupted recordings, removes
 * old ones and then repeats that removal on a background thread until Stop. One shared mutex
 * guards the map and the set of ids added by this process: lookups share it, changes hold it
 * alone, and methods ending in Locked expect the caller to hold it. Whenever a recording is
 * removed, its manager is stopped before its folder is deleted.
 */
#include "recorder/info/recordings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/log.h"

namespace qv::recorder::info {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

// Creates `path` and its missing parents with mode 0755 (less the umask).
Status MakeDirs(const fs::path& path) {
  std::error_code ec;
  // The recursion ends at the first ancestor that exists, at an empty parent of a relative path,
  // or at the root, whose parent is itself.
  if (fs::is_directory(path, ec)) return Ok();
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  // EEXIST is tolerated because something else may create the directory after the check above. The
  // check that follows then tells a directory from a plain file in its place.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", path.string(),
                 std::error_code(errno, std::generic_category()).message());
  }
  if (!fs::is_directory(path, ec)) return Failf("mkdir {}: not a directory", path.string());
  return Ok();
}

// A path that does not exist counts as removed: remove_all reports no error for it.
Status RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Failf("unlinkat {}: {}", path.string(), ec.message());
  return Ok();
}

}  // namespace

// A null clock selects the system clock. The scheduler is built from the member clock_, not from
// the moved-from parameter, so clock_ has to be declared before scheduler_ in the class.
Recordings::Recordings(std::shared_ptr<const SettingsProvider> settings,
                       std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : SystemClock()),
      scheduler_(std::make_shared<SaveScheduler>(clock_)) {}

// The cleanup thread uses this object, so it has to be joined before the members go away.
Recordings::~Recordings() { Stop(); }

std::shared_ptr<Recordings> NewRecordings(std::shared_ptr<const SettingsProvider> settings,
                                          std::shared_ptr<Clock> clock) {
  return std::make_shared<Recordings>(std::move(settings), std::move(clock));
}

// The name uses local time, so the same id gives another name after a change of time zone. For
// known recordings the manager's folder path is therefore used instead of a recomputed name.
std::string Recordings::GetFolderName(RecordingLocalID id) {
  // Floor division, so a time before 1970 still has milliseconds 0 to 999.
  int64_t seconds = id / 1000;
  int64_t millis = id % 1000;
  // Division truncates toward zero: id -1 gives second 0 and -1 ms, which becomes second -1 and
  // 999 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}-{:03d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis);
}

// Calling it again while started does nothing. After a failure started_ is still false, so the
// call can be repeated.
Status Recordings::Start() {
  std::unique_lock lock(mu_);
  if (started_) return Ok();
  stopped_ = false;

  const fs::path folder = settings_->Get().storage.recordings_folder;
  if (auto made = MakeDirs(folder); !made) {
    return WrapFail("failed to create recordings directory", made.error());
  }
  auto loaded = LoadLocked(folder);
  if (!loaded) return WrapFail("failed to load recordings", loaded.error());
  // Only the ids just loaded from disk are recovered; a recording this process is still saving is
  // not in that list and is not taken for a crashed one. Cleanup comes last so that it judges the
  // records as recovery left them.
  RecoverLocked(*loaded);
  CleanupLocked();

  // The ticker is made here so the first pass of the task is one interval
  // after this start.
  cleanup_task_ =
      std::jthread([this, ticker = clock_->NewTicker(kCleanupInterval)](
                       std::stop_token stop) mutable { RunCleanupTask(stop, std::move(ticker)); });
  started_ = true;
  return Ok();
}

// The lock lives only for one pass and is free while waiting, so other calls are not held up
// between ticks. The loop ends when Wait returns false, which Stop depends on to join the thread.
void Recordings::RunCleanupTask(std::stop_token stop, std::unique_ptr<Ticker> ticker) {
  while (ticker->Wait(stop)) {
    std::unique_lock lock(mu_);
    CleanupLocked();
  }
  ticker->Stop();
}

void Recordings::Stop() {
  std::unique_lock lock(mu_);
  if (!started_ || stopped_) return;
  // Both flags change before the lock is released below, so a second Stop returns here instead of
  // joining the task again.
  started_ = false;
  stopped_ = true;
  // The task takes the lock on its ticks: wait for it with the lock released.
  std::jthread task = std::move(cleanup_task_);
  lock.unlock();
  task.request_stop();
  task.join();
  lock.lock();
  // Covers recordings added while the lock was released. The managers stay in the map, so lookups
  // still work after a stop, and a later Start replaces them with what it reads from disk.
  for (auto& [id, manager] : records_) manager->Stop();
}

// Returns the ids loaded by this call, not all ids in the map. A missing folder gives an empty
// list, while one that cannot be read is an error.
Result<std::vector<RecordingLocalID>> Recordings::LoadLocked(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<RecordingLocalID>{};
    return WrapFail("failed to read recordings directory",
                    Error(fmt::format("open {}: {}", folder.string(), ec.message())));
  }
  std::vector<fs::path> folders;
  // When a step fails, increment makes the iterator equal to the end, so the loop finishes and the
  // error is picked up from ec afterwards.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Like a directory listing's own entry type: a link to a folder is not one.
    if (it->symlink_status(ec).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  if (ec) {
    return WrapFail("failed to read recordings directory",
                    Error(fmt::format("readdirent {}: {}", folder.string(), ec.message())));
  }
  // Directory order is unspecified. Sorting by name makes the same folder win on every run when
  // two of them hold the same start time.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });

  std::vector<RecordingLocalID> loaded;
  for (const auto& path : folders) {
    // One unreadable record must not block the others, so it is logged and skipped.
    auto info = ReadRecordingInfo(path);
    if (!info) {
      Logf("Failed to load recording from {}: {}", path.string(), info.error());
      continue;
    }
    const RecordingLocalID id = info->start_time_ms;
    if (id <= 0) {
      // Without a start time the record has no identity; the folder is left
      // as it is.
      Logf("[Recordings] Skipping recording in {}: no start time", path.string());
      continue;
    }
    // Tells a duplicate within this pass from an entry that was there before. If folders A and B
    // both hold id 7, A is loaded and B replaces it; if id 7 already has a running manager, both
    // are skipped.
    const bool loaded_now = std::find(loaded.begin(), loaded.end(), id) != loaded.end();
    auto existing = records_.find(id);
    if (existing != records_.end() && !loaded_now && !existing->second->Stopped()) {
      // A recording added since the last stop is still saved by its own
      // manager; the copy on disk is older than the one in memory.
      continue;
    }
    auto manager = OpenRecordingInfoManager(std::move(*info), path, Env());
    if (existing != records_.end()) {
      // A later folder of the same start time takes the place of the
      // earlier one, whose saves must end with it.
      existing->second->Stop();
      existing->second = std::move(manager);
    } else {
      records_.emplace(id, std::move(manager));
    }
    // A replaced duplicate is already listed, so each id is returned, and later recovered, once.
    if (!loaded_now) loaded.push_back(id);
  }
  return loaded;
}

void Recordings::RecoverLocked(const std::vector<RecordingLocalID>& ids) {
  for (RecordingLocalID id : ids) {
    auto it = records_.find(id);
    if (it == records_.end()) continue;
    if (it->second->RecoverInterrupted()) {
      Logf("[Recordings] Recovered crashed recording {}, set end time to last activity", id);
    }
  }
}

// Age is not looked at here; the caller has already compared it. A recording loaded from disk
// without an end time is not covered by the last check, which applies only to ids in added_.
bool Recordings::DisposableLocked(RecordingLocalID id, const RecordingInfo& info) const {
  for (const auto& file : info.files) {
    if (file.recording_in_progress) return false;
  }
  // Waiting for its upload, the recording exists nowhere else yet.
  if (WaitsForUpload(info)) return false;
  // Created by this process and not ended yet: still being recorded, maybe
  // before its first file.
  if (added_.contains(id) && !info.end_time_ms) return false;
  return true;
}

// Age counts from the start time, since the id is that time. A limit of 30 days gives a span of
// 2,592,000,000 ms; a recording that started exactly at the cutoff is kept, and a limit of 0 makes
// everything started before now old enough.
void Recordings::CleanupLocked() {
  const int64_t limit_days = settings_->Get().storage.limit_by_days;
  const int64_t now = clock_->NowUnixMilli();
  int64_t span = 0;
  int64_t cutoff = 0;
  if (__builtin_mul_overflow(limit_days, kDayMs, &span) ||
      __builtin_sub_overflow(now, span, &cutoff)) {
    // A limit beyond any representable time: nothing, or everything, is old.
    cutoff =
        limit_days > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }

  // Ids are gathered first because erasing from the map inside the loop would invalidate its
  // iterator.
  std::vector<RecordingLocalID> collected;
  for (const auto& [id, manager] : records_) {
    if (id >= cutoff) continue;
    if (DisposableLocked(id, manager->GetSnapshot())) collected.push_back(id);
  }
  for (RecordingLocalID id : collected) {
    auto it = records_.find(id);
    // Moved out of the map so that the manager outlives its entry and can still be stopped and
    // asked for its folder.
    auto manager = std::move(it->second);
    records_.erase(it);
    added_.erase(id);
    manager->Stop();
    const fs::path folder = manager->GetFolderPath();
    // A failure is only logged. The entry has left the map by then, but a folder that remains is
    // read again by the next load.
    if (auto removed = RemoveAll(folder); !removed) {
      Logf("[Recordings] Failed to delete old recording folder {}: {}", folder.string(),
           removed.error());
    }
  }
  if (!collected.empty()) {
    Logf("[Recordings] Cleanup: deleted {} old recordings", collected.size());
  }
}

Result<std::shared_ptr<RecordingInfoManager>> Recordings::Add(RecordingLocalID id,
                                                              RecorderOptions options) {
  std::unique_lock lock(mu_);
  // An existing id returns its current manager and the new options are ignored. The exclusive lock
  // is held from this lookup to the insertion, so two simultaneous calls for one id get the same
  // manager.
  if (auto it = records_.find(id); it != records_.end()) return it->second;
  const fs::path folder = fs::path(settings_->Get().storage.recordings_folder) / GetFolderName(id);
  // The folder comes first, so a failure here leaves the map and added_ unchanged.
  if (auto made = MakeDirs(folder); !made) {
    return WrapFail("failed to create recording folder", made.error());
  }
  auto manager = NewRecordingInfoManager(id, folder, std::move(options), Env());
  records_.emplace(id, manager);
  // Shields the recording from cleanup until it has an end time, even before it has any file.
  added_.insert(id);
  return manager;
}

// Returns null for an unknown id. The shared pointer stays valid for its holder after the
// recording is deleted, though the manager is stopped by then.
std::shared_ptr<RecordingInfoManager> Recordings::Get(RecordingLocalID id) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

// Returns copies ordered from newest to oldest start time, so callers can use the list without the
// lock.
std::vector<RecordingInfo> Recordings::ListRecordings() const {
  std::shared_lock lock(mu_);
  std::vector<RecordingInfo> list;
  list.reserve(records_.size());
  for (const auto& [id, manager] : records_) list.push_back(manager->GetSnapshot());
  std::stable_sort(list.begin(), list.end(), [](const RecordingInfo& a, const RecordingInfo& b) {
    return a.start_time_ms > b.start_time_ms;
  });
  return list;
}

// A loaded folder may have any name, so a known recording is asked for its own path. For an
// unknown id this is the path Add would use; nothing is created.
fs::path Recordings::GetLocalPath(RecordingLocalID id) const {
  std::shared_lock lock(mu_);
  if (auto it = records_.find(id); it != records_.end()) return it->second->GetFolderPath();
  return fs::path(settings_->Get().storage.recordings_folder) / GetFolderName(id);
}

// An unknown id counts as success. Unlike cleanup, this does not ask whether the recording is
// still running or waiting for upload.
Status Recordings::Delete(RecordingLocalID id) {
  std::unique_lock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return Ok();
  auto manager = std::move(it->second);
  records_.erase(it);
  added_.erase(id);
  // Saves have to end before the folder goes, or a late one could write into a folder that is
  // being removed.
  manager->Stop();
  if (auto removed = RemoveAll(manager->GetFolderPath()); !removed) {
    return WrapFail("failed to delete recording folder", removed.error());
  }
  return Ok();
}

}  // namespace qv::recorder::info
