/*
 * Runs one recording session at a time: a start registers the recording, creates an uploader when
 * online, starts an audio pipeline and optionally a screen recorder, and a stop closes them and
 * resets the state. Starts, stops and screencast changes hold mu_ throughout, while status readers
 * use atomics or small separate mutexes and so don't wait for them. Failures raised by the
 * uploader, the pipeline or the screen recorder pass through gate_ and become background tasks
 * carrying the recording's id, which then queue on mu_ like user calls. The destructor closes that
 * gate first, then ends the session and joins the tasks.
 */
#include "recorder/recording_manager.h"

#include <filesystem>

#include <fmt/ranges.h>

#include "base/guard.h"
#include "base/log.h"
#include "recorder/merger/pipeline_parts.h"
#include "recorder/screen_recorder/screen_recorder.h"

namespace qv::recorder {
namespace {

namespace fs = std::filesystem;

// Formats a list for the log: {"a", "b"} gives "[a b]", an empty list "[]".
std::string goList(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

// Settings, uploader manager, background upload and event bus may each be null, and the steps that
// need them are then skipped. A null registry is accepted here too, but makes each start fail.
RecordingManager::RecordingManager(std::shared_ptr<info::Recordings> recordings,
                                   std::shared_ptr<uploader::UploaderManager> uploaderManager,
                                   std::shared_ptr<uploader::BackgroundUploadService> backgroundUploadService,
                                   std::shared_ptr<::qv::common::SettingsService> settingsService,
                                   std::shared_ptr<service::eventbus::EventBus> eventBus, RecordingManagerDeps deps)
    : recordings_(std::move(recordings)), uploaderManager_(std::move(uploaderManager)),
      backgroundUploadService_(std::move(backgroundUploadService)), settingsService_(std::move(settingsService)),
      eventBus_(std::move(eventBus)), deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = SystemClock();
  // Callbacks hold the gate by shared_ptr and reach the manager through this pointer, so one that
  // outlives the manager finds null instead of a dangling object.
  gate_->manager = this;
}

// The order matters: with the gate closed no callback can queue another task, the stop then ends a
// running session, and the join waits for tasks that still use `this` before the members go.
RecordingManager::~RecordingManager() {
  {
    // Held just for the assignment: a callback raised during the stop below must be able to take
    // this mutex, see null and return.
    std::lock_guard lock(gate_->mu);
    gate_->manager = nullptr;
  }
  (void)StopRecordingAt(0);
  stopTasks_.JoinAll();
}

// Has its own mutex, so a caller isn't held up by a start or stop in progress.
WallTime RecordingManager::GetRecordingStartTime() const {
  std::lock_guard lock(startTimeMu_);
  return recordingStartTime_;
}

// Holds mu_ for the whole start, so a stop request raised meanwhile waits and then sees the
// finished outcome. An exception becomes a failed Status and doesn't reach the caller.
Status RecordingManager::StartRecording(bool isOfflineMode) {
  std::lock_guard lock(mu_);
  try {
    return startLocked(isOfflineMode);
  } catch (...) {
    const std::string cause = CurrentExceptionText();
    Logf("[RecordingManager] PANIC in StartRecording: {}", cause);
    return Failf("panic in StartRecording: {}", cause);
  }
}

// Needs mu_ held. The refusals up to the registry entry leave nothing to undo; later failures go
// through cleanupFailedStart. isRecording_ turns true only at the end, so a failed start isn't
// reported as a session.
Status RecordingManager::startLocked(bool isOfflineMode) {
  if (isRecording_.load()) return Fail("recording already active");
  if (settingsService_ && !::qv::common::CanRecordAnyDevice(settingsService_->Get().channels)) {
    return Fail(::qv::common::kNoEnabledDevicesError);
  }

  // Registry entry: the folder and its recording.json.
  if (!recordings_) return Fail("recordings service not initialized");
  // The click: the recording's registered start (its id) is the timeline's
  // frame 0, so what the devices captured from then on is in the files, and
  // every file's name and offset count from it.
  const WallTime clickWall = deps_.clock->Now();
  // Both clocks are read together, because the session start pairs a wall time with the monotonic
  // time of the same instant.
  const Duration clickMono = deps_.clock->Monotonic();
  const RecordingLocalID id =
      std::chrono::duration_cast<std::chrono::milliseconds>(clickWall.time_since_epoch()).count();
  // The id drops the part of the click below a millisecond, and the monotonic start moves back by
  // the same amount to keep the pair aligned. A click at wall 1000.7 ms and monotonic 500.2 ms
  // gives id 1000 and a session start of 1000 ms and 499.5 ms.
  const WallTime registeredStart{std::chrono::milliseconds(id)};
  const multi_record::SessionStartTime sessionStart{registeredStart, clickMono - (clickWall - registeredStart)};
  if (auto added = recordings_->Add(id, info::RecorderOptions{}); !added) {
    return WrapFail("failed to create recording info", added.error());
  }
  const std::string folderName = info::Recordings::GetFolderName(id);
  const std::string localPath = recordings_->GetLocalPath(id).string();
  Logf("[RecordingManager] Created RecordingInfo: {} (ID: {}), folder: {}", folderName, id, localPath);

  // Live uploader, with both callbacks in place before any file exists.
  if (!isOfflineMode && uploaderManager_) {
    uploader::UploaderCallbacks callbacks;
    // Captures the background service and not the manager, so it works without the gate, even
    // after the manager is gone.
    callbacks.on_completed = [bg = backgroundUploadService_](RecordingLocalID doneID) {
      Logf("[RecordingManager] Uploader completed for recording: {} (ID: {})",
           info::Recordings::GetFolderName(doneID), doneID);
      if (bg) bg->TriggerUpload();
    };
    // Both stop requests name the recording they were raised for: one that
    // arrives late never ends the next session.
    callbacks.on_stop_recording = [gate = gate_, id] {
      std::lock_guard lock(gate->mu);
      if (!gate->manager) return;  // the manager is gone
      Logf("[RecordingManager] Stopping recording due to encoder failure (file stall detected), recording {}", id);
      gate->manager->stopInBackground(id, "[RecordingManager] Error stopping recording: ");
    };
    // A failure here doesn't fail the start: currentUploader_ stays empty and the recording goes
    // on locally.
    auto created = uploaderManager_->CreateUploader(id, std::move(callbacks));
    if (created) {
      currentUploader_ = *created;
    } else {
      Logf("[RecordingManager] Failed to create uploader: {}, will use offline mode", created.error().Message());
    }
  }

  auto rim = recordings_->Get(id);
  if (!rim) {
    cleanupFailedStart(id);
    return Failf("failed to get RecordingInfoManager for recording {}", id);
  }

  // One copy of the settings serves the options, the choice of pipeline and the decision to start
  // video, so a change saved in between can't mix old and new values.
  const ::qv::common::RecorderSettings settings = settingsService_ ? settingsService_->Get() : ::qv::common::RecorderSettings{};
  PipelineOptions options = buildPipelineOptions(settingsService_ ? &settings : nullptr);
  options.SessionStart = sessionStart;
  // The mode picks the pipeline class, while record_per_device travels separately as an option.
  // Without a settings service the merger pipeline is used, with RecordPerDevice set to true.
  if (settingsService_ && settings.channels.mode == ::qv::common::PER_DEVICE) {
    setPipeline(merger::NewPerDevicePipeline(eventBus_, deps_.pipeline));
    Log("[RecordingManager] Using PerDevicePipeline (per-device mode)");
  } else {
    setPipeline(merger::NewMergerPipeline(eventBus_, deps_.pipeline));
    Log("[RecordingManager] Using MergerPipeline (merged mode)");
  }
  pipeline_->SetGainUpdateCallback(createGainUpdateCallback());
  // Set before Start so that an error raised during the start is caught too. Its task waits for
  // mu_: if the start succeeded it ends this session, and if the start failed it finds nothing
  // running, or another id, and does nothing.
  pipeline_->SetOnFatalError([gate = gate_, id](const Error& err) {
    std::lock_guard lock(gate->mu);
    if (!gate->manager) return;
    Logf("[RecordingManager] FATAL ERROR in pipeline of recording {}: {} - stopping recording", id, err.Message());
    gate->manager->stopInBackground(id, "[RecordingManager] Error stopping recording after fatal error: ");
  });

  // On failure the manager lets go of the pipeline before the recording it was writing to is
  // deleted.
  if (auto st = pipeline_->Start(localPath, rim, options); !st) {
    setPipeline(nullptr);
    cleanupFailedStart(id);
    return WrapFail("failed to start pipeline", st.error());
  }

  // Video is optional: if the screen recorder can't start, the cause is logged and the audio
  // session still starts. The id is passed along because currentRecordingID_ isn't set yet.
  if (settingsService_ && settings.video_recording.start_by_default) {
    startScreenRecorderLocked(id, localPath, settings.video_recording.selected_monitor);
  }

  {
    // Taken after the pipeline is up, so it is later than the click that the id and the file
    // offsets count from.
    std::lock_guard t(startTimeMu_);
    recordingStartTime_ = deps_.clock->Now();
  }
  // The id is stored before isRecording_, so a lock-free reader that sees the flag turn true in
  // this start can already find the id.
  currentRecordingID_.store(id);
  hasSpeechIndicator_.store(pipeline_->GetSignalChecker() != nullptr);
  isRecording_.store(true);
  Logf("[RecordingManager] Recording started: folder={} (ID: {}), uploader={}", folderName, id,
       currentUploader_ != nullptr);
  if (eventBus_) eventBus_->Publish("recording:started");
  return Ok();
}

// Undoes a start that failed after the registry entry was made. The uploader is stopped before the
// entry it works on is deleted. Errors here are dropped, since the caller returns the cause of the
// failed start.
void RecordingManager::cleanupFailedStart(RecordingLocalID id) {
  if (currentUploader_) {
    (void)currentUploader_->StopUpload();
    currentUploader_.reset();
  }
  (void)recordings_->Delete(id);
}

// Writes a gain reported by the pipeline back to the settings. It captures the settings service
// and not the manager, so it doesn't depend on the manager's lifetime; without a service it does
// nothing.
GainUpdateCallback RecordingManager::createGainUpdateCallback() {
  return [settings = settingsService_](const std::string& deviceID, double gain) {
    if (!settings) return;
    // The edit owns copies of the id and gain, since it may run after this callback returned, and
    // it changes one device's entry rather than saving a whole old settings copy over newer
    // changes.
    settings->SaveDebounced(
        [deviceID, gain](::qv::common::RecorderSettings& s) {
          for (auto& d : s.channels.devices) {
            if (d.device_id == deviceID) {
              d.gain = static_cast<float>(gain);
              return;
            }
          }
          // A device not listed yet gets an entry that keeps its present treatment. With
          // auto-connect on it is added enabled and stays off the black list; with it off it is
          // added disabled and stays off the white list. Saving a gain thus doesn't change whether
          // the device records.
          auto added = ::qv::common::NewDeviceEntry(deviceID);
          added.enabled = s.channels.auto_connect_new_devices;
          added.gain = static_cast<float>(gain);
          s.channels.devices.push_back(std::move(added));
          s.channels.devices_null = false;
        },
        1000);
  };
}

// Callers hold gate->mu and may be on a thread that the stop has to wait for, or inside a start
// that holds mu_, so the stop runs as a separate task. The raw `this` stays valid because the
// destructor joins stopTasks_. The end time 0 means the moment the task gets to stop.
void RecordingManager::stopInBackground(RecordingLocalID id, std::string errorPrefix) {
  stopTasks_.Go([this, id, prefix = std::move(errorPrefix)] {
    RunGuarded(prefix, [&] { (void)EndRecordingFor(id, 0); });
  });
}

// Turns the saved settings into pipeline options; the session start is added by the caller. Null
// settings give the defaults with per-device recording.
PipelineOptions RecordingManager::buildPipelineOptions(const ::qv::common::RecorderSettings* settings) {
  Log("[RecordingManager] buildPipelineOptions called");
  PipelineOptions options;
  if (!settings) {
    Log("[RecordingManager] buildPipelineOptions: settings is nil, using defaults");
    options.RecordPerDevice = true;
    return options;
  }
  const auto& ch = settings->channels;
  Logf("[RecordingManager] buildPipelineOptions: AutoConnectNewDevices={}, Devices count={}",
       ch.auto_connect_new_devices, ch.devices.size());
  for (const auto& d : ch.devices) {
    Logf("[RecordingManager] buildPipelineOptions: device={}, enabled={}, gain={:.2f}", d.device_id, d.enabled,
         d.gain);
    // Gains are passed for disabled devices as well; the lists below decide which devices take
    // part.
    options.DeviceConfigs[d.device_id] = merger::DeviceConfig{.Gain = static_cast<double>(d.gain)};
  }
  // Just one list is filled. With A enabled, B disabled and C unknown to the settings,
  // auto-connect gives the black list [B], so C is recorded; without it the white list is [A] and
  // C stays out.
  if (ch.auto_connect_new_devices) {
    for (const auto& d : ch.devices) {
      if (!d.enabled) options.DevicesBlackList.push_back(d.device_id);
    }
    Logf("[RecordingManager] Using blacklist mode: {} devices disabled, blacklist={}",
         options.DevicesBlackList.size(), goList(options.DevicesBlackList));
  } else {
    for (const auto& d : ch.devices) {
      if (d.enabled) options.DevicesWhiteList.push_back(d.device_id);
    }
    Logf("[RecordingManager] Using whitelist mode: {} devices enabled, whitelist={}",
         options.DevicesWhiteList.size(), goList(options.DevicesWhiteList));
  }
  options.CodecsType = settings->video_recording.codecs;
  options.RecordPerDevice = ch.record_per_device;
  options.MicNoiseSuppression = ch.mic_noise_suppression;
  return options;
}

// Returns Ok even when nothing was recording, which lets the destructor call it unconditionally.
// EndRecordingAt tells whether a session was ended.
Status RecordingManager::StopRecordingAt(int64_t endTimeMs) {
  (void)EndRecordingAt(endTimeMs);
  return Ok();
}

bool RecordingManager::EndRecordingAt(int64_t endTimeMs) { return endRecording(std::nullopt, endTimeMs); }

// For requests raised by a session's own parts: it ends the recording only while `id` is still the
// running one.
bool RecordingManager::EndRecordingFor(RecordingLocalID id, int64_t endTimeMs) { return endRecording(id, endTimeMs); }

// Shared by both kinds of stop. Returns true just for the call that ended the session: of two
// requests at once, the second waits for mu_, finds isRecording_ false and returns false. An
// endTimeMs of 0 or less means the current time.
bool RecordingManager::endRecording(std::optional<RecordingLocalID> forID, int64_t endTimeMs) {
  Logf("[RecordingManager.StopRecordingAt] >>> ENTER endTimeMs={}{}", endTimeMs,
       forID ? fmt::format(", for recording {}", *forID) : std::string());
  std::lock_guard lock(mu_);
  Log("[RecordingManager.StopRecordingAt] Lock acquired");
  if (!isRecording_.load()) {
    Log("[RecordingManager.StopRecordingAt] Not recording, exiting early");
    return false;
  }
  const RecordingLocalID id = currentRecordingID_.load();
  // A fatal error from recording 1000 may get mu_ after the user stopped it and started 2000;
  // without this test it would end 2000.
  if (forID && *forID != id) {
    Logf("[RecordingManager] Stop request for recording {} ignored: recording {} is running", *forID, id);
    return false;
  }
  Logf("[RecordingManager.StopRecordingAt] Stopping recording ID: {}", id);
  // The end time goes into the record before the files close: the record
  // would otherwise take the moment its last file closed as its end, and the
  // server would hear two end times.
  const int64_t endTime = endTimeMs > 0 ? endTimeMs : deps_.clock->NowUnixMilli();
  if (recordings_) {
    if (auto rim = recordings_->Get(id)) {
      rim->SetEndTime(endTime);
      Logf("[RecordingManager] Recording end time set: {}", endTime);
    }
  }
  // A stop error is logged and the teardown goes on, so a failing pipeline can't leave the manager
  // stuck in the recording state.
  if (pipeline_) {
    Log("[RecordingManager.StopRecordingAt] Stopping merger pipeline...");
    if (auto st = pipeline_->Stop(); !st) {
      Logf("[RecordingManager.StopRecordingAt] Error stopping pipeline: {}", st.error().Message());
    } else {
      Log("[RecordingManager.StopRecordingAt] Pipeline stopped successfully");
    }
    setPipeline(nullptr);
  }
  // Must come before currentRecordingID_ is cleared, because the video's registry entry is looked
  // up by that id.
  if (screenRecorder_) stopScreenRecorderLocked();
  // Gives up just the manager's reference, without the StopUpload of a failed start, so files that
  // are still pending can go up after the recording ends.
  currentUploader_.reset();
  // The flag falls before the id is cleared, the reverse of the start.
  isRecording_.store(false);
  hasSpeechIndicator_.store(false);
  currentRecordingID_.store(0);
  if (eventBus_) eventBus_->Publish("recording:stopped");
  Log("[RecordingManager.StopRecordingAt] <<< EXIT SUCCESS");
  return true;
}

std::optional<info::RecordingInfo> RecordingManager::GetCurrentRecordingInfo() {
  // Never waits for a start or a stop: the registry keeps its own lock.
  const RecordingLocalID id = currentRecordingID_.load();
  // The id is loaded before the flag, so a start finishing between the two loads can give id 0
  // with the flag true; the zero test covers that.
  if (!isRecording_.load() || id == 0 || !recordings_) return std::nullopt;
  auto rim = recordings_->Get(id);
  if (!rim) return std::nullopt;
  return rim->GetSnapshot();
}

// The returned shared_ptr keeps the pipeline object alive even if the session stops while the
// caller uses it.
std::shared_ptr<MergerPipeline> RecordingManager::GetPipeline() {
  std::lock_guard lock(pipelineMu_);
  return pipeline_;
}

// Affects the running pipeline alone. With none the callback is dropped, and the next start
// installs the one from createGainUpdateCallback again.
void RecordingManager::SetGainUpdateCallback(GainUpdateCallback callback) {
  std::lock_guard lock(mu_);
  if (pipeline_) pipeline_->SetGainUpdateCallback(std::move(callback));
}

// Needs mu_ held and no screen recorder running. It returns no status: failures are logged and
// leave screenRecorder_ empty, which is what StartScreencast checks.
void RecordingManager::startScreenRecorderLocked(RecordingLocalID id, const std::string& folder, int64_t monitor) {
  // How far into the recording the video begins: about 0 when started with the session, 60 s for a
  // screencast switched on a minute later.
  const Duration startOffset = deps_.clock->Now() - WallTime(std::chrono::milliseconds(id));
  const ::qv::common::RecorderSettings settings = settingsService_ ? settingsService_->Get() : ::qv::common::RecorderSettings{};
  const bool h264 = settings.video_recording.codecs == "aac-h264";
  if (!deps_.newScreenRecorder) {
    Logf("[RecordingManager] Failed to create screen recorder: {}", "screen recording is not available");
    return;
  }
  auto made = deps_.newScreenRecorder(monitor, folder, "screen", startOffset, h264);
  if (!made) {
    Logf("[RecordingManager] Failed to create screen recorder: {}", made.error().Message());
    return;
  }
  // A display that gives no picture for good ends the video (audio goes on)
  // with a device error; the report names this session's video.
  (*made)->SetOnFailed([gate = gate_, id, rec = std::weak_ptr<ScreenRecorder>(*made)](const Error& err) {
    std::lock_guard lock(gate->mu);
    if (!gate->manager) return;
    RecordingManager* manager = gate->manager;
    // Ending the recorder needs mu_, which is held while Start runs below, and stops the object
    // that is calling, so it can't be done inside the callback.
    manager->stopTasks_.Go([manager, id, rec, err] {
      RunGuarded("[PANIC] RecordingManager screen failure: ", [&] { manager->endFailedScreenRecorder(id, rec, err); });
    });
  });
  if (auto st = (*made)->Start(); !st) {
    Logf("[RecordingManager] Failed to start screen recorder: {}", st.error().Message());
    return;
  }
  // Set only after a successful start, so a non-null screenRecorder_ means there is a recorder to
  // stop.
  screenRecorder_ = *made;
  screencastActive_.store(true);
  const std::string output = screenRecorder_->GetOutputFile();
  if (auto rim = recordings_ ? recordings_->Get(id) : nullptr) {
    info::UploaderFileInfo file;
    file.filename = fs::path(output).filename().string();
    file.file_type = "video";
    // Whole milliseconds on the recording's timeline: id 1000 with an offset of 250.4 ms registers
    // 1250.
    file.on_device_start_time_ms =
        id + std::chrono::duration_cast<std::chrono::milliseconds>(startOffset).count();
    file.device_name = "screencast";
    rim->AddFile(file);
    Logf("[RecordingManager] Added video file: {}", file.filename);
  }
  Logf("[RecordingManager] Screen recording started: monitor={}, file={}", monitor, output);
}

// Runs as a background task, so the session may have changed since the failure.
void RecordingManager::endFailedScreenRecorder(RecordingLocalID id, const std::weak_ptr<ScreenRecorder>& recorder,
                                               const Error& err) {
  std::lock_guard lock(mu_);
  // The id alone isn't enough, as a screencast can be stopped and started again within one
  // recording. If the failed recorder is already destroyed, lock() gives null, which differs from
  // the current one, and the new screencast is left alone.
  if (!isRecording_.load() || currentRecordingID_.load() != id || !screenRecorder_ ||
      screenRecorder_ != recorder.lock()) {
    return;  // stopped meanwhile
  }
  // Read first, because stopScreenRecorderLocked releases the recorder.
  const std::string name = fs::path(screenRecorder_->GetOutputFile()).filename().string();
  Logf("[RecordingManager] Screen recording failed: {}; the audio goes on", err.Message());
  stopScreenRecorderLocked();
  merger::reportDeviceError("[RecordingManager]", eventBus_.get(),
                            multi_record::DeviceError{.DeviceID = "screencast",
                                                      .DeviceName = name,
                                                      .Reason = multi_record::DeviceErrorReason::WriteFailed,
                                                      .Err = err});
}

// Needs mu_ held, a non-null screenRecorder_ and currentRecordingID_ still set. Whichever way the
// stop goes, the file is marked as no longer in progress and the recorder is released, so a later
// screencast can start.
void RecordingManager::stopScreenRecorderLocked() {
  Log("[RecordingManager] Stopping screen recorder...");
  auto rim = recordings_ ? recordings_->Get(currentRecordingID_.load()) : nullptr;
  const std::string output = screenRecorder_->GetOutputFile();
  const std::string name = fs::path(output).filename().string();
  if (auto st = screenRecorder_->Stop(); !st) {
    Logf("[RecordingManager] Error stopping screen recorder: {}", st.error().Message());
    if (rim) {
      rim->SetFileRecordingInProgress(name, false);
      rim->SetFileUploadStatus(name, "error");
    }
  } else if (rim) {
    std::error_code ec;
    // Measured after Stop, when the recorder has finished with the file. The error_code form
    // doesn't throw, so a missing file is marked as an error here and the rest of the teardown
    // still runs.
    const auto size = fs::file_size(output, ec);
    if (ec) {
      Logf("[RecordingManager] Error getting video file size: {}", ec.message());
      rim->SetFileRecordingInProgress(name, false);
      rim->SetFileUploadStatus(name, "error");
    } else {
      // Size and frame count go in before the in-progress mark is cleared, so a reader that sees
      // the file finished finds its final numbers.
      rim->UpdateFileSize(name, static_cast<int64_t>(size));
      rim->UpdateFrameCount(name, screenRecorder_->GetFrameCount());
      rim->SetFileRecordingInProgress(name, false);
      Logf("[RecordingManager] Screen recording stopped: {} bytes, {} frames", size,
           screenRecorder_->GetFrameCount());
      // The limit itself counts as too small: 1024 bytes is marked as an error, 1025 is not.
      if (size <= 1024) {
        Logf("[RecordingManager] Screen file too small ({} bytes), marking error", size);
        rim->SetFileUploadStatus(name, "error");
      }
    }
  }
  screenRecorder_.reset();
  screencastActive_.store(false);
}

// Adds video to a running recording. The registry needs no null test here, since a session can't
// start without one. The detailed cause of a failure is in the log.
Status RecordingManager::StartScreencast() {
  std::lock_guard lock(mu_);
  if (!isRecording_.load()) return Fail("cannot start screencast: recording is not active");
  if (screenRecorder_) return Fail("screencast already active");
  const RecordingLocalID id = currentRecordingID_.load();
  const ::qv::common::RecorderSettings settings = settingsService_ ? settingsService_->Get() : ::qv::common::RecorderSettings{};
  startScreenRecorderLocked(id, recordings_->GetLocalPath(id).string(), settings.video_recording.selected_monitor);
  if (!screenRecorder_) return Fail("failed to start screencast");
  return Ok();
}

// Ends just the video; the audio session goes on.
Status RecordingManager::StopScreencast() {
  std::lock_guard lock(mu_);
  if (!isRecording_.load()) return Fail("cannot stop screencast: recording is not active");
  if (!screenRecorder_) return Fail("screencast is not active");
  stopScreenRecorderLocked();
  return Ok();
}

bool RecordingManager::IsScreencastActive() { return screencastActive_.load(); }

// Callers hold mu_ as well, so code under mu_ may read pipeline_ directly, while GetPipeline needs
// only pipelineMu_.
void RecordingManager::setPipeline(std::shared_ptr<MergerPipeline> pipeline) {
  std::lock_guard lock(pipelineMu_);
  pipeline_ = std::move(pipeline);
}

namespace {

// Adapts the concrete recorder of the screen_recorder namespace to the interface the manager works
// with, by plain forwarding. It is the sole owner of the wrapped recorder, which goes when the
// last shared_ptr to the adapter does.
class x11ScreenRecorder final : public ScreenRecorder {
 public:
  explicit x11ScreenRecorder(std::unique_ptr<screen_recorder::ScreenRecorder> r) : r_(std::move(r)) {}
  Status Start() override { return r_->Start(); }
  Status Stop() override { return r_->Stop(); }
  void SetOnFailed(std::function<void(const Error&)> callback) override { r_->SetOnFailed(std::move(callback)); }
  std::string GetOutputFile() override { return r_->GetOutputFile(); }
  int64_t GetFrameCount() override { return r_->GetFrameCount(); }

