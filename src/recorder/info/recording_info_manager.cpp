/*
 * Holds one recording's record under mu_ and mirrors it to disk through a SaveScheduler. A setter
 * changes the record and raises changes_ under the lock; for some fields it then asks for a save
 * once the lock is released. Save compares changes_ with written_changes_ to decide whether a
 * write is due. Locks are taken in the order stop_mu_, file_mu_, mu_, and mu_ is not held during
 * file access or subscriber calls. The free functions at the end build managers: a new record is
 * marked live and written at once, a loaded one starts out as already written.
 */
#include "recorder/info/recording_info_manager.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/guard.h"
#include "base/log.h"
#include "recorder/info/record_file.h"

namespace qv::recorder::info {

namespace {

constexpr std::string_view kSubscriberPanic = "[PANIC] RecordingInfo subscriber panic: ";

// Gives 0 when the time cannot be read, as for a missing file; RecoverInterrupted takes a maximum,
// so such a file does not affect the end time. The epoch of file_clock is left to the
// implementation, so the time is converted to system time before milliseconds are counted.
int64_t ModificationUnixMilli(const std::filesystem::path& path) {
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(mtime);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

// clock_ is declared before scheduler_ in the class, so it is already set when a fallback
// scheduler is built on it.
RecordingInfoManager::RecordingInfoManager(RecordingInfo info, std::filesystem::path file_path,
                                           ManagerEnv env)
    : clock_(env.clock ? env.clock : SystemClock()),
      scheduler_(env.scheduler ? env.scheduler : std::make_shared<SaveScheduler>(clock_)),
      file_path_(std::move(file_path)),
      info_(std::move(info)) {}

// Stop unregisters this object while its members still exist, so the scheduler is not left with a
// pointer to a destroyed manager.
RecordingInfoManager::~RecordingInfoManager() { Stop(); }

// Kept apart from the constructor so that the functions below can set live_ or written_changes_
// before a tick may call Save.
void RecordingInfoManager::Start() { scheduler_->Register(this); }

RecordingInfo RecordingInfoManager::GetSnapshot() const {
  std::lock_guard lock(mu_);
  return info_;  // value members only: the copy shares nothing
}

std::filesystem::path RecordingInfoManager::GetFolderPath() const {
  return file_path_.parent_path();
}

int64_t RecordingInfoManager::GetLastActivity() const {
  std::lock_guard lock(mu_);
  return info_.last_activity_time_ms;
}

void RecordingInfoManager::RequestSave() { scheduler_->RequestSave(this); }

// Entries without info are skipped, so no file setter can reach them. The pointer leads into
// info_.files: use it only while mu_ is held, and not after a push_back, which may move the
// entries.
RecordingFileInfo* RecordingInfoManager::FindFileLocked(std::string_view filename) {
  for (auto& file : info_.files) {
    if (file.info && file.info->filename == filename) return &file;
  }
  return nullptr;
}

// This and the setters down to SetFolder count a change without comparing values, so setting the
// same value again still leads to a write. The save is requested outside mu_, which Save takes
// itself.
void RecordingInfoManager::SetRecordingID(int64_t id) {
  {
    std::lock_guard lock(mu_);
    info_.recording_id = id;
    ++changes_;
  }
  RequestSave();
}

void RecordingInfoManager::SetEndTime(int64_t unix_ms) {
  {
    std::lock_guard lock(mu_);
    info_.end_time_ms = unix_ms;
    ++changes_;
  }
  RequestSave();
}

void RecordingInfoManager::SetServerStatus(std::string_view status) {
  {
    std::lock_guard lock(mu_);
    info_.server_status = std::string(status);
    ++changes_;
  }
  RequestSave();
}

void RecordingInfoManager::SetLabel(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    info_.options.label = std::string(label);
    ++changes_;
  }
  RequestSave();
}

void RecordingInfoManager::SetFolder(std::string_view folder) {
  {
    std::lock_guard lock(mu_);
    info_.options.folder = std::string(folder);
    ++changes_;
  }
  RequestSave();
}

void RecordingInfoManager::AddFile(const UploaderFileInfo& info) {
  std::vector<std::shared_ptr<RecordingEventsSubscriber>> subscribers;
  UploaderFileInfo copy;
  {
    std::lock_guard lock(mu_);
    if (FindFileLocked(info.filename) != nullptr) return;
    RecordingFileInfo file;
    file.info = info;
    file.recording_in_progress = true;
    file.upload_status = std::string(UploadStatusIdle);
    info_.files.push_back(std::move(file));
    RecomputeStatuses(info_, clock_->NowUnixMilli());
    ++changes_;
    // Copying the shared_ptrs lets the calls run without mu_ and keeps each subscriber alive
    // through its call, even if it is unsubscribed meanwhile.
    subscribers = subscribers_;
    if (!subscribers.empty()) copy = info;
  }
  RequestSave();
  for (const auto& subscriber : subscribers) {
    RunGuarded(kSubscriberPanic, [&] { subscriber->OnFileAdded(copy); });
  }
}

void RecordingInfoManager::UpdateFileSize(std::string_view filename, int64_t bytes) {
  std::lock_guard lock(mu_);
  RecordingFileInfo* file = FindFileLocked(filename);
  // An equal value is not counted as a change, so repeated reports of one size do not cause a
  // finished record to be rewritten.
  if (file == nullptr || file->file_size == bytes) return;
  file->file_size = bytes;
  RecomputeStatuses(info_, clock_->NowUnixMilli());
  ++changes_;
}

// Unlike the size and uploaded bytes, a frame count does not trigger RecomputeStatuses, so the
// derived fields stay as they are.
void RecordingInfoManager::UpdateFrameCount(std::string_view filename, int64_t frames) {
  std::lock_guard lock(mu_);
  RecordingFileInfo* file = FindFileLocked(filename);
  if (file == nullptr || file->frame_count == frames) return;
  file->frame_count = frames;
  ++changes_;
}

void RecordingInfoManager::UpdateBytesUploaded(std::string_view filename, int64_t bytes) {
  std::lock_guard lock(mu_);
  RecordingFileInfo* file = FindFileLocked(filename);
  if (file == nullptr || file->bytes_uploaded == bytes) return;
  file->bytes_uploaded = bytes;
  RecomputeStatuses(info_, clock_->NowUnixMilli());
  ++changes_;
}

void RecordingInfoManager::SetFileRecordingInProgress(std::string_view filename, bool in_progress) {
  std::vector<std::shared_ptr<RecordingEventsSubscriber>> subscribers;
  {
    std::lock_guard lock(mu_);
    RecordingFileInfo* file = FindFileLocked(filename);
    if (file == nullptr) return;
    file->recording_in_progress = in_progress;
    ++changes_;
    // The result is true only for the change that ends the recording; otherwise the list stays
    // empty and the loop below does nothing. Closing the same file again therefore asks for a save
    // but calls nobody.
    if (RecomputeStatuses(info_, clock_->NowUnixMilli())) subscribers = subscribers_;
  }
  RequestSave();
  for (const auto& subscriber : subscribers) {
    RunGuarded(kSubscriberPanic, [&] { subscriber->OnRecordingStopped(); });
  }
}

void RecordingInfoManager::SetFileUploadStatus(std::string_view filename, std::string_view status) {
  {
    std::lock_guard lock(mu_);
    RecordingFileInfo* file = FindFileLocked(filename);
    if (file == nullptr) return;
    file->upload_status = std::string(status);
    RecomputeStatuses(info_, clock_->NowUnixMilli());
    ++changes_;
  }
  RequestSave();
}

void RecordingInfoManager::UpdateLastActivity() {
  std::lock_guard lock(mu_);
  const int64_t now = clock_->NowUnixMilli();
  if (info_.last_activity_time_ms == now) return;
  info_.last_activity_time_ms = now;
  ++changes_;
}

bool RecordingInfoManager::RecoverInterrupted() {
  // The files' modification times are read before the record lock is taken:
  // the lock covers memory only.
  const RecordingInfo before = GetSnapshot();
  const std::filesystem::path folder = GetFolderPath();
  // The search starts from the last save. With last_updated 5000 and a file modified at 7000, the
  // end time becomes 7000.
  int64_t last_alive = before.last_updated;
  for (const auto& file : before.files) {
    if (!file.info) continue;
    auto path = JoinRecordingFile(folder, file.info->filename);
    if (path) last_alive = std::max(last_alive, ModificationUnixMilli(*path));
  }

  bool end_time_set = false;
  {
    std::lock_guard lock(mu_);
    bool was_in_progress = false;
    bool changed = false;
    for (auto& file : info_.files) {
      if (file.recording_in_progress) {
        file.recording_in_progress = false;
        // A file that was both in progress and uploading ends up idle, because the check for
        // "uploading" below no longer matches it.
        file.upload_status = std::string(UploadStatusIdle);
        was_in_progress = true;
        changed = true;
      }
      if (file.upload_status == UploadStatusUploading) {
        file.upload_status = std::string(UploadStatusPaused);
        changed = true;
      }
    }
    // This has to come before RecomputeStatuses, which would otherwise fill the empty end time
    // with the present time as the record leaves "recording".
    if (was_in_progress && !info_.end_time_ms) {
      info_.end_time_ms = last_alive > 0 ? last_alive : info_.last_activity_time_ms;
      end_time_set = true;
    }
    if (!changed) return false;
    // The result is not used, so repairing a record causes no OnRecordingStopped call.
    RecomputeStatuses(info_, clock_->NowUnixMilli());
    ++changes_;
  }
  RequestSave();
  return end_time_set;
}

void RecordingInfoManager::Subscribe(std::shared_ptr<RecordingEventsSubscriber> subscriber) {
  if (!subscriber) return;
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(subscriber));
}

// A setter that has already copied the list may still call the subscriber after this returns.
void RecordingInfoManager::Unsubscribe(const RecordingEventsSubscriber* subscriber) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [&](const auto& s) { return s.get() == subscriber; });
  if (it != subscribers_.end()) subscribers_.erase(it);
}

