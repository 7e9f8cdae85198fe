// Uploads recordings whose upload did not finish while they ran: oldest
// first, one at a time, each through an ordinary uploader of the uploader
// manager.
//
// The service does no network work of its own. A trigger (the start of the
// upload services, a restored server connection, the end of a live
// recording's upload) wakes its queue task, which scans the registry when no
// uploader is active and starts the oldest unfinished recording; the
// completion of that recording's uploader starts the next one. Triggers that
// arrive while a pass runs fold into one further pass.
//
// A recording is taken up when it is no longer being recorded and it can
// still make progress: it waits for upload by the registry's rule
// (info::WaitsForUpload: a file "idle", "paused" or "uploading" of a recording
// the server may still take), or the server has not yet been told the end of
// its upload. A recording the server refused for good ("failed"), or one it
// never gave an id whose server status is no longer "none", can make no
// progress: it is left alone, and the registry's clean-up ages it out.
//
// Lock order: the chain's lock, then the service's, then the uploader
// manager's and the registry's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/settings.h"
#include "grpc/clients.h"
#include "recorder/info/recording_info.h"
#include "recorder/info/recordings.h"
#include "recorder/uploader/uploader_manager.h"

namespace qv::recorder::uploader {

// Whether the background queue takes this record up (see above).
bool QualifiesForBackgroundUpload(const info::RecordingInfo& info);

// The values of GetStatus: bool, 64-bit integer or a point in time.
using StatusValue = std::variant<bool, int64_t, WallTime>;

class BackgroundUploadService : public std::enable_shared_from_this<BackgroundUploadService> {
 public:
  // Prefer NewBackgroundUploadService.
  BackgroundUploadService(std::shared_ptr<const common::SettingsProvider> settings,
                          std::shared_ptr<info::Recordings> recordings, std::shared_ptr<UploaderManager> manager,
                          std::shared_ptr<Clock> clock);
  // Stops the queue task when it runs.
  ~BackgroundUploadService();

  BackgroundUploadService(const BackgroundUploadService&) = delete;
  BackgroundUploadService& operator=(const BackgroundUploadService&) = delete;

  // Stores the client and subscribes one more trigger to its connection
  // restorations.
  void SetGrpcClient(std::shared_ptr<grpc::GrpcStatusClient> client);

  // Starts the queue task unless the settings disable the queue. Always Ok.
  Status Start();
  // Ends the queue task (a pass under way finishes first). Uploaders already
  // started are left to the uploader manager. Always Ok; the service is not
  // started again afterwards.
  Status Stop();

  // Wakes the queue task without waiting; folds into a trigger already
  // waiting.
  void TriggerUpload();

  // "is_running", "current_session", "has_active_upload",
  // "pending_sessions", "error_sessions", "last_run_time".
  std::map<std::string, StatusValue> GetStatus() const;

 private:
  // The trigger queue of capacity 1; shared with the restoration callbacks,
  // which may outlive the service.
  struct Triggers {
    std::mutex mu;
    std::condition_variable_any cv;
    bool pending = false;
    void Put();
  };

  void Run(std::stop_token stop);
  void CheckAndUpload();
  void UploadNextSession();

  const std::shared_ptr<const common::SettingsProvider> settings_;
  const std::shared_ptr<info::Recordings> recordings_;
  const std::shared_ptr<UploaderManager> manager_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Triggers> triggers_ = std::make_shared<Triggers>();

  // Serialises the steps of the chain, so two of them (a pass and a
  // completion) never start two uploads at once.
  std::mutex chain_mu_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<grpc::GrpcStatusClient> client_;
  bool is_running_ = false;
  bool stopped_ = false;
  std::vector<info::RecordingLocalID> pending_sessions_;
  WallTime last_run_time_{};

  std::mutex task_mu_;
  std::jthread task_;
};

std::shared_ptr<BackgroundUploadService> NewBackgroundUploadService(
    std::shared_ptr<const common::SettingsProvider> settings, std::shared_ptr<info::Recordings> recordings,
    std::shared_ptr<UploaderManager> manager, std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::recorder::uploader
