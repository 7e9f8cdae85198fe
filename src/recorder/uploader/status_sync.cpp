/*
 * Carries one recording through its exchange with the server on two threads plus short-lived ones
 * for callbacks. The status thread wakes on each tick, snapshots the record and decides what to
 * send. The retry thread it creates obtains the server id. The two exchange results through the
 * record rather than directly: the retry thread stores the id and status there, and the next
 * tick's snapshot picks them up. One lock guards the run flags and callbacks, a second one the
 * thread handles. Callbacks are set first, then the sync is started once and finally stopped,
 * which joins the threads.
 */
#include "recorder/uploader/status_sync.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "common/log_context.h"
#include "grpc/protocol.h"
#include "recorder/uploader/errors.h"

namespace qv::recorder::uploader {
namespace {

// Clears the calling task's log-context tag when the scope ends.
struct ClearTagAtExit {
  // Declared ahead of the guarded body in each long task, so the tag is cleared last, whichever
  // return ended that body.
  ~ClearTagAtExit() { common::ClearLogContext(); }
};

// A failed file counts as done, so that it cannot hold the recording open. With no files at all
// the answer is true, so an empty recording can be completed too.
bool AllFilesDone(const info::RecordingInfo& snapshot) {
  return std::all_of(snapshot.files.begin(), snapshot.files.end(), [](const info::RecordingFileInfo& f) {
    return f.upload_status == info::UploadStatusCompleted || f.upload_status == info::UploadStatusError;
  });
}

// A thread that joins itself gets a system_error, hence the check on the id. A handle that was
// never started, or was already moved out by an earlier Stop, is not joinable and is passed over.
void JoinUnlessSelf(std::jthread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // Stop called from a callback on this very task
    return;
  }
  thread.join();
}

}  // namespace

// The text is lower-cased first, so new parts must be written in lower case. "Cannot complete
// uploading from status X, expected uploading" matches by its two parts together. "Not found for
// account" is enough alone, while "recording info manager not found" does not match and is
// retried.
bool IsUploadingCompleteFatalError(const Error& err) {
  const std::string text = ToLowerAscii(err.Message());
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  return (has("cannot complete uploading from status") && has("expected uploading")) || has("not found for account");
}

// A null clock is replaced by the system clock, so the rest of the class uses clock_ without
// checking it.
StatusSync::StatusSync(std::shared_ptr<grpc::GrpcStatusClient> client, std::shared_ptr<info::Recordings> recordings,
                       info::RecordingLocalID id, std::shared_ptr<Clock> clock)
    : client_(std::move(client)),
      recordings_(std::move(recordings)),
      id_(id),
      clock_(clock ? std::move(clock) : SystemClock()) {}

// The flags are read under a shared lock that is released before Stop, because Stop takes the same
// mutex exclusively and would deadlock otherwise.
StatusSync::~StatusSync() {
  bool pending;
  {
    std::shared_lock lock(mu_);
    pending = is_running_ && !stopped_;
  }
  if (pending) Stop();
}

std::shared_ptr<StatusSync> NewStatusSync(std::shared_ptr<grpc::GrpcStatusClient> client,
                                          std::shared_ptr<info::Recordings> recordings, info::RecordingLocalID id,
                                          std::shared_ptr<Clock> clock) {
  return std::make_shared<StatusSync>(std::move(client), std::move(recordings), id, std::move(clock));
}

std::string StatusSync::FolderName() const { return info::Recordings::GetFolderName(id_); }

void StatusSync::SetCallbacks(RecordingIDCallback on_recording_id_obtained,
                              CompleteCallback on_uploading_complete_success, FatalErrorCallback on_fatal_error) {
  std::unique_lock lock(mu_);
  on_recording_id_obtained_ = std::move(on_recording_id_obtained);
  on_uploading_complete_success_ = std::move(on_uploading_complete_success);
  on_fatal_error_ = std::move(on_fatal_error);
}

