// The active microphone selector.
//
// In merged mode one microphone at a time feeds the recording's microphone
// channel. The selector runs one streaming speech detector per microphone,
// keeps each microphone's last 25 window decisions, makes a first choice once
// every microphone has reported 3 windows, and later moves to another
// microphone only when the active one has been unvoiced for 25 windows in a
// row, the last change of the active microphone is at least the minimum
// interval old (on the injected clock), and the other one has more voiced
// windows in its history. Listeners of the active microphone are told of every
// change; listeners of the detectors receive every microphone's reports.
//
// Every change of the active microphone (a first choice, a recovery after the
// last active one left, a removal, a switch by voice) restarts the minimum
// interval, so removing and adding devices never lets switches come faster.
//
// Blocks and reports arrive on each microphone's audio task; registration and
// removal on the pipeline's device-event tasks. One reader-writer lock guards
// the selector; listeners are called and detectors closed with it released.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/vad/selector_subscribers.h"
#include "recorder/vad/vad_detector/vad_detector.h"
#include "recorder/vad/vad_detector/vad_types.h"

namespace qv::recorder::vad {

using vad_detector::VADDetector;
using vad_detector::VADEventSubscriber;
using vad_detector::VADFrameData;
using vad_detector::VADParams;

inline constexpr int micVoiceHistoryFrames = 25;
inline constexpr int initialSelectionFrames = 3;
inline constexpr int micSilenceBeforeSwitchFrames = 25;
inline constexpr int defaultMinSwitchIntervalMs = 1000;

struct VADMicSelectorConfig {
  // The least time between two changes of the active microphone; 0 or less
  // means the default (1000 ms).
  int MinSwitchIntervalMs = defaultMinSwitchIntervalMs;
};

class VADMicSelector {
 public:
  virtual ~VADMicSelector() = default;
  // Closes every detector and empties the registry.
  virtual void Close() = 0;
  // The active microphone's id; empty when none.
  virtual std::string GetActiveMicrophone() = 0;
  // Hands a block to the detector of `deviceID`; unknown ids are dropped.
  virtual void ProcessAudio(const std::string& deviceID, const multi_record::AudioData& data) = 0;
  // Creates the microphone's detector. An id already registered changes nothing.
  virtual qv::Status RegisterMicrophone(const std::string& deviceID, int sampleRate, int channels) = 0;
  virtual void SubscribeToSelectorEvents(std::shared_ptr<VADMicSelectorSubscriber> subscriber) = 0;
  // Attaches a listener to every detector, present and future.
  virtual void SubscribeToVADEvents(std::shared_ptr<VADEventSubscriber> subscriber) = 0;
  virtual void UnregisterMicrophone(const std::string& deviceID) = 0;
};

// Makes one microphone's detector.
using VADDetectorFactory = std::function<qv::Result<std::shared_ptr<VADDetector>>(
    const std::string& deviceID, int sampleRate, int channels, const VADParams& params)>;

struct VADMicSelectorDeps {
  // Where switch decisions read the time; the system clock when null.
  std::shared_ptr<qv::Clock> clock;
  // NewVADDetector when empty.
  VADDetectorFactory newDetector;
};

std::shared_ptr<VADMicSelector> NewVADMicSelector(const VADMicSelectorConfig& config,
                                                  const VADParams& params,
                                                  VADMicSelectorDeps deps = {});

}  // namespace qv::recorder::vad
