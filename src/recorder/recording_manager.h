// The one recording session of the process.
//
// RecordingManager creates the session's registry entry and (unless offline)
// its live uploader, builds and starts the merged or the per-device pipeline
// from the settings, optionally records the screen, publishes
// "recording:started" and "recording:stopped", and ends the session on
// request, after a fatal pipeline error, or when the uploader finds that a
// file being recorded stopped growing.
//
// Starts and stops hold the manager's lock; the queries (IsRecording,
// GetCurrentRecordingID, GetRecordingStartTime, GetCurrentRecordingInfo,
// GetPipeline, IsScreencastActive) read a state of their own and never wait
// for a start or a stop in progress. A stop closes every file at once: it
// takes the capture stop, the writers' drain (at most 5 s) and the slowest
// file's close (at most 15 s), whatever the number of devices.
//
// A stop asked for by the uploader or the pipeline names the recording it was
// raised for; one for another recording (a late report of an ended session)
// is logged and ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The uploader's headers name the settings as ::qv::common::..., which inside
// qv::recorder would mean qv::recorder::common once the audio headers are
// in: they come first.
#include "recorder/uploader/background_upload_service.h"
#include "recorder/uploader/uploader_manager.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "common/settings_service.h"
#include "recorder/info/recording_info.h"
#include "recorder/info/recordings.h"
#include "recorder/merger/pipeline.h"
#include "service/eventbus/event_bus.h"

namespace qv::recorder {

using info::RecordingLocalID;
using merger::GainUpdateCallback;
using merger::MergerPipeline;
using merger::PipelineOptions;

// The screen video of a session, as the manager drives it.
class ScreenRecorder {
 public:
  virtual ~ScreenRecorder() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual std::string GetOutputFile() = 0;  // full path
  virtual int64_t GetFrameCount() = 0;
  // Told, on a thread of the recorder's, when the video ended on its own for
  // good (the display gave no picture); must not call Stop. Set before Start.
  virtual void SetOnFailed(std::function<void(const Error&)> callback) { (void)callback; }
};

// Makes a screen recorder: monitor index, folder, base name, offset from the
// session start, H.264 (else VP9).
using ScreenRecorderFactory = std::function<Result<std::shared_ptr<ScreenRecorder>>(
    int64_t monitor, const std::string& folder, const std::string& name, Duration startOffset, bool h264)>;

struct RecordingManagerDeps {
  std::shared_ptr<Clock> clock;  // the system clock when null
  merger::PipelineDeps pipeline;
  // Empty: screen video is not available and its start fails.
  ScreenRecorderFactory newScreenRecorder;
};

class RecordingManager {
 public:
  RecordingManager(std::shared_ptr<info::Recordings> recordings,
                   std::shared_ptr<uploader::UploaderManager> uploaderManager,
                   std::shared_ptr<uploader::BackgroundUploadService> backgroundUploadService,
                   std::shared_ptr<::qv::common::SettingsService> settingsService,
                   std::shared_ptr<service::eventbus::EventBus> eventBus, RecordingManagerDeps deps = {});
  // Stops a running session and waits for the stop tasks it started.
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  Status StartRecording(bool isOfflineMode);
  // 0 or less: now. Never fails.
  Status StopRecordingAt(int64_t endTimeMs);
  Status StopRecording() { return StopRecordingAt(0); }
  // StopRecordingAt that tells whether this call ended the session (false:
  // none was running by the time it got the lock; nothing changed).
  bool EndRecordingAt(int64_t endTimeMs);
  // EndRecordingAt for the recording `id` only: false, and nothing changed,
  // when another recording (or none) is running.
  bool EndRecordingFor(RecordingLocalID id, int64_t endTimeMs);
  bool IsRecording() const { return isRecording_.load(); }
  // Whether the running session publishes the "speech:" events (its pipeline
  // has a speech indicator); false while idle. Never waits.
  bool HasSpeechIndicator() const { return hasSpeechIndicator_.load(); }
  RecordingLocalID GetCurrentRecordingID() const { return currentRecordingID_.load(); }
  WallTime GetRecordingStartTime() const;
  std::optional<info::RecordingInfo> GetCurrentRecordingInfo();
  std::shared_ptr<MergerPipeline> GetPipeline();
  Status StartScreencast();
  Status StopScreencast();
  bool IsScreencastActive();
  void SetGainUpdateCallback(GainUpdateCallback callback);