Status StatusSync::Start() {
  // The task starts under the lock, so that a Stop from another thread either
  // finds nothing started or finds the task to wait for.
  std::unique_lock lock(mu_);
  if (is_running_) return Fail("status sync already running");
  is_running_ = true;
  Logf("[StatusSync] Starting for recording: {} (timestamp: {})", FolderName(), id_);
  // Lock order is mu_ first, then tasks_mu_, as in StartRecordingStartedRetry. Taking them the
  // other way round anywhere could deadlock.
  std::lock_guard tasks_lock(tasks_mu_);
  // The lambda has no stop_token parameter, so the jthread's own stop request does not reach Run.
  // A stop from outside comes through cancel_.
  status_task_ = std::jthread([this, stop = cancel_.get_token()] { Run(stop); });
  return Ok();
}

// Both locks are released before any join, because the tasks being waited for take them as well:
// mu_ to copy a callback, tasks_mu_ to register a thread. Handles are moved out under the lock, so
// a repeated call finds nothing left to join.
void StatusSync::Stop() {
  {
    std::unique_lock lock(mu_);
    if (!is_running_) return;
    stopped_ = true;
    cancel_.request_stop();
    retry_stop_.request_stop();
  }
  // The status task may still create the retry task: wait for it first.
  std::jthread status;
  {
    std::lock_guard lock(tasks_mu_);
    status = std::move(status_task_);
  }
  JoinUnlessSelf(status);
  std::jthread retry;
  std::vector<std::jthread> short_tasks;
  {
    std::lock_guard lock(tasks_mu_);
    retry = std::move(retry_task_);
    // Spawn is called only from StartRecordingStartedRetry on the status thread, so once that
    // thread has ended this list no longer grows.
    short_tasks = std::move(short_tasks_);
  }
  JoinUnlessSelf(retry);
  for (auto& task : short_tasks) JoinUnlessSelf(task);
  Logf("[StatusSync] Stopped for recording: {}", FolderName());
}

// May be called with mu_ held, since it takes only tasks_mu_. Finished threads stay in the list
// until Stop collects them.
void StatusSync::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  short_tasks_.emplace_back([fn = std::move(fn)] { RunGuarded("[PANIC] StatusSync notification panic: ", fn); });
}

