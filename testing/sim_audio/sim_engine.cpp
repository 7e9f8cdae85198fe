/*
 * Simulates a platform audio engine in memory, with endpoints, capture streams, faults and hangs
 * that a test scripts. SimAudioEngine edits a shared SimCore, and the enumerator, endpoints and
 * clients given to the code under test look up the same core by endpoint id. Opening calls pass
 * through SimCore::Step, which applies faults; Initialize then creates a SimStreamState with a
 * copy of the endpoint's script. Packets enter its queue from a ticker thread, from ProduceDue in
 * stepped mode or from a test's pushes, and SimCaptureClient takes them out. The core and each
 * stream have separate locks; capture events are signalled and producer threads joined with
 * neither held.
 */
#include "testing/sim_audio/sim_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <set>
#include <stop_token>
#include <thread>

namespace qv::testing {

namespace rp = recorder::platform;
using rp::EngineFail;
using rp::EngineResult;

namespace {

// Fills data that a reader is not meant to use. Being nonzero, it becomes audible in the result if
// a reader ignores the silent flag.
constexpr uint8_t kGarbage = 0x7F;
// Limit for the zero padding in PushLocked, so a pushed packet that claims a huge frame count does
// not cause a huge allocation.
constexpr size_t kMaxPaddedBytes = 10 * 1024 * 1024;

// One place in a stream's queue. is_error decides which fields count: step and code for an error,
// packet otherwise.
struct Entry {
  bool is_error = false;
  SimCaptureStep step = SimCaptureStep::kGetNextPacketSize;
  uint32_t code = 0;
  SimPacket packet;
};

// Depends on the absolute frame number alone, so packets generated one by one join without a seam.
// The channels are identical and peak at 0.5.
double DefaultSignal(int64_t frame, int /*channel*/, uint32_t rate) {
  return 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame) / rate);
}

// A 32-bit extensible format counts as float unless its sub-format says PCM, so an unrecognised
// sub-format is treated as float too.
bool IsFloat32(const MixFormat& f) {
  return f.bits_per_sample == 32 &&
         (f.format_tag == rp::kWaveFormatIeeeFloat ||
          (f.format_tag == rp::kWaveFormatExtensible && f.sub_format != rp::SubFormat::kPcm));
}

}  // namespace

// Wakes WaitTaken when a stream's last queued packet was taken.
struct SimTakenSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Changed and read under mu, so Notify can skip the wake-up when nobody waits.
  int waiters = 0;

  // Takes mu so that a wake-up cannot fall between a waiter's check and its sleep. Call it without
  // a stream's lock: WaitTaken takes the stream locks while it holds this one, and the opposite
  // order could deadlock.
  void Notify() {
    std::lock_guard lock(mu);
    if (waiters > 0) cv.notify_all();
  }
};

// Turns interleaved samples into the byte layout of the format, least significant byte first for
// integers. An incomplete last frame is dropped: 5 samples in 2 channels give 2 frames.
std::vector<uint8_t> EncodeSamples(const std::vector<double>& samples, const MixFormat& f) {
  const size_t channels = std::max<size_t>(1, f.channels);
  const size_t frames = samples.size() / channels;
  const size_t stride = f.bits_per_sample / 8;
  // A block_align larger than the packed samples leaves zero padding at the end of a frame. Two
  // 24-bit channels with a block_align of 8 use 6 bytes and leave 2 at zero.
  const size_t frame_bytes = std::max<size_t>(f.block_align, stride * channels);
  std::vector<uint8_t> out(frames * frame_bytes, 0);
  const bool is_float = IsFloat32(f);
  auto clamp = [](double v) { return std::clamp(v, -1.0, 1.0); };
  for (size_t fr = 0; fr < frames; ++fr) {
    for (size_t ch = 0; ch < channels; ++ch) {
      const double v = samples[fr * channels + ch];
      uint8_t* p = out.data() + fr * frame_bytes + ch * stride;
      if (is_float) {
        // Floats are not clamped, so a script can produce values beyond full scale.
        const float x = static_cast<float>(v);
        std::memcpy(p, &x, 4);
        continue;
      }
      switch (f.bits_per_sample) {
        case 8:
          // 8-bit samples are unsigned around 128: 0.0 gives 128, -1.0 gives 0, and 1.0 would give
          // 256 and is held at 255.
          p[0] = static_cast<uint8_t>(std::clamp<long>(128 + std::lround(clamp(v) * 128.0), 0, 255));
          break;
        case 16: {
          // The scale is 32768, so -1.0 reaches -32768 exactly while 1.0 has to be held at 32767;
          // 0.5 gives 16384.
          const auto x = static_cast<int16_t>(std::clamp<long>(std::lround(clamp(v) * 32768.0), -32768, 32767));
          p[0] = static_cast<uint8_t>(x & 0xFF);
          p[1] = static_cast<uint8_t>((x >> 8) & 0xFF);
          break;
        }
        case 24: {
          const auto x = static_cast<int32_t>(std::clamp<long>(std::lround(clamp(v) * 8388608.0), -8388608, 8388607));
          p[0] = static_cast<uint8_t>(x & 0xFF);
          p[1] = static_cast<uint8_t>((x >> 8) & 0xFF);
          p[2] = static_cast<uint8_t>((x >> 16) & 0xFF);
          break;
        }
        case 32: {
          // Uses long long because long has 32 bits on some platforms and could not hold
          // 2147483648, the value for 1.0 before it is clamped.
          const auto x = static_cast<int32_t>(
              std::clamp<long long>(std::llround(clamp(v) * 2147483648.0), -2147483648LL, 2147483647LL));
          const auto u = static_cast<uint32_t>(x);
          for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>((u >> (8 * b)) & 0xFF);
          break;
        }
        default:
          // Other bit depths have no encoding here, so the sample's bytes are filled with the
          // marker value.
          std::fill(p, p + stride, kGarbage);
          break;
      }
    }
  }
  return out;
}

