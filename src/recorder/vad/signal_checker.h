// The speech indicator.
//
// It takes one two-channel 48 kHz stream whose left channel is the microphone
// side and whose right channel is the system-sound side, decides speech per
// window on each side (the neural computer on the microphone side, the WebRTC
// computer on the system-sound side), and runs a start/stop state machine per
// side with minimum durations. It publishes "speech:start_mic",
// "speech:stop_mic", "speech:start_mon" and "speech:stop_mon"; every start on
// a side is followed by exactly one stop on that side (by the state machine,
// ResetChannel or Close).
//
// When the neural computer cannot be created, the microphone side falls back
// to the WebRTC computer (logged), so the inactivity guard is never left
// without speech events.
//
// One lock guards the indicator: blocks come from the merger's task, resets
// from the pipeline's device-event tasks, Close from the pipeline's stop.
// Events are published with the lock held; the event bus delivers them on
// tasks of its own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/vad/vad_detector/vad_types.h"
#include "service/eventbus/event_bus.h"

namespace qv::recorder::vad {

using vad_detector::IVADComputer;

struct SignalCheckerConfig {
  // Aggressiveness of the WebRTC computer (0..3; others become 2).
  int VADMode = 2;
  int MinSpeechDurationMs = 200;
  int MinSilenceDurationMs = 300;
};

enum vadState : int {
  vadStateSilence = 0,
  vadStateTempStart = 1,
  vadStateSpeaking = 2,
  vadStateTempStop = 3,
};

class SignalChecker : public multi_record::DeviceDataSubscriber {
 public:
  // Ends speech in progress on both sides (publishing their stops) and
  // releases the computers. Later calls and blocks do nothing.
  virtual void Close() = 0;
  // OnAudioData (from DeviceDataSubscriber) takes one block of the stream.
  // A device of the side left: publishes its stop if speech was in progress
  // and starts the side over.
  virtual void ResetChannel(bool mic) = 0;
};

using VADComputerFactory = std::function<qv::Result<std::unique_ptr<IVADComputer>>()>;

struct SignalCheckerDeps {
  // Where the diagnostic line reads the time; the system clock when null.
  std::shared_ptr<qv::Clock> clock;
  // Receives each event name in place of the event bus when set.
  std::function<void(std::string_view)> publish;
  // The computers of the two sides; the neural computer (microphone) and the
  // WebRTC computer with the configured mode (system sound) when empty.
  VADComputerFactory newMicComputer;
  VADComputerFactory newMonComputer;
};

// Without an event bus (and no publish function) it decides but publishes
// nothing. Fails only when no computer can be created for a side.
qv::Result<std::shared_ptr<SignalChecker>> NewSignalChecker(std::shared_ptr<service::eventbus::EventBus> eventBus,
                                                            const SignalCheckerConfig& config,
                                                            SignalCheckerDeps deps = {});

}  // namespace qv::recorder::vad