void StatusSync::Run(std::stop_token stop) {
  ClearTagAtExit clear_tag;
  RunGuarded("[PANIC] StatusSync run panic: ", [&] {
    const std::shared_ptr<info::RecordingInfoManager> rim = recordings_->Get(id_);
    if (!rim) {
      Log("[StatusSync] Recording info not found");
      NotifyFatalError(Error("recording info not found"));
      return;
    }
    StartRecordingStartedRetry(stop);

    auto ticker = clock_->NewTicker(kStatusTick);
    int tick_count = 0;
    bool tagged = false;
    while (true) {
      if (!ticker->Wait(stop)) {
        Log("[StatusSync] Context cancelled, exiting");
        return;
      }
      // A recording deleted meanwhile (its record left the registry) can
      // never finish: end the upload instead of waiting on the old record.
      if (recordings_->Get(id_) != rim) {
        Log("[StatusSync] Recording info not found");
        NotifyFatalError(Error("recording info not found"));
        return;
      }
      const info::RecordingInfo snapshot = rim->GetSnapshot();
      // The id usually arrives on the retry thread, which tags only itself, so this thread sets
      // its own tag once.
      if (snapshot.recording_id && !tagged) {
        common::SetLogContextRecordingID(*snapshot.recording_id);
        tagged = true;
      }
      ++tick_count;
      // The count is raised first, so the first report goes out on tick 10, not at once. The move
      // to uploading happens only in this branch: a recording that ends at tick 12 changes status
      // at tick 20.
      if (snapshot.recording_id && tick_count % kProgressEveryTicks == 0) {
        SendProgress(snapshot);
        if (snapshot.server_status == info::ServerStatusStarted &&
            (snapshot.end_time_ms || snapshot.recording_status == info::RecordingStatusUploading)) {
          Log("[StatusSync] Recording stopped, transitioning to uploading status");
          // The snapshot still says started, so completion is first tried on the following tick.
          rim->SetServerStatus(info::ServerStatusUploading);
        }
      }
      // After an error that is not fatal the status stays uploading, so the next tick sends
      // progress and tries again, without a limit on attempts.
      if (snapshot.server_status == info::ServerStatusUploading && AllFilesDone(snapshot)) {
        Log("[StatusSync] All files uploaded, calling uploadingComplete");
        SendProgress(snapshot);
        const Status done = CallUploadingComplete(snapshot.recording_id);
        if (done) {
          Log("[StatusSync] Status sync completed successfully");
          return;
        }
        Logf("[StatusSync] uploadingComplete failed: {}", done.error());
        if (IsUploadingCompleteFatalError(done.error())) {
          Log("[StatusSync] FATAL: uploadingComplete error indicates recording is in incompatible status");
          Log("[StatusSync] Server status prevents completion, marking recording as failed");
          rim->SetServerStatus(info::ServerStatusFailed);
          NotifyFatalError(Error::Wrap("uploadingComplete fatal error", done.error()));
          return;
        }
      }
      if (snapshot.server_status == info::ServerStatusCompleted) {
        Log("[StatusSync] Recording already completed");
        return;
      }
      // No callback is made here. The places in this class that set the failed status report the
      // error themselves, and a record that was already failed at the start ends quietly.
      if (snapshot.server_status == info::ServerStatusFailed) {
        Log("[StatusSync] Recording marked as failed");
        return;
      }
    }
  });
}

// Chooses by what the record holds. A known id is only announced to the callback, no id with
// status none starts the retry thread, and no id with a later status is a contradiction that fails
// the recording. mu_ stays held throughout.
void StatusSync::StartRecordingStartedRetry(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (retry_created_) return;
  Log("[StatusSync] Calling recordingStarted");
  const std::shared_ptr<info::RecordingInfoManager> rim = recordings_->Get(id_);
  if (!rim) return;
  const info::RecordingInfo snapshot = rim->GetSnapshot();
  if (snapshot.recording_id) {
    const int64_t id = *snapshot.recording_id;
    Logf("[StatusSync] recording_id loaded from RecordingInfo: {}", id);
    // Runs on its own thread because the notification locks mu_, which is held here; a direct call
    // would deadlock.
    Spawn([this, id] { NotifyRecordingIDObtained(id); });
  } else if (snapshot.server_status == info::ServerStatusNone) {
    retry_created_ = true;
    std::lock_guard tasks_lock(tasks_mu_);
    retry_task_ = std::jthread([this, rim, stop, wake = retry_stop_.get_token()] {
      ClearTagAtExit clear_tag;
      RunGuarded("[PANIC] recordingStarted retry task panic: ", [&] { RetryTask(rim, stop, wake); });
    });
  } else {
    const std::string status = snapshot.server_status;
    Logf("[StatusSync] FATAL: unexpected server_status: {} (expected: none)", status);
    rim->SetServerStatus(info::ServerStatusFailed);
    Spawn([this, status] {
      NotifyFatalError(Error(fmt::format("unexpected server_status: {} (expected: none)", status)));
    });
  }
}

