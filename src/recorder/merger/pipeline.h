// The recording pipelines: what the session manager builds for one recording.
//
// A pipeline owns a capture facade of its own, builds a processing chain for
// every device the facade announces and writes the recording's audio files.
// The merged pipeline mixes the speaking microphone (left) and the loudest
// system-sound source (right) into one stereo 48 kHz file "merged"; the
// per-device pipeline writes one file per device. Both feed the speech
// indicator and report device errors on the event bus.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/autogain/auto_gain.h"
#include "recorder/info/recording_info_manager.h"
#include "recorder/merger/merger.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/multi_record/device_detector.h"
#include "recorder/vad/mon_selector.h"
#include "recorder/vad/signal_checker.h"
#include "recorder/vad/vad_mic_selector.h"
#include "recorder/writer/audio_writer.h"
#include "recorder/writer/multi_writer.h"
#include "service/eventbus/event_bus.h"

namespace qv::recorder::merger {

using multi_record::DeviceConfig;

// What the session manager hands a pipeline.
struct PipelineOptions {
  std::vector<std::string> DevicesWhiteList;  // empty: every device
  std::vector<std::string> DevicesBlackList;
  std::map<std::string, DeviceConfig> DeviceConfigs;  // stored gain per device
  std::string CodecsType;                             // "opus-vp9", "aac-h264" or empty
  bool RecordPerDevice = false;                       // merged mode: raw FLAC file per device too
  bool MicNoiseSuppression = false;
  // The recording's registered start: the timeline's frame 0, from which
  // every file's name and registered offset count. The pipeline's own start
  // when zero.
  multi_record::SessionStartTime SessionStart;
};

// Called whenever automatic gain settles a new gain for a microphone.
using GainUpdateCallback = std::function<void(const std::string& deviceID, double gain)>;

class MergerPipeline {
 public:
  virtual ~MergerPipeline() = default;

  virtual std::shared_ptr<autogain::AutoGainAdjuster> GetAutoGain(const std::string& deviceID) = 0;
  virtual std::shared_ptr<Merger> GetMerger() = 0;
  virtual std::shared_ptr<vad::MonSelector> GetMonSelector() = 0;
  virtual std::shared_ptr<multi_record::MultiAudioRecorder> GetRecorder() = 0;
  virtual std::shared_ptr<vad::SignalChecker> GetSignalChecker() = 0;
  virtual std::shared_ptr<vad::VADMicSelector> GetVADMicSelector() = 0;
  // Both take effect at the next Start.
  virtual void SetGainUpdateCallback(GainUpdateCallback callback) = 0;
  virtual void SetOnFatalError(std::function<void(const Error&)> callback) = 0;
  virtual Status Start(const std::string& sessionFolder, std::shared_ptr<info::RecordingInfoManager> rim,
                       const PipelineOptions& options) = 0;
  virtual Status Stop() = 0;
  virtual Status SubscribeToProcessedAudio(const std::string& deviceID,
                                           std::shared_ptr<multi_record::DeviceDataSubscriber> subscriber) = 0;
};

// The automatic gain's settings source inside a pipeline: the stored gains of
// the session's devices, and the gain callback for every new gain.
class gainSettingsAdapter final : public autogain::SettingsProvider {
 public:
  gainSettingsAdapter(std::map<std::string, DeviceConfig> deviceConfigs, GainUpdateCallback onGainUpdate,
                      bool micNoiseSuppression)
      : deviceConfigs_(std::move(deviceConfigs)), onGainUpdate_(std::move(onGainUpdate)),
        micNoiseSuppression_(micNoiseSuppression) {}

  // The configured gain when above 0, else 1.0.
  double GetDeviceGain(const std::string& deviceID) override;
  bool GetMicNoiseSuppression() override { return micNoiseSuppression_; }
  // Stores the gain, then reports it to the callback outside the lock.
  Status SetDeviceGain(const std::string& deviceID, double gain) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, DeviceConfig> deviceConfigs_;
  const GainUpdateCallback onGainUpdate_;
  const bool micNoiseSuppression_;
};

std::shared_ptr<gainSettingsAdapter> newGainSettingsAdapter(std::map<std::string, DeviceConfig> deviceConfigs,
                                                            GainUpdateCallback onGainUpdate,
                                                            bool micNoiseSuppression);

// What a pipeline runs on; every member has a working default.
struct PipelineDeps {
  std::shared_ptr<Clock> clock;  // the system clock when null
  multi_record::CaptureDeps capture;
  writer::WriterEnv writer;
  vad::SignalCheckerDeps signalChecker;
  // NewVADDetector when empty; the per-device pipeline's detectors and the
  // microphone selector's.
  vad::VADDetectorFactory newVADDetector;
  // Checks that ffmpeg can be run before anything is made: finds it and runs
  // "ffmpeg -version" (5 s limit). Empty: that check.
  std::function<Status()> checkFFmpeg;
  // The pipeline's capture facade; NewMultiAudioRecorder(capture) when empty.
  std::function<std::shared_ptr<multi_record::MultiAudioRecorder>()> newRecorder;
  // Each of the pipeline's file writers; NewMultiWriter(writer) when empty.
  std::function<std::shared_ptr<writer::MultiWriter>()> newWriter;
};

// The codec of the recording's files for the codecs setting: "aac" for
// "aac-h264", "opus" for anything else.
writer::CodecType CodecForCodecsType(const std::string& codecsType);

// Finds ffmpeg through `find` (FindFFmpeg when empty) and runs it with
// "-version"; fails unless it exits with status 0 within 5 s.
Status CheckFFmpegRuns(const std::function<Result<std::filesystem::path>()>& find);

std::shared_ptr<MergerPipeline> NewMergerPipeline(std::shared_ptr<service::eventbus::EventBus> eventBus,
                                                  PipelineDeps deps = {});
std::shared_ptr<MergerPipeline> NewPerDevicePipeline(std::shared_ptr<service::eventbus::EventBus> eventBus,
                                                     PipelineDeps deps = {});

}  // namespace qv::recorder::merger
