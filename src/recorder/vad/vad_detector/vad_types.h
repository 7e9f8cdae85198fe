// The speech detector's types: which computer decides, the detector's
// settings, what it reports, and the interfaces between the detector, its
// computers and its listeners.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace qv::recorder::vad::vad_detector {

enum VADType : int {
  VADTypeWebRTC = 0,
  VADTypeSilero = 1,
};

enum VADState : int {
  VADStateSilence = 0,
  VADStateTempStart = 1,
  VADStateSpeaking = 2,
  VADStateTempStop = 3,
};

// The WebRTC computer's rate and window.
inline constexpr int SampleRate16K = 16000;
inline constexpr int WindowSize16K = 320;
// The neural computer's rate and window.
inline constexpr int SampleRate16KSilero = 16000;
inline constexpr int WindowSize16KSilero = 512;

struct VADParams {
  // Which computer decides.
  vad_detector::VADType VADType = VADTypeSilero;
  // Start level: a window counts towards speech when its result is at least this.
  float Threshold = 0;
  // Margin below the start level: speech counts as paused when the result
  // falls below Threshold - NegThreshold.
  float NegThreshold = 0;
  // How long results must stay at the start level before a segment starts.
  int MinSpeechDurationMs = 0;
  // How long results must stay under the stop level before a segment ends.
  int MinSilenceDurationMs = 0;
  // How far a segment's start is moved back and its end forward.
  int SpeechPadMs = 0;
};

// The parameters both pipelines use: {VADTypeSilero, 0.35, 0.1, 100, 300, 100}.
VADParams DefaultVADParamsSilero();

// One window's report.
struct VADFrameData {
  std::string DeviceID;
  // Timeline position (input-rate frames) the window is attributed to.
  int64_t Position = 0;
  // The computer's result for the window.
  float Probability = 0;
  // Root mean square of the window's 16 kHz samples.
  float RMSLevel = 0;
};

// A frame-wise speech computer at 16 kHz.
class IVADComputer {
 public:
  virtual ~IVADComputer() = default;
  virtual void Close() = 0;
  // The result for one window of WindowSize() samples.
  virtual qv::Result<float> Process(std::span<const float> window) = 0;
  virtual int WindowSize() const = 0;
};

// Listener of a detector. Called synchronously on the detector's audio task;
// it must not call Close of the same detector.
class VADEventSubscriber {
 public:
  virtual ~VADEventSubscriber() = default;
  virtual void OnVADFrame(const VADFrameData& frame) = 0;
  virtual void OnVADSegmentEnd(const std::string& deviceID, int64_t position) = 0;
  virtual void OnVADSegmentStart(const std::string& deviceID, int64_t position) = 0;
};

}  // namespace qv::recorder::vad::vad_detector