void StatusSync::RetryTask(const std::shared_ptr<info::RecordingInfoManager>& rim, std::stop_token cancel,
                           std::stop_token wake) {
  // The timer waits on one token, so both stop sources are forwarded into this one. If either has
  // already been triggered, its stop_callback fires on construction and the first wait ends at
  // once.
  std::stop_source any;
  std::stop_callback on_cancel(cancel, [&any] { any.request_stop(); });
  std::stop_callback on_wake(wake, [&any] { any.request_stop(); });
  auto timer = clock_->NewTimer(kRecordingStartedFirstDelay);
  int retry_count = 0;
  while (true) {
    if (!timer->Wait(any.get_token())) {
      if (cancel.stop_requested()) {
        Log("[StatusSync] recordingStarted retry: context cancelled");
      } else {
        Log("[StatusSync] recordingStarted retry stopped");
      }
      return;
    }
    // Looked at again before every attempt, so no request is sent once the record has an id or has
    // left status none.
    const info::RecordingInfo snapshot = rim->GetSnapshot();
    if (snapshot.recording_id) {
      Logf("[StatusSync] recording_id obtained: {}", *snapshot.recording_id);
      NotifyRecordingIDObtained(*snapshot.recording_id);
      return;
    }
    if (snapshot.server_status != info::ServerStatusNone) {
      Logf("[StatusSync] server_status changed to {}, stopping recordingStarted retry", snapshot.server_status);
      return;
    }
    const int attempt = retry_count + 1;
    if (attempt > 1) Logf("[StatusSync] === Retry attempt #{} for recordingStarted ===", attempt);
    const Status started = CallRecordingStarted(rim);
    if (started) {
      if (attempt > 1) Logf("[StatusSync] recordingStarted succeeded after {} attempts", attempt);
      return;
    }
    if (IsFatalError(started.error())) {
      Logf("[StatusSync] FATAL ERROR in recordingStarted: {}", started.error());
      rim->SetServerStatus(info::ServerStatusFailed);
      NotifyFatalError(Error::Wrap("fatal error in recordingStarted", started.error()));
      return;
    }
    // The reason is logged for attempts 1, 10, 20 and so on, to keep a long outage from filling
    // the log.
    if (attempt == 1 || attempt % 10 == 0) {
      Logf("[StatusSync] recordingStarted failed (attempt {}): {}", attempt, started.error());
    }
    // Stopped while the attempt ran: end without re-arming.
    if (cancel.stop_requested() || wake.stop_requested()) return;
    // The delay runs from the failed answer, not from the request: if a call takes 3 s to fail,
    // the next starts about 4 s after it began.
    timer->Reset(kRecordingStartedRetryDelay);
    retry_count = attempt;
  }
}

Status StatusSync::CallRecordingStarted(const std::shared_ptr<info::RecordingInfoManager>& rim) {
  const info::RecordingInfo snapshot = rim->GetSnapshot();
  qv_recorder::RecordingStartedProto request;
  request.set_on_device_start_time_ms(snapshot.start_time_ms);
  if (snapshot.options.label) request.set_recording_label(*snapshot.options.label);
  if (snapshot.options.folder) request.set_folder(*snapshot.options.folder);
  Logf("[StatusSync] → RecordingStarted(onDeviceStartTimeMs={})", snapshot.start_time_ms);
  auto answer = client_->RecordingStarted(request);
  if (!answer) return WrapFail("recordingStarted gRPC call failed", answer.error());
  const int64_t id = answer->recording_id();
  // Every later call of the recording carries this id; one that cannot name
  // a recording is not stored.
  if (id <= 0) return Failf("recordingStarted returned an invalid recording id {}", id);
  Logf("[StatusSync] ← RecordingStarted success: recordingId={}", id);
  // The id is stored before the status. In the reverse order a snapshot could show started without
  // an id, which StartRecordingStartedRetry treats as fatal.
  rim->SetRecordingID(id);
  rim->SetServerStatus(info::ServerStatusStarted);
  Log("[StatusSync] Server status updated: started");
  NotifyRecordingIDObtained(id);
  return Ok();
}