// State of one initialised stream. The audio client, its capture client, the endpoint's list and
// the test's SimStream handles share it, so counters can still be read after the client is gone.
struct SimStreamState {
  std::shared_ptr<Clock> clock;
  std::string endpoint_id;
  MixFormat format;
  Duration period{0};
  SimStreamScript script;
  bool stepped = false;  // produces only through SimAudioEngine::ProduceDue
  std::shared_ptr<SimTakenSignal> taken;

  // Guards the queue, the flags, the counters and the producer state. The format and the script
  // are set in Initialize before the stream is shared and do not change afterwards.
  mutable std::mutex mu;
  std::deque<Entry> queue;
  std::shared_ptr<rp::CaptureEvent> event;
  bool invalidated = false;
  bool started = false;
  bool released = false;
  // Set between GetBuffer and ReleaseBuffer, while the reader holds a pointer into the front
  // entry.
  bool buffer_out = false;
  uint32_t init_flags = 0;
  int64_t buffer_duration = 0;
  // Counts queued packets, pushed ones included, but not queued errors.
  int64_t produced = 0;
  int64_t released_packets = 0;

  // Producer state (under mu).
  int64_t next_packet = 0;
  // Clock reading at Start, from which due times are counted.
  Duration t0{0};
  // Sum of the stalls reached so far; it shifts all later packets.
  Duration pause{0};
  // Packet numbers whose stall is already in pause. The loop looks at the same packet again on
  // each call until it is due, and the stall must be added only once.
  std::set<int64_t> stalls_applied;
  bool pending_discontinuity = false;

  std::mutex producer_mu;  // serialises starting and stopping the producer
  std::jthread producer;

  // The producer thread uses this object, so it has to be joined before the members go away.
  ~SimStreamState() { StopProducer(); }

