// The vocabulary of multi-device capture.
//
// Sample convention, binding on every producer and consumer of AudioData:
//  - samples are 32-bit floats with full scale 1.0, interleaved by channel:
//    sample i of frame f lies at index f * channels + i, and a block holds a
//    whole number of frames at its device's channel count and rate;
//  - positions count frames at the device's own rate on the session timeline,
//    whose frame 0 is the moment the capture facade's Start ran; frame n of a
//    device at rate r lies n / r seconds after it;
//  - the blocks of one device are contiguous: each Position is the previous
//    block's Position plus the previous block's frame count;
//  - a block's samples are shared by all its subscribers and never changed
//    after delivery; a stage that changes samples forwards its own copy.
//
// Subscribers are held by shared ownership. Two subscribers are the same
// subscriber when they are the same object, so unsubscribing compares the
// pointers (SameSubscriber).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/common/sample_block.h"

namespace qv::recorder::multi_record {

using common::EmptySampleBlock;
using common::MakeSampleBlock;
using common::SampleBlock;
using common::SamplesOf;

// One audio block of one device.
struct AudioData {
  // Id of the device the block came from.
  std::string DeviceID;
  // Timeline position of the block's first frame, in frames at the device's rate.
  int64_t Position = 0;
  // The interleaved samples, frames x channels long; shared and immutable.
  SampleBlock Samples = EmptySampleBlock();
  // The format of the samples as their producer states it (rate in Hz and
  // samples per frame); 0 when not stated. A stage built for one format
  // refuses a block that states another, so a device that reopened in a new
  // format is never misread.
  int SampleRate = 0;
  int Channels = 0;
};

// Frames in a block at `channels` channels per frame (0 or less counts as
// mono; a trailing partial frame is not counted). The device's next block
// starts at data.Position + FrameCount(data, channels).
inline int64_t FrameCount(const AudioData& data, int channels) {
  const auto count = static_cast<int64_t>(SamplesOf(data.Samples).size());
  return count / (channels > 0 ? channels : 1);
}

// State of an admitted capture device.
enum class DeviceState {
  Pending,  // "PENDING": admitted, its listener is opening or restarting; no data yet
  Active,   // "ACTIVE": it has delivered data since its listener started
};

// "PENDING" or "ACTIVE".
std::string_view DeviceStateText(DeviceState state);

// One capture device as capture reports it.
struct DeviceInfo {
  // The platform's endpoint id.
  std::string DeviceID;
  // The endpoint's friendly name.
  std::string Name;
  // True for a system-sound device (a playback endpoint captured by loopback).
  bool IsLoopback = false;
  // Channel count and rate (Hz) of the opened stream.
  int Channels = 0;
  int SampleRate = 0;
  // The rates the device offers: exactly one element, SampleRate.
  std::vector<int> SupportedSampleRates;
  DeviceState State = DeviceState::Pending;
  // Where the device's first delivered frame lies on the session timeline, in
  // seconds and in frames at the device's rate (set by the device listener in
  // its own copy and carried by OnDeviceAdded; 0 in the detector's table).
  double StartListeningTime = 0;
  int64_t StartListeningPos = 0;
};

// Why a device failed to open.
enum class DeviceErrorReason {
  AccessDenied,   // "ACCESS_DENIED": the system refused access (privacy settings or policy)
  ExclusiveMode,  // "EXCLUSIVE_MODE": another application holds the device exclusively
  Other,          // "OTHER": any other failure to open or start the device
  WriteFailed,    // "WRITE_FAILED": a file of the recording could not be written any further and was ended
};

// "ACCESS_DENIED", "EXCLUSIVE_MODE", "OTHER" or "WRITE_FAILED".
std::string_view DeviceErrorReasonText(DeviceErrorReason reason);

// A device that failed to open. As an error its message is the message of Err
// alone; id, name and reason are not part of it. Travels by value.
struct DeviceError {
  std::string DeviceID;
  std::string DeviceName;
  DeviceErrorReason Reason = DeviceErrorReason::Other;
  // The failure itself; always present.
  qv::Error Err;