 private:
  std::unique_ptr<screen_recorder::ScreenRecorder> r_;
};

}  // namespace

// Makes a factory for RecordingManagerDeps::newScreenRecorder; without one there, the manager
// reports screen recording as not available. A creation error is handed on unchanged for the
// manager to log.
ScreenRecorderFactory NewX11ScreenRecorderFactory() {
  return [](int64_t monitor, const std::string& folder, const std::string& name, Duration startOffset,
            bool h264) -> Result<std::shared_ptr<ScreenRecorder>> {
    auto made = screen_recorder::NewScreenRecorder(static_cast<int>(monitor), folder, name, startOffset, h264);
    if (!made) return Fail(made.error());
    return std::make_shared<x11ScreenRecorder>(std::move(*made));
  };
}

std::shared_ptr<RecordingManager> NewRecordingManager(
    std::shared_ptr<info::Recordings> recordings, std::shared_ptr<uploader::UploaderManager> uploaderManager,
    std::shared_ptr<uploader::BackgroundUploadService> backgroundUploadService,
    std::shared_ptr<::qv::common::SettingsService> settingsService, std::shared_ptr<service::eventbus::EventBus> eventBus,
    RecordingManagerDeps deps) {
  return std::make_shared<RecordingManager>(std::move(recordings), std::move(uploaderManager),
                                            std::move(backgroundUploadService), std::move(settingsService),
                                            std::move(eventBus), std::move(deps));
}

}  // namespace qv::recorder
