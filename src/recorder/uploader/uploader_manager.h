// The registry of the live per-recording uploaders, one at most per recording.
//
// The manager is the only place where uploaders are created. It forgets an
// uploader when that uploader reports completion and stops it at once on a
// task of its own (the completion runs on one of the uploader's tasks, which
// the stop waits for), so a completed uploader and its threads are gone as
// soon as its last task ends. It keeps running totals for the settings page,
// tells whether any upload is running, and stops every live uploader at
// shut-down, after which no uploader task runs and none is created.
//
// Lock order: the manager's lock, then the registry's, then a record's. The
// lock is held across a new uploader's StartUpload, which never reports
// completion on the caller's task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "common/settings.h"
#include "grpc/clients.h"
#include "recorder/info/recordings.h"
#include "recorder/uploader/uploader.h"

namespace qv::recorder::uploader {

struct UploadStats {
  int ActiveFiles = 0;
  int TotalFilesProcessed = 0;
  int64_t PendingBytes = 0;
  int64_t TotalBytesProcessed = 0;

  bool operator==(const UploadStats&) const = default;
};

// What an owner registers on a new uploader before its upload starts, after
// the manager's own completion callback.
struct UploaderCallbacks {
  CompletedCallback on_completed;
  StopRecordingCallback on_stop_recording;
};

// Builds an idle uploader; NewUploader unless a test replaces it.
using UploaderFactory = std::function<std::shared_ptr<Uploader>(
    std::shared_ptr<grpc::GrpcClient>, std::shared_ptr<info::Recordings>, const common::RecorderSettings&)>;

class UploaderManager {
 public:
  // Uploaders are built by NewUploader with `clock`.
  explicit UploaderManager(std::shared_ptr<Clock> clock = SystemClock());
  explicit UploaderManager(UploaderFactory factory);
  // Shuts down when Shutdown has not run.
  ~UploaderManager();

  UploaderManager(const UploaderManager&) = delete;
  UploaderManager& operator=(const UploaderManager&) = delete;

  // Sets (replaces) the registry, the client and the settings copy that new
  // uploaders get.
  void Initialize(std::shared_ptr<info::Recordings> recordings, std::shared_ptr<grpc::GrpcClient> client,
                  const common::RecorderSettings& settings);

  // Creates and starts the recording's uploader; `callbacks` are registered
  // on it before its upload starts. Errors: "UploaderManager not
  // initialized", "UploaderManager is shut down", "uploader already exists
  // for recording: %s (timestamp: %d)", "failed to start uploader: %w".
  Result<std::shared_ptr<Uploader>> CreateUploader(info::RecordingLocalID id, UploaderCallbacks callbacks = {});

  std::shared_ptr<Uploader> GetUploader(info::RecordingLocalID id) const;
  bool HasActiveUploader() const;
  bool HasUploaderFor(info::RecordingLocalID id) const;
  // In no fixed order.
  std::vector<info::RecordingLocalID> ListActiveUploaders() const;

  // Takes the live uploader out of the table and stops it. Errors: "no
  // uploader found for recording: %s (timestamp: %d)", "failed to stop
  // uploader: %w".
  Status StopUploader(info::RecordingLocalID id);

  UploadStats GetUploadStats() const;

  // Stops every uploader, live or completed; returns the last failure.
  Status Shutdown();

 private:
  // The manager's completion callback: forgets `which` when the table still
  // holds that very uploader for `id`.
  void RemoveUploader(info::RecordingLocalID id, const Uploader* which);

  const UploaderFactory factory_;

  mutable std::shared_mutex mu_;
  std::map<info::RecordingLocalID, std::shared_ptr<Uploader>> uploaders_;
  std::shared_ptr<info::Recordings> recordings_;
  std::shared_ptr<grpc::GrpcClient> client_;
  std::optional<common::RecorderSettings> settings_;
  int total_files_processed_ = 0;
  int64_t total_bytes_processed_ = 0;
  bool shut_down_ = false;
  // Stops completed uploaders; joined by Shutdown.
  TaskGroup reaper_;
};

// The process-wide manager, created on the first call.
std::shared_ptr<UploaderManager> GetUploaderManager();

}  // namespace qv::recorder::uploader
