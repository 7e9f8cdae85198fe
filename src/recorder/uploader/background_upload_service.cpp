/*
 * Keeps a queue of recordings that still need uploading and works through it one uploader at a
 * time. Control enters through the one-slot trigger flag: Run sleeps on it, CheckAndUpload turns
 * the registry into pending_sessions_, and UploadNextSession pops ids until one uploader starts.
 * From there the uploader's completion callback calls UploadNextSession again, so the queue
 * advances without a new scan. Settings are read afresh at each step, which lets a change take
 * effect between two uploads but not in the middle of one.
 */
#include "recorder/uploader/background_upload_service.h"

#include <algorithm>
#include <utility>

#include "base/guard.h"
#include "base/log.h"

namespace qv::recorder::uploader {

using info::RecordingLocalID;
using info::Recordings;

// A live recording is ruled out first, because its idle files would otherwise match the next rule.
// With all files completed the server status decides: for id 5, "uploading" still qualifies so
// that the end can be reported, while "completed" does not.
bool QualifiesForBackgroundUpload(const info::RecordingInfo& info) {
  if (info.recording_status == info::RecordingStatusRecording) return false;
  // The registry's rule: files still waiting for an upload that can happen.
  if (info::WaitsForUpload(info)) return true;
  // Every file is done, but the server has not been told the end yet.
  return info::CanStillUpload(info) && info.server_status != info::ServerStatusCompleted;
}

// The flag is set under the mutex so a waiter cannot test it and then miss the notification. It
// stays set until Run clears it, so a trigger put before Start is served once the task runs.
void BackgroundUploadService::Triggers::Put() {
  {
    std::lock_guard lock(mu);
    pending = true;
  }
  cv.notify_all();
}

// A null clock falls back to SystemClock(). The other three pointers are dereferenced without a
// check and must not be null.
BackgroundUploadService::BackgroundUploadService(std::shared_ptr<const common::SettingsProvider> settings,
                                                 std::shared_ptr<Recordings> recordings,
                                                 std::shared_ptr<UploaderManager> manager,
                                                 std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)),
      recordings_(std::move(recordings)),
      manager_(std::move(manager)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

BackgroundUploadService::~BackgroundUploadService() { (void)Stop(); }

void BackgroundUploadService::SetGrpcClient(std::shared_ptr<grpc::GrpcStatusClient> client) {
  std::unique_lock lock(mu_);
  client_ = std::move(client);
  // A null client is stored like any other, but there is nothing to subscribe to.
  if (!client_) return;
  // The callback holds the trigger flag weakly and not the service, so a client that outlives the
  // service finds an expired pointer and does nothing.
  client_->SetOnConnectionRestored([weak = std::weak_ptr<Triggers>(triggers_)] {
    auto triggers = weak.lock();
    if (!triggers) return;
    Log("[BackgroundUploadService] Server connection restored - triggering upload check");
    triggers->Put();
  });
}

Status BackgroundUploadService::Start() {
  // Held for the whole call, as in Stop, so that task_ is never assigned and joined at the same
  // time.
  std::lock_guard task_lock(task_mu_);
  {
    std::unique_lock lock(mu_);
    const auto settings = settings_->Get();
    if (!settings.upload.uploader_enabled) {
      lock.unlock();
      Log("[BackgroundUploadService] Uploader disabled in settings, not starting");
      return Ok();
    }
    if (!settings.upload.background_uploader_enabled) {
      lock.unlock();
      Log("[BackgroundUploadService] Background uploader disabled in settings, not starting");
      return Ok();
    }
    // A second Start while running is a no-op, which keeps the running task_ from being replaced.
    // After a Stop that ended a running task, stopped_ blocks every later Start.
    if (is_running_ || stopped_) return Ok();
    is_running_ = true;
  }
  task_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  Log("[BackgroundUploadService] Started");
  return Ok();
}

Status BackgroundUploadService::Stop() {
  std::lock_guard task_lock(task_mu_);
  {
    std::unique_lock lock(mu_);
    // Stopping a service that never ran leaves stopped_ false, so a later Start still works.
    if (!is_running_) return Ok();
    is_running_ = false;
    stopped_ = true;
  }
  // mu_ has been released by now. The pass being waited for takes mu_ itself, so joining with it
  // held would deadlock.
  task_.request_stop();
  if (task_.joinable()) task_.join();
  Log("[BackgroundUploadService] Stopped");
  return Ok();
}

void BackgroundUploadService::TriggerUpload() { triggers_->Put(); }

void BackgroundUploadService::Run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(triggers_->mu);
      // The wait returns the flag's value, even on a stop request. A trigger still pending at that
      // moment therefore gets one last pass, and the loop ends at the next wait.
      if (!triggers_->cv.wait(lock, stop, [&] { return triggers_->pending; })) return;
      // Cleared before the pass, not after it, so a trigger arriving during the pass sets it again
      // and is not lost.
      triggers_->pending = false;
    }
    RunGuarded("[PANIC] BackgroundUploadService checkAndUpload panic: ", [this] { CheckAndUpload(); });
  }
}

