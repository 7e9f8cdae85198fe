// The per-device pipeline: one file per capture device, every one registered
// in the recording's record and so uploaded.
#include <filesystem>

#include "base/guard.h"
#include "base/log.h"
#include "recorder/merger/converter.h"
#include "recorder/merger/pipeline.h"
#include "recorder/merger/pipeline_parts.h"
#include "recorder/multi_record/mic_enhancer.h"
#include "recorder/multi_record/multi_audio_recorder.h"
#include "recorder/vad/vad_detector/vad_detector.h"
#include "recorder/writer/multi_writer.h"

namespace qv::recorder::merger {
namespace {

namespace fs = std::filesystem;
using multi_record::DeviceDataSubscriber;
using multi_record::DeviceInfo;

struct perDeviceMicComponents {
  std::shared_ptr<multi_record::MicEnhancer> enhancer;
  std::shared_ptr<vad::VADDetector> vad;
  std::shared_ptr<autogain::AutoGainAdjuster> autoGain;
  std::shared_ptr<Converter48> converter;            // none for AAC
  std::shared_ptr<Converter48Mono> indicatorInput;   // none without an indicator
};

struct perDeviceMonitorComponents {
  std::shared_ptr<Converter48> converter;            // none for AAC
  std::shared_ptr<Converter48Mono> indicatorInput;   // none without an indicator
};

class perDevicePipeline final : public pipelineBase<perDeviceMicComponents, perDeviceMonitorComponents> {
 public:
  perDevicePipeline(std::shared_ptr<service::eventbus::EventBus> bus, PipelineDeps deps)
      : pipelineBase("[PerDevicePipeline]", "PerDevicePipeline", std::move(bus), std::move(deps)) {}
  ~perDevicePipeline() override { (void)Stop(); }

  std::shared_ptr<Merger> GetMerger() override { return nullptr; }
  std::shared_ptr<vad::MonSelector> GetMonSelector() override { return nullptr; }
  std::shared_ptr<vad::VADMicSelector> GetVADMicSelector() override { return nullptr; }

  Status SubscribeToProcessedAudio(const std::string& deviceID,
                                   std::shared_ptr<DeviceDataSubscriber> subscriber) override {
    std::lock_guard lock(mu_);
    std::shared_ptr<Converter48> converter;
    bool known = false;
    if (auto it = micComps_.find(deviceID); it != micComps_.end()) {
      known = true;
      converter = it->second.converter;
    } else if (auto mt = monComps_.find(deviceID); mt != monComps_.end()) {
      known = true;
      converter = mt->second.converter;
    }
    if (!known) return Failf("device not found: {}", deviceID);
    // AAC tracks are written at the device's own rate: there is no 48 kHz
    // stage to listen to.
    if (!converter) return Failf("no processed 48 kHz audio for device: {}", deviceID);
    converter->Subscribe(std::move(subscriber));
    return Ok();
  }

  void OnDeviceRemoved(const std::string& deviceID) override {
    std::lock_guard lock(mu_);
    Logf("[PerDevicePipeline] OnDeviceRemoved: {}", deviceID);
    if (!running_) return;
    if (auto it = micComps_.find(deviceID); it != micComps_.end()) {
      closeMic(it->second);
      micComps_.erase(it);
      if (indicator_) indicator_->RemoveDevice(deviceID);
      if (signalChecker_) signalChecker_->ResetChannel(true);
    } else if (auto mt = monComps_.find(deviceID); mt != monComps_.end()) {
      closeMon(mt->second);
      monComps_.erase(mt);
      if (indicator_) indicator_->RemoveDevice(deviceID);
      if (signalChecker_) signalChecker_->ResetChannel(false);
    }
    if (files_) files_->Forget(deviceID);
    writer_->RemoveDevice(deviceID);
  }

