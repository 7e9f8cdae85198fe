// Pieces shared by the two pipelines: the selector forwarders, the device
// error report, and the speech indicator's feed in per-device mode.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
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

struct PipelineDeps;
struct PipelineOptions;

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
// The capture facade's options: the options' lists and device configs.
multi_record::MultiAudioRecorderOptions recorderOptions(const PipelineOptions& options);

// Logs the device error with `tag` and publishes "device:error" when there
// is a bus.
void reportDeviceError(const std::string& tag, service::eventbus::EventBus* bus,
                       const multi_record::DeviceError& error);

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
