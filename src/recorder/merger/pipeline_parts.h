// Pieces shared by the two pipelines: their common base, the selector
// forwarders, the device error report, and the speech indicator's feed in
// per-device mode.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/guard.h"
#include "base/log.h"
#include "recorder/merger/pipeline.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/vad/mon_selector.h"
#include "recorder/vad/signal_checker.h"
#include "recorder/vad/vad_mic_selector.h"
#include "service/eventbus/event_bus.h"

namespace qv::recorder::merger {

class vadForwarder final : public multi_record::DeviceDataSubscriber {
 public:
  vadForwarder(std::string deviceID, std::shared_ptr<vad::VADMicSelector> selector)
      : deviceID_(std::move(deviceID)), selector_(std::move(selector)) {}
  void OnAudioData(const multi_record::AudioData& data) override { selector_->ProcessAudio(deviceID_, data); }

 private:
  const std::string deviceID_;
  const std::shared_ptr<vad::VADMicSelector> selector_;
};

class monSelectorForwarder final : public multi_record::DeviceDataSubscriber {
 public:
  monSelectorForwarder(std::string deviceID, std::shared_ptr<vad::MonSelector> selector)
      : deviceID_(std::move(deviceID)), selector_(std::move(selector)) {}
  void OnAudioData(const multi_record::AudioData& data) override { selector_->ProcessAudio(deviceID_, data); }

 private:
  const std::string deviceID_;
  const std::shared_ptr<vad::MonSelector> selector_;
};

class vadDetectorForwarder final : public multi_record::DeviceDataSubscriber {
 public:
  explicit vadDetectorForwarder(std::shared_ptr<vad::VADDetector> vad) : vad_(std::move(vad)) {}
  void OnAudioData(const multi_record::AudioData& data) override { vad_->OnAudioData(data); }

 private:
  const std::shared_ptr<vad::VADDetector> vad_;
};

// What one device's capture feeds, as one subscriber: its chain's head and,
// beside it, its raw file or the speech indicator's input. A device's
// stages go onto capture together, after everything behind them is
// connected, so a block delivered the moment capture has a subscriber
// reaches every stage, none finding the chain half built. Each stage is
// called in order; a crash in one costs only that one the block.
class deviceFeed final : public multi_record::DeviceDataSubscriber {
 public:
  deviceFeed(const std::string& tag, const std::string& deviceID,
             std::vector<std::shared_ptr<multi_record::DeviceDataSubscriber>> stages);
  void OnAudioData(const multi_record::AudioData& data) override;

 private:
  const std::vector<std::shared_ptr<multi_record::DeviceDataSubscriber>> stages_;
  const std::string panicPrefix_;
};

// What to subscribe to capture for a device's stages (the null ones left
// out): the one stage itself, or a deviceFeed over all of them.
std::shared_ptr<multi_record::DeviceDataSubscriber> captureSubscriber(
    const std::string& tag, const std::string& deviceID,
    std::vector<std::shared_ptr<multi_record::DeviceDataSubscriber>> stages);

// The pipeline's capture facade and writers, from the deps' factories.
std::shared_ptr<multi_record::MultiAudioRecorder> newPipelineRecorder(const PipelineDeps& deps);
std::shared_ptr<writer::MultiWriter> newPipelineWriter(const PipelineDeps& deps);

// The start steps both pipelines share. The session folder with mode 0755
// ("failed to create session folder: %w").
Status createSessionFolder(const std::string& folder);
// The pipeline's ffmpeg check (CheckFFmpegRuns unless the deps replace it).
Status checkFFmpeg(const PipelineDeps& deps);
// The speech indicator with the pipelines' configuration {2, 200, 300}; none
// without a bus or when it cannot be made (logged as "<tag> Failed to create
// SignalChecker: %v").
std::shared_ptr<vad::SignalChecker> newPipelineSignalChecker(const std::string& tag,
                                                             std::shared_ptr<service::eventbus::EventBus> bus,
                                                             const PipelineDeps& deps);
// The capture facade's options: the options' lists, device configs and
// timeline origin.
multi_record::MultiAudioRecorderOptions recorderOptions(const PipelineOptions& options);

// Logs the device error with `tag` and publishes "device:error" when there
// is a bus. A "WRITE_FAILED" error also carries `recordingStopped`: whether
// the recording ends with the file.
void reportDeviceError(const std::string& tag, service::eventbus::EventBus* bus,
                       const multi_record::DeviceError& error, bool recordingStopped = false);

// What a pipeline's writer reports when it gives up on a file's encoder: a
// device error for the file ("WRITE_FAILED"; recordingStopped when there is
// `fatal`) and, with `fatal`, the pipeline's fatal error. Runs on the writer's own thread; takes no pipeline lock.
writer::FatalErrorCallback writerFailureReport(const std::string& tag,
                                               std::shared_ptr<service::eventbus::EventBus> bus,
                                               std::function<void(const Error&)> fatal);

// The files of a per-device recording that still write. Each device's file
// gets a give-up report of its own (what writerFailureReport reports); the
// give-up that leaves no file writing ends the recording like the merged
// file's: recordingStopped and the fatal error, since nothing would be
// written from then on. A device's file stops counting when the device goes.
// The reports run on the writers' threads and take only this object's lock.
class WritingFiles final {
 public:
  WritingFiles(std::string tag, std::shared_ptr<service::eventbus::EventBus> bus,
               std::function<void(const Error&)> fatal)
      : state_(std::make_shared<state>(std::move(tag), std::move(bus), std::move(fatal))) {}