// The id comes from the caller's snapshot, the file list from a fresh one. Files without info are
// left out, so three files of which one has none give two entries. Files that ended in error are
// listed like the others.
Status StatusSync::CallUploadingComplete(std::optional<int64_t> recording_id) {
  if (!recording_id) return Fail("recording_id is not set");
  const std::shared_ptr<info::RecordingInfoManager> rim = recordings_->Get(id_);
  if (!rim) return Fail("recording info manager not found");
  const info::RecordingInfo snapshot = rim->GetSnapshot();
  qv_recorder::UploadingCompleteProto request;
  request.set_recording_id(*recording_id);
  for (const auto& file : snapshot.files) {
    if (!file.info) continue;
    auto* entry = request.add_files();
    entry->set_filename(file.info->filename);
    entry->set_file_size(file.file_size);
  }
  Logf("[StatusSync] → UploadingComplete(recordingId={}, files={})", *recording_id, request.files_size());
  if (auto st = client_->UploadingComplete(request); !st) {
    return WrapFail("uploadingComplete gRPC call failed", st.error());
  }
  Log("[StatusSync] ← UploadingComplete success");
  // Set before the callback runs, so the callback already finds the record completed.
  rim->SetServerStatus(info::ServerStatusCompleted);
  Log("[StatusSync] Server status updated: completed");
  NotifyUploadingCompleteSuccess();
  return Ok();
}

// Sends totals, not differences, so a lost report is made good by the next and the result can be
// ignored. Duration runs to the end time, or to now while recording: start 1000 and now 61000 give
// 60000 ms. Files without info still count towards the sizes, but cannot set the video flag.
void StatusSync::SendProgress(const info::RecordingInfo& snapshot) {
  if (!snapshot.recording_id) return;
  qv_recorder::ProgressProto request;
  request.set_recording_id(*snapshot.recording_id);
  const int64_t end = snapshot.end_time_ms ? *snapshot.end_time_ms : clock_->NowUnixMilli();
  request.set_duration_ms(end - snapshot.start_time_ms);
  int64_t file_size = 0;
  int64_t uploaded = 0;
  bool has_video = false;
  for (const auto& file : snapshot.files) {
    file_size += file.file_size;
    uploaded += file.bytes_uploaded;
    if (file.info && file.info->file_type == "video") has_video = true;
  }
  request.set_file_size(file_size);
  request.set_has_video(has_video);
  request.set_uploaded_size(uploaded);
  if (snapshot.end_time_ms) request.set_recording_stop_time(*snapshot.end_time_ms);
  (void)client_->Progress(request);
}

// Runs on the caller's thread and leaves the tick count alone, so the periodic reports keep their
// rhythm.
void StatusSync::TriggerImmediateProgress() {
  const std::shared_ptr<info::RecordingInfoManager> rim = recordings_->Get(id_);
  if (!rim) return;
  const info::RecordingInfo snapshot = rim->GetSnapshot();
  if (!snapshot.recording_id) return;
  SendProgress(snapshot);
}

// The callback is copied under the lock and called after its release, so it may call Stop, which
// needs mu_ exclusively. The log ids are set first, and also when no callback is present.
void StatusSync::NotifyRecordingIDObtained(int64_t id) {
  RecordingIDCallback callback;
  {
    std::shared_lock lock(mu_);
    callback = on_recording_id_obtained_;
  }
  common::SetDefaultRecordingID(id);
  common::SetLogContextRecordingID(id);
  if (callback) callback(id);
}

void StatusSync::NotifyUploadingCompleteSuccess() {
  CompleteCallback callback;
  {
    std::shared_lock lock(mu_);
    callback = on_uploading_complete_success_;
  }
  if (callback) callback();
}

// Each caller ends its task right after this, so a callback that stops the sync from here leaves
// no further work behind on that thread.
void StatusSync::NotifyFatalError(const Error& err) {
  FatalErrorCallback callback;
  {
    std::shared_lock lock(mu_);
    callback = on_fatal_error_;
  }
  if (callback) callback(err);
}

}  // namespace qv::recorder::uploader
