/*
 * Runs the upload of one recording from start to stop. StartUpload starts the status sync and the
 * priority controller, then subscribes to the record. Files reach AddFile from the record's events
 * and, once the recording ID is known, from the sync's callback. AddFile registers a FileUploader
 * under its filename and runs it on a task of its own. A completion or a fatal error is reported
 * through NotifyCompleted, while StopUpload closes the uploader for good and waits for its tasks.
 * `mu_` guards the shared state, and blocking calls and outside callbacks are made after it is
 * released.
 */
#include "recorder/uploader/uploader.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/guard.h"
#include "base/log.h"
#include "common/log_context.h"
#include "recorder/uploader/audio_priority_controller.h"
#include "recorder/uploader/errors.h"
#include "recorder/uploader/file_uploader.h"
#include "recorder/uploader/status_sync.h"

namespace qv::recorder::uploader {

using info::RecordingLocalID;
using info::Recordings;

namespace {

constexpr double kPauseThresholdSec = 3.0;
constexpr double kResumeThresholdSec = 1.0;
constexpr std::string_view kBannerRule = "========================================";

// A thread that joins itself gets an exception, so a task that closes its own set is detached
// instead. This happens, for example, when a late completion callback calls StopUpload from the
// task it runs on. After the detach the thread is no longer joinable, so the jthread's destructor
// has nothing left to do.
void JoinUnlessSelf(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

// The uploader's short tasks; closed for good by StopUpload, which joins them.
class TaskSet {
 public:
  // Closing twice is harmless: after StopUpload has closed the set, the list is empty and there is
  // nothing to join.
  ~TaskSet() { CloseAndJoin(); }

  // False when closed: nothing was started.
  bool Spawn(std::function<void()> fn) {
    // The same lock covers the check of `closed_` and the insertion, so a task is either in the
    // list that CloseAndJoin takes or is not started at all.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Reap the tasks that have ended.
    std::erase_if(tasks_, [](Task& t) {
      // The flag is set after the task's function has returned, so the join below waits just for
      // the thread to wind up. Tasks still running stay in the list, and Spawn does not wait for
      // them.
      if (!t.done->load()) return false;
      JoinUnlessSelf(t.thread);
      return true;
    });
    // The flag is shared with the thread rather than kept in the Task alone, because a detached
    // thread sets it after its Task, and perhaps the whole set, is gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
    return true;
  }

  void CloseAndJoin() {
    // The list is moved out so that the joins happen without the lock. A task that calls Spawn
    // while it is being joined then gets false; with the lock held here, the two would wait for
    // each other.
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) JoinUnlessSelf(t.thread);
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Task> tasks_;
};

class UploaderImpl;

// Hands the record's events to the uploader without keeping it alive.
class EventForwarder final : public info::RecordingEventsSubscriber {
 public:
  explicit EventForwarder(std::weak_ptr<UploaderImpl> target) : target_(std::move(target)) {}
  void OnFileAdded(const info::UploaderFileInfo& file) override;
  void OnRecordingStopped() override;

 private:
  // A weak reference, because the record holds this subscriber: a strong one would tie the
  // uploader's life to the record's.
  std::weak_ptr<UploaderImpl> target_;
};

class UploaderImpl final : public Uploader, public std::enable_shared_from_this<UploaderImpl> {
 public:
  // Only two upload settings are copied, so later changes to `settings` have no effect on this
  // uploader. A null `clock` selects the system clock.
  UploaderImpl(std::shared_ptr<grpc::GrpcClient> client, std::shared_ptr<Recordings> recordings,
               const common::RecorderSettings& settings, std::shared_ptr<Clock> clock)
      : client_(std::move(client)),
        recordings_(std::move(recordings)),
        chunk_size_(settings.upload.chunk_size),
        in_flight_queue_size_(settings.upload.in_flight_queue_size),
        clock_(clock ? std::move(clock) : SystemClock()) {}

  // An uploader that was started but not stopped is stopped here. The shared lock ends before
  // StopUpload, which takes `mu_` exclusively and would otherwise block on its own thread.
  ~UploaderImpl() override {
    bool running;
    {
      std::shared_lock lock(mu_);
      running = status_sync_ != nullptr && !stopping_;
    }
    if (running) (void)StopUpload();
    tasks_.CloseAndJoin();
  }

  Status AddFile(const std::string& filename) override;
  void OnCompleted(CompletedCallback callback) override;
  void OnStopRecording(StopRecordingCallback callback) override;
  Status StartUpload(RecordingLocalID id) override;
  Status StopUpload() override;
  void Wait() override;

  void OnFileAdded(const info::UploaderFileInfo& file);
  void OnRecordingStopped();

 private:
  Error RecordNotFound(RecordingLocalID id) const {
    return Error(fmt::format("recording not found: {} (timestamp: {})", Recordings::GetFolderName(id), id));
  }
  RecordingLocalID LocalID() const {
    std::shared_lock lock(mu_);
    return id_;
  }
  void FileTask(const std::string& filename, int64_t server_id, const std::shared_ptr<FileUploader>& fu);
  void RunFileUpload(const std::string& filename, int64_t server_id, const std::shared_ptr<FileUploader>& fu);
  void SetFileStatus(const std::string& filename, std::string_view status);
  void OnRecordingIDObtained(int64_t id);
  void ResumeFileUploads();
  void OnUploadingCompleteSuccess();
  void OnFatalError(const Error& err);
  void NotifyCompleted();
  void RunCallback(const CompletedCallback& cb, RecordingLocalID id);
  void FileTaskEnded();

  const std::shared_ptr<grpc::GrpcClient> client_;
  const std::shared_ptr<Recordings> recordings_;
  const int64_t chunk_size_;
  const int64_t in_flight_queue_size_;
  const std::shared_ptr<Clock> clock_;

  // Guards the fields from `id_` to `completed_`. AddFile takes `files_mu_` and the task set's
  // lock while holding this one, so code that holds either of those must not take `mu_`.
  mutable std::shared_mutex mu_;
  // Zero until StartUpload sets it. AddFile and the status updates look the record up by this ID,
  // so they depend on StartUpload having run.
  RecordingLocalID id_ = 0;
  std::filesystem::path session_path_;
  std::shared_ptr<StatusSync> status_sync_;
  std::shared_ptr<AudioPriorityController> priority_;
  // The files being uploaded now, by filename. An entry exists from AddFile until its task ends,
  // which is how a second request for a running file is recognised.
  std::map<std::string, std::shared_ptr<FileUploader>> uploaders_;
  std::vector<CompletedCallback> completed_callbacks_;
  StopRecordingCallback stop_recording_callback_;
  // Whoever moves this out has the duty to unsubscribe it: NotifyCompleted on the first
  // completion, or StopUpload. Its being null or different tells StartUpload that one of them has
  // already been there.
  std::shared_ptr<EventForwarder> subscription_;
  // Set by StopUpload and not cleared again, so a stopped uploader cannot be restarted; a new one
  // is needed.
  bool stopping_ = false;
  // A completion has been reported.
  bool completed_ = false;

  // `wg`: the running file tasks.
  std::mutex files_mu_;
  std::condition_variable files_cv_;
  // Raised in AddFile before the task starts and lowered by FileTaskEnded; Wait and StopUpload
  // sleep until it is zero.
  int running_files_ = 0;

  // Declared last so that it is destroyed first: its tasks use the other members through a raw
  // `this`.
  TaskSet tasks_;
};

// The locked reference keeps the uploader alive for the length of the call; an event that comes
// after its end is dropped.
void EventForwarder::OnFileAdded(const info::UploaderFileInfo& file) {
  if (auto target = target_.lock()) {
    RunGuarded("[PANIC] Uploader OnFileAdded panic: ", [&] { target->OnFileAdded(file); });
  }
}

void EventForwarder::OnRecordingStopped() {
  if (auto target = target_.lock()) {
    RunGuarded("[PANIC] Uploader OnRecordingStopped panic: ", [&] { target->OnRecordingStopped(); });
  }
}

// Fails when the record does not exist or the status sync cannot start. Ok may also mean that the
// upload had already completed or been stopped before the subscription was made.
Status UploaderImpl::StartUpload(RecordingLocalID id) {
  const std::string folder = Recordings::GetFolderName(id);
  std::filesystem::path path = recordings_->GetLocalPath(id);
  {
    // The ID and path are published before the sync starts, because its callbacks lead to AddFile,
    // which reads both.
    std::unique_lock lock(mu_);
    id_ = id;
    session_path_ = path;
  }
  Logf("[Uploader] StartUpload for recording {} (timestamp: {}) at path {}", folder, id, path.string());
  if (!recordings_->Get(id)) return Fail(RecordNotFound(id));

  std::shared_ptr<StatusSync> sync;
  std::shared_ptr<AudioPriorityController> priority;
  {
    std::unique_lock lock(mu_);
    status_sync_ = NewStatusSync(client_, recordings_, id, clock_);
    status_sync_->SetCallbacks([this](int64_t server_id) { OnRecordingIDObtained(server_id); },
                               [this] { OnUploadingCompleteSuccess(); },
                               [this](const Error& err) { OnFatalError(err); });
    priority_ = NewAudioPriorityController(kPauseThresholdSec, kResumeThresholdSec, clock_);
    priority_->Start();
    sync = status_sync_;
    priority = priority_;
  }
  // Called without `mu_`, since the callbacks set above take that lock themselves. On failure the
  // controller, already started, has to be stopped again; the record has not been subscribed to
  // yet.
  if (auto started = sync->Start(); !started) {
    priority->Stop();
    return WrapFail("failed to start status sync", started.error());
  }

  auto subscription = std::make_shared<EventForwarder>(weak_from_this());
  {
    std::unique_lock lock(mu_);
    if (stopping_ || completed_) return Ok();
    subscription_ = subscription;
  }
  auto rim = recordings_->Get(id);
  if (rim) rim->Subscribe(subscription);
  bool released;
  {
    // If, say, a completion ran after `subscription_` was set but before Subscribe, it moved the
    // pointer out and its Unsubscribe had nothing to remove. `subscription_` is then null, which
    // differs from `subscription`, and the late subscription is undone here.
    std::shared_lock lock(mu_);
    released = subscription_ != subscription;
  }
  // A completion or a stop that came between the two steps above took the
  // subscription before it was made: the record is not followed any more.
  if (released && rim) rim->Unsubscribe(subscription.get());
  Log("[Uploader] Started successfully, StatusSync is running...");
  return Ok();
}

// Ok does not promise that an upload was started: it is also returned while the recording ID is
// unknown, when the file is already being uploaded and when the uploader is stopping. In the first
// case ResumeFileUploads calls again once the ID has arrived. A missing record, a file the record
// does not describe or an unacceptable name is an error.
Status UploaderImpl::AddFile(const std::string& filename) {
  Logf("[Uploader] AddFile called: {}", filename);
  RecordingLocalID id;
  std::filesystem::path folder;
  {
    std::shared_lock lock(mu_);
    id = id_;
    folder = session_path_;
  }
  auto rim = recordings_->Get(id);
  if (!rim) return Fail(RecordNotFound(id));
  // `described` points into this copy, so the copy has to outlive its uses below.
  const info::RecordingInfo snapshot = rim->GetSnapshot();
  if (!snapshot.recording_id) {
    Logf("[Uploader] AddFile({}): recording_id not yet set, will upload after obtaining ID", filename);
    return Ok();
  }
  const info::UploaderFileInfo* described = nullptr;
  for (const auto& file : snapshot.files) {
    if (file.info && file.info->filename == filename) {
      described = &*file.info;
      break;
    }
  }
  if (!described) return Failf("file {} not found in recording info", filename);

  Logf("[Uploader] Starting upload from file for {}", filename);
  // The name comes from the record: it must stay inside the recording folder.
  auto path = info::JoinRecordingFile(folder, filename);
  if (!path) return Fail(path.error());
  const int64_t server_id = *snapshot.recording_id;
  // Built before the exclusive lock is taken. If the check below finds the same file already
  // running, this uploader is simply dropped unused.
  auto fu = NewFileUploader(*path, client_, chunk_size_, BuildUploadStreamParams(server_id, *described), rim,
                            in_flight_queue_size_, clock_);
  StopRecordingCallback stop_recording;
  {
    std::shared_lock lock(mu_);
    stop_recording = stop_recording_callback_;
  }
  if (stop_recording) {
    // The callback is captured by value at this moment, so a later OnStopRecording changes nothing
    // for files already added.
    fu->SetOnFileStall([stop_recording](const std::string& name, const Error& err) {
      Logf("[Uploader] File stall detected for {}: {} - stopping recording", name, err);
      stop_recording();
    });
  }

  const std::string file_type = described->file_type;
  std::unique_lock lock(mu_);
  // Check and registration share one lock. Of two simultaneous calls for the same name, the second
  // finds the entry and returns Ok, so one task runs per file.
  if (stopping_ || uploaders_.contains(filename)) return Ok();
  uploaders_[filename] = fu;
  if (priority_) priority_->AddFile(filename, file_type, fu);
  {
    std::lock_guard files_lock(files_mu_);
    // Counted before the task exists: a task that ended at once would otherwise take the count
    // from 0 to -1, and a waiter could see zero while the file was still being started.
    ++running_files_;
  }
  // Started under the lock, so StopUpload either finds this upload in its
  // list or StopUpload has begun and nothing starts.
  if (!tasks_.Spawn([this, filename, server_id, fu] { FileTask(filename, server_id, fu); })) {
    // The task set was closed, so the registration, the priority entry and the count are taken
    // back; a count left behind would make Wait block forever.
    uploaders_.erase(filename);
    if (priority_) priority_->RemoveFile(filename);
    FileTaskEnded();
  }
  return Ok();
}

void UploaderImpl::FileTaskEnded() {
  {
    // The count changes under the lock so that a waiter cannot miss the change between testing it
    // and going to sleep.
    std::lock_guard lock(files_mu_);
    --running_files_;
  }
  files_cv_.notify_all();
}

void UploaderImpl::SetFileStatus(const std::string& filename, std::string_view status) {
  if (auto rim = recordings_->Get(LocalID())) rim->SetFileUploadStatus(filename, status);
}

void UploaderImpl::FileTask(const std::string& filename, int64_t server_id,
                            const std::shared_ptr<FileUploader>& fu) {
  // A false result means that the upload was broken off before it could record its own outcome, so
  // the error status is set here. The clean-up below runs either way.
  const bool ok = RunGuarded(fmt::format("[PANIC] Upload task panic for {}: ", filename),
                             [&] { RunFileUpload(filename, server_id, fu); });
  if (!ok) SetFileStatus(filename, info::UploadStatusError);
  common::ClearLogContext();
  {
    std::unique_lock lock(mu_);
    auto it = uploaders_.find(filename);
    // The entry is removed only if it still belongs to this uploader. This comes before
    // FileTaskEnded, so a file no longer counted as running is also gone from the map.
    if (it != uploaders_.end() && it->second == fu) {
      uploaders_.erase(it);
      if (priority_) priority_->RemoveFile(filename);
    }
  }
  FileTaskEnded();
}

void UploaderImpl::RunFileUpload(const std::string& filename, int64_t server_id,
                                 const std::shared_ptr<FileUploader>& fu) {
  common::SetLogContextRecordingID(server_id);
  SetFileStatus(filename, info::UploadStatusUploading);
  const Status result = fu->StartUpload(0);
  if (result) {
    Logf("[Uploader] Upload completed for {}", filename);
    std::shared_ptr<StatusSync> sync;
    {
      std::shared_lock lock(mu_);
      sync = status_sync_;
    }
    // Reports the finished file at once, after `mu_` is released, because the sync's callbacks
    // need that lock.
    if (sync) sync->TriggerImmediateProgress();
    return;
  }
  const Error& err = result.error();
  Logf("[Uploader] Upload failed for {}: {}", filename, err);
  // Tested before the general fatal case because it concerns the whole recording: the other files
  // are stopped and completion is reported, whereas the failures below affect this file alone.
  if (IsRecordingAlreadyCompletedError(err)) {
    Log(kBannerRule);
    Log("[Uploader] !!! RECORDING ALREADY COMPLETED/ERROR !!!");
    Logf("[Uploader]     File: {}", filename);
    Logf("[Uploader]     Error: {}", err);
    Log("[Uploader]     Server indicates recording is in final status (COMPLETED/ERROR/POST_PROCESSING)");
    Log("[Uploader]     Stopping entire upload for this recording");
    Log(kBannerRule);
    SetFileStatus(filename, info::UploadStatusError);
    OnFatalError(Error::Wrap("recording already in final status", err));
    return;
  }
  // This branch adds log lines only. Fatal and ordinary failures both end in the error status,
  // which ResumeFileUploads skips.
  if (IsFatalError(err)) {
    Log(kBannerRule);
    Log("[Uploader] !!! FATAL ERROR during file upload !!!");
    Logf("[Uploader]     File: {}", filename);
    Logf("[Uploader]     Error: {}", err);
    Log("[Uploader]     Marking file as ERROR (other files will continue)");
    Log("[Uploader]     Will NOT retry this file automatically");
    Log(kBannerRule);
  }
  SetFileStatus(filename, info::UploadStatusError);
}

void UploaderImpl::OnRecordingIDObtained(int64_t id) {
  Logf("[Uploader] Recording ID obtained: {} for {}", id, Recordings::GetFolderName(LocalID()));
  ResumeFileUploads();
}

// Offers AddFile each described file that is not completed, uploading or failed. With three files
// that are completed, failed and not yet begun, AddFile is called once, for the third.
void UploaderImpl::ResumeFileUploads() {
  auto rim = recordings_->Get(LocalID());
  if (!rim) {
    Log("[Uploader] Recording info not found");
    return;
  }
  int started = 0;
  for (const auto& file : rim->GetSnapshot().files) {
    if (!file.info) continue;
    const std::string& name = file.info->filename;
    const auto& status = file.upload_status;
    if (status == info::UploadStatusError) {
      Logf("[Uploader] Skipping file with error status: {} (will not retry)", name);
      continue;
    }
    if (status == info::UploadStatusCompleted || status == info::UploadStatusUploading) continue;
    Logf("[Uploader] Resuming/starting upload for file: {} (status: {})", name, status);
    if (auto added = AddFile(name); added) {
      // Counts the calls AddFile accepted, which can include a file that was already running.
      ++started;
    } else {
      Logf("[Uploader] Failed to resume upload for {}: {}", name, added.error());
    }
  }
  if (started > 0) {
    Logf("[Uploader] Resumed/started {} file uploads", started);
  } else {
    Log("[Uploader] No files to resume/start");
  }
}

void UploaderImpl::OnUploadingCompleteSuccess() {
  Log("[Uploader] uploadingComplete succeeded - all done!");
  NotifyCompleted();
}

// Stops the running uploads but does not wait for them: this can run on a file's own task, with
// that file still in `uploaders_`, and the task would be waiting for itself.
void UploaderImpl::OnFatalError(const Error& err) {
  Logf("[Uploader] Fatal error for {}: {}", Recordings::GetFolderName(LocalID()), err);
  {
    std::unique_lock lock(mu_);
    for (const auto& [name, fu] : uploaders_) fu->Stop();
  }
  NotifyCompleted();
}

void UploaderImpl::RunCallback(const CompletedCallback& cb, RecordingLocalID id) {
  RunGuarded("[PANIC] Uploader completion callback panic: ", [&] { cb(id); });
}

// Each call runs the registered callbacks, so they must bear being called more than once, for
// instance after two fatal errors. Unsubscribing and stopping the controller happen on the first
// call alone.
void UploaderImpl::NotifyCompleted() {
  std::vector<CompletedCallback> callbacks;
  RecordingLocalID id;
  std::shared_ptr<EventForwarder> subscription;
  std::shared_ptr<AudioPriorityController> priority;
  bool first;
  {
    std::unique_lock lock(mu_);
    // Copied so that the callbacks run without `mu_`; one that calls OnCompleted or StopUpload
    // would otherwise block on the lock.
    callbacks = completed_callbacks_;
    id = id_;
    first = !completed_;
    completed_ = true;
    if (first) {
      subscription = std::move(subscription_);
      priority = priority_;
    }
  }
  const std::string folder = Recordings::GetFolderName(id);
  if (callbacks.empty()) {
    Logf("[Uploader] !!! WARNING: No completion callbacks registered for recording: {} (timestamp: {})", folder,
         id);
  } else {
    Logf("[Uploader] Calling {} completion callback(s) for recording: {} (timestamp: {})", callbacks.size(), folder,
         id);
    for (size_t i = 0; i < callbacks.size(); ++i) {
      Logf("[Uploader] Calling callback #{}", i + 1);
      RunCallback(callbacks[i], id);
    }
  }
  if (!first) return;
  // The upload has ended: a later uploader of this recording takes up what
  // is left, so this one no longer follows the record, and the controller's
  // checks end.
  if (subscription) {
    if (auto rim = recordings_->Get(id)) rim->Unsubscribe(subscription.get());
  }
  if (priority) priority->Stop();
}

// An empty callback is ignored. Others are kept in the list even when they are late, so a further
// completion calls them again.
void UploaderImpl::OnCompleted(CompletedCallback callback) {
  if (!callback) return;
  bool late;
  RecordingLocalID id;
  {
    std::unique_lock lock(mu_);
    // Adding the callback and reading `completed_` under one lock leaves no gap: either
    // NotifyCompleted finds the callback in its copy, or `late` is true and it is called below.
    completed_callbacks_.push_back(callback);
    late = completed_;
    id = id_;
  }
  if (!late) return;
  // The upload has already ended: tell this owner at once, on a task of the
  // uploader (on the caller's own task once the uploader is stopped).
  if (!tasks_.Spawn([this, callback, id] { RunCallback(callback, id); })) RunCallback(callback, id);
}

void UploaderImpl::OnStopRecording(StopRecordingCallback callback) {
  std::unique_lock lock(mu_);
  stop_recording_callback_ = std::move(callback);
}

void UploaderImpl::OnFileAdded(const info::UploaderFileInfo& file) {
  Logf("[Uploader] OnFileAdded: {}", file.filename);
  if (auto added = AddFile(file.filename); !added) {
    Logf("[Uploader] OnFileAdded: AddFile failed for {}: {}", file.filename, added.error());
  }
}

void UploaderImpl::OnRecordingStopped() {
  Log("[Uploader] OnRecordingStopped");
  std::shared_ptr<StatusSync> sync;
  {
    std::shared_lock lock(mu_);
    sync = status_sync_;
  }
  if (!sync) return;
  // The report is a server call: the writer that stopped the recording does
  // not wait for it.
  tasks_.Spawn([sync, id = common::GetLogContextRecordingID()] {
    // The ID was read on the caller's thread when the task was created and is set again here, so
    // that the task's log lines carry the same recording. Once the task set is closed, Spawn
    // refuses and no report is made.
    if (id) common::SetLogContextRecordingID(*id);
    sync->TriggerImmediateProgress();
    common::ClearLogContext();
  });
}

// The order matters: `stopping_` first keeps AddFile from starting more files, then the sources of
// work are stopped, then the running files are awaited.
Status UploaderImpl::StopUpload() {
  std::shared_ptr<StatusSync> sync;
  std::shared_ptr<AudioPriorityController> priority;
  std::vector<std::shared_ptr<FileUploader>> files;
  std::shared_ptr<EventForwarder> subscription;
  RecordingLocalID id;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    sync = status_sync_;
    priority = priority_;
    // The uploaders are copied so that they can be stopped and awaited without `mu_`. Each
    // FileTask needs that lock to remove its entry, so waiting with it held would never end.
    for (const auto& [name, fu] : uploaders_) files.push_back(fu);
    subscription = std::move(subscription_);
    id = id_;
  }
  if (sync) sync->Stop();
  if (priority) priority->Stop();
  for (const auto& fu : files) fu->Stop();
  {
    std::unique_lock lock(files_mu_);
    files_cv_.wait(lock, [this] { return running_files_ == 0; });
  }
  // Still needed after the count has reached zero: a file task lowers the count shortly before its
  // thread ends, and the short tasks are not counted at all.
  tasks_.CloseAndJoin();
  if (subscription) {
    // Events that arrive before this point do no harm: AddFile sees `stopping_`, and the closed
    // task set refuses new tasks.
    if (auto rim = recordings_->Get(id)) rim->Unsubscribe(subscription.get());
  }
  Log("[Uploader] StopUpload completed");
  return Ok();
}

// Waits for the files already started and returns at once when there are none, even if files are
// still waiting for the recording ID. It neither stops anything nor prevents new files.
void UploaderImpl::Wait() {
  std::unique_lock lock(files_mu_);
  files_cv_.wait(lock, [this] { return running_files_ == 0; });
}

}  // namespace

// A file type other than "video" or "image" is sent as audio. An empty recognition mode leaves the
// field unset, and any text other than "independent_channels" becomes single_source.
qv_recorder::UploadStreamParamsProto BuildUploadStreamParams(int64_t recording_id,
                                                             const info::UploaderFileInfo& file) {
  qv_recorder::UploadStreamParamsProto params;
  params.set_recording_id(recording_id);
  params.set_filename(file.filename);
  if (file.file_type == "video") {
    params.set_file_type(qv_recorder::VIDEO);
  } else if (file.file_type == "image") {
    params.set_file_type(qv_recorder::IMAGE);
  } else {
    params.set_file_type(qv_recorder::AUDIO);
  }
  params.set_on_device_start_time_ms(file.on_device_start_time_ms);
  if (!file.recognition_mode_for_audio.empty()) {
    params.set_recognition_mode_for_audio(file.recognition_mode_for_audio == "independent_channels"
                                              ? qv_recorder::independent_channels
                                              : qv_recorder::single_source);
  }
  params.set_device_name(file.device_name);
  return params;
}

std::shared_ptr<Uploader> NewUploader(std::shared_ptr<grpc::GrpcClient> client,
                                      std::shared_ptr<info::Recordings> recordings,
                                      const common::RecorderSettings& settings, std::shared_ptr<Clock> clock) {
  // The object must be owned by a shared_ptr, because StartUpload passes weak_from_this to the
  // subscriber; without an owner that reference would be empty and each event would be dropped.
  return std::make_shared<UploaderImpl>(std::move(client), std::move(recordings), settings, std::move(clock));
}

}  // namespace qv::recorder::uploader