  // The script's packet size wins; otherwise one period's worth of frames, rounded, and at least
  // 1. At 44100 Hz and 10 ms that is 441.
  uint32_t PacketFrames() const {
    if (script.packet_frames > 0) return script.packet_frames;
    const auto frames = format.sample_rate * std::chrono::duration<double>(period).count();
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(frames)));
  }

  // Copies the pointer under the lock, so the event can be signalled without it and stays alive
  // meanwhile.
  std::shared_ptr<rp::CaptureEvent> Event() {
    std::lock_guard lock(mu);
    return event;
  }

  void SignalEvent() {
    if (auto e = Event()) e->Signal();
  }

  // The caller holds mu. Short data is padded with zeros up to the claimed frames, so a reader
  // that trusts the frame count stays inside the buffer: 480 frames with a block_align of 4 need
  // 1920 bytes. Packets with null data or above the size limit stay as they are.
  void PushLocked(Entry entry) {
    if (!entry.is_error) {
      SimPacket& p = entry.packet;
      const size_t want = static_cast<size_t>(p.frames) * format.block_align;
      if (!p.null_data && p.data.size() < want && want <= kMaxPaddedBytes) p.data.resize(want, 0);
      ++produced;
    }
    queue.push_back(std::move(entry));
  }

  // Generates audio for a range of frames, from script.fill if set, else script.signal, else the
  // default tone. It reads only the format and the script, so PushSignal can call it without mu.
  std::vector<uint8_t> SignalBytes(int64_t first_frame, uint32_t frames) const {
    const int channels = std::max<int>(1, format.channels);
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    auto sample = [&](int64_t frame, int ch) {
      return script.signal ? script.signal(frame, ch) : DefaultSignal(frame, ch, format.sample_rate);
    };
    // The shortcut needs tightly packed floats, for example a block_align of 8 for stereo. A
    // padded layout goes through EncodeSamples.
    if (IsFloat32(format) && format.block_align == 4 * channels) {
      // Straight into the stream's layout, without the general encoder, and
      // through a scratch buffer kept per thread (no zero-fill per packet).
      thread_local std::vector<float> samples;
      // The buffer may still hold an earlier packet's samples, so a script's fill has to write all
      // n values.
      samples.resize(n);
      if (script.fill) {
        script.fill(first_frame, channels, samples);
      } else {
        for (uint32_t fr = 0; fr < frames; ++fr) {
          for (int ch = 0; ch < channels; ++ch) {
            samples[fr * channels + ch] = static_cast<float>(sample(first_frame + fr, ch));
          }
        }
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
      return std::vector<uint8_t>(bytes, bytes + n * sizeof(float));
    }
    std::vector<double> samples(n);
    if (script.fill) {
      std::vector<float> filled(n);
      script.fill(first_frame, channels, filled);
      std::copy(filled.begin(), filled.end(), samples.begin());
    } else {
      for (uint32_t fr = 0; fr < frames; ++fr) {
        for (int ch = 0; ch < channels; ++ch) samples[fr * channels + ch] = sample(first_frame + fr, ch);
      }
    }
    return EncodeSamples(samples, format);
  }

  // Queues every packet due by `now`; the number of entries queued.
  int ProduceDue(Duration now) {
    std::lock_guard lock(mu);
    return ProduceDueLocked(now);
  }

  // A stepped stream's ProduceDue, once it is started and while it lives.
  int ProduceStepped(Duration now) {
    std::lock_guard lock(mu);
    // A stream that is not stepped has its own producer thread or is fed by hand, so it is left
    // alone here.
    if (!stepped || !started || released) return 0;
    return ProduceDueLocked(now);
  }

  // Walks the packet numbers from next_packet on until one is not due yet, so a late call catches
  // up with several packets. Returns the number of entries queued, errors included. The caller
  // holds mu.
  int ProduceDueLocked(Duration now) {
    if (invalidated) return 0;
    const uint32_t frames = PacketFrames();
    // Drift changes only the pace. At 48000 Hz, +100 ppm gives 48004.8 frames per second, so
    // packets come slightly early while their positions advance as before.
    const double rate = format.sample_rate * (1.0 + script.drift_ppm * 1e-6);
    int queued = 0;
    for (;;) {
      const int64_t k = next_packet;
      for (const SimStall& s : script.stalls) {
        // insert reports true only the first time, so the stall counts once and delays this packet
        // and all that follow.
        if (s.at_packet == k && stalls_applied.insert(k).second) pause += s.length;
      }
      // A packet is due when its last frame has been captured: with 480 frames at 48000 Hz, packet
      // 0 after 10 ms and packet 2 after 30 ms. Computing the time from k rather than adding up
      // steps keeps rounding errors from growing.
      const auto offset = std::chrono::nanoseconds(std::llround(static_cast<double>(k + 1) * frames * 1e9 / rate));
      // next_packet has not moved yet, so the next call resumes with this packet.
      if (now < t0 + pause + offset) break;
      for (const SimCaptureFault& f : script.faults) {
        if (f.at_packet != k) continue;
        // Errors go in ahead of packet k, and also when that packet turns out to be lost or idle.
        for (int i = 0; i < f.count; ++i) PushLocked(Entry{true, f.step, f.code, {}});
        queued += f.count;
      }
      // The divisor makes positions advance more slowly than the frames delivered: with 480 frames
      // and a divisor of 2, packet 3 is stamped 720 past the start position. A divisor below 1
      // counts as 1.
      int64_t position = script.start_position + (k * frames) / std::max(1, script.position_divisor);
      for (const SimPositionJump& j : script.jumps) {
        // A jump affects its packet and all later ones, and several jumps add up.
        if (j.at_packet <= k) position += j.delta;
      }
      // Advanced before the lost and idle cases skip ahead; otherwise the loop would stay on the
      // same packet forever.
      ++next_packet;
      auto in = [k](const std::vector<SimRange>& ranges) {
        return std::any_of(ranges.begin(), ranges.end(), [k](const SimRange& r) { return r.Contains(k); });
      };
      if (std::find(script.lost_packets.begin(), script.lost_packets.end(), k) != script.lost_packets.end()) {
        // A lost packet uses up its time and its frames. The mark stays, through idle packets as
        // well, until the next packet that is queued carries the discontinuity flag.
        pending_discontinuity = true;
        continue;
      }
      if (in(script.idle)) continue;
      SimPacket p;
      p.frames = frames;
      // A jump can take the position below zero, which would become a huge number when converted
      // to unsigned.
      p.position = static_cast<uint64_t>(std::max<int64_t>(0, position));
      if (pending_discontinuity) p.flags |= rp::kBufferFlagsDataDiscontinuity;
      pending_discontinuity = false;
      if (in(script.silent)) {
        p.flags |= rp::kBufferFlagsSilent;
        p.data.assign(static_cast<size_t>(frames) * format.block_align, kGarbage);
      } else {
        // The audio follows the packet number, not the reported position, so jumps and divisors
        // change the stamps but not the sound.
        p.data = SignalBytes(k * frames, frames);
      }
      PushLocked(Entry{false, {}, 0, std::move(p)});
      ++queued;
    }
    return queued;
  }

  // Nothing queued is left for a capture thread to take (a stream that is
  // stopped, gone or invalidated has no reader to wait for).
  bool Taken() const {
    std::lock_guard lock(mu);
    // A packet handed out by GetBuffer stays in the queue until ReleaseBuffer, so it does not
    // count as taken before that.
    return !started || released || invalidated || queue.empty();
  }

  // Does nothing for streams that are fed by hand or stepped, or when the thread already runs.
  void StartProducer() {
    std::lock_guard plock(producer_mu);
    if (script.manual || stepped || producer.joinable()) return;
    producer = std::jthread([this](std::stop_token stop) {
      // The ticker only says when to look; how much is queued follows from the clock. A late tick
      // therefore delays packets without losing them.
      auto ticker = clock->NewTicker(period);
      while (ticker->Wait(stop)) {
        if (ProduceDue(clock->Monotonic()) > 0) SignalEvent();
      }
    });
  }

  // Call it without mu: the producer needs mu to finish its round, and the join would wait for it
  // forever. Calling it again, or without a producer, does nothing.
  void StopProducer() {
    std::lock_guard plock(producer_mu);
    if (!producer.joinable()) return;
    producer.request_stop();
    producer.join();
    // An empty thread is not joinable, which allows StartProducer to start a new one.
    producer = std::jthread();
  }

  // The flag is set first, so a reader woken by the event finds the error instead of a packet.
  // Waiters in WaitTaken are woken too, since an invalidated stream counts as taken.
  void Invalidate() {
    {
      std::lock_guard lock(mu);
      invalidated = true;
    }
    if (taken) taken->Notify();
    SignalEvent();
    StopProducer();
  }
};

// A removed endpoint stays in the map with present set to false, so its streams, script and faults
// survive until it is added again.
struct SimEndpointState {
  SimEndpointSpec spec;
  bool present = true;
  SimStreamScript script;
  std::vector<SimOpenFault> faults;
  std::vector<std::shared_ptr<SimStreamState>> streams;
};

