// The capture engine: the narrow layer below the capture backend.
//
// The backend (backend.h) is written against the shape of a shared-mode,
// event-driven capture API: an enumerator lists endpoints of a data flow
// (capture endpoints are microphones, render endpoints are playback devices
// that can be captured by loopback), an endpoint has a stable id, a friendly
// name, an audio client with a mix format and a device period, and a capture
// client that hands out packets (frames, flags, device position) after an
// event is signalled. Failures are HRESULT-like: a 32-bit code plus the text
// the system would show for it, and some decisions of the layers above rest on
// that text (access denied, device in use).
//
// Engines: the PulseAudio engine (recorder/platform/pulse) for real capture,
// and the simulated engine (testing/sim_audio) for tests.
//
// Every object is used from any thread; an engine serialises what it must.
// Objects are reference counted: dropping the last reference releases the
// underlying resource.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qv::recorder::platform {

// HRESULT codes the layers above know by value.
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr uint32_t kEAccessDenied = 0x80070005;
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;
inline constexpr uint32_t kEInvalidArg = 0x80070057;
inline constexpr uint32_t kENotFound = 0x80070490;
inline constexpr uint32_t kAudclntENotInitialized = 0x88890001;
inline constexpr uint32_t kAudclntEAlreadyInitialized = 0x88890002;
inline constexpr uint32_t kAudclntEWrongEndpointType = 0x88890003;
inline constexpr uint32_t kAudclntEDeviceInvalidated = 0x88890004;
inline constexpr uint32_t kAudclntENotStopped = 0x88890005;
inline constexpr uint32_t kAudclntEBufferTooLarge = 0x88890006;
inline constexpr uint32_t kAudclntEOutOfOrder = 0x88890007;
inline constexpr uint32_t kAudclntEUnsupportedFormat = 0x88890008;
inline constexpr uint32_t kAudclntEDeviceInUse = 0x8889000A;
inline constexpr uint32_t kAudclntEServiceNotRunning = 0x88890010;
inline constexpr uint32_t kAudclntEBufferError = 0x88890018;
inline constexpr uint32_t kAudclntEResourcesInvalidated = 0x88890026;

// Format tags of a mix format.
inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// Stream flags of AudioClient::Initialize.
inline constexpr uint32_t kStreamFlagsLoopback = 0x20000;
inline constexpr uint32_t kStreamFlagsEventCallback = 0x40000;

// Buffer flags of a packet.
inline constexpr uint32_t kBufferFlagsDataDiscontinuity = 1;
inline constexpr uint32_t kBufferFlagsSilent = 2;
inline constexpr uint32_t kBufferFlagsTimestampError = 4;

// The text the system gives a failed call: its message for the code, or, when
// it has none, the word "error", the code in unsigned decimal and the reason
// the look-up failed. The decimal form is what lets an exclusive-mode failure
// (0x8889000A) be recognised as "2290679818" in an error's text.
inline std::string SystemMessage(uint32_t code) {
  switch (code) {
    case kEFail:
      return "Unspecified error";
    case kEAccessDenied:
      return "Access is denied.";
    case kEOutOfMemory:
      return "Not enough memory resources are available to complete this operation.";
    case kEInvalidArg:
      return "The parameter is incorrect.";
    case kENotFound:
      return "Element not found.";
    default:
      return fmt::format("error {}: the system has no message text for this code", code);
  }
}

// A failed engine call.
struct EngineError {
  uint32_t code = kEFail;
  std::string text;  // the system-form text; see SystemMessage

  static EngineError FromCode(uint32_t code) { return EngineError{code, SystemMessage(code)}; }
};

template <typename T = void>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> EngineFail(uint32_t code) {
  return std::unexpected<EngineError>(EngineError::FromCode(code));
}
inline std::unexpected<EngineError> EngineFail(EngineError error) {
  return std::unexpected<EngineError>(std::move(error));
}

enum class DataFlow { kCapture, kRender };

// Sub-format of an extensible mix format.
enum class SubFormat { kNone, kPcm, kIeeeFloat, kOther };

struct MixFormat {
  uint16_t format_tag = kWaveFormatIeeeFloat;
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
  uint16_t block_align = 8;       // bytes per frame
  uint16_t bits_per_sample = 32;  // container size of one sample
  SubFormat sub_format = SubFormat::kNone;  // meaningful for kWaveFormatExtensible

  static MixFormat Make(uint16_t tag, uint16_t bits, uint16_t channels, uint32_t rate,
                        SubFormat sub = SubFormat::kNone) {
    return MixFormat{tag, channels, rate, static_cast<uint16_t>(channels * (bits / 8)), bits, sub};
  }
};

