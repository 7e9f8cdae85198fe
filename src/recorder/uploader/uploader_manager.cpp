/*
 * Maps recording ids to running uploaders and moves each entry through its life. CreateUploader
 * builds an uploader with the factory, registers the callbacks, starts it and then lists it, all
 * under the exclusive lock, and is refused until Initialize has run. An entry leaves through its
 * completion callback, StopUploader or Shutdown. Each of these takes the pointer out under the
 * lock and has StopUpload run without it, since that call waits for tasks which may be waiting for
 * the lock themselves.
 */
#include "recorder/uploader/uploader_manager.h"

#include <mutex>
#include <utility>

#include "base/log.h"

namespace qv::recorder::uploader {

using info::RecordingLocalID;
using info::Recordings;

// The closure keeps its own reference to the clock and passes a copy on, so uploaders of one
// manager share a time source.
UploaderManager::UploaderManager(std::shared_ptr<Clock> clock)
    : factory_([clock = std::move(clock)](std::shared_ptr<grpc::GrpcClient> client,
                                          std::shared_ptr<Recordings> recordings,
                                          const common::RecorderSettings& settings) {
        return NewUploader(std::move(client), std::move(recordings), settings, clock);
      }) {}

UploaderManager::UploaderManager(UploaderFactory factory) : factory_(std::move(factory)) {}

UploaderManager::~UploaderManager() {
  // Read in a scope of its own: Shutdown takes the same mutex exclusively and would deadlock under
  // this shared lock.
  bool shut_down;
  {
    std::shared_lock lock(mu_);
    shut_down = shut_down_;
  }
  if (!shut_down) (void)Shutdown();
}

void UploaderManager::Initialize(std::shared_ptr<Recordings> recordings, std::shared_ptr<grpc::GrpcClient> client,
                                 const common::RecorderSettings& settings) {
  std::unique_lock lock(mu_);
  recordings_ = std::move(recordings);
  client_ = std::move(client);
  settings_ = settings;
}

Result<std::shared_ptr<Uploader>> UploaderManager::CreateUploader(RecordingLocalID id, UploaderCallbacks callbacks) {
  std::unique_lock lock(mu_);
  if (shut_down_) return Fail("UploaderManager is shut down");
  if (!client_ || !recordings_ || !settings_) return Fail("UploaderManager not initialized");
  const std::string folder = Recordings::GetFolderName(id);
  if (uploaders_.contains(id)) {
    return Failf("uploader already exists for recording: {} (timestamp: {})", folder, id);
  }
  Logf("[UploaderManager] Creating new uploader for recording: {} (timestamp: {})", folder, id);

  std::shared_ptr<Uploader> up = factory_(client_, recordings_, *settings_);
  // First of all callbacks, so the uploader has left the table before any
  // owner hears of the completion.
  up->OnCompleted([this, which = up.get()](RecordingLocalID done) { RemoveUploader(done, which); });
  // Calling an empty std::function throws, so an owner's missing callback is left out rather than
  // registered.
  if (callbacks.on_completed) up->OnCompleted(std::move(callbacks.on_completed));
  if (callbacks.on_stop_recording) up->OnStopRecording(std::move(callbacks.on_stop_recording));

  // A failed start returns before the table is touched, so the id stays free for another try.
  if (auto started = up->StartUpload(id); !started) {
    return WrapFail("failed to start uploader", started.error());
  }
  // A completion reported since StartUpload is waiting for the lock in RemoveUploader. It
  // therefore finds this entry; otherwise a finished uploader would stay listed.
  uploaders_[id] = up;
  Logf("[UploaderManager] Uploader created successfully for recording: {} (timestamp: {}) (total active: {})",
       folder, id, uploaders_.size());
  return up;
}

// `which` is compared but not dereferenced. A shared pointer inside the uploader's own callback
// would be a cycle that keeps it alive.
void UploaderManager::RemoveUploader(RecordingLocalID id, const Uploader* which) {
  std::unique_lock lock(mu_);
  auto it = uploaders_.find(id);
  // A later uploader of the same recording is not this one's to remove.
  if (it == uploaders_.end() || it->second.get() != which) return;
  // Counted under the same lock as the erase, so GetUploadStats sees a recording either as live or
  // in the totals, not as both. A repeated completion finds no entry and adds nothing.
  if (recordings_) {
    if (auto rim = recordings_->Get(id)) {
      for (const auto& file : rim->GetSnapshot().files) {
        if (file.upload_status == info::UploadStatusCompleted) {
          ++total_files_processed_;
          total_bytes_processed_ += file.bytes_uploaded;
        }
      }
    }
    Logf("[UploaderManager] Removing completed uploader for recording: {} (timestamp: {}) (remaining: {})",
         Recordings::GetFolderName(id), id, uploaders_.size() - 1);
  } else {
    Logf("[UploaderManager] Removing completed uploader for recording: (timestamp: {}) (remaining: {})", id,
         uploaders_.size() - 1);
  }
  // Its upload has ended; a few of its tasks may still run (this completion,
  // a last progress report): the stop waits for them off this task.
  reaper_.Go([up = std::move(it->second)] { (void)up->StopUpload(); });
  // The move left a null pointer in the entry; no reader can meet it, because the lock is held
  // until the entry is gone.
  uploaders_.erase(it);
}

// The returned pointer keeps the uploader alive after its entry is removed, so a caller may be
// holding one that has already been stopped.
std::shared_ptr<Uploader> UploaderManager::GetUploader(RecordingLocalID id) const {
  std::shared_lock lock(mu_);
  auto it = uploaders_.find(id);
  return it == uploaders_.end() ? nullptr : it->second;
}

bool UploaderManager::HasActiveUploader() const {
  std::shared_lock lock(mu_);
  return !uploaders_.empty();
}

bool UploaderManager::HasUploaderFor(RecordingLocalID id) const {
  std::shared_lock lock(mu_);
  return uploaders_.contains(id);
}

std::vector<RecordingLocalID> UploaderManager::ListActiveUploaders() const {
  std::shared_lock lock(mu_);
  std::vector<RecordingLocalID> ids;
  ids.reserve(uploaders_.size());
  for (const auto& [id, up] : uploaders_) ids.push_back(id);
  return ids;
}

Status UploaderManager::StopUploader(RecordingLocalID id) {
  std::shared_ptr<Uploader> up;
  {
    std::unique_lock lock(mu_);
    auto it = uploaders_.find(id);
    if (it == uploaders_.end()) {
      return Failf("no uploader found for recording: {} (timestamp: {})", Recordings::GetFolderName(id), id);
    }
    // Once the entry is out, a completion of this uploader changes nothing, so its files are not
    // added to the running totals.
    up = std::move(it->second);
    uploaders_.erase(it);
  }
  const std::string folder = Recordings::GetFolderName(id);
  Logf("[UploaderManager] Stopping uploader for recording: {} (timestamp: {})", folder, id);
  // The entry is not put back after a failure: a second call for this id reports that no uploader
  // was found.
  if (auto stopped = up->StopUpload(); !stopped) return WrapFail("failed to stop uploader", stopped.error());
  Logf("[UploaderManager] Uploader stopped for recording: {} (timestamp: {})", folder, id);
  return Ok();
}

UploadStats UploaderManager::GetUploadStats() const {
  std::shared_lock lock(mu_);
  UploadStats stats{.TotalFilesProcessed = total_files_processed_, .TotalBytesProcessed = total_bytes_processed_};
  if (!recordings_) return stats;
  for (const auto& [id, up] : uploaders_) {
    auto rim = recordings_->Get(id);
    // A recording can leave the registry while its uploader is still listed; it then counts for
    // nothing.
    if (!rim) continue;
    for (const auto& file : rim->GetSnapshot().files) {
      ++stats.TotalFilesProcessed;
      // Live files count with their full size whatever their status, while the running totals hold
      // uploaded bytes of completed files.
      stats.TotalBytesProcessed += file.file_size;
      if (file.upload_status == info::UploadStatusUploading) {
        ++stats.ActiveFiles;
        // Without the test, a file with more bytes uploaded than its recorded size would lower the
        // sum for the others.
        if (file.file_size > file.bytes_uploaded) stats.PendingBytes += file.file_size - file.bytes_uploaded;
      }
    }
  }
  return stats;
}

Status UploaderManager::Shutdown() {
  std::map<RecordingLocalID, std::shared_ptr<Uploader>> live;
  {
    std::unique_lock lock(mu_);
    // Flag and swap are one step: a CreateUploader that got the lock earlier has its entry in
    // `live`, and a later one is refused.
    shut_down_ = true;
    live.swap(uploaders_);
  }
  Logf("[UploaderManager] Shutdown: stopping {} active uploaders", live.size());
  std::optional<Error> last;
  for (const auto& [id, up] : live) {
    const std::string folder = Recordings::GetFolderName(id);
    Logf("[UploaderManager] Stopping uploader for recording: {} (timestamp: {})", folder, id);
    if (auto stopped = up->StopUpload(); !stopped) {
      Logf("[UploaderManager] Error stopping uploader for recording {} (timestamp: {}): {}", folder, id,
           stopped.error());
      // A failure does not end the loop, so the remaining uploaders are still stopped.
      last = stopped.error();
    }
  }
  // Completed uploaders still being stopped.
  reaper_.JoinAll();
  Log("[UploaderManager] All uploaders stopped");
  if (last) return Fail(*last);
  return Ok();
}

std::shared_ptr<UploaderManager> GetUploaderManager() {
  static std::once_flag once;
  static std::shared_ptr<UploaderManager> instance;
  std::call_once(once, [] { instance = std::make_shared<UploaderManager>(); });
  return instance;
}

}  // namespace qv::recorder::uploader