 private:
  Status startLocked(const std::string& sessionFolder, std::shared_ptr<info::RecordingInfoManager> rim,
                     const PipelineOptions& options) override {
    if (running_) return Fail("pipeline already running");
    storeStartLocked(sessionFolder, std::move(rim), options);

    if (auto st = createSessionFolder(sessionFolder); !st) return st;

    codec_ = CodecForCodecsType(options.CodecsType);
    Logf("[PerDevicePipeline] Starting, sessionFolder={}, rim={}, codec={}, whitelist={}, blacklist={}, "
         "deviceConfigs={}",
         sessionFolder, rim_ != nullptr, codec_, options.DevicesWhiteList.size(), options.DevicesBlackList.size(),
         options.DeviceConfigs.size());

    // Capture first: the devices open while the rest is made, and each
    // device's listener keeps its audio from the first frame until its chain
    // subscribes. Devices are announced only after this returns with the
    // lock released, so running_ is set first and cleared again on failure.
    recorder_ = newPipelineRecorder(deps_);
    recorder_->SubscribeToDevice(shared_from_this());
    running_ = true;
    if (auto st = recorder_->Start(recorderOptions(options)); !st) {
      stopLocked();
      running_ = false;
      return WrapFail("failed to start recorder", st.error());
    }
    if (auto st = startStagesLocked(sessionFolder); !st) {
      stopLocked();
      running_ = false;
      return st;
    }
    Log("[PerDevicePipeline] Started successfully");
    return Ok();
  }

  // The ffmpeg check, the writer and the indicator. Blocks carry their
  // place on the capture's timeline (from the recording's registered start):
  // each file is registered with the moment its first block lies at, and
  // named from the same origin.
  Status startStagesLocked(const std::string& sessionFolder) {
    if (auto st = checkFFmpeg(deps_); !st) return st;
    writer_ = newPipelineWriter(deps_);
    // Every device's file gets its own report (set before the device's
    // writer is made); the recording ends when the last one still writing
    // gives up.
    files_ = std::make_shared<WritingFiles>(tag_, eventBus_, onFatalError_);
    writer_->SetOnFatalError(writerFailureReport(tag_, eventBus_, nullptr));
    signalChecker_ = newPipelineSignalChecker("[PerDevicePipeline]", eventBus_, deps_);
    if (signalChecker_) {
      indicator_ = std::make_shared<IndicatorFeed>(signalChecker_);
      Log("[PerDevicePipeline] SignalChecker created");
    }
    if (auto st = writer_->Start(sessionFolder, codec_, rim_); !st) {
      closeIndicator();
      writer_.reset();
      return WrapFail("failed to start writer", st.error());
    }
    writer_->SetTimelineOrigin(recorder_->GetSessionStartTime().Wall);
    return Ok();
  }

  void abortStartLocked() override {
    stopLocked();
    running_ = false;
  }
  bool acceptsDevicesLocked() const override { return running_; }

  void stopLocked() override {
    if (recorder_) (void)recorder_->Stop();
    if (writer_) (void)writer_->Stop();
    closeIndicator();
    for (auto& [id, c] : micComps_) closeMic(c);
    for (auto& [id, c] : monComps_) closeMon(c);
    micComps_.clear();
    monComps_.clear();
  }

  void closeIndicator() {
    if (signalChecker_) signalChecker_->Close();
    signalChecker_.reset();
    indicator_.reset();
  }

  static void closeMic(perDeviceMicComponents& c) {
    c.vad->Close();
    if (c.converter) c.converter->Close();
    if (c.indicatorInput) c.indicatorInput->Close();
  }
  static void closeMon(perDeviceMonitorComponents& c) {
    if (c.converter) c.converter->Close();
    if (c.indicatorInput) c.indicatorInput->Close();
  }

  // The device's stream on the indicator: microphones on the microphone
  // side, system sound on the other, down-mixed to mono 48 kHz.
  std::shared_ptr<Converter48Mono> indicatorInputFor(const DeviceInfo& device) {
    if (!indicator_) return nullptr;
    auto conv = NewConverter48Mono(device.DeviceID, device.SampleRate, device.Channels, deps_.clock);
    conv->Subscribe(indicator_->AddDevice(device.DeviceID, !device.IsLoopback));
    return conv;
  }