// One captured packet as the capture client hands it out. `data` stays valid
// until ReleaseBuffer.
struct Packet {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t device_position = 0;  // frames, of the packet's first frame
  // When the packet's last frame was captured (the steady clock), where the
  // engine knows it; unset when it does not, and the packet counts as
  // captured when it is handed out.
  std::optional<std::chrono::steady_clock::time_point> capture_end;
};

// An auto-reset event: the engine signals it when a packet is ready; the
// capture thread waits on it. A waiter also wakes when its stop token fires.
//
// Signal is on the engine's delivering thread once per packet, so it costs
// that thread as little as it can: one atomic exchange when the event is
// already signalled, plus one atomic load when nobody waits (a backend whose
// reads are stepped by a scheduler never waits on it); only a waiter costs a
// lock and a wake-up. The flag and the waiter count are sequentially
// consistent, so either the signaller sees the waiter or the waiter sees the
// flag before it sleeps.
//
// A plain condition variable with the stop request registered per wait: the
// stop-aware variant notifies under a lock of its own, so every signal woke
// the capture thread only to block it on that lock (two extra thread
// switches per packet).
class CaptureEvent {
 public:
  void Signal() {
    // Already signalled: a waiter either was woken by that signal or finds
    // the flag set.
    if (signalled_.exchange(true)) return;
    if (waiters_.load() == 0) return;
    // The waiter checks the flag under the lock before it sleeps: taking the
    // lock here means it is either asleep (and this wakes it) or not yet
    // looking.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  // True when the event was signalled (the signal is consumed); false on a
  // time-out or a stop request.
  bool Wait(std::chrono::nanoseconds timeout, std::stop_token stop) {
    // Registered before the lock is taken: it runs at once when the stop was
    // already requested.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    waiters_.fetch_add(1);
    const bool woke = cv_.wait_for(lock, timeout, [&] { return signalled_.load() || stop.stop_requested(); });
    waiters_.fetch_sub(1);
    if (!woke) return false;
    return signalled_.exchange(false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> signalled_{false};
  std::atomic<int> waiters_{0};
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // Frames in the next packet; 0 when none is ready.
  virtual EngineResult<uint32_t> GetNextPacketSize() = 0;
  virtual EngineResult<Packet> GetBuffer() = 0;
  virtual EngineResult<void> ReleaseBuffer(uint32_t frames) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual EngineResult<MixFormat> GetMixFormat() = 0;
  // The default device period in 100-ns units.
  virtual EngineResult<int64_t> GetDevicePeriod() = 0;
  // Shared mode only. `buffer_duration` in 100-ns units.
  virtual EngineResult<void> Initialize(uint32_t stream_flags, int64_t buffer_duration,
                                        const MixFormat& format) = 0;
  virtual EngineResult<std::shared_ptr<CaptureClient>> GetCaptureClient() = 0;
  virtual EngineResult<void> SetEventHandle(std::shared_ptr<CaptureEvent> event) = 0;
  virtual EngineResult<void> Start() = 0;
  virtual EngineResult<void> Stop() = 0;
};

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  virtual EngineResult<bool> IsActive() = 0;
  virtual EngineResult<uint32_t> GetProcessId() = 0;
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual EngineResult<std::vector<std::shared_ptr<AudioSession>>> GetSessions() = 0;
};

class PropertyStore {
 public:
  virtual ~PropertyStore() = default;
  virtual EngineResult<std::string> GetFriendlyName() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual EngineResult<std::string> GetId() = 0;
  virtual EngineResult<std::shared_ptr<PropertyStore>> OpenPropertyStore() = 0;
  virtual EngineResult<std::shared_ptr<AudioClient>> ActivateAudioClient() = 0;
  virtual EngineResult<std::shared_ptr<SessionManager>> ActivateSessionManager() = 0;
  virtual EngineResult<bool> GetMute() = 0;
  virtual EngineResult<void> SetMute(bool mute) = 0;
};

class EndpointCollection {
 public:
  virtual ~EndpointCollection() = default;
  virtual EngineResult<uint32_t> GetCount() = 0;
  virtual EngineResult<std::shared_ptr<Endpoint>> Item(uint32_t index) = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // The active endpoints of one data flow, in the engine's order.
  virtual EngineResult<std::shared_ptr<EndpointCollection>> EnumAudioEndpoints(DataFlow flow) = 0;
  // The default endpoint of a flow; for capture never a loopback monitor.
  virtual EngineResult<std::shared_ptr<Endpoint>> GetDefaultAudioEndpoint(DataFlow flow) = 0;
};

class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;
  // A new enumerator (the engine connects to its audio service here when it
  // must).
  virtual EngineResult<std::shared_ptr<Enumerator>> CreateEnumerator() = 0;
};

}  // namespace qv::recorder::platform
