// A scriptable, simulated capture engine.
//
// Endpoints (microphones and playback devices) are added by the test, each
// with its mix format, device period, listing faults, sessions and mute. A
// stream opened on an endpoint either produces packets by itself on the
// engine's clock (fake or real) following a SimStreamScript, or only delivers
// what the test pushes (manual mode). Faults: open failures at any step (with
// the system's texts, English or Russian), slow and hanging opens, capture
// errors, hot-plug and format changes.
//
//   auto engine = std::make_shared<qv::testing::SimAudioEngine>(fake_clock);
//   engine->AddEndpoint({.id = "{0.0.1.00000000}.mic", .name = "Mic A"});
//   auto backend = NewAudioBackendWithEngine(engine, fake_clock);
//
// Time model of a produced stream: packet k (of `packet_frames` frames) is due
// at start + pauses + (k + 1) x packet_frames / (rate x (1 + drift_ppm / 1e6))
// on the clock's monotonic reading; whatever is due when the producer wakes
// (every device period on the clock) is queued at once, as a real device keeps
// its packets while nobody reads. Its device position is start_position +
// (k x packet_frames) / position_divisor + the jumps up to packet k.
//
// Stepped mode (SetStepped) takes the producers off their threads: the
// caller queues what is due with ProduceDue after moving its clock, and
// WaitTaken waits until the capture threads have taken every packet. A
// benchmark then measures the capture path, not the simulation's hand-offs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "recorder/platform/engine.h"

namespace qv::testing {

using recorder::platform::DataFlow;
using recorder::platform::EngineError;
using recorder::platform::MixFormat;

// Steps of an open, in the order a capture open takes them.
enum class SimOpenStep { kActivate, kGetMixFormat, kGetDevicePeriod, kInitialize, kGetCaptureClient, kSetEventHandle, kStart };

// Calls of the capture thread that a fault can fail.
enum class SimCaptureStep { kGetNextPacketSize, kGetBuffer };

struct SimOpenFault {
  SimOpenStep step = SimOpenStep::kInitialize;
  // The failure the step returns; none: the step only waits (delay, hang).
  std::optional<EngineError> error;
  // A slow step: waits this long on the engine's clock first.
  Duration delay{0};
  // A hanging step: waits until ReleaseHangingOpens or the engine's end.
  bool hang = false;
  // How many times the fault strikes; -1 every time. Listing an endpoint goes
  // through kActivate and kGetMixFormat too.
  int times = -1;
};

struct SimCaptureFault {
  int64_t at_packet = 0;  // queued just before packet `at_packet` is produced
  SimCaptureStep step = SimCaptureStep::kGetNextPacketSize;
  uint32_t code = recorder::platform::kAudclntEDeviceInvalidated;
  int count = 1;
};

struct SimPositionJump {
  int64_t at_packet = 0;
  int64_t delta = 0;  // frames; negative jumps backward
};

struct SimStall {
  int64_t at_packet = 0;  // nothing from this packet on for `length`
  Duration length{0};     // the device clock stands still meanwhile
};

struct SimRange {
  int64_t from = 0;  // first packet index
  int64_t to = 0;    // one past the last
  bool Contains(int64_t k) const { return k >= from && k < to; }
};

struct SimStreamScript {
  bool manual = false;          // packets only from SimStream::Push
  uint32_t packet_frames = 0;   // 0: one device period of frames
  int64_t start_position = 0;
  int position_divisor = 1;     // 3: the position counts a third of the frames
  double drift_ppm = 0;         // > 0: the device clock runs fast
  std::vector<SimPositionJump> jumps;
  std::vector<int64_t> lost_packets;  // never delivered; the next one is flagged discontinuous
  std::vector<SimStall> stalls;
  std::vector<SimRange> idle;         // not delivered, no flag (an idle loopback)
  std::vector<SimRange> silent;       // flagged silent, filled with garbage bytes
  std::vector<SimCaptureFault> faults;
  // The signal, full scale 1.0; default a 440 Hz sine at 0.5 on every channel.
  std::function<double(int64_t frame, int channel)> signal;
  // A whole packet of the signal at once (used instead of `signal` when set):
  // fills `out`, frames x channels interleaved samples, from frame
  // `first_frame` on.
  std::function<void(int64_t first_frame, int channels, std::span<float> out)> fill;
};

// One packet pushed by hand.
struct SimPacket {
  std::vector<uint8_t> data;  // padded with zeros to frames x block align when shorter
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t position = 0;
  bool null_data = false;                // GetBuffer hands out a null pointer
  std::optional<uint32_t> reported_size;  // what GetNextPacketSize says (default frames, or 1 when 0)
};

struct SimSession {
  uint32_t pid = 0;
  bool active = true;
};

struct SimEndpointSpec {
  std::string id;
  std::string name;
  DataFlow flow = DataFlow::kCapture;
  MixFormat format = MixFormat::Make(recorder::platform::kWaveFormatIeeeFloat, 32, 2, 48000);
  Duration period = std::chrono::milliseconds(10);
  std::optional<EngineError> id_error;     // GetId fails
  std::optional<EngineError> store_error;  // OpenPropertyStore fails
  std::optional<EngineError> name_error;   // GetFriendlyName fails
  bool muted = false;
  std::optional<EngineError> mute_error;   // GetMute and SetMute fail
  std::vector<SimSession> sessions;
};

class SimCore;
struct SimStreamState;

// One stream opened on an endpoint (an initialised audio client).
class SimStream {
 public:
  explicit SimStream(std::shared_ptr<SimStreamState> state) : state_(std::move(state)) {}