  void setupMicrophonePipeline(const DeviceInfo& device) override {
    const std::string& id = device.DeviceID;
    auto enhancer = multi_record::NewMicEnhancer(multi_record::MicEnhancerConfig{id}, device.SampleRate,
                                                 device.Channels);
    auto vadDet = deps_.newVADDetector
                      ? deps_.newVADDetector(id, device.SampleRate, device.Channels, vad::vad_detector::DefaultVADParamsSilero())
                      : vad::vad_detector::NewVADDetector(id, device.SampleRate, device.Channels,
                                                          vad::vad_detector::DefaultVADParamsSilero());
    if (!vadDet) {
      Logf("[PerDevicePipeline] Failed to create VAD detector for {}: {}", id, vadDet.error().Message());
      return;
    }
    auto autoGain = autogain::NewAutoGainAdjuster(id, device.SampleRate, device.Channels, gainSettings_,
                                                  deps_.clock);
    (*vadDet)->Subscribe(autoGain);
    std::shared_ptr<Converter48> converter;
    DeviceInfo record = device;
    if (codec_ == "opus") {
      converter = NewConverter48(id, device.SampleRate, device.Channels, deps_.clock);
      record.SampleRate = 48000;
      Logf("[PerDevicePipeline] Microphone {}: using Converter48 for Opus (rate={}→48000)", id, device.SampleRate);
    } else {
      Logf("[PerDevicePipeline] Microphone {}: no resampling for codec={} (rate={})", id, codec_,
           device.SampleRate);
    }
    auto writerSub = addToWriter(record);
    if (!writerSub) {
      Logf("[PerDevicePipeline] Failed to add device to writer: {}", id);
      (*vadDet)->Close();
      return;
    }
    // The chain is connected from the file back towards capture, and capture
    // gets the enhancer last: a block may arrive as soon as it has it, and
    // would find no stage behind it otherwise.
    auto indicatorInput = indicatorInputFor(device);
    if (converter) {
      converter->Subscribe(writerSub);
      autoGain->Subscribe(converter);
    } else {
      autoGain->Subscribe(writerSub);
    }
    if (indicatorInput) autoGain->Subscribe(indicatorInput);
    enhancer->Subscribe(std::make_shared<vadDetectorForwarder>(*vadDet));
    enhancer->Subscribe(autoGain);
    if (auto st = recorder_->SubscribeToData(id, enhancer); !st) {
      Logf("[PerDevicePipeline] Failed to subscribe enhancer to recorder: {}", st.error().Message());
    }
    micComps_[id] = perDeviceMicComponents{enhancer, *vadDet, autoGain, converter, indicatorInput};
    Logf("[PerDevicePipeline] Microphone pipeline setup complete: {}", id);
  }

  void setupMonitorPipeline(const DeviceInfo& device) override {
    const std::string& id = device.DeviceID;
    std::shared_ptr<Converter48> converter;
    DeviceInfo record = device;
    if (codec_ == "opus") {
      converter = NewConverter48(id, device.SampleRate, device.Channels, deps_.clock);
      record.SampleRate = 48000;
      Logf("[PerDevicePipeline] Monitor {}: using Converter48 for Opus (rate={}→48000)", id, device.SampleRate);
    } else {
      Logf("[PerDevicePipeline] Monitor {}: no resampling for codec={} (rate={})", id, codec_, device.SampleRate);
    }
    auto writerSub = addToWriter(record);
    if (!writerSub) {
      Logf("[PerDevicePipeline] Failed to add device to writer: {}", id);
      return;
    }
    if (converter) converter->Subscribe(writerSub);
    auto indicatorInput = indicatorInputFor(device);
    // The file's stage and the indicator's go onto capture as one, once both
    // are connected, so the first block reaches both.
    const std::shared_ptr<DeviceDataSubscriber> head =
        converter ? std::shared_ptr<DeviceDataSubscriber>(converter) : writerSub;
    if (auto st = recorder_->SubscribeToData(id, captureSubscriber(tag_, id, {head, indicatorInput})); !st) {
      if (converter) {
        Logf("[PerDevicePipeline] Failed to subscribe converter to recorder: {}", st.error().Message());
      } else {
        Logf("[PerDevicePipeline] Failed to subscribe writer to recorder: {}", st.error().Message());
      }
      if (indicatorInput) {
        Logf("[PerDevicePipeline] Failed to subscribe indicator to recorder: {}", st.error().Message());
      }
    }
    monComps_[id] = perDeviceMonitorComponents{converter, indicatorInput};
    Logf("[PerDevicePipeline] Monitor pipeline setup complete: {}", id);
  }

  // The device's file, counted among those still writing while it has one.
  std::shared_ptr<DeviceDataSubscriber> addToWriter(const DeviceInfo& device) {
    writer_->SetOnFatalError(files_->Track(device.DeviceID));
    auto sub = writer_->AddDevice(device);
    if (!sub) files_->Forget(device.DeviceID);
    return sub;
  }

  writer::CodecType codec_;
  std::shared_ptr<writer::MultiWriter> writer_;
  std::shared_ptr<WritingFiles> files_;
  std::shared_ptr<IndicatorFeed> indicator_;
};

}  // namespace

std::shared_ptr<MergerPipeline> NewPerDevicePipeline(std::shared_ptr<service::eventbus::EventBus> eventBus,
                                                     PipelineDeps deps) {
  return std::make_shared<perDevicePipeline>(std::move(eventBus), std::move(deps));
}

}  // namespace qv::recorder::merger
