// The merged pipeline: one stereo file "merged" (speaking microphone left,
// loudest system sound right), optionally one raw FLAC file per device.
#include <filesystem>

#include "base/guard.h"
#include "base/log.h"
#include "base/task_group.h"
#include "recorder/merger/converter.h"
#include "recorder/merger/pipeline.h"
#include "recorder/merger/pipeline_parts.h"
#include "recorder/multi_record/mic_enhancer.h"
#include "recorder/multi_record/multi_audio_recorder.h"
#include "recorder/writer/multi_writer.h"

namespace qv::recorder::merger {
namespace {

namespace fs = std::filesystem;
using multi_record::AudioData;
using multi_record::DeviceDataSubscriber;
using multi_record::DeviceInfo;

const DeviceInfo& mergedDeviceInfo() {
  static const DeviceInfo info{.DeviceID = "merged",
                               .Name = "merged",
                               .IsLoopback = false,
                               .Channels = 2,
                               .SampleRate = 48000,
                               .SupportedSampleRates = {},
                               .State = {},
                               .StartListeningTime = 0,
                               .StartListeningPos = 0};
  return info;
}

// Sits between the microphone selector and the merger. The selector's choice
// wins; while it has none (no speech heard yet, or no microphone it could
// register) the first microphone with a chain is the left source, so a
// delivering microphone is never recorded as silence.
class micSelectionRelay final : public vad::VADMicSelectorSubscriber {
 public:
  explicit micSelectionRelay(std::shared_ptr<Merger> merger) : merger_(std::move(merger)) {}

  void OnActiveMicrophoneChanged(const std::string& deviceID, const std::string& reason) override {
    std::lock_guard lock(mu_);
    selected_ = deviceID;
    applyLocked(reason);
  }
  void AddMicrophone(const std::string& deviceID) {
    std::lock_guard lock(mu_);
    std::erase(chained_, deviceID);
    chained_.push_back(deviceID);
    applyLocked("initial");
  }
  void RemoveMicrophone(const std::string& deviceID) {
    std::lock_guard lock(mu_);
    std::erase(chained_, deviceID);
    if (selected_ == deviceID) selected_.clear();
    applyLocked("device removed");
  }

 private:
  void applyLocked(const std::string& reason) {
    std::string target = selected_;
    if (target.empty() && !chained_.empty()) {
      target = chained_.front();
      if (target != applied_) {
        Logf("[MergerPipeline] No microphone chosen by the selector, recording {} meanwhile", target);
      }
    }
    if (target == applied_) return;
    applied_ = target;
    merger_->OnActiveMicrophoneChanged(target, reason);
  }

  std::mutex mu_;
  const std::shared_ptr<Merger> merger_;
  std::vector<std::string> chained_;
  std::string selected_;
  std::string applied_;
};

// Hands the selector's speech events to one microphone's gain until that
// microphone leaves. The selector keeps its event subscribers for the whole
// session, so without the cut a device that stalls and comes back would leave
// its old gain, converter and merger ring (about 1 MB) behind on every return.
class vadEventRelay final : public vad::VADEventSubscriber {
 public:
  explicit vadEventRelay(std::shared_ptr<vad::VADEventSubscriber> target) : target_(std::move(target)) {}
  void OnVADFrame(const vad::VADFrameData& frame) override {
    if (auto t = target()) t->OnVADFrame(frame);
  }
  void OnVADSegmentEnd(const std::string& deviceID, int64_t position) override {
    if (auto t = target()) t->OnVADSegmentEnd(deviceID, position);
  }
  void OnVADSegmentStart(const std::string& deviceID, int64_t position) override {
    if (auto t = target()) t->OnVADSegmentStart(deviceID, position);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    target_.reset();
  }

 private:
  std::shared_ptr<vad::VADEventSubscriber> target() {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::mutex mu_;
  std::shared_ptr<vad::VADEventSubscriber> target_;
};

struct micComponents {
  std::shared_ptr<multi_record::MicEnhancer> enhancer;
  std::shared_ptr<autogain::AutoGainAdjuster> autoGain;
  std::shared_ptr<Converter48Mono> converter;
  std::shared_ptr<vadEventRelay> vadEvents;
};

struct monComponents {
  std::shared_ptr<Converter48Mono> converter;
};

class mergerPipeline final : public pipelineBase<micComponents, monComponents> {
 public:
  mergerPipeline(std::shared_ptr<service::eventbus::EventBus> bus, PipelineDeps deps)
      : pipelineBase("[MergerPipeline]", "MergerPipeline", std::move(bus), std::move(deps)) {}
  ~mergerPipeline() override { (void)Stop(); }