// The world that the engine and all objects it hands out share. Those objects keep it alive, so
// calls on them still work after the engine is destroyed.
class SimCore : public std::enable_shared_from_this<SimCore> {
 public:
  explicit SimCore(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

  // Applies the open fault of `step`, if any.
  EngineResult<void> Step(const std::string& id, SimOpenStep step) {
    // The fault is copied under the lock, because the delay and the hang below run without holding
    // it over the wait.
    std::optional<SimOpenFault> fault;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu);
      auto* ep = Find(id);
      if (!ep || !ep->present) return EngineFail(rp::kAudclntEDeviceInvalidated);
      for (SimOpenFault& f : ep->faults) {
        // The first usable fault for the step wins. A positive count is used up one open at a
        // time, 0 is spent, and a negative count never runs out.
        if (f.step != step || f.times == 0) continue;
        if (f.times > 0) --f.times;
        fault = f;
        break;
      }
      // Read together with the fault, so a ReleaseHangingOpens that comes during the delay below
      // still frees this open.
      generation = hang_generation;
    }
    if (!fault) return {};
    // The stop token lets Shutdown cut the delay short.
    if (fault->delay > Duration::zero()) clock->Sleep(fault->delay, shutdown.get_token());
    if (fault->hang) {
      std::unique_lock lock(mu);
      // Counted so that HangingOpens shows a test when an open has really got stuck.
      ++hanging;
      cv.wait(lock, [&] { return hang_generation != generation || shut_down; });
      --hanging;
    }
    // Delay, hang and error apply in this order. A fault without an error lets the step succeed
    // after its wait.
    if (fault->error) return EngineFail(*fault->error);
    return {};
  }

  // The caller holds mu. The pointer itself stays valid, since endpoints are not erased from the
  // map.
  SimEndpointState* Find(const std::string& id) {
    auto it = endpoints.find(id);
    return it == endpoints.end() ? nullptr : &it->second;
  }

  // Lists endpoints in the order they were added, which also decides the fallback default device.
  // The caller holds mu.
  std::vector<std::string> Present(DataFlow flow) {
    std::vector<std::string> ids;
    for (const auto& id : order) {
      const auto& ep = endpoints.at(id);
      if (ep.present && ep.spec.flow == flow) ids.push_back(id);
    }
    return ids;
  }

  // Frees delayed and hanging opens and stops the producers. The streams are copied first, so the
  // threads are joined without the core's lock.
  void Shutdown() {
    std::vector<std::shared_ptr<SimStreamState>> streams;
    {
      std::lock_guard lock(mu);
      // Set under mu so that an open about to hang sees it in its check or gets the wake-up that
      // follows.
      shut_down = true;
      for (auto& [id, ep] : endpoints) streams.insert(streams.end(), ep.streams.begin(), ep.streams.end());
    }
    shutdown.request_stop();
    cv.notify_all();
    for (auto& s : streams) s->StopProducer();
  }

  std::shared_ptr<Clock> clock;
  mutable std::mutex mu;
  // Wakes both opens in a hanging step and WaitForStream.
  mutable std::condition_variable cv;
  // The map is sorted by id, so the order of adding is kept separately.
  std::vector<std::string> order;
  std::map<std::string, SimEndpointState> endpoints;
  std::optional<EngineError> create_error;
  std::map<DataFlow, EngineError> enum_error;
  std::map<DataFlow, EngineError> count_error;
  std::map<std::pair<DataFlow, uint32_t>, EngineError> item_error;
  std::optional<std::string> default_capture;
  bool stepped = false;
  const std::shared_ptr<SimTakenSignal> taken = std::make_shared<SimTakenSignal>();
  // Raised by ReleaseHangingOpens. An open hangs while the number is still the one it saw when it
  // picked up its fault.
  uint64_t hang_generation = 0;
  int hanging = 0;  // opens blocked in a hanging step
  bool shut_down = false;
  std::stop_source shutdown;
};

namespace {

// Reader's side of a stream's queue. A reader asks for the next size, gets the buffer and releases
// it; scripted errors come up at their place in the queue.
class SimCaptureClient final : public rp::CaptureClient {
 public:
  explicit SimCaptureClient(std::shared_ptr<SimStreamState> s) : s_(std::move(s)) {}

  EngineResult<uint32_t> GetNextPacketSize() override {
    std::unique_lock lock(s_->mu);
    if (s_->invalidated) return EngineFail(rp::kAudclntEDeviceInvalidated);
    if (s_->queue.empty()) return 0u;
    Entry& front = s_->queue.front();
    if (front.is_error) {
      // An error meant for GetBuffer stays queued, and a size of 1 is reported so that the reader
      // goes on to call GetBuffer and meets it there.
      if (front.step == SimCaptureStep::kGetBuffer) return 1u;
      const uint32_t code = front.code;
      // The error is used up by reporting it, so the next call sees what follows.
      s_->queue.pop_front();
      const bool empty = s_->queue.empty();
      // NotifyTaken must run without the stream's lock, hence the early unlock.
      lock.unlock();
      if (empty) NotifyTaken();
      return EngineFail(code);
    }
    // A scripted size is passed on even if it differs from the packet's real frame count.
    if (front.packet.reported_size) return *front.packet.reported_size;
    // A size of 0 means an empty queue, so a packet with no frames reports 1 and still gets
    // fetched.
    return front.packet.frames == 0 ? 1u : front.packet.frames;
  }

  EngineResult<rp::Packet> GetBuffer() override {
    std::unique_lock lock(s_->mu);
    if (s_->invalidated) return EngineFail(rp::kAudclntEDeviceInvalidated);
    if (s_->queue.empty()) return EngineFail(rp::kAudclntEBufferError);
    Entry& front = s_->queue.front();
    // Whatever step the error was queued for, it is returned here if it is in front, so a reader
    // that skips GetNextPacketSize does not miss it.
    if (front.is_error) {
      const uint32_t code = front.code;
      s_->queue.pop_front();
      const bool empty = s_->queue.empty();
      lock.unlock();
      if (empty) NotifyTaken();
      return EngineFail(code);
    }
    s_->buffer_out = true;
    const SimPacket& p = front.packet;
    // The pointer leads into the queued packet. It stays valid while packets are added, because
    // push_back on a deque does not move existing elements, and ends with ReleaseBuffer.
    return rp::Packet{p.null_data ? nullptr : p.data.data(), p.frames, p.flags, p.position};
  }