// stop_mu_ is held through the last save, so a second caller returns only once that save is over.
// Save must therefore never take stop_mu_.
void RecordingInfoManager::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  scheduler_->Unregister(this);
  Save();
}

bool RecordingInfoManager::Stopped() const {
  std::lock_guard lock(stop_mu_);
  return stopped_;
}

void RecordingInfoManager::Save() {
  // The file lock is taken first so that writes land in the order their
  // texts were made: an older text never replaces a newer one.
  std::lock_guard file_lock(file_mu_);
  std::string text;
  uint64_t version;
  {
    std::unique_lock lock(mu_);
    // A record being recorded in this process is written on every tick, so
    // that last_updated tells a crash recovery when it was last alive. Any
    // other record is written only when it has changed since its last write.
    const bool heartbeat = live_ && info_.recording_status == RecordingStatusRecording;
    version = changes_;
    if (!heartbeat && version == written_changes_) return;
    // Not counted in changes_, or each write would make the next one due.
    info_.last_updated = clock_->NowUnixMilli();
    auto encoded = EncodeRecordingInfo(info_);
    if (!encoded) {
      // written_changes_ stays behind here, so a later save tries to encode the record again.
      lock.unlock();
      Logf("[RecordingInfo] Failed to marshal: {}", encoded.error());
      return;
    }
    text = std::move(*encoded);
  }
  if (!WriteRecordFile(file_path_, text)) return;  // the next tick tries again
  writes_.fetch_add(1);
  std::lock_guard lock(mu_);
  // Stores the count that belongs to the written text, not the current one. If a setter raises
  // changes_ from 7 to 8 during the write, 7 is stored and the next save still sees a difference.
  written_changes_ = version;
}