void BackgroundUploadService::CheckAndUpload() {
  {
    std::unique_lock lock(mu_);
    const auto settings = settings_->Get();
    if (!settings.upload.background_uploader_enabled) {
      lock.unlock();
      Log("[BackgroundUploadService] Background uploader disabled in settings, skipping check");
      return;
    }
    if (manager_->HasActiveUploader()) {
      lock.unlock();
      Log("[BackgroundUploadService] Uploader already active, skipping check");
      return;
    }
    // Set only once both checks are passed; a skipped check leaves the earlier time in place.
    last_run_time_ = clock_->Now();
  }

  std::vector<RecordingLocalID> found;
  for (const auto& info : recordings_->ListRecordings()) {
    if (QualifiesForBackgroundUpload(info)) found.push_back(info.start_time_ms);
  }
  // Relies on the registry listing the newest first: 12:00, 11:00, 10:00 becomes 10:00, 11:00,
  // 12:00.
  std::reverse(found.begin(), found.end());  // oldest first
  if (found.empty()) {
    Log("[BackgroundUploadService] No incomplete uploads found");
    return;
  }
  Logf("[BackgroundUploadService] Found {} incomplete uploads", found.size());
  {
    std::unique_lock lock(mu_);
    // Replaces whatever an earlier pass left behind, so an id cannot be queued twice by two scans.
    pending_sessions_ = std::move(found);
  }
  UploadNextSession();
}

// Each round either returns or drops one id the manager refused, so the loop ends at the latest
// when the queue is empty.
void BackgroundUploadService::UploadNextSession() {
  std::lock_guard chain(chain_mu_);
  for (;;) {
    RecordingLocalID id;
    {
      std::unique_lock lock(mu_);
      const auto settings = settings_->Get();
      if (!settings.upload.background_uploader_enabled) {
        lock.unlock();
        Log("[BackgroundUploadService] Background uploader disabled in settings, stopping upload queue");
        return;
      }
      if (pending_sessions_.empty()) {
        lock.unlock();
        Log("[BackgroundUploadService] All uploads completed");
        return;
      }
      if (manager_->HasActiveUploader()) {
        lock.unlock();
        Log("[BackgroundUploadService] Uploader already active, waiting");
        // The ids stay queued. The chain goes on when a completion callback or a later pass calls
        // this method again.
        return;
      }
      // Removed before the uploader is created, so a refused recording is not tried again in this
      // pass.
      id = pending_sessions_.front();
      pending_sessions_.erase(pending_sessions_.begin());
    }

    const std::string folder = Recordings::GetFolderName(id);
    Logf("[BackgroundUploadService] Starting upload for recording: {}", folder);
    // Registered before the upload starts, so even an upload that ends at once
    // moves the queue on.
    UploaderCallbacks callbacks;
    // The weak pointer keeps a pending upload from prolonging the service's life; folder is copied
    // because the callback runs after this frame has gone.
    callbacks.on_completed = [weak = weak_from_this(), folder](RecordingLocalID) {
      auto self = weak.lock();
      if (!self) return;
      Logf("[BackgroundUploadService] Upload completed for recording: {}", folder);
      self->UploadNextSession();
    };
    auto created = manager_->CreateUploader(id, std::move(callbacks));
    if (!created) {
      Logf("[BackgroundUploadService] Failed to create uploader: {}", created.error());
      // No uploader exists, so no completion would move the queue on; the loop has to take the
      // next id itself.
      continue;
    }
    Logf("[BackgroundUploadService] Uploader started for recording: {}", folder);
    return;
  }
}

std::map<std::string, StatusValue> BackgroundUploadService::GetStatus() const {
  std::shared_lock lock(mu_);
  // Lists the manager's uploaders, whoever started them, so "current_session" can be a recording
  // that never was in this queue. It is 0 when there is none.
  const auto live = manager_->ListActiveUploaders();
  int64_t errors = 0;
  for (const auto& info : recordings_->ListRecordings()) {
    if (info.upload_status == info::UploadStatusError) ++errors;
  }
  return {
      {"is_running", is_running_},
      {"current_session", live.empty() ? int64_t{0} : live.front()},
      {"has_active_upload", !live.empty()},
      {"pending_sessions", static_cast<int64_t>(pending_sessions_.size())},
      {"error_sessions", errors},
      {"last_run_time", last_run_time_},
  };
}

std::shared_ptr<BackgroundUploadService> NewBackgroundUploadService(
    std::shared_ptr<const common::SettingsProvider> settings, std::shared_ptr<Recordings> recordings,
    std::shared_ptr<UploaderManager> manager, std::shared_ptr<Clock> clock) {
  return std::make_shared<BackgroundUploadService>(std::move(settings), std::move(recordings), std::move(manager),
                                                   std::move(clock));
}

}  // namespace qv::recorder::uploader