  EngineResult<void> ReleaseBuffer(uint32_t /*frames*/) override {
    bool empty = false;
    {
      std::lock_guard lock(s_->mu);
      // Releasing without a buffer in hand is refused, so the queue is not popped for a packet the
      // reader never saw. The frame count is ignored and the packet goes as a whole.
      if (!s_->buffer_out) return EngineFail(rp::kAudclntEOutOfOrder);
      s_->buffer_out = false;
      s_->queue.pop_front();
      ++s_->released_packets;
      empty = s_->queue.empty();
    }
    if (empty) NotifyTaken();
    return {};
  }

 private:
  // Called without the stream's lock.
  void NotifyTaken() {
    if (s_->taken) s_->taken->Notify();
  }

  std::shared_ptr<SimStreamState> s_;
};

// One client of an endpoint. It has no stream until Initialize succeeds, and the calls that need
// one fail with "not initialized" before that.
class SimAudioClient final : public rp::AudioClient {
 public:
  SimAudioClient(std::shared_ptr<SimCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}

  // The producer is stopped before the stream is marked released. The state itself lives on in the
  // endpoint's list, where LiveStreams no longer counts it.
  ~SimAudioClient() override {
    if (!state_) return;
    state_->StopProducer();
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    if (state_->taken) state_->taken->Notify();
  }

  EngineResult<MixFormat> GetMixFormat() override {
    if (auto r = core_->Step(id_, SimOpenStep::kGetMixFormat); !r) return EngineFail(r.error());
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    // Checked again after Step, because the endpoint can be removed while a delay or a hang holds
    // the call.
    if (!ep || !ep->present) return EngineFail(rp::kAudclntEDeviceInvalidated);
    return ep->spec.format;
  }

  EngineResult<int64_t> GetDevicePeriod() override {
    if (auto r = core_->Step(id_, SimOpenStep::kGetDevicePeriod); !r) return EngineFail(r.error());
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    if (!ep || !ep->present) return EngineFail(rp::kAudclntEDeviceInvalidated);
    // With the period counted in nanoseconds, this gives units of 100 ns: 10 ms becomes 100000.
    return static_cast<int64_t>(ep->spec.period.count() / 100);
  }

  EngineResult<void> Initialize(uint32_t flags, int64_t buffer_duration, const MixFormat& format) override {
    if (auto r = core_->Step(id_, SimOpenStep::kInitialize); !r) return r;
    if (state_) return EngineFail(rp::kAudclntEAlreadyInitialized);
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    if (!ep || !ep->present) return EngineFail(rp::kAudclntEDeviceInvalidated);
    // Loopback captures what an output device plays, so it is refused on a capture endpoint.
    if ((flags & rp::kStreamFlagsLoopback) && ep->spec.flow != DataFlow::kRender) {
      return EngineFail(rp::kAudclntEWrongEndpointType);
    }
    auto s = std::make_shared<SimStreamState>();
    s->clock = core_->clock;
    s->endpoint_id = id_;
    s->format = format;
    s->period = ep->spec.period;
    // The script is copied, so SetStreamScript affects later streams and leaves this one alone.
    s->script = ep->script;
    s->init_flags = flags;
    s->buffer_duration = buffer_duration;
    // Likewise fixed here: SetStepped does not change streams that already exist.
    s->stepped = core_->stepped;
    s->taken = core_->taken;
    state_ = s;
    ep->streams.push_back(std::move(s));
    // WaitForStream waits for the list to grow.
    core_->cv.notify_all();
    return {};
  }

  EngineResult<std::shared_ptr<rp::CaptureClient>> GetCaptureClient() override {
    if (auto r = core_->Step(id_, SimOpenStep::kGetCaptureClient); !r) return EngineFail(r.error());
    if (!state_) return EngineFail(rp::kAudclntENotInitialized);
    return std::shared_ptr<rp::CaptureClient>(std::make_shared<SimCaptureClient>(state_));
  }

  EngineResult<void> SetEventHandle(std::shared_ptr<rp::CaptureEvent> event) override {
    if (auto r = core_->Step(id_, SimOpenStep::kSetEventHandle); !r) return r;
    if (!state_) return EngineFail(rp::kAudclntENotInitialized);
    // The producer thread and the test's pushes read the event at the same time, so it is replaced
    // under the stream's lock.
    std::lock_guard lock(state_->mu);
    state_->event = std::move(event);
    return {};
  }

  EngineResult<void> Start() override {
    if (auto r = core_->Step(id_, SimOpenStep::kStart); !r) return r;
    if (!state_) return EngineFail(rp::kAudclntENotInitialized);
    bool pending = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->started) return EngineFail(rp::kAudclntENotStopped);
      state_->started = true;
      // Taken before the producer starts, since its first round already compares due times with
      // it.
      state_->t0 = core_->clock->Monotonic();
      pending = !state_->queue.empty();
    }
    state_->StartProducer();
    // Packets pushed before Start may have been signalled before anyone listened, and a stream fed
    // by hand has no producer to signal again.
    if (pending) state_->SignalEvent();
    return {};
  }

  EngineResult<void> Stop() override {
    if (!state_) return EngineFail(rp::kAudclntENotInitialized);
    state_->StopProducer();
    {
      std::lock_guard lock(state_->mu);
      // Queued packets are kept; only the flag changes.
      state_->started = false;
    }
    // A stopped stream counts as taken even with packets queued, so waiters have to check again.
    if (state_->taken) state_->taken->Notify();
    return {};
  }

 private:
  std::shared_ptr<SimCore> core_;
  std::string id_;
  std::shared_ptr<SimStreamState> state_;
};

class SimSessionImpl final : public rp::AudioSession {
 public:
  explicit SimSessionImpl(SimSession s) : s_(s) {}
  EngineResult<bool> IsActive() override { return s_.active; }
  EngineResult<uint32_t> GetProcessId() override { return s_.pid; }