  std::shared_ptr<Merger> GetMerger() override { return merger_; }
  std::shared_ptr<vad::MonSelector> GetMonSelector() override { return monSelector_; }
  std::shared_ptr<vad::VADMicSelector> GetVADMicSelector() override { return micSelector_; }
  std::string GetSessionFolder() const { return sessionFolder_; }

  Status SubscribeToProcessedAudio(const std::string& deviceID,
                                   std::shared_ptr<DeviceDataSubscriber> subscriber) override {
    std::lock_guard lock(mu_);
    if (auto it = micComps_.find(deviceID); it != micComps_.end()) {
      it->second.converter->Subscribe(std::move(subscriber));
      return Ok();
    }
    if (auto it = monComps_.find(deviceID); it != monComps_.end()) {
      it->second.converter->Subscribe(std::move(subscriber));
      return Ok();
    }
    return Failf("device not found: {}", deviceID);
  }

  void OnDeviceRemoved(const std::string& deviceID) override {
    std::lock_guard lock(mu_);
    Logf("[MergerPipeline] OnDeviceRemoved: {}", deviceID);
    if (!merger_) return;
    if (auto it = micComps_.find(deviceID); it != micComps_.end()) {
      micSelector_->UnregisterMicrophone(deviceID);
      it->second.vadEvents->Detach();
      it->second.converter->Close();
      micComps_.erase(it);
      micRelay_->RemoveMicrophone(deviceID);
      if (signalChecker_) signalChecker_->ResetChannel(true);
    } else if (auto mt = monComps_.find(deviceID); mt != monComps_.end()) {
      monSelector_->UnregisterMonitor(deviceID);
      mt->second.converter->Close();
      monComps_.erase(mt);
      if (signalChecker_) signalChecker_->ResetChannel(false);
    }
    merger_->RemoveSource(deviceID);
    if (perDeviceWriter_) perDeviceWriter_->RemoveDevice(deviceID);
  }

 private:
  Status startLocked(const std::string& sessionFolder, std::shared_ptr<info::RecordingInfoManager> rim,
                     const PipelineOptions& options) override {
    if (running_) return Fail("pipeline already running");
    stopped_ = false;
    storeStartLocked(sessionFolder, std::move(rim), options);

    if (auto st = createSessionFolder(sessionFolder); !st) return st;

    // Capture first: the devices open while the rest is made, and each
    // device's listener keeps its audio from the first frame until its chain
    // subscribes. Devices are announced only once this start has returned
    // (they wait for the pipeline's lock), so every stage exists by then.
    // One scheduler steps the device listeners and the merger.
    if (!deps_.capture.processing) {
      deps_.capture.processing = std::make_shared<multi_record::ProcessingScheduler>(deps_.clock);
    }
    // And one ticker writes every file's batches and keeps its size, the
    // merged and the raw ones.
    if (!deps_.writer.ticker) deps_.writer.ticker = std::make_shared<writer::WriterTicker>(deps_.writer.clock);
    recorder_ = newPipelineRecorder(deps_);
    recorder_->SubscribeToDevice(shared_from_this());
    if (auto st = recorder_->Start(recorderOptions(options)); !st) {
      (void)recorder_->Stop();
      return WrapFail("failed to start recorder", st.error());
    }
    // The merged stream's frame 0 is the capture's (the recording's
    // registered start): every block carries its place on that timeline,
    // and each file is registered with the moment its first block lies at.
    sessionStartTime_ = recorder_->GetSessionStartTime();
    if (auto st = startStagesLocked(sessionFolder, options); !st) {
      (void)recorder_->Stop();
      merger_.reset();  // a device announced after all gets no chain
      return st;
    }
    running_ = true;
    Log("[MergerPipeline] Started successfully");
    return Ok();
  }