std::shared_ptr<RecordingInfoManager> NewRecordingInfoManager(RecordingLocalID id,
                                                              const std::filesystem::path& folder,
                                                              RecorderOptions options,
                                                              ManagerEnv env) {
  auto clock = env.clock ? env.clock : SystemClock();
  const int64_t now = clock->NowUnixMilli();
  RecordingInfo info;
  info.start_time_ms = id;
  info.server_status = std::string(ServerStatusNone);
  info.recording_status = std::string(RecordingStatusRecording);
  info.upload_status = std::string(UploadStatusIdle);
  info.last_updated = now;
  info.last_activity_time_ms = now;
  info.options = std::move(options);
  // The constructor is private: this friend may call it, std::make_shared may not.
  std::shared_ptr<RecordingInfoManager> manager(new RecordingInfoManager(
      std::move(info), folder / std::string(RecordingInfoFileName), std::move(env)));
  manager->live_ = true;  // set before the save task can see the manager
  manager->Start();
  // Called directly, not requested, so the write has been tried before the caller goes on. A
  // failure is not reported: the manager is returned all the same and the next tick tries again.
  manager->Save();
  return manager;
}

Result<RecordingInfo> ReadRecordingInfo(const std::filesystem::path& folder) {
  const auto path = folder / std::string(RecordingInfoFileName);
  std::string text;
  {
    auto read = ReadRecordFile(path);
    if (!read) return WrapFail("failed to read recording.json", read.error());
    text = std::move(*read);
  }
  auto info = DecodeRecordingInfo(text);
  if (!info) return WrapFail("failed to parse recording.json", info.error());
  return std::move(*info);
}

// live_ stays false, so a record stored as "recording" gets no heartbeat. Its last_updated thus
// keeps the time of the earlier process's last save until something changes, and
// RecoverInterrupted relies on that.
std::shared_ptr<RecordingInfoManager> OpenRecordingInfoManager(RecordingInfo info,
                                                               const std::filesystem::path& folder,
                                                               ManagerEnv env) {
  std::shared_ptr<RecordingInfoManager> manager(new RecordingInfoManager(
      std::move(info), folder / std::string(RecordingInfoFileName), std::move(env)));
  manager->written_changes_ = manager->changes_;  // the record is what the file holds
  manager->Start();
  return manager;
}

// Errors pass through unchanged, since ReadRecordingInfo has already wrapped them.
Result<std::shared_ptr<RecordingInfoManager>> LoadRecordingInfoManager(
    const std::filesystem::path& folder, ManagerEnv env) {
  auto info = ReadRecordingInfo(folder);
  if (!info) return std::unexpected(info.error());
  return OpenRecordingInfoManager(std::move(*info), folder, std::move(env));
}

}  // namespace qv::recorder::info