  const std::string& EndpointId() const;
  // Queues a packet / a failure of the next call of `step`, and signals.
  void Push(SimPacket packet);
  void PushError(SimCaptureStep step, uint32_t code);
  // Queues `frames` frames of the script's signal in the stream's format.
  void PushSignal(uint32_t frames, uint64_t position, uint32_t flags = 0);

  uint32_t InitFlags() const;
  int64_t BufferDuration() const;
  bool Started() const;
  // The audio client was released (the stream is gone).
  bool Released() const;
  int64_t PacketsProduced() const;
  int64_t PacketsReleased() const;
  size_t Queued() const;

 private:
  std::shared_ptr<SimStreamState> state_;
};

class SimAudioEngine final : public recorder::platform::CaptureEngine {
 public:
  explicit SimAudioEngine(std::shared_ptr<Clock> clock = SystemClock());
  // Releases hanging opens and stops every producer.
  ~SimAudioEngine() override;

  recorder::platform::EngineResult<std::shared_ptr<recorder::platform::Enumerator>> CreateEnumerator() override;

  // Endpoints, listed in the order added (per flow).
  void AddEndpoint(SimEndpointSpec spec);
  // The endpoint leaves; its streams fail with "device invalidated".
  void RemoveEndpoint(const std::string& id);
  // A new mix format; open streams are invalidated unless told otherwise.
  void SetFormat(const std::string& id, MixFormat format, bool invalidate_streams = true);
  void SetSessions(const std::string& id, std::vector<SimSession> sessions);
  bool Muted(const std::string& id) const;
  // The default microphone; by default the first capture endpoint.
  void SetDefaultCapture(const std::string& id);

  // Applies to streams opened from now on.
  void SetStreamScript(const std::string& id, SimStreamScript script);
  void AddOpenFault(const std::string& id, SimOpenFault fault);
  void ClearOpenFaults(const std::string& id);
  void ReleaseHangingOpens();
  // How many opens are blocked in a hanging step right now (an open releases
  // only once it has reached its hanging step).
  int HangingOpens() const;

  // Listing faults; std::nullopt clears.
  void FailCreateEnumerator(std::optional<EngineError> error);
  void FailEnumeration(DataFlow flow, std::optional<EngineError> error);
  void FailCount(DataFlow flow, std::optional<EngineError> error);
  void FailItem(DataFlow flow, uint32_t index, std::optional<EngineError> error);

  // Every stream opened on the endpoint, oldest first.
  std::vector<SimStream> Streams(const std::string& id) const;
  // Waits (real time, bounded) until the endpoint has at least n streams.
  std::optional<SimStream> WaitForStream(const std::string& id, size_t n = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Streams of the endpoint that are not released.
  int LiveStreams(const std::string& id) const;

  // Streams started from now on produce only when ProduceDue is called
  // (true), or on a producer thread of their own (false, the default).
  void SetStepped(bool stepped);
  // Stepped streams: queues every packet due by the clock's reading for each
  // started stream, then signals each of their events once, on the calling
  // thread. The number of packets (and scripted faults) queued.
  int ProduceDue();
  // Waits (real time, bounded) until no live stream holds a queued packet.
  // False on the time-out.
  bool WaitTaken(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The texts the system gives these failures.
  static EngineError AccessDenied();         // "Access is denied."
  static EngineError AccessDeniedRussian();  // "Отказано в доступе."
  static EngineError DeviceInUse();          // 0x8889000A, decimal text
  static EngineError Other(uint32_t code = recorder::platform::kEFail);

 private:
  std::shared_ptr<SimCore> core_;
};

// Encodes samples (full scale 1.0) in a mix format's raw layout.
std::vector<uint8_t> EncodeSamples(const std::vector<double>& samples, const MixFormat& format);

}  // namespace qv::testing