  // The report for the device's file, which counts as writing from now on;
  // set it on the writer before the file's writer is made.
  writer::FatalErrorCallback Track(const std::string& deviceID);
  // The device's file no longer counts (the device went, or got no file).
  void Forget(const std::string& deviceID);

 private:
  struct state {
    state(std::string t, std::shared_ptr<service::eventbus::EventBus> b, std::function<void(const Error&)> f)
        : tag(std::move(t)), bus(std::move(b)), fatal(std::move(f)) {}
    const std::string tag;
    const std::shared_ptr<service::eventbus::EventBus> bus;
    const std::function<void(const Error&)> fatal;
    std::mutex mu;
    std::map<std::string, uint64_t> writing;  // device -> the file's token
    uint64_t nextToken = 0;
    bool ended = false;
  };
  const std::shared_ptr<state> state_;
};

// What both pipelines share: their bus and deps, the capture facade, the
// speech indicator, the gain settings and callbacks, the device tables with
// the automatic gain lookup, the guarded Start and Stop, and the dispatch of
// device events. MicComps must have an `autoGain` member. `tag` is the log
// tag ("[MergerPipeline]"), `name` the type's name in a crash report
// ("MergerPipeline").
template <class MicComps, class MonComps>
class pipelineBase : public MergerPipeline,
                     public multi_record::DeviceEventsSubscriber,
                     public std::enable_shared_from_this<pipelineBase<MicComps, MonComps>> {
 public:
  std::shared_ptr<autogain::AutoGainAdjuster> GetAutoGain(const std::string& deviceID) override {
    std::lock_guard lock(mu_);
    auto it = micComps_.find(deviceID);
    return it == micComps_.end() ? nullptr : it->second.autoGain;
  }
  std::shared_ptr<multi_record::MultiAudioRecorder> GetRecorder() override { return recorder_; }
  std::shared_ptr<vad::SignalChecker> GetSignalChecker() override {
    std::lock_guard lock(mu_);
    return signalChecker_;
  }
  void SetGainUpdateCallback(GainUpdateCallback callback) override {
    std::lock_guard lock(mu_);
    gainCallback_ = std::move(callback);
  }
  void SetOnFatalError(std::function<void(const Error&)> callback) override {
    std::lock_guard lock(mu_);
    onFatalError_ = std::move(callback);
  }

  Status Start(const std::string& sessionFolder, std::shared_ptr<info::RecordingInfoManager> rim,
               const PipelineOptions& options) override {
    std::lock_guard lock(mu_);
    try {
      return startLocked(sessionFolder, std::move(rim), options);
    } catch (...) {
      const std::string cause = CurrentExceptionText();
      Logf("{} PANIC in Start: {}", tag_, cause);
      abortStartLocked();
      return Failf("panic in {}.Start: {}", name_, cause);
    }
  }

  Status Stop() override {
    std::lock_guard lock(mu_);
    if (!running_) return Ok();
    Logf("{} Stopping...", tag_);
    stopLocked();
    running_ = false;
    Logf("{} Stopped", tag_);
    return Ok();
  }

  void OnDeviceAdded(const multi_record::DeviceInfo& device) override {
    std::lock_guard lock(mu_);
    Logf("{} OnDeviceAdded: {} ({}), loopback={}, rate={}, ch={}", tag_, device.Name, device.DeviceID,
         device.IsLoopback, device.SampleRate, device.Channels);
    if (!acceptsDevicesLocked()) return;  // stopped meanwhile
    if (device.IsLoopback) {
      setupMonitorPipeline(device);
    } else {
      setupMicrophonePipeline(device);
    }
  }

  void OnDeviceError(const multi_record::DeviceError& error) override {
    reportDeviceError(tag_, eventBus_.get(), error);
  }

 protected:
  pipelineBase(std::string tag, std::string name, std::shared_ptr<service::eventbus::EventBus> bus,
               PipelineDeps deps)
      : tag_(std::move(tag)), name_(std::move(name)), eventBus_(std::move(bus)), deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = SystemClock();
  }