 private:
  SimSession s_;
};

// Works on a copy of the endpoint's sessions from the time of activation; a later SetSessions
// shows up in a newly activated manager.
class SimSessionManager final : public rp::SessionManager {
 public:
  explicit SimSessionManager(std::vector<SimSession> sessions) : sessions_(std::move(sessions)) {}
  EngineResult<std::vector<std::shared_ptr<rp::AudioSession>>> GetSessions() override {
    std::vector<std::shared_ptr<rp::AudioSession>> out;
    for (const auto& s : sessions_) out.push_back(std::make_shared<SimSessionImpl>(s));
    return out;
  }

 private:
  std::vector<SimSession> sessions_;
};

class SimPropertyStore final : public rp::PropertyStore {
 public:
  SimPropertyStore(std::shared_ptr<SimCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}
  EngineResult<std::string> GetFriendlyName() override {
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    // Only an unknown id fails. The name of a removed endpoint can still be read, unlike its
    // format or mute state.
    if (!ep) return EngineFail(rp::kENotFound);
    if (ep->spec.name_error) return EngineFail(*ep->spec.name_error);
    return ep->spec.name;
  }

 private:
  std::shared_ptr<SimCore> core_;
  std::string id_;
};

// Holds only the endpoint's id and looks the endpoint up on each call, so changes made by the
// test, removal among them, show on objects already handed out.
class SimEndpoint final : public rp::Endpoint {
 public:
  SimEndpoint(std::shared_ptr<SimCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}

  EngineResult<std::string> GetId() override {
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    if (ep && ep->spec.id_error) return EngineFail(*ep->spec.id_error);
    return id_;
  }
  EngineResult<std::shared_ptr<rp::PropertyStore>> OpenPropertyStore() override {
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    if (ep && ep->spec.store_error) return EngineFail(*ep->spec.store_error);
    return std::shared_ptr<rp::PropertyStore>(std::make_shared<SimPropertyStore>(core_, id_));
  }
  EngineResult<std::shared_ptr<rp::AudioClient>> ActivateAudioClient() override {
    if (auto r = core_->Step(id_, SimOpenStep::kActivate); !r) return EngineFail(r.error());
    return std::shared_ptr<rp::AudioClient>(std::make_shared<SimAudioClient>(core_, id_));
  }
  EngineResult<std::shared_ptr<rp::SessionManager>> ActivateSessionManager() override {
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    if (!ep || !ep->present) return EngineFail(rp::kAudclntEDeviceInvalidated);
    return std::shared_ptr<rp::SessionManager>(std::make_shared<SimSessionManager>(ep->spec.sessions));
  }
  EngineResult<bool> GetMute() override {
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    if (!ep || !ep->present) return EngineFail(rp::kAudclntEDeviceInvalidated);
    if (ep->spec.mute_error) return EngineFail(*ep->spec.mute_error);
    // The flag lives in the endpoint's spec, so SetMute on one object is seen by others for the
    // same endpoint and by SimAudioEngine::Muted.
    return ep->spec.muted;
  }
  EngineResult<void> SetMute(bool mute) override {
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id_);
    if (!ep || !ep->present) return EngineFail(rp::kAudclntEDeviceInvalidated);
    // One configured error fails both reading and changing the mute state.
    if (ep->spec.mute_error) return EngineFail(*ep->spec.mute_error);
    ep->spec.muted = mute;
    return {};
  }

 private:
  std::shared_ptr<SimCore> core_;
  std::string id_;
};

// The ids are fixed when the list is made, so later additions and removals do not change it. Count
// and item errors are looked up on each call and can still be set afterwards.
class SimCollection final : public rp::EndpointCollection {
 public:
  SimCollection(std::shared_ptr<SimCore> core, DataFlow flow, std::vector<std::string> ids)
      : core_(std::move(core)), flow_(flow), ids_(std::move(ids)) {}
  EngineResult<uint32_t> GetCount() override {
    std::lock_guard lock(core_->mu);
    if (auto it = core_->count_error.find(flow_); it != core_->count_error.end()) return EngineFail(it->second);
    return static_cast<uint32_t>(ids_.size());
  }
  EngineResult<std::shared_ptr<rp::Endpoint>> Item(uint32_t index) override {
    std::lock_guard lock(core_->mu);
    // Checked before the range, so a configured error also applies to an index past the end.
    if (auto it = core_->item_error.find({flow_, index}); it != core_->item_error.end()) {
      return EngineFail(it->second);
    }
    if (index >= ids_.size()) return EngineFail(rp::kEInvalidArg);
    return std::shared_ptr<rp::Endpoint>(std::make_shared<SimEndpoint>(core_, ids_[index]));
  }

 private:
  std::shared_ptr<SimCore> core_;
  DataFlow flow_;
  std::vector<std::string> ids_;
};

class SimEnumerator final : public rp::Enumerator {
 public:
  explicit SimEnumerator(std::shared_ptr<SimCore> core) : core_(std::move(core)) {}
  EngineResult<std::shared_ptr<rp::EndpointCollection>> EnumAudioEndpoints(DataFlow flow) override {
    std::lock_guard lock(core_->mu);
    if (auto it = core_->enum_error.find(flow); it != core_->enum_error.end()) return EngineFail(it->second);
    return std::shared_ptr<rp::EndpointCollection>(
        std::make_shared<SimCollection>(core_, flow, core_->Present(flow)));
  }
  EngineResult<std::shared_ptr<rp::Endpoint>> GetDefaultAudioEndpoint(DataFlow flow) override {
    std::lock_guard lock(core_->mu);
    // The configured default counts only for capture and only while that endpoint is present.
    // Otherwise the first endpoint added for that flow is chosen.
    const auto ids = core_->Present(flow);
    std::string chosen;
    if (flow == DataFlow::kCapture && core_->default_capture &&
        std::find(ids.begin(), ids.end(), *core_->default_capture) != ids.end()) {
      chosen = *core_->default_capture;
    } else if (!ids.empty()) {
      chosen = ids.front();
    } else {
      return EngineFail(rp::kENotFound);
    }
    return std::shared_ptr<rp::Endpoint>(std::make_shared<SimEndpoint>(core_, chosen));
  }

