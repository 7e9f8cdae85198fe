// The capture backend.
//
// Lists the active capture endpoints (microphones) and render endpoints
// (playback devices, offered as system-sound sources captured by loopback),
// opens any of them as a shared-mode, event-driven capture stream in the
// endpoint's own mix format, and reads all of its open streams in one capture
// pass that converts every packet to 32-bit float samples and hands it, with
// a time stamp and the device position, to the stream's callback. The pass
// runs on a capture thread of the backend's own, woken by the streams'
// packets, or, when the backend is given a CaptureStepper, as a periodic task
// of the caller's (the session's processing scheduler), which spares the
// capture thread's wake-up per packet.
//
// The backend is written once above a CaptureEngine (engine.h): the PulseAudio
// engine in the product, the simulated one in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/platform/engine.h"

namespace qv::recorder::platform {

// The state of a listed or opened endpoint; always "RUNNING".
using DeviceState = std::string;
inline constexpr std::string_view kDeviceStateRunning = "RUNNING";

// Mute state over every active microphone.
using MuteState = std::string;
inline constexpr std::string_view kMuteStateAllMuted = "ALL_MUTED";
inline constexpr std::string_view kMuteStatePartial = "PARTIAL";
inline constexpr std::string_view kMuteStateAllUnmuted = "ALL_UNMUTED";

// An endpoint as the backend reports it.
struct DeviceInfo {
  std::string ID;
  std::string Name;
  bool IsLoopback = false;
  int Channels = 0;
  int SampleRate = 0;
  DeviceState State{kDeviceStateRunning};

  bool operator==(const DeviceInfo&) const = default;
};

// Receives every packet of a running stream on the backend's capture thread
// or its stepper's thread (the "capture thread" below; shared by every stream
// of the backend, so a callback that blocks holds up the other streams too):
// the
// interleaved samples (frames x Channels; they live only for the call, the
// capture thread reuses their buffer for the next packet), the wall-clock
// time (on the backend's clock) at which the packet's last frame was captured
// as the engine reports it, else the time just before the call, and the
// device position of the packet's first frame in frames. A capture thread
// that gets to a packet late therefore does not move it in time.
using AudioCallback =
    std::function<void(std::span<const float> samples, WallTime timestamp, int64_t hw_position)>;

// Called once, on the capture thread, when the stream's capture ends by
// itself (a fatal device error or a crash), with the reason. Not called when
// the stream is stopped or closed. It should hand the news to another task: a
// Stop or Close of the stream from its own callbacks only asks for the
// stream to be read no further (the thread cannot wait for itself), and
// dropping the last reference to the stream on the capture thread is not
// allowed.
using CaptureEndCallback = std::function<void(const Error& reason)>;

// One open capture stream.
class PlatformDevice {
 public:
  virtual ~PlatformDevice() = default;
  // Stops capture (waiting while the capture thread reads this stream) and
  // releases the stream. A second Close returns at once. Always succeeds.
  // Called from the stream's own callbacks it only asks for the stream to be
  // read no further.
  virtual Status Close() = 0;
  virtual DeviceInfo GetInfo() = 0;
  // Starts capture. Fails with "already running" on a running stream and on
  // a stream whose capture has ended by itself, and with
  // "device is closed" once Close has begun.
  virtual Status Start(AudioCallback callback, CaptureEndCallback on_end = {}) = 0;
  // Same as Close.
  virtual Status Stop() = 0;
};

// One capture pass of a backend: reads every packet each running stream has
// ready and runs the streams' callbacks.
class CapturePass {
 public:
  virtual ~CapturePass() = default;
  virtual void Run() = 0;
};

// Runs a backend's capture pass in place of a capture thread of its own.
class CaptureStepper {
 public:
  virtual ~CaptureStepper() = default;
  // Runs pass->Run() about once per period (10 ms) from now on, one run at a
  // time, until Remove. `pass` stays alive until Remove returns.
  virtual void Add(CapturePass* pass) = 0;
  // Stops running `pass` and waits for a run of it in progress, unless
  // called from within that run.
  virtual void Remove(CapturePass* pass) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Has `stepper` run the capture pass of every stream from now on, in place
  // of the backend's capture thread. Only before the first stream starts and
  // once: false (nothing changes) otherwise, and for a backend that has no
  // capture pass of its own.
  virtual bool SetCaptureStepper(std::shared_ptr<CaptureStepper> /*stepper*/) { return false; }
  virtual Result<MuteState> CheckMuteAll() = 0;
  // Always succeeds.
  virtual Status Close() = 0;
  // Ordinary microphones, then system-sound (loopback) sources, then headset
  // microphones.
  virtual Result<std::vector<DeviceInfo>> EnumerateDevices() = 0;
  // True when a process other than this one has an active audio session on a
  // microphone whose name contains base_name (empty matches every one).
  virtual bool HasExternalActiveSession(std::string_view base_name) = 0;
  // Opens the endpoint with this id in its own mix format; sample_rate and
  // channels are accepted but not used (GetInfo reports the real ones).
  virtual Result<std::shared_ptr<PlatformDevice>> OpenDevice(std::string_view device_id, int sample_rate,
                                                             int channels) = 0;
  virtual Status SetMuteAll(bool mute) = 0;
};

// The backend over the system's audio engine (PulseAudio).
Result<std::shared_ptr<AudioBackend>> NewAudioBackend();

// The backend over the given engine. `clock` stamps the packets handed to
// callbacks.
Result<std::shared_ptr<AudioBackend>> NewAudioBackendWithEngine(std::shared_ptr<CaptureEngine> engine,
                                                                std::shared_ptr<Clock> clock = SystemClock());

// Classification of a capture-thread error.
enum class WasapiErrorSeverity { kNormal = 0, kWarning = 1, kCritical = 2 };

struct WasapiErrorInfo {
  uint32_t code = 0;
  std::string description;
  WasapiErrorSeverity severity = WasapiErrorSeverity::kCritical;
  bool is_fatal = false;
};

// The classification of an error code; std::nullopt is an error that carries
// no code ("unknown error", code 0).
WasapiErrorInfo GetWASAPIErrorInfo(std::optional<uint32_t> code);

// True when the name starts with "Headset (" or contains "Hands-Free".
bool IsHeadsetMic(std::string_view name);

// Tests on the full text of an open failure.
bool IsAccessDeniedError(std::string_view text);
bool IsAccessDeniedError(const Error& err);
bool IsExclusiveModeError(std::string_view text);
bool IsExclusiveModeError(const Error& err);

// Raises the calling thread's scheduling priority for capture; logs
// "[WASAPI] Warning: SetThreadPriority failed: ..." when the system refuses.
void SetCaptureThreadPriority();

}  // namespace qv::recorder::platform
