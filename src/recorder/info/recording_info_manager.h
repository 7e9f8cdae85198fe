// The one owner of a recording's record inside the process.
//
// The manager holds the record in memory, recomputes the derived statuses
// after every change of a file, writes "recording.json" (at once after
// important changes, otherwise on the once-a-second save: every second while
// the recording is being recorded in this process, else only when the record
// changed), and tells its subscribers when a file is added and when the
// recording has stopped.
// Subscribers are always called after the record lock is released, on the
// thread of the caller of the setter, so they may call back into the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/info/recording_info.h"
#include "recorder/info/save_scheduler.h"

namespace qv::recorder::info {

// What a record tells about its recording; the per-recording uploader
// implements it.
class RecordingEventsSubscriber {
 public:
  virtual ~RecordingEventsSubscriber() = default;
  // A file was added; `info` is the subscriber's own copy.
  virtual void OnFileAdded(const UploaderFileInfo& info) = 0;
  // The last file still being recorded was closed.
  virtual void OnRecordingStopped() = 0;
};

// Where a manager gets the time and who saves it. A manager given no
// scheduler makes its own (one thread for that manager).
struct ManagerEnv {
  std::shared_ptr<Clock> clock = SystemClock();
  std::shared_ptr<SaveScheduler> scheduler;
};

class RecordingInfoManager final : private SaveTarget {
 public:
  // Stops the manager (a last save) when it was not stopped yet.
  ~RecordingInfoManager() override;

  RecordingInfoManager(const RecordingInfoManager&) = delete;
  RecordingInfoManager& operator=(const RecordingInfoManager&) = delete;

  // A deep copy of the record.
  RecordingInfo GetSnapshot() const;
  // The folder holding "recording.json".
  std::filesystem::path GetFolderPath() const;
  int64_t GetLastActivity() const;

  // Record fields; each asks for an immediate save.
  void SetRecordingID(int64_t id);
  void SetEndTime(int64_t unix_ms);
  void SetServerStatus(std::string_view status);
  void SetLabel(std::string_view label);
  void SetFolder(std::string_view folder);

  // Appends a file (in progress, sizes 0, "idle") unless one of that name is
  // listed; asks for an immediate save and calls OnFileAdded.
  void AddFile(const UploaderFileInfo& info);

  // File fields. A name that matches no listed file changes nothing.
  // Sizes, frame counts and uploaded bytes are written by the next tick; the
  // in-progress flag and the upload status at once.
  void UpdateFileSize(std::string_view filename, int64_t bytes);
  void UpdateFrameCount(std::string_view filename, int64_t frames);
  void UpdateBytesUploaded(std::string_view filename, int64_t bytes);
  // Calls OnRecordingStopped when this change ended the recording.
  void SetFileRecordingInProgress(std::string_view filename, bool in_progress);
  void SetFileUploadStatus(std::string_view filename, std::string_view status);

  void UpdateLastActivity();

  // Repairs a record that a crash interrupted: files still in progress become
  // "idle" and not in progress, "uploading" files become "paused". When a
  // file was in progress and no end time is set, the end time becomes the
  // moment the recording was last seen alive: the later of the record's last
  // save and its files' modification times (the last activity time when
  // neither is known). On any change the statuses are recomputed and an
  // immediate save is asked for. Returns true when the end time was set.
  bool RecoverInterrupted();

  // Subscribers are called in subscription order; the manager keeps each
  // alive until it is unsubscribed. A null subscriber is ignored; one added
  // twice is called twice.
  void Subscribe(std::shared_ptr<RecordingEventsSubscriber> subscriber);
  // Removes the first entry that is `subscriber`.
  void Unsubscribe(const RecordingEventsSubscriber* subscriber);

  // Ends the periodic saves after one last save (a save like a tick's: a
  // record that is not being recorded is written only when it changed).
  // Setters keep changing the record in memory, but nothing is written any
  // more. A second call does nothing.
  void Stop();
  bool Stopped() const;

  // Number of completed writes of "recording.json" (diagnostics).
  uint64_t Writes() const { return writes_.load(); }

 private:
  friend std::shared_ptr<RecordingInfoManager> NewRecordingInfoManager(RecordingLocalID,
                                                                       const std::filesystem::path&,
                                                                       RecorderOptions, ManagerEnv);
  friend std::shared_ptr<RecordingInfoManager> OpenRecordingInfoManager(
      RecordingInfo, const std::filesystem::path&, ManagerEnv);

  RecordingInfoManager(RecordingInfo info, std::filesystem::path file_path, ManagerEnv env);

  void Save() override;
  void RequestSave();
  void Start();
  // Finds a described file by name; nullptr when none. Needs mu_.
  RecordingFileInfo* FindFileLocked(std::string_view filename);

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SaveScheduler> scheduler_;
  const std::filesystem::path file_path_;

  mutable std::mutex mu_;  // the record
  RecordingInfo info_;
  // Counts the changes of the record; written_changes_ is the count its last
  // written text held. A new record starts unequal, a loaded one equal.
  uint64_t changes_ = 1;
  uint64_t written_changes_ = 0;
  // Created for a new recording in this process (not loaded from disk).
  bool live_ = false;
  std::vector<std::shared_ptr<RecordingEventsSubscriber>> subscribers_;

  std::mutex file_mu_;  // reads and writes of the file

  mutable std::mutex stop_mu_;
  bool stopped_ = false;
  std::atomic<uint64_t> writes_{0};
};

// A new record for a recording starting at `id` in the existing `folder`;
// "recording.json" is written before this returns.
std::shared_ptr<RecordingInfoManager> NewRecordingInfoManager(RecordingLocalID id,
                                                              const std::filesystem::path& folder,
                                                              RecorderOptions options,
                                                              ManagerEnv env = {});

// The record in `folder`'s "recording.json", taken exactly as stored. Errors:
// "failed to read recording.json: %w", "failed to parse recording.json: %w".
Result<RecordingInfo> ReadRecordingInfo(const std::filesystem::path& folder);

// A manager for a record already read from `folder`; it is not saved at once,
// the first write comes with the first tick or immediate request.
std::shared_ptr<RecordingInfoManager> OpenRecordingInfoManager(RecordingInfo info,
                                                               const std::filesystem::path& folder,
                                                               ManagerEnv env = {});

// ReadRecordingInfo, then OpenRecordingInfoManager.
Result<std::shared_ptr<RecordingInfoManager>> LoadRecordingInfoManager(
    const std::filesystem::path& folder, ManagerEnv env = {});

}  // namespace qv::recorder::info
