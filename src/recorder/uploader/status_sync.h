// The status protocol of one recording with the recording server.
//
// A status sync announces the recording with recordingStarted until the server
// has given it an id (every 1 s after a failed attempt), reports progress on
// every 10th tick of its 1 s timer, moves the record's server status from
// "started" to "uploading" once the recording has stopped, and closes the
// recording with uploadingComplete once every file is "completed" or "error".
// Every decision is taken on a fresh snapshot of the record, so a recording
// interrupted by a restart continues from what its record says. Only the
// status sync changes a record's server status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "grpc/clients.h"
#include "recorder/info/recordings.h"

namespace qv::recorder::uploader {

using namespace std::chrono_literals;

inline constexpr Duration kStatusTick = 1s;
inline constexpr int kProgressEveryTicks = 10;
inline constexpr Duration kRecordingStartedFirstDelay = 1ms;
inline constexpr Duration kRecordingStartedRetryDelay = 1s;

// Errors of uploadingComplete after which retrying cannot help.
bool IsUploadingCompleteFatalError(const Error& err);

class StatusSync {
 public:
  using RecordingIDCallback = std::function<void(int64_t recording_id)>;
  using CompleteCallback = std::function<void()>;
  using FatalErrorCallback = std::function<void(const Error& err)>;

  // Prefer NewStatusSync.
  StatusSync(std::shared_ptr<grpc::GrpcStatusClient> client, std::shared_ptr<info::Recordings> recordings,
             info::RecordingLocalID id, std::shared_ptr<Clock> clock);
  // Stops the status sync when it runs.
  ~StatusSync();

  StatusSync(const StatusSync&) = delete;
  StatusSync& operator=(const StatusSync&) = delete;

  // Any callback may be empty. Called once, before Start.
  void SetCallbacks(RecordingIDCallback on_recording_id_obtained, CompleteCallback on_uploading_complete_success,
                    FatalErrorCallback on_fatal_error);

  // Starts the status task. Error: "status sync already running" (also after
  // Stop).
  Status Start();

  // Ends both tasks and waits for them (a server call under way runs until it
  // returns). Does nothing before Start; may be called again.
  void Stop();

  // Sends a progress report now when the record has a server id; returns
  // when the call has returned.
  void TriggerImmediateProgress();

 private:
  void Run(std::stop_token stop);
  void StartRecordingStartedRetry(std::stop_token stop);
  void RetryTask(const std::shared_ptr<info::RecordingInfoManager>& rim, std::stop_token cancel,
                 std::stop_token wake);
  Status CallRecordingStarted(const std::shared_ptr<info::RecordingInfoManager>& rim);
  Status CallUploadingComplete(std::optional<int64_t> recording_id);
  void SendProgress(const info::RecordingInfo& snapshot);
  void NotifyRecordingIDObtained(int64_t id);
  void NotifyUploadingCompleteSuccess();
  void NotifyFatalError(const Error& err);
  // Runs `fn` on a short task of its own; Stop waits for it.
  void Spawn(std::function<void()> fn);
  std::string FolderName() const;

  const std::shared_ptr<grpc::GrpcStatusClient> client_;
  const std::shared_ptr<info::Recordings> recordings_;
  const info::RecordingLocalID id_;
  const std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex mu_;
  bool is_running_ = false;
  bool stopped_ = false;
  bool retry_created_ = false;
  std::stop_source cancel_;
  // Wakes a waiting retry task for good (Stop).
  std::stop_source retry_stop_;
  RecordingIDCallback on_recording_id_obtained_;
  CompleteCallback on_uploading_complete_success_;
  FatalErrorCallback on_fatal_error_;

  std::mutex tasks_mu_;  // the threads below
  std::jthread status_task_;
  std::jthread retry_task_;
  std::vector<std::jthread> short_tasks_;
};

std::shared_ptr<StatusSync> NewStatusSync(std::shared_ptr<grpc::GrpcStatusClient> client,
                                          std::shared_ptr<info::Recordings> recordings, info::RecordingLocalID id,
                                          std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::recorder::uploader