  // Settings into pipeline options (white list or black list mode).
  static PipelineOptions buildPipelineOptions(const ::qv::common::RecorderSettings* settings);

 private:
  Status startLocked(bool isOfflineMode);
  void cleanupFailedStart(RecordingLocalID id);
  GainUpdateCallback createGainUpdateCallback();
  void stopInBackground(RecordingLocalID id, std::string errorPrefix);
  bool endRecording(std::optional<RecordingLocalID> forID, int64_t endTimeMs);
  void setPipeline(std::shared_ptr<MergerPipeline> pipeline);
  void startScreenRecorderLocked(RecordingLocalID id, const std::string& folder, int64_t monitor);
  void stopScreenRecorderLocked();
  // Ends the screen video of recording `id` that failed on its own, with a
  // device error; nothing when that video or session has ended meanwhile.
  void endFailedScreenRecorder(RecordingLocalID id, const std::weak_ptr<ScreenRecorder>& recorder, const Error& err);

  // Written under mu_ and pipelineMu_, read under either.
  std::shared_ptr<MergerPipeline> pipeline_;
  std::mutex pipelineMu_;
  std::atomic<bool> screencastActive_{false};
  const std::shared_ptr<info::Recordings> recordings_;
  const std::shared_ptr<uploader::UploaderManager> uploaderManager_;
  const std::shared_ptr<uploader::BackgroundUploadService> backgroundUploadService_;
  const std::shared_ptr<::qv::common::SettingsService> settingsService_;
  const std::shared_ptr<service::eventbus::EventBus> eventBus_;
  std::mutex mu_;
  std::atomic<bool> isRecording_{false};
  std::atomic<RecordingLocalID> currentRecordingID_{0};
  std::atomic<bool> hasSpeechIndicator_{false};
  mutable std::mutex startTimeMu_;
  WallTime recordingStartTime_{};
  std::shared_ptr<uploader::Uploader> currentUploader_;
  std::shared_ptr<ScreenRecorder> screenRecorder_;
  RecordingManagerDeps deps_;
  // Stops asked for by the uploader or a pipeline run here, never on the
  // asking task.
  TaskGroup stopTasks_;
  // What the uploader's and the pipeline's callbacks reach the manager
  // through. The uploader outlives the session (it finishes the upload
  // later) and may outlive the manager: the destructor clears the gate
  // first, so a callback that arrives afterwards does nothing and one in
  // progress has handed its stop to stopTasks_ before the destructor joins
  // them.
  struct callbackGate {
    std::mutex mu;
    RecordingManager* manager = nullptr;
  };
  const std::shared_ptr<callbackGate> gate_ = std::make_shared<callbackGate>();
};

// Screen video through the screen recorder: the X11 display named by DISPLAY
// and ffmpeg (beside the program, else on PATH).
ScreenRecorderFactory NewX11ScreenRecorderFactory();

std::shared_ptr<RecordingManager> NewRecordingManager(
    std::shared_ptr<info::Recordings> recordings, std::shared_ptr<uploader::UploaderManager> uploaderManager,
    std::shared_ptr<uploader::BackgroundUploadService> backgroundUploadService,
    std::shared_ptr<::qv::common::SettingsService> settingsService, std::shared_ptr<service::eventbus::EventBus> eventBus,
    RecordingManagerDeps deps = {});

}  // namespace qv::recorder