  const std::string& Message() const { return Err.Message(); }
};

// Per-device settings carried in the start options.
struct DeviceConfig {
  // The device's stored gain, a linear factor.
  double Gain = 0;
};

// The origin of a capture session's timeline: the moment the facade's Start
// ran, on the wall clock (for log lines) and on the monotonic clock (for every
// elapsed time on the timeline, so a change of the system clock does not move
// it). A default value is the zero time (no session started yet).
struct SessionStartTime {
  qv::WallTime Wall{};
  qv::Duration Monotonic{};

  bool IsZero() const { return Wall == qv::WallTime{} && Monotonic == qv::Duration{}; }
  friend bool operator==(const SessionStartTime&, const SessionStartTime&) = default;
};

// What the capture facade's Start receives.
struct MultiAudioRecorderOptions {
  // Device ids to admit; when empty, every device is admitted.
  std::vector<std::string> DevicesWhiteList;
  // Device ids never to admit; applied before the allow list.
  std::vector<std::string> DevicesBlackList;
  // Per-device settings by device id; empty when absent.
  std::map<std::string, DeviceConfig> DeviceConfigs;
  // The session timeline's origin when set (a recording's registered start,
  // a moment before Start); the moment Start runs when zero.
  SessionStartTime SessionStart;
};

// Every audio stage: receives the blocks of the devices it is attached to.
class DeviceDataSubscriber {
 public:
  virtual ~DeviceDataSubscriber() = default;

  // Receives one block, synchronously on the processing thread of the block's
  // device, in subscription order, once per block. Must return promptly and
  // must not change the samples.
  virtual void OnAudioData(const AudioData& data) = 0;
};

// Whoever wants to know when devices appear, leave or fail.
class DeviceEventsSubscriber {
 public:
  virtual ~DeviceEventsSubscriber() = default;

  // A device delivered its first data and is now active (again after every
  // restart). SubscribeToData for it succeeds from now on.
  virtual void OnDeviceAdded(const DeviceInfo& device) = 0;
  // A newly admitted device failed to open.
  virtual void OnDeviceError(const DeviceError& error) = 0;
  // An active device no longer delivers through its current listener; its
  // data subscriptions are gone with that listener.
  virtual void OnDeviceRemoved(const std::string& deviceID) = 0;
};

// The capture facade.
class MultiAudioRecorder {
 public:
  virtual ~MultiAudioRecorder() = default;

  // Every admitted device, pending or active.
  virtual std::vector<DeviceInfo> GetDevices() = 0;
  // The session start time of the last Start (zero before the first).
  virtual SessionStartTime GetSessionStartTime() = 0;
  virtual qv::Status Start(const MultiAudioRecorderOptions& options) = 0;
  // Always succeeds.
  virtual qv::Status Stop() = 0;
  virtual qv::Status SubscribeToData(const std::string& deviceID,
                                     std::shared_ptr<DeviceDataSubscriber> subscriber) = 0;
  virtual void SubscribeToDevice(std::shared_ptr<DeviceEventsSubscriber> subscriber) = 0;
  virtual void UnsubscribeFromData(const std::string& deviceID,
                                   const std::shared_ptr<DeviceDataSubscriber>& subscriber) = 0;
  virtual void UnsubscribeFromDevice(const std::shared_ptr<DeviceEventsSubscriber>& subscriber) = 0;
};

// True when the two handles refer to the same subscriber object.
template <typename T>
bool SameSubscriber(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a.get() == b.get();
}

}  // namespace qv::recorder::multi_record

template <>
struct fmt::formatter<qv::recorder::multi_record::DeviceState> : fmt::formatter<std::string_view> {
  auto format(qv::recorder::multi_record::DeviceState s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qv::recorder::multi_record::DeviceStateText(s), ctx);
  }
};

template <>
struct fmt::formatter<qv::recorder::multi_record::DeviceErrorReason> : fmt::formatter<std::string_view> {
  auto format(qv::recorder::multi_record::DeviceErrorReason r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        qv::recorder::multi_record::DeviceErrorReasonText(r), ctx);
  }
};

// A DeviceError formats as its message (the cause's message alone).
template <>
struct fmt::formatter<qv::recorder::multi_record::DeviceError> : fmt::formatter<std::string_view> {
  auto format(const qv::recorder::multi_record::DeviceError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