 private:
  std::shared_ptr<SimCore> core_;
};

}  // namespace

// --- SimStream -------------------------------------------------------------

const std::string& SimStream::EndpointId() const { return state_->endpoint_id; }

void SimStream::Push(SimPacket packet) {
  {
    std::lock_guard lock(state_->mu);
    state_->PushLocked(Entry{false, {}, 0, std::move(packet)});
  }
  // Signalled after the lock is released, so a woken reader does not run straight into it.
  state_->SignalEvent();
}

void SimStream::PushError(SimCaptureStep step, uint32_t code) {
  {
    std::lock_guard lock(state_->mu);
    // The error lines up behind the packets already queued and is met once they have been read.
    state_->PushLocked(Entry{true, step, code, {}});
  }
  state_->SignalEvent();
}

void SimStream::PushSignal(uint32_t frames, uint64_t position, uint32_t flags) {
  SimPacket p;
  p.frames = frames;
  p.position = position;
  p.flags = flags;
  // The position doubles as the first frame of the signal: pushing 480 frames at 0 and then 480 at
  // 480 gives an unbroken tone.
  p.data = state_->SignalBytes(static_cast<int64_t>(position), frames);
  Push(std::move(p));
}

uint32_t SimStream::InitFlags() const {
  std::lock_guard lock(state_->mu);
  return state_->init_flags;
}
int64_t SimStream::BufferDuration() const {
  std::lock_guard lock(state_->mu);
  return state_->buffer_duration;
}
bool SimStream::Started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}
bool SimStream::Released() const {
  std::lock_guard lock(state_->mu);
  return state_->released;
}
int64_t SimStream::PacketsProduced() const {
  std::lock_guard lock(state_->mu);
  return state_->produced;
}
int64_t SimStream::PacketsReleased() const {
  std::lock_guard lock(state_->mu);
  return state_->released_packets;
}
size_t SimStream::Queued() const {
  std::lock_guard lock(state_->mu);
  // Counts errors as well, and a packet that the reader has fetched but not released.
  return state_->queue.size();
}

// --- SimAudioEngine --------------------------------------------------------

SimAudioEngine::SimAudioEngine(std::shared_ptr<Clock> clock)
    : core_(std::make_shared<SimCore>(clock ? std::move(clock) : SystemClock())) {}

// Shutdown is needed even though the core is shared, because code stuck in a hanging open keeps
// the core alive itself.
SimAudioEngine::~SimAudioEngine() { core_->Shutdown(); }

EngineResult<std::shared_ptr<rp::Enumerator>> SimAudioEngine::CreateEnumerator() {
  std::lock_guard lock(core_->mu);
  if (core_->create_error) return EngineFail(*core_->create_error);
  return std::shared_ptr<rp::Enumerator>(std::make_shared<SimEnumerator>(core_));
}

// Adding a known id replaces its spec and makes it present again, but keeps its place in the
// order, its script, faults and streams. Streams that were invalidated stay so.
void SimAudioEngine::AddEndpoint(SimEndpointSpec spec) {
  std::lock_guard lock(core_->mu);
  // Copied because spec is moved from below.
  const std::string id = spec.id;
  auto* ep = core_->Find(id);
  if (!ep) {
    core_->order.push_back(id);
    ep = &core_->endpoints[id];
  }
  ep->spec = std::move(spec);
  ep->present = true;
}

void SimAudioEngine::RemoveEndpoint(const std::string& id) {
  std::vector<std::shared_ptr<SimStreamState>> streams;
  {
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id);
    if (!ep) return;
    ep->present = false;
    streams = ep->streams;
  }
  // Done without the core's lock, because Invalidate signals events and joins producer threads.
  for (auto& s : streams) s->Invalidate();
}

void SimAudioEngine::SetFormat(const std::string& id, MixFormat format, bool invalidate_streams) {
  std::vector<std::shared_ptr<SimStreamState>> streams;
  {
    std::lock_guard lock(core_->mu);
    auto* ep = core_->Find(id);
    if (!ep) return;
    // Existing streams keep the format they were initialised with. If they are invalidated, their
    // reader gets an error and has to open again to see the new one.
    ep->spec.format = format;
    if (invalidate_streams) streams = ep->streams;
  }
  for (auto& s : streams) s->Invalidate();
}

void SimAudioEngine::SetSessions(const std::string& id, std::vector<SimSession> sessions) {
  std::lock_guard lock(core_->mu);
  if (auto* ep = core_->Find(id)) ep->spec.sessions = std::move(sessions);
}

bool SimAudioEngine::Muted(const std::string& id) const {
  std::lock_guard lock(core_->mu);
  auto* ep = core_->Find(id);
  return ep && ep->spec.muted;
}

void SimAudioEngine::SetDefaultCapture(const std::string& id) {
  std::lock_guard lock(core_->mu);
  // The id need not exist yet; it is looked up when the default is asked for.
  core_->default_capture = id;
}

void SimAudioEngine::SetStreamScript(const std::string& id, SimStreamScript script) {
  std::lock_guard lock(core_->mu);
  // An unknown id is ignored, so the endpoint has to be added first.
  if (auto* ep = core_->Find(id)) ep->script = std::move(script);
}

void SimAudioEngine::AddOpenFault(const std::string& id, SimOpenFault fault) {
  std::lock_guard lock(core_->mu);
  if (auto* ep = core_->Find(id)) ep->faults.push_back(std::move(fault));
}