  // Under mu_. The start proper; what a crash inside it leaves is undone by
  // abortStartLocked.
  virtual Status startLocked(const std::string& sessionFolder, std::shared_ptr<info::RecordingInfoManager> rim,
                             const PipelineOptions& options) = 0;
  virtual void abortStartLocked() = 0;
  // Stops what a running pipeline runs; running_ is cleared after it.
  virtual void stopLocked() = 0;
  // Whether a device announced now gets a chain.
  virtual bool acceptsDevicesLocked() const = 0;
  virtual void setupMicrophonePipeline(const multi_record::DeviceInfo& device) = 0;
  virtual void setupMonitorPipeline(const multi_record::DeviceInfo& device) = 0;

  // The pipeline's own start steps shared by both: folder, options, entry
  // and the gain settings from the options and the gain callback.
  void storeStartLocked(const std::string& sessionFolder, std::shared_ptr<info::RecordingInfoManager> rim,
                        const PipelineOptions& options) {
    sessionFolder_ = sessionFolder;
    pipelineOptions_ = options;
    rim_ = std::move(rim);
    gainSettings_ = newGainSettingsAdapter(options.DeviceConfigs, gainCallback_, options.MicNoiseSuppression);
  }

  const std::string tag_;
  const std::string name_;
  std::mutex mu_;
  bool running_ = false;
  std::string sessionFolder_;
  PipelineOptions pipelineOptions_;
  std::shared_ptr<info::RecordingInfoManager> rim_;
  const std::shared_ptr<service::eventbus::EventBus> eventBus_;
  std::shared_ptr<multi_record::MultiAudioRecorder> recorder_;
  std::shared_ptr<vad::SignalChecker> signalChecker_;
  std::shared_ptr<gainSettingsAdapter> gainSettings_;
  GainUpdateCallback gainCallback_;
  std::map<std::string, MicComps> micComps_;
  std::map<std::string, MonComps> monComps_;
  std::function<void(const Error&)> onFatalError_;
  PipelineDeps deps_;
};

// The speech indicator reads one stereo 48 kHz stream: microphone left,
// system sound right. In per-device mode every device has a stream of its
// own; this feed takes each device's mono 48 kHz stream, sums the
// microphones into the left side and the system-sound devices into the
// right, and hands the indicator stereo blocks in timeline order. A device
// that falls more than half a second behind the others counts as silent for
// what it has not delivered, so a stalled device never holds the indicator.
class IndicatorFeed final : public std::enable_shared_from_this<IndicatorFeed> {
 public:
  explicit IndicatorFeed(std::shared_ptr<vad::SignalChecker> checker) : checker_(std::move(checker)) {}

  // The device's input: mono 48 kHz blocks.
  std::shared_ptr<multi_record::DeviceDataSubscriber> AddDevice(const std::string& deviceID, bool isMic);
  void RemoveDevice(const std::string& deviceID);

  static constexpr size_t kMaxLagFrames = 24000;

 private:
  class input;
  struct lane {
    bool isMic = false;
    std::vector<float> pending;
  };
  void push(const std::string& deviceID, std::span<const float> samples);
  void emitLocked(size_t frames);

  std::mutex mu_;
  const std::shared_ptr<vad::SignalChecker> checker_;
  std::map<std::string, lane> lanes_;
  int64_t position_ = 0;
};

}  // namespace qv::recorder::merger