  // Everything behind capture: selectors, merger, writers and indicator,
  // each started; on failure what was made is stopped again.
  Status startStagesLocked(const std::string& sessionFolder, const PipelineOptions& options) {
    const std::string codecsType = options.CodecsType.empty() ? std::string("opus-vp9") : options.CodecsType;
    Logf("[MergerPipeline] Starting, sessionFolder={}, rim={}, codecsType={}, recordPerDevice={}, whitelist={}, "
         "blacklist={}, deviceConfigs={}",
         sessionFolder, rim_ != nullptr, codecsType, options.RecordPerDevice, options.DevicesWhiteList.size(),
         options.DevicesBlackList.size(), options.DeviceConfigs.size());
    const writer::CodecType mergedCodec = CodecForCodecsType(codecsType);

    // Nothing is made when ffmpeg cannot run: the recording would write
    // nothing at all.
    if (auto st = checkFFmpeg(deps_); !st) return st;

    vad::VADMicSelectorDeps selectorDeps{.clock = deps_.clock, .newDetector = deps_.newVADDetector};
    micSelector_ = vad::NewVADMicSelector(vad::VADMicSelectorConfig{.MinSwitchIntervalMs = 1000},
                                          vad::vad_detector::DefaultVADParamsSilero(), std::move(selectorDeps));
    monSelector_ = vad::NewMonSelector(vad::MonSelectorConfig{.MinSwitchIntervalMs = 2000}, deps_.clock);
    merger_ = NewMerger(deps_.clock, deps_.capture.processing);
    if (onFatalError_) merger_->SetOnFatalError(onFatalError_);
    perDeviceWriter_ = options.RecordPerDevice ? newPipelineWriter(deps_) : nullptr;
    mergedWriter_ = newPipelineWriter(deps_);
    // A writer whose ffmpeg cannot be kept going ends its stream visibly: a
    // device error, and for the merged file, which is the recording, the
    // fatal error that ends the session.
    mergedWriter_->SetOnFatalError(writerFailureReport(tag_, eventBus_, onFatalError_));
    if (perDeviceWriter_) perDeviceWriter_->SetOnFatalError(writerFailureReport(tag_, eventBus_, nullptr));

    micRelay_ = std::make_shared<micSelectionRelay>(merger_);
    micSelector_->SubscribeToSelectorEvents(micRelay_);
    monSelector_->SubscribeToSelectorEvents(merger_);

    if (perDeviceWriter_) {
      if (auto st = perDeviceWriter_->Start(sessionFolder, "flac", nullptr); !st) {
        resetStagesLocked();
        return WrapFail("failed to start perDeviceWriter", st.error());
      }
    }
    if (auto st = mergedWriter_->Start(sessionFolder, mergedCodec, rim_); !st) {
      if (perDeviceWriter_) (void)perDeviceWriter_->Stop();
      resetStagesLocked();
      return WrapFail("failed to start mergedWriter", st.error());
    }
    mergedWriter_->SetTimelineOrigin(sessionStartTime_.Wall);
    if (perDeviceWriter_) perDeviceWriter_->SetTimelineOrigin(sessionStartTime_.Wall);
    mergedSub_ = mergedWriter_->AddDevice(mergedDeviceInfo());
    if (mergedSub_) merger_->Subscribe(mergedSub_);

    signalChecker_ = newPipelineSignalChecker("[MergerPipeline]", eventBus_, deps_);
    if (signalChecker_) {
      merger_->Subscribe(signalChecker_);
      Log("[MergerPipeline] SignalChecker created and subscribed to merger");
    }

    if (auto st = merger_->Start(sessionStartTime_); !st) {
      stopStagesLocked();
      return WrapFail("failed to start merger", st.error());
    }
    return Ok();
  }

  void abortStartLocked() override {
    stopped_ = true;
    if (recorder_) (void)recorder_->Stop();
    stopStagesLocked();
  }
  void stopLocked() override {
    stopped_ = true;
    (void)recorder_->Stop();
    stopStagesLocked();
  }
  // A device announced after the stop gets no chain: its stages would feed a
  // stopped merger and writers.
  bool acceptsDevicesLocked() const override { return merger_ != nullptr && !stopped_; }

  // Stops, in order, the merger (it drains), the raw writer in the
  // background, the merged writer, the indicator and the selectors.
  void stopStagesLocked() {
    if (merger_) merger_->Stop();
    if (perDeviceWriter_) {
      Log("[MergerPipeline] Stopping per-device writer in background...");
      // The raw files stay local; the stop does not wait for them. The
      // closing thread owns the writer and ends with it.
      TaskGroup& reaper = deps_.capture.reaper ? *deps_.capture.reaper : Reaper();
      reaper.Go([w = perDeviceWriter_] {
        RunGuarded("[PANIC] MergerPipeline per-device writer stop: ", [&] { (void)w->Stop(); });
        Log("[MergerPipeline] Per-device writer stopped");
      });
      perDeviceWriter_.reset();
    }
    if (mergedWriter_) (void)mergedWriter_->Stop();
    if (signalChecker_) {
      signalChecker_->Close();
      signalChecker_.reset();
    }
    if (micSelector_) micSelector_->Close();
    if (monSelector_) monSelector_->Close();
  }