void SimAudioEngine::ClearOpenFaults(const std::string& id) {
  std::lock_guard lock(core_->mu);
  if (auto* ep = core_->Find(id)) ep->faults.clear();
}

void SimAudioEngine::ReleaseHangingOpens() {
  {
    std::lock_guard lock(core_->mu);
    // Frees the opens that hang now or have already picked up their fault. Faults stay in the
    // list, so a later open can hang again.
    ++core_->hang_generation;
  }
  core_->cv.notify_all();
}

int SimAudioEngine::HangingOpens() const {
  std::lock_guard lock(core_->mu);
  return core_->hanging;
}

void SimAudioEngine::FailCreateEnumerator(std::optional<EngineError> error) {
  std::lock_guard lock(core_->mu);
  core_->create_error = std::move(error);
}

// An error makes listing this flow fail until it is cleared by passing no value; the other flow is
// not affected.
void SimAudioEngine::FailEnumeration(DataFlow flow, std::optional<EngineError> error) {
  std::lock_guard lock(core_->mu);
  if (error) {
    core_->enum_error[flow] = *error;
  } else {
    core_->enum_error.erase(flow);
  }
}

void SimAudioEngine::FailCount(DataFlow flow, std::optional<EngineError> error) {
  std::lock_guard lock(core_->mu);
  if (error) {
    core_->count_error[flow] = *error;
  } else {
    core_->count_error.erase(flow);
  }
}

void SimAudioEngine::FailItem(DataFlow flow, uint32_t index, std::optional<EngineError> error) {
  std::lock_guard lock(core_->mu);
  if (error) {
    core_->item_error[{flow, index}] = *error;
  } else {
    core_->item_error.erase({flow, index});
  }
}

// In the order of their Initialize calls, with released and invalidated streams included.
std::vector<SimStream> SimAudioEngine::Streams(const std::string& id) const {
  std::lock_guard lock(core_->mu);
  std::vector<SimStream> out;
  if (auto* ep = core_->Find(id)) {
    for (const auto& s : ep->streams) out.emplace_back(s);
  }
  return out;
}

// n counts from 1 over all streams the endpoint ever had, so n = 2 waits for the first reopening.
// The timeout runs in real time, not on the engine's clock.
std::optional<SimStream> SimAudioEngine::WaitForStream(const std::string& id, size_t n,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mu);
  const bool ok = core_->cv.wait_for(lock, timeout, [&] {
    auto* ep = core_->Find(id);
    return ep && ep->streams.size() >= n;
  });
  if (!ok || n == 0) return std::nullopt;
  // The lock is held again after the wait, so the list cannot change before the handle is made.
  return SimStream(core_->Find(id)->streams[n - 1]);
}

int SimAudioEngine::LiveStreams(const std::string& id) const {
  std::vector<std::shared_ptr<SimStreamState>> streams;
  {
    std::lock_guard lock(core_->mu);
    if (auto* ep = core_->Find(id)) streams = ep->streams;
  }
  int live = 0;
  for (auto& s : streams) {
    std::lock_guard lock(s->mu);
    // An invalidated stream counts as live until its client is destroyed.
    if (!s->released) ++live;
  }
  return live;
}

void SimAudioEngine::SetStepped(bool stepped) {
  std::lock_guard lock(core_->mu);
  core_->stepped = stepped;
}

int SimAudioEngine::ProduceDue() {
  std::vector<std::shared_ptr<SimStreamState>> streams;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& id : core_->order) {
      const auto& ep = core_->endpoints.at(id);
      streams.insert(streams.end(), ep.streams.begin(), ep.streams.end());
    }
  }
  // Read once, so all streams are judged against the same moment.
  const Duration now = core_->clock->Monotonic();
  int queued = 0;
  // Every packet is queued before any is signalled, and an event that
  // several streams share is signalled once: as an audio service that hands
  // out the packets of one period together.
  std::vector<std::shared_ptr<rp::CaptureEvent>> events;
  for (auto& s : streams) {
    const int n = s->ProduceStepped(now);
    if (n == 0) continue;
    queued += n;
    // A stream without an event has its packets queued but nobody to signal.
    if (auto e = s->Event(); e && std::find(events.begin(), events.end(), e) == events.end()) events.push_back(e);
  }
  for (auto& e : events) e->Signal();
  return queued;
}

// Lets a stepped test move its clock only after the readers have caught up. The result is false if
// entries are still queued when the time is up.
bool SimAudioEngine::WaitTaken(std::chrono::milliseconds timeout) const {
  // Runs with taken.mu held and takes the core's lock and then each stream's. The list is gathered
  // anew each time, so streams opened during the wait are included.
  auto all = [&] {
    std::vector<std::shared_ptr<SimStreamState>> streams;
    {
      std::lock_guard lock(core_->mu);
      for (const auto& [id, ep] : core_->endpoints) streams.insert(streams.end(), ep.streams.begin(), ep.streams.end());
    }
    return std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s->Taken(); });
  };
  SimTakenSignal& taken = *core_->taken;
  std::unique_lock lock(taken.mu);
  // Raised under the lock before the first check, so a Notify that comes after the check finds a
  // waiter to wake.
  ++taken.waiters;
  const bool ok = taken.cv.wait_for(lock, timeout, all);
  --taken.waiters;
  return ok;
}

EngineError SimAudioEngine::AccessDenied() { return EngineError::FromCode(rp::kEAccessDenied); }

// The same code as AccessDenied with a Russian message, so a caller that goes by the English text
// instead of the code would not recognise it.
EngineError SimAudioEngine::AccessDeniedRussian() {
  return EngineError{rp::kEAccessDenied, "Отказано в доступе."};
}

EngineError SimAudioEngine::DeviceInUse() { return EngineError::FromCode(rp::kAudclntEDeviceInUse); }

EngineError SimAudioEngine::Other(uint32_t code) { return EngineError::FromCode(code); }

}  // namespace qv::testing
