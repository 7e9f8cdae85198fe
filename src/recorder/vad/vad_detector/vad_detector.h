// The streaming speech detector of one microphone.
//
// It takes the microphone's audio blocks as capture delivers them (any rate,
// any channel count), keeps the first channel, brings it to 16 kHz, cuts it
// into the computer's windows, and turns the per-window decisions into
// speech segments with a four-state machine (silence, start candidate,
// speaking, pause candidate) that applies minimum durations and padding.
// Every window is reported as a frame; segment starts and ends are reported
// as they are decided, in the order they occurred.
//
// OnAudioData runs on the device's processing task and Close on the pipeline's
// task after that device's audio has stopped; the two never overlap, so the
// detector's state carries no lock. Subscribers are called synchronously on
// the calling task; Subscribe may run at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/vad/vad_detector/vad_types.h"

namespace qv::recorder::vad::vad_detector {

class VADDetector : public multi_record::DeviceDataSubscriber {
 public:
  // Flushes the audio still held, ends an open segment, releases the
  // computer and reports what that produced. Later calls do nothing.
  virtual void Close() = 0;
  virtual std::string DeviceID() const = 0;
  // OnAudioData (from DeviceDataSubscriber) takes one block of the device.
  // Adds a listener; it receives only reports made after this call.
  virtual void Subscribe(std::shared_ptr<VADEventSubscriber> subscriber) = 0;
};

// A detector for a device delivering `inputSampleRate` Hz with
// `inputChannels` channels. Fails with "invalid input sample rate: %d",
// "invalid input channels: %d", "failed to create Silero VAD: %w",
// "failed to create WebRTC VAD: %w" or "unknown VAD type: %d".
qv::Result<std::shared_ptr<VADDetector>> NewVADDetector(const std::string& deviceID,
                                                        int inputSampleRate, int inputChannels,
                                                        const VADParams& params);

// The same with a given computer in place of the one params.VADType names
// (tests drive the state machine with scripted decisions through it).
qv::Result<std::shared_ptr<VADDetector>> NewVADDetectorWithComputer(
    const std::string& deviceID, int inputSampleRate, int inputChannels, const VADParams& params,
    std::unique_ptr<IVADComputer> computer);

}  // namespace qv::recorder::vad::vad_detector