  // Drops what a start made before anything ran.
  void resetStagesLocked() {
    if (micSelector_) micSelector_->Close();
    if (monSelector_) monSelector_->Close();
  }

  void setupMicrophonePipeline(const DeviceInfo& device) override {
    const std::string& id = device.DeviceID;
    auto enhancer = multi_record::NewMicEnhancer(multi_record::MicEnhancerConfig{id}, device.SampleRate,
                                                 device.Channels);
    auto mergerSub = merger_->AddSource(id, false);
    if (auto st = micSelector_->RegisterMicrophone(id, device.SampleRate, device.Channels); !st) {
      Logf("[MergerPipeline] Failed to register mic in VADMicSelector: {}", st.error().Message());
    }
    auto autoGain = autogain::NewAutoGainAdjuster(id, device.SampleRate, device.Channels, gainSettings_,
                                                  deps_.clock);
    auto vadEvents = std::make_shared<vadEventRelay>(autoGain);
    micSelector_->SubscribeToVADEvents(vadEvents);
    auto converter = NewConverter48Mono(id, device.SampleRate, device.Channels, deps_.clock);
    // Connected from the merger back towards capture; capture gets the
    // enhancer and the raw file last, together: a block may arrive as soon
    // as it has a subscriber, and must find every stage connected.
    if (mergerSub) converter->Subscribe(mergerSub);
    autoGain->Subscribe(converter);
    enhancer->Subscribe(std::make_shared<vadForwarder>(id, micSelector_));
    enhancer->Subscribe(autoGain);
    auto rawWriter = addRawWriterLocked(device);
    if (auto st = recorder_->SubscribeToData(id, captureSubscriber(tag_, id, {enhancer, rawWriter})); !st) {
      Logf("[MergerPipeline] Failed to subscribe enhancer to recorder: {}", st.error().Message());
      if (rawWriter) Logf("[MergerPipeline] Failed to subscribe rawWriter to recorder: {}", st.error().Message());
    }
    micComps_[id] = micComponents{enhancer, autoGain, converter, vadEvents};
    micRelay_->AddMicrophone(id);
    Logf("[MergerPipeline] Microphone pipeline setup complete: {}", id);
  }

  void setupMonitorPipeline(const DeviceInfo& device) override {
    const std::string& id = device.DeviceID;
    auto converter = NewConverter48Mono(id, device.SampleRate, device.Channels, deps_.clock);
    auto mergerSub = merger_->AddSource(id, true);
    if (auto st = monSelector_->RegisterMonitor(id, 48000, 1); !st) {
      Logf("[MergerPipeline] Failed to register monitor in MonSelector: {}", st.error().Message());
    }
    converter->Subscribe(std::make_shared<monSelectorForwarder>(id, monSelector_));
    if (mergerSub) converter->Subscribe(mergerSub);
    auto rawWriter = addRawWriterLocked(device);
    if (auto st = recorder_->SubscribeToData(id, captureSubscriber(tag_, id, {converter, rawWriter})); !st) {
      Logf("[MergerPipeline] Failed to subscribe converter to recorder: {}", st.error().Message());
      if (rawWriter) Logf("[MergerPipeline] Failed to subscribe rawWriter to recorder: {}", st.error().Message());
    }
    monComps_[id] = monComponents{converter};
    Logf("[MergerPipeline] Monitor pipeline setup complete: {}", id);
  }

  // The device's raw file, when the recording keeps them; it takes the
  // capture's blocks beside the chain, after it.
  std::shared_ptr<DeviceDataSubscriber> addRawWriterLocked(const DeviceInfo& device) {
    return perDeviceWriter_ ? perDeviceWriter_->AddDevice(device) : nullptr;
  }

  std::shared_ptr<vad::VADMicSelector> micSelector_;
  std::shared_ptr<vad::MonSelector> monSelector_;
  std::shared_ptr<Merger> merger_;
  std::shared_ptr<micSelectionRelay> micRelay_;
  std::shared_ptr<writer::MultiWriter> perDeviceWriter_;
  std::shared_ptr<writer::MultiWriter> mergedWriter_;
  std::shared_ptr<DeviceDataSubscriber> mergedSub_;
  SessionStartTime sessionStartTime_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<MergerPipeline> NewMergerPipeline(std::shared_ptr<service::eventbus::EventBus> eventBus,
                                                  PipelineDeps deps) {
  return std::make_shared<mergerPipeline>(std::move(eventBus), std::move(deps));
}

}  // namespace qv::recorder::merger
