#include "recorder/platform/pulse/pulse_engine.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace qv::recorder::platform::pulse {

namespace {

constexpr auto kOperationTimeout = std::chrono::seconds(5);
constexpr int64_t kDevicePeriod100ns = 100000;  // 10 ms
// What the server sends at once once a stream is dated: several device
// periods, so the client library's thread wakes once for every few packets
// of a stream. The layers above still get packets of one device period.
// Not more: a source that follows the fragment (a null source does, as a
// device may; a null sink's monitor stops at 50 ms) hands its audio over up
// to a fragment later than during the stream's first reads, and the
// listener's drift rule (50 ms) takes that growth for a drifting device
// clock: 100 ms fragments made it fire at 82-91 ms on every stream and
// restart them.
constexpr int64_t kReadFragment100ns = 400000;  // 40 ms
constexpr size_t kMaxQueuedPackets = 1000;
// How long a stream's first packets wait for more reads to date them by.
// Until then the server sends one device period at a time: the more reads,
// the closer the earliest one comes to its audio.
constexpr auto kFirstReadsWait = std::chrono::milliseconds(60);

// The system-form text of a server error, with the server's own reason.
EngineError MapPulseError(int pa_error) {
  uint32_t code = kEFail;
  switch (pa_error) {
    case PA_ERR_ACCESS:
      code = kEAccessDenied;
      break;
    case PA_ERR_BUSY:
      code = kAudclntEDeviceInUse;
      break;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      code = kAudclntEDeviceInvalidated;
      break;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_BADSTATE:
      code = kAudclntEServiceNotRunning;
      break;
    case PA_ERR_NOTSUPPORTED:
      code = kAudclntEUnsupportedFormat;
      break;
    default:
      break;
  }
  return EngineError{code, SystemMessage(code) + " (" + pa_strerror(pa_error) + ")"};
}

EngineError ServerGone() {
  return EngineError{kAudclntEServiceNotRunning, SystemMessage(kAudclntEServiceNotRunning) + " (server gone)"};
}

uint32_t ParsePid(const pa_proplist* props) {
  const char* pid = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!pid) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(pid, &end, 10);
  return end && *end == '\0' ? static_cast<uint32_t>(v) : 0;
}

struct SourceRec {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  bool monitor = false;
  pa_sample_spec spec{};
  bool mute = false;
};

struct SinkRec {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::string monitor_source;
  pa_sample_spec spec{};
};

struct SourceOutputRec {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t source = PA_INVALID_INDEX;
  uint32_t pid = 0;
  bool corked = false;
};

// What the engine holds of one kind of server object. The server's change
// events keep it current: a removal drops the entry, a new or changed entry
// is asked for by its index. A query waits for those answers, so it never
// reads an entry older than the last event received.
template <typename Rec>
struct CachedList {
  std::vector<Rec> items;  // in index order, as the server lists them
  bool valid = false;      // false: the next query lists them all afresh
  int pending = 0;         // single-entry queries still on their way
};

// libpulse's queries of one kind of object and the conversion of its
// entries.
template <typename R, typename I>
struct ObjectKind {
  using Rec = R;
  using Info = I;
  using InfoCallback = void (*)(pa_context*, const Info*, int, void*);
  using ListQuery = pa_operation* (*)(pa_context*, InfoCallback, void*);
  using IndexQuery = pa_operation* (*)(pa_context*, uint32_t, InfoCallback, void*);
};

struct SourceKind : ObjectKind<SourceRec, pa_source_info> {
  static constexpr ListQuery kList = pa_context_get_source_info_list;
  static constexpr IndexQuery kByIndex = pa_context_get_source_info_by_index;
  static Rec Convert(const Info& i) {
    return SourceRec{i.index, i.name ? i.name : "", i.description ? i.description : "",
                     i.monitor_of_sink != PA_INVALID_INDEX, i.sample_spec, i.mute != 0};
  }
};

struct SinkKind : ObjectKind<SinkRec, pa_sink_info> {
  static constexpr ListQuery kList = pa_context_get_sink_info_list;
  static constexpr IndexQuery kByIndex = pa_context_get_sink_info_by_index;
  static Rec Convert(const Info& i) {
    return SinkRec{i.index, i.name ? i.name : "", i.description ? i.description : "",
                   i.monitor_source_name ? i.monitor_source_name : "", i.sample_spec};
  }
};

struct SourceOutputKind : ObjectKind<SourceOutputRec, pa_source_output_info> {
  static constexpr ListQuery kList = pa_context_get_source_output_info_list;
  static constexpr IndexQuery kByIndex = pa_context_get_source_output_info;
  static Rec Convert(const Info& i) { return SourceOutputRec{i.index, i.source, ParsePid(i.proplist), i.corked != 0}; }
};

// Puts `rec` in its place by index, replacing the entry it renews.
template <typename Rec>
void Upsert(std::vector<Rec>& items, Rec rec) {
  auto it = std::lower_bound(items.begin(), items.end(), rec.index,
                             [](const Rec& r, uint32_t index) { return r.index < index; });
  if (it != items.end() && it->index == rec.index) {
    *it = std::move(rec);
  } else {
    items.insert(it, std::move(rec));
  }
}

template <typename Rec>
void Erase(std::vector<Rec>& items, uint32_t index) {
  std::erase_if(items, [index](const Rec& r) { return r.index == index; });
}

// What an endpoint is on the server.
struct Target {
  DataFlow flow = DataFlow::kCapture;
  std::string name;         // source or sink name
  std::string description;  // friendly name
  std::string record_from;  // the source a stream records from (the monitor for a sink)
  pa_sample_spec spec{};
};

// Real-time scheduling for the calling thread where the system grants it
// (limits or capabilities); otherwise it stays as it is.
void RaisePriority() {
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO));
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Holds a lock on the threaded mainloop.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(ml_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

}  // namespace

EngineError PulseErrorToEngineError(int pa_error) { return MapPulseError(pa_error); }

// The connection: one threaded mainloop and one context (renewed when lost).
class PulseCore {
 public:
  explicit PulseCore(PulseEngineOptions options) : options_(std::move(options)) {
    ml_ = pa_threaded_mainloop_new();
    if (ml_ && pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
    if (ml_) {
      // Every captured packet passes through the mainloop's thread, and it
      // dates them: it gets the capture threads' scheduling.
      MainloopLock lock(ml_);
      pa_mainloop_api_once(pa_threaded_mainloop_get_api(ml_), [](pa_mainloop_api*, void*) { RaisePriority(); },
                           nullptr);
    }
  }

  ~PulseCore() {
    if (!ml_) return;
    {
      MainloopLock lock(ml_);
      DropContextLocked();
    }
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  pa_threaded_mainloop* Mainloop() const { return ml_; }

  // Called with the mainloop lock held.
  pa_context* ContextLocked() const { return ctx_; }

  bool ContextGoodLocked() const {
    return ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) &&
           pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  // Waits (mainloop lock held) until `done` or the time-out.
  bool WaitLocked(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                      kOperationTimeout)) {
    struct Guard {
      bool fired = false;
      pa_threaded_mainloop* ml = nullptr;
    } guard{false, ml_};
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout.count()) * 1000);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
    pa_time_event* ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* g = static_cast<Guard*>(userdata);
          g->fired = true;
          pa_threaded_mainloop_signal(g->ml, 0);
        },
        &guard);
    while (!done() && !guard.fired) pa_threaded_mainloop_wait(ml_);
    api->time_free(ev);
    return done();
  }

  // Runs an introspection operation (mainloop lock held) and waits for it.
  EngineResult<void> RunOperationLocked(pa_operation* op) {
    if (!op) return EngineFail(ctx_ ? MapPulseError(pa_context_errno(ctx_)) : ServerGone());
    const bool done = WaitLocked([&] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !ContextGoodLocked();
    });
    const bool finished = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ContextGoodLocked()) return EngineFail(ServerGone());
    if (!done || !finished) return EngineFail(MapPulseError(PA_ERR_TIMEOUT));
    return {};
  }

  // Connects when there is no good connection (mainloop lock held).
  EngineResult<void> EnsureConnectedLocked() {
    if (!ml_) return EngineFail(EngineError{kEFail, SystemMessage(kEFail) + " (no mainloop)"});
    if (ContextGoodLocked()) return {};
    DropContextLocked();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), options_.client_name.c_str());
    if (!ctx_) return EngineFail(kEOutOfMemory);
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); },
        ml_);
    const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
    if (pa_context_connect(ctx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const EngineError err = MapPulseError(pa_context_errno(ctx_));
      DropContextLocked();
      return EngineFail(err);
    }
    WaitLocked([&] {
      const auto st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      const int errno_value = pa_context_errno(ctx_);
      DropContextLocked();
      return EngineFail(MapPulseError(errno_value ? errno_value : PA_ERR_CONNECTIONREFUSED));
    }
    SubscribeLocked();
    return {};
  }

  // The error of a query the server answered with a failure (mainloop lock
  // held). A list cut short by an error is never taken as the whole list.
  EngineError ListFailure() const {
    const int err = ctx_ ? pa_context_errno(ctx_) : PA_ERR_CONNECTIONTERMINATED;
    return MapPulseError(err != PA_OK ? err : PA_ERR_UNKNOWN);
  }

  // Every entry of one kind (mainloop lock held): what the engine holds,
  // once the answers to the events received so far are in; listed afresh
  // when it holds nothing trustworthy. A listing that the server ends with
  // an error fails as a whole: a partial list would make the missing devices
  // look unplugged.
  template <typename Kind>
  EngineResult<std::vector<typename Kind::Rec>> ListLocked() {
    using Rec = typename Kind::Rec;
    using Info = typename Kind::Info;
    auto& list = ListOf<Kind>();
    if (auto r = SettleLocked(list.valid, list.pending); !r) return EngineFail(r.error());
    if (list.valid) return list.items;
    struct Ctx {
      PulseCore* core;
      std::vector<Rec> out;
      bool failed = false;
    } c{this, {}};
    auto* op = Kind::kList(
        ctx_,
        [](pa_context*, const Info* i, int eol, void* userdata) {
          auto* c = static_cast<Ctx*>(userdata);
          if (eol == 0 && i) c->out.push_back(Kind::Convert(*i));
          if (eol < 0) c->failed = true;
          // Taken over here, before any event that follows this answer is
          // dispatched.
          if (eol > 0 && c->core->subscribed_) {
            auto& l = c->core->template ListOf<Kind>();
            l.items = c->out;
            l.valid = true;
          }
          if (eol != 0) pa_threaded_mainloop_signal(c->core->ml_, 0);
        },
        &c);
    if (auto r = RunOperationLocked(op); !r) return EngineFail(r.error());
    if (c.failed) return EngineFail(ListFailure());
    return std::move(c.out);
  }

  EngineResult<std::vector<SourceRec>> SourcesLocked() { return ListLocked<SourceKind>(); }
  EngineResult<std::vector<SinkRec>> SinksLocked() { return ListLocked<SinkKind>(); }
  EngineResult<std::vector<SourceOutputRec>> SourceOutputsLocked() { return ListLocked<SourceOutputKind>(); }

  // The server's default source (mainloop lock held), held like the lists.
  EngineResult<std::string> DefaultSourceLocked() {
    if (auto r = SettleLocked(server_.valid, server_.pending); !r) return EngineFail(r.error());
    if (server_.valid) return server_.default_source;
    struct Ctx {
      PulseCore* core;
      std::string name;
      bool failed = false;
    } c{this, {}};
    auto* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* userdata) {
          auto* c = static_cast<Ctx*>(userdata);
          if (!i) c->failed = true;
          if (i && i->default_source_name) c->name = i->default_source_name;
          if (i && c->core->subscribed_) {
            c->core->server_.default_source = c->name;
            c->core->server_.valid = true;
          }
          pa_threaded_mainloop_signal(c->core->ml_, 0);
        },
        &c);
    if (auto r = RunOperationLocked(op); !r) return EngineFail(r.error());
    if (c.failed) return EngineFail(ListFailure());
    return std::move(c.name);
  }

  // On the answer to a change made through this connection (mainloop
  // thread): the change's event may come later, so the sources are listed
  // afresh.
  void SourcesChangedLocked() { sources_.valid = false; }

 private:
  struct ServerInfo {
    std::string default_source;
    bool valid = false;
    int pending = 0;
  };

  template <typename Kind>
  CachedList<typename Kind::Rec>& ListOf() {
    if constexpr (std::is_same_v<Kind, SourceKind>) {
      return sources_;
    } else if constexpr (std::is_same_v<Kind, SinkKind>) {
      return sinks_;
    } else {
      return source_outputs_;
    }
  }

  // Waits (mainloop lock held) until the answers to the events received so
  // far are in, or what is held stops being trustworthy.
  EngineResult<void> SettleLocked(const bool& valid, const int& pending) {
    if (!valid || pending == 0) return {};
    const bool settled = WaitLocked([&] { return !valid || pending == 0 || !ContextGoodLocked(); });
    if (!ContextGoodLocked()) return EngineFail(ServerGone());
    if (!settled) return EngineFail(MapPulseError(PA_ERR_TIMEOUT));
    return {};
  }

  void ForgetAllLocked() {
    sources_ = {};
    sinks_ = {};
    source_outputs_ = {};
    server_ = {};
  }

  // Asks for the server's change events of the objects the engine holds. The
  // server takes the request before any query sent after it, so every change
  // after a listing's answer comes as an event.
  void SubscribeLocked() {
    subscribed_ = false;
    pa_context_set_subscribe_callback(ctx_, &PulseCore::OnEvent, this);
    constexpr auto kMask =
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
    pa_operation* op = pa_context_subscribe(
        ctx_, kMask,
        [](pa_context*, int success, void* userdata) {
          auto* self = static_cast<PulseCore*>(userdata);
          if (success) return;
          self->subscribed_ = false;
          self->ForgetAllLocked();
        },
        this);
    if (!op) return;
    pa_operation_unref(op);
    subscribed_ = true;
  }

  // Mainloop thread.
  static void OnEvent(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* userdata) {
    auto* self = static_cast<PulseCore*>(userdata);
    switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        self->ApplyEventLocked<SourceKind>(t, index);
        break;
      case PA_SUBSCRIPTION_EVENT_SINK:
        self->ApplyEventLocked<SinkKind>(t, index);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        self->ApplyEventLocked<SourceOutputKind>(t, index);
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        self->RefreshServerLocked();
        break;
      default:
        break;
    }
  }

  template <typename Kind>
  void ApplyEventLocked(pa_subscription_event_type_t t, uint32_t index) {
    auto& list = ListOf<Kind>();
    if (!list.valid) return;  // the next query lists them afresh
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      Erase(list.items, index);
      return;
    }
    pa_operation* op = Kind::kByIndex(ctx_, index, &PulseCore::OnEntry<Kind>, this);
    if (!op) {
      list.valid = false;
      return;
    }
    pa_operation_unref(op);
    ++list.pending;
  }

  // Mainloop thread: the answer to an event's query.
  template <typename Kind>
  static void OnEntry(pa_context*, const typename Kind::Info* i, int eol, void* userdata) {
    auto* self = static_cast<PulseCore*>(userdata);
    auto& list = self->ListOf<Kind>();
    if (eol == 0) {
      if (i) Upsert(list.items, Kind::Convert(*i));
      return;
    }
    --list.pending;
    // Gone again before it could be read, or an error: listed afresh.
    if (eol < 0) list.valid = false;
    pa_threaded_mainloop_signal(self->ml_, 0);
  }

  void RefreshServerLocked() {
    if (!server_.valid) return;
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* userdata) {
          auto* self = static_cast<PulseCore*>(userdata);
          --self->server_.pending;
          if (i) {
            self->server_.default_source = i->default_source_name ? i->default_source_name : "";
          } else {
            self->server_.valid = false;
          }
          pa_threaded_mainloop_signal(self->ml_, 0);
        },
        this);
    if (!op) {
      server_.valid = false;
      return;
    }
    pa_operation_unref(op);
    ++server_.pending;
  }

  // Answers still on their way are cancelled with the context, so what is
  // held goes with it.
  void DropContextLocked() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
    subscribed_ = false;
    ForgetAllLocked();
  }

  PulseEngineOptions options_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  // Under the mainloop lock: whether the server sends this connection its
  // change events, and what the engine holds of its objects.
  bool subscribed_ = false;
  CachedList<SourceRec> sources_;
  CachedList<SinkRec> sinks_;
  CachedList<SourceOutputRec> source_outputs_;
  ServerInfo server_;
};

namespace {

std::string EndpointId(DataFlow flow, const std::string& name) {
  return std::string(flow == DataFlow::kCapture ? kCaptureIdPrefix : kRenderIdPrefix) + name;
}

MixFormat FormatOf(const pa_sample_spec& spec) {
  return MixFormat::Make(kWaveFormatIeeeFloat, 32, spec.channels, spec.rate);
}

struct QueuedPacket {
  std::vector<uint8_t> data;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t position = 0;
};

// The packets waiting for the capture thread, oldest first, in slots that
// keep their buffers when taken: once the ring has grown to what the reader
// lets wait, queueing a packet allocates nothing. A slot moves (its buffer
// does not) only when the ring grows.
class PacketRing {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  QueuedPacket& front() { return slots_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  // A new slot at the back, holding whatever it held last.
  QueuedPacket& push_back() {
    if (count_ == slots_.size()) Grow();
    QueuedPacket& p = slots_[(head_ + count_) % slots_.size()];
    ++count_;
    return p;
  }

 private:
  void Grow() {
    std::vector<QueuedPacket> grown(std::max<size_t>(8, slots_.size() * 2));
    for (size_t i = 0; i < slots_.size(); ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::vector<QueuedPacket> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// One recording stream and the packets it has received.
struct StreamState {
  std::shared_ptr<PulseCore> core;
  pa_stream* stream = nullptr;  // under the mainloop lock
  size_t frame_bytes = 4;
  uint32_t rate = 48000;
  uint32_t period_frames = 480;  // the most frames a packet holds
  // Mainloop thread only: the buffer attributes once the first reads are
  // in, and whether the stream has them yet.
  pa_buffer_attr steady_attr{};
  bool steady = false;

  std::mutex mu;  // guards what follows
  PacketRing queue;
  std::shared_ptr<CaptureEvent> event;
  std::optional<EngineError> failure;
  uint64_t position = 0;
  bool pending_discontinuity = false;
  bool buffer_out = false;
  // When the stream's frame 0 was captured: of every read, the arrival time
  // less the duration of everything received by then. A read can only come
  // after its audio, and a read held up by the scheduler or by a burst on
  // its way only gives a later time, so the earliest is the closest.
  std::optional<std::chrono::steady_clock::time_point> anchor;
  std::optional<std::chrono::steady_clock::time_point> first_arrival;
  // Whether the first reads have dated the stream (kFirstReadsWait after
  // the first arrival): until then its packets are held back.
  bool first_reads_dated = false;

  void Signal() {
    std::shared_ptr<CaptureEvent> e;
    {
      std::lock_guard lock(mu);
      e = event;
    }
    if (e) e->Signal();
  }

  std::chrono::steady_clock::duration FramesToDuration(uint64_t frames) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / rate));
  }

  // Under mu: when the frame before `position` was captured.
  std::chrono::steady_clock::time_point CapturedBy(uint64_t position) const {
    return *anchor + FramesToDuration(position);
  }

  // Under mu: queues `frames` frames from `data` as packets of at most one
  // device period, each at its own device position.
  void QueueLocked(const uint8_t* data, uint64_t frames) {
    while (frames > 0) {
      const uint64_t n = std::min<uint64_t>(frames, period_frames);
      uint32_t flags = 0;
      if (pending_discontinuity) flags |= kBufferFlagsDataDiscontinuity;
      pending_discontinuity = false;
      if (queue.size() >= kMaxQueuedPackets && !buffer_out) {
        // Nobody reads: drop the oldest rather than grow without bound.
        queue.pop_front();
        flags |= kBufferFlagsDataDiscontinuity;
      }
      QueuedPacket& p = queue.push_back();
      p.data.assign(data, data + n * frame_bytes);
      p.frames = static_cast<uint32_t>(n);
      p.flags = flags;
      p.position = position;
      position += n;
      data += n * frame_bytes;
      frames -= n;
    }
  }

  // Mainloop thread: moves the `nbytes` readable (every fragment the client
  // library holds for the stream) into the queue, cut into packets of a
  // device period, and moves the anchor back when this read came sooner
  // after its audio than any before. One lock of the queue for the whole
  // read, and no call to the library past the last fragment.
  static void OnRead(pa_stream* s, size_t nbytes, void* userdata) {
    auto* self = static_cast<StreamState*>(userdata);
    const auto arrived = std::chrono::steady_clock::now();
    std::shared_ptr<CaptureEvent> event;
    bool dated = false;
    {
      std::lock_guard lock(self->mu);
      bool any = false;
      while (nbytes > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
        const uint64_t frames = bytes / self->frame_bytes;
        if (!data) {
          // A hole: the frames are gone, the position moves past them.
          self->position += frames;
          self->pending_discontinuity = true;
        } else if (frames > 0) {
          self->QueueLocked(static_cast<const uint8_t*>(data), frames);
          any = true;
        }
        pa_stream_drop(s);
        nbytes -= std::min(nbytes, bytes);
      }
      const auto candidate = arrived - self->FramesToDuration(self->position);
      if (!self->anchor || candidate < *self->anchor) self->anchor = candidate;
      if (any && !self->first_arrival) self->first_arrival = arrived;
      dated = self->first_arrival && arrived - *self->first_arrival >= kFirstReadsWait;
      if (any) event = self->event;
    }
    if (dated && !self->steady) {
      self->steady = true;
      if (pa_operation* op = pa_stream_set_buffer_attr(s, &self->steady_attr, nullptr, nullptr)) {
        pa_operation_unref(op);
      }
    }
    if (event) event->Signal();
  }

  static void OnOverflow(pa_stream*, void* userdata) {
    auto* self = static_cast<StreamState*>(userdata);
    std::lock_guard lock(self->mu);
    self->pending_discontinuity = true;
  }

  static void OnState(pa_stream* s, void* userdata) {
    auto* self = static_cast<StreamState*>(userdata);
    const auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      pa_context* ctx = pa_stream_get_context(s);
      const bool server_gone = !ctx || pa_context_get_state(ctx) != PA_CONTEXT_READY;
      {
        std::lock_guard lock(self->mu);
        if (!self->failure) {
          self->failure = server_gone ? ServerGone() : EngineError::FromCode(kAudclntEDeviceInvalidated);
        }
      }
      self->Signal();
    }
    pa_threaded_mainloop_signal(self->core->Mainloop(), 0);
  }
};

class PulseCaptureClient final : public CaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}

  EngineResult<uint32_t> GetNextPacketSize() override {
    std::lock_guard lock(s_->mu);
    // The first packets wait a few reads, whose arrivals date the stream's
    // start better than the first one alone (the device's place on the
    // timeline comes from its first packet).
    if (!s_->queue.empty() && !s_->first_reads_dated) {
      if (std::chrono::steady_clock::now() - *s_->first_arrival < kFirstReadsWait) return 0u;
      s_->first_reads_dated = true;
    }
    if (!s_->queue.empty()) return s_->queue.front().frames;
    if (s_->failure) return EngineFail(*s_->failure);
    return 0u;
  }

  EngineResult<Packet> GetBuffer() override {
    std::lock_guard lock(s_->mu);
    if (s_->queue.empty()) {
      if (s_->failure) return EngineFail(*s_->failure);
      return EngineFail(kAudclntEBufferError);
    }
    s_->buffer_out = true;
    const QueuedPacket& p = s_->queue.front();
    return Packet{p.data.data(), p.frames, p.flags, p.position, s_->CapturedBy(p.position + p.frames)};
  }

  EngineResult<void> ReleaseBuffer(uint32_t /*frames*/) override {
    std::lock_guard lock(s_->mu);
    if (!s_->buffer_out) return EngineFail(kAudclntEOutOfOrder);
    s_->buffer_out = false;
    s_->queue.pop_front();
    return {};
  }

 private:
  std::shared_ptr<StreamState> s_;
};

class PulseAudioClient final : public AudioClient {
 public:
  PulseAudioClient(std::shared_ptr<PulseCore> core, Target target) : core_(std::move(core)), target_(std::move(target)) {}

  ~PulseAudioClient() override {
    if (!state_) return;
    MainloopLock lock(core_->Mainloop());
    if (state_->stream) {
      pa_stream_set_read_callback(state_->stream, nullptr, nullptr);
      pa_stream_set_overflow_callback(state_->stream, nullptr, nullptr);
      pa_stream_set_state_callback(state_->stream, nullptr, nullptr);
      pa_stream_disconnect(state_->stream);
      pa_stream_unref(state_->stream);
      state_->stream = nullptr;
    }
  }

  EngineResult<MixFormat> GetMixFormat() override { return FormatOf(target_.spec); }

  EngineResult<int64_t> GetDevicePeriod() override { return kDevicePeriod100ns; }

  EngineResult<void> Initialize(uint32_t flags, int64_t buffer_duration, const MixFormat& format) override {
    if (state_) return EngineFail(kAudclntEAlreadyInitialized);
    if ((flags & kStreamFlagsLoopback) && target_.flow != DataFlow::kRender) {
      return EngineFail(kAudclntEWrongEndpointType);
    }
    if (format.format_tag != kWaveFormatIeeeFloat || format.bits_per_sample != 32 || format.channels == 0 ||
        format.channels > PA_CHANNELS_MAX) {
      return EngineFail(kAudclntEUnsupportedFormat);
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.sample_rate, static_cast<uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&spec)) return EngineFail(kAudclntEUnsupportedFormat);

    MainloopLock lock(core_->Mainloop());
    if (auto r = core_->EnsureConnectedLocked(); !r) return r;
    auto state = std::make_shared<StreamState>();
    state->core = core_;
    state->frame_bytes = pa_frame_size(&spec);
    state->rate = spec.rate;
    state->period_frames = std::max<uint32_t>(
        1, static_cast<uint32_t>(static_cast<uint64_t>(spec.rate) * kDevicePeriod100ns / 10000000));
    pa_stream* s = pa_stream_new(core_->ContextLocked(), "Quorvane capture", &spec, nullptr);
    if (!s) return EngineFail(MapPulseError(pa_context_errno(core_->ContextLocked())));
    state->stream = s;
    pa_stream_set_state_callback(s, &StreamState::OnState, state.get());
    pa_stream_set_read_callback(s, &StreamState::OnRead, state.get());
    pa_stream_set_overflow_callback(s, &StreamState::OnOverflow, state.get());

    const auto fragment = [&spec](int64_t duration100ns) {
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(duration100ns / 10), &spec));
      return attr;
    };
    const int64_t period = buffer_duration > 0 ? buffer_duration : kDevicePeriod100ns;
    pa_buffer_attr attr = fragment(period);
    state->steady_attr = fragment(std::max(period, kReadFragment100ns));
    // A stream stays on its device: when the device goes, the stream fails
    // instead of moving to another one.
    const auto stream_flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                             PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, target_.record_from.c_str(), &attr, stream_flags) < 0) {
      const EngineError err = MapPulseError(pa_context_errno(core_->ContextLocked()));
      Drop(state);
      return EngineFail(err);
    }
    core_->WaitLocked([&] {
      const auto st = pa_stream_get_state(s);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (pa_stream_get_state(s) != PA_STREAM_READY) {
      const bool gone = !core_->ContextGoodLocked();
      const int err = pa_context_errno(core_->ContextLocked());
      Drop(state);
      if (gone) return EngineFail(ServerGone());
      return EngineFail(MapPulseError(err ? err : PA_ERR_TIMEOUT));
    }
    {
      std::lock_guard slock(state->mu);
      state->failure.reset();
    }
    state_ = std::move(state);
    return {};
  }

  EngineResult<std::shared_ptr<CaptureClient>> GetCaptureClient() override {
    if (!state_) return EngineFail(kAudclntENotInitialized);
    return std::shared_ptr<CaptureClient>(std::make_shared<PulseCaptureClient>(state_));
  }

  EngineResult<void> SetEventHandle(std::shared_ptr<CaptureEvent> event) override {
    if (!state_) return EngineFail(kAudclntENotInitialized);
    std::lock_guard lock(state_->mu);
    state_->event = std::move(event);
    return {};
  }

  EngineResult<void> Start() override { return Cork(false); }
  EngineResult<void> Stop() override { return Cork(true); }

 private:
  // Mainloop lock held.
  static void Drop(const std::shared_ptr<StreamState>& state) {
    if (!state->stream) return;
    pa_stream_set_read_callback(state->stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(state->stream, nullptr, nullptr);
    pa_stream_set_state_callback(state->stream, nullptr, nullptr);
    pa_stream_disconnect(state->stream);
    pa_stream_unref(state->stream);
    state->stream = nullptr;
  }

  EngineResult<void> Cork(bool cork) {
    if (!state_) return EngineFail(kAudclntENotInitialized);
    MainloopLock lock(core_->Mainloop());
    if (!state_->stream || pa_stream_get_state(state_->stream) != PA_STREAM_READY) {
      std::lock_guard slock(state_->mu);
      return EngineFail(state_->failure ? *state_->failure : EngineError::FromCode(kAudclntEDeviceInvalidated));
    }
    struct Ctx {
      pa_threaded_mainloop* ml;
    } c{core_->Mainloop()};
    pa_operation* op = pa_stream_cork(
        state_->stream, cork ? 1 : 0,
        [](pa_stream*, int, void* userdata) { pa_threaded_mainloop_signal(static_cast<Ctx*>(userdata)->ml, 0); },
        &c);
    return core_->RunOperationLocked(op);
  }

  std::shared_ptr<PulseCore> core_;
  Target target_;
  std::shared_ptr<StreamState> state_;
};

class PulseSession final : public AudioSession {
 public:
  explicit PulseSession(SourceOutputRec r) : r_(r) {}
  EngineResult<bool> IsActive() override { return !r_.corked; }
  EngineResult<uint32_t> GetProcessId() override { return r_.pid; }

 private:
  SourceOutputRec r_;
};

class PulseSessionManager final : public SessionManager {
 public:
  PulseSessionManager(std::shared_ptr<PulseCore> core, Target target) : core_(std::move(core)), target_(std::move(target)) {}

  EngineResult<std::vector<std::shared_ptr<AudioSession>>> GetSessions() override {
    MainloopLock lock(core_->Mainloop());
    if (auto r = core_->EnsureConnectedLocked(); !r) return EngineFail(r.error());
    auto sources = core_->SourcesLocked();
    if (!sources) return EngineFail(sources.error());
    uint32_t index = PA_INVALID_INDEX;
    for (const auto& s : *sources) {
      if (s.name == target_.record_from) index = s.index;
    }
    if (index == PA_INVALID_INDEX) return EngineFail(kAudclntEDeviceInvalidated);
    auto outputs = core_->SourceOutputsLocked();
    if (!outputs) return EngineFail(outputs.error());
    std::vector<std::shared_ptr<AudioSession>> out;
    for (const auto& o : *outputs) {
      if (o.source == index) out.push_back(std::make_shared<PulseSession>(o));
    }
    return out;
  }

 private:
  std::shared_ptr<PulseCore> core_;
  Target target_;
};

class PulsePropertyStore final : public PropertyStore {
 public:
  explicit PulsePropertyStore(std::string name) : name_(std::move(name)) {}
  EngineResult<std::string> GetFriendlyName() override { return name_; }

 private:
  std::string name_;
};

class PulseEndpoint final : public Endpoint {
 public:
  PulseEndpoint(std::shared_ptr<PulseCore> core, Target target) : core_(std::move(core)), target_(std::move(target)) {}

  EngineResult<std::string> GetId() override { return EndpointId(target_.flow, target_.name); }

  EngineResult<std::shared_ptr<PropertyStore>> OpenPropertyStore() override {
    return std::shared_ptr<PropertyStore>(std::make_shared<PulsePropertyStore>(target_.description));
  }

  // Uses the endpoint as it was listed (listing activates every endpoint on
  // each poll, so no extra round trip here); a device that has gone since
  // fails when its stream connects.
  EngineResult<std::shared_ptr<AudioClient>> ActivateAudioClient() override {
    return std::shared_ptr<AudioClient>(std::make_shared<PulseAudioClient>(core_, target_));
  }

  EngineResult<std::shared_ptr<SessionManager>> ActivateSessionManager() override {
    return std::shared_ptr<SessionManager>(std::make_shared<PulseSessionManager>(core_, target_));
  }

  EngineResult<bool> GetMute() override {
    MainloopLock lock(core_->Mainloop());
    if (auto r = core_->EnsureConnectedLocked(); !r) return EngineFail(r.error());
    auto sources = core_->SourcesLocked();
    if (!sources) return EngineFail(sources.error());
    for (const auto& s : *sources) {
      if (s.name == target_.record_from) return s.mute;
    }
    return EngineFail(kAudclntEDeviceInvalidated);
  }

  EngineResult<void> SetMute(bool mute) override {
    MainloopLock lock(core_->Mainloop());
    if (auto r = core_->EnsureConnectedLocked(); !r) return r;
    struct Ctx {
      PulseCore* core;
      bool ok = false;
    } c{core_.get()};
    pa_operation* op = pa_context_set_source_mute_by_name(
        core_->ContextLocked(), target_.record_from.c_str(), mute ? 1 : 0,
        [](pa_context*, int success, void* userdata) {
          auto* c = static_cast<Ctx*>(userdata);
          c->ok = success != 0;
          c->core->SourcesChangedLocked();
          pa_threaded_mainloop_signal(c->core->Mainloop(), 0);
        },
        &c);
    if (auto r = core_->RunOperationLocked(op); !r) return r;
    if (!c.ok) return EngineFail(MapPulseError(pa_context_errno(core_->ContextLocked())));
    return {};
  }

 private:
  std::shared_ptr<PulseCore> core_;
  Target target_;
};

class PulseCollection final : public EndpointCollection {
 public:
  PulseCollection(std::shared_ptr<PulseCore> core, std::vector<Target> targets)
      : core_(std::move(core)), targets_(std::move(targets)) {}
  EngineResult<uint32_t> GetCount() override { return static_cast<uint32_t>(targets_.size()); }
  EngineResult<std::shared_ptr<Endpoint>> Item(uint32_t index) override {
    if (index >= targets_.size()) return EngineFail(kEInvalidArg);
    return std::shared_ptr<Endpoint>(std::make_shared<PulseEndpoint>(core_, targets_[index]));
  }

 private:
  std::shared_ptr<PulseCore> core_;
  std::vector<Target> targets_;
};

class PulseEnumerator final : public Enumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

  EngineResult<std::shared_ptr<EndpointCollection>> EnumAudioEndpoints(DataFlow flow) override {
    MainloopLock lock(core_->Mainloop());
    if (auto r = core_->EnsureConnectedLocked(); !r) return EngineFail(r.error());
    std::vector<Target> targets;
    if (flow == DataFlow::kCapture) {
      auto sources = core_->SourcesLocked();
      if (!sources) return EngineFail(sources.error());
      for (const auto& s : *sources) {
        if (!s.monitor) targets.push_back(Target{flow, s.name, s.description, s.name, s.spec});
      }
    } else {
      auto sinks = core_->SinksLocked();
      if (!sinks) return EngineFail(sinks.error());
      for (const auto& s : *sinks) targets.push_back(Target{flow, s.name, s.description, s.monitor_source, s.spec});
    }
    return std::shared_ptr<EndpointCollection>(std::make_shared<PulseCollection>(core_, std::move(targets)));
  }

  EngineResult<std::shared_ptr<Endpoint>> GetDefaultAudioEndpoint(DataFlow flow) override {
    MainloopLock lock(core_->Mainloop());
    if (auto r = core_->EnsureConnectedLocked(); !r) return EngineFail(r.error());
    if (flow == DataFlow::kRender) {
      auto sinks = core_->SinksLocked();
      if (!sinks) return EngineFail(sinks.error());
      if (sinks->empty()) return EngineFail(kENotFound);
      const auto& s = sinks->front();
      return std::shared_ptr<Endpoint>(
          std::make_shared<PulseEndpoint>(core_, Target{flow, s.name, s.description, s.monitor_source, s.spec}));
    }
    auto default_name = core_->DefaultSourceLocked();
    if (!default_name) return EngineFail(default_name.error());
    auto sources = core_->SourcesLocked();
    if (!sources) return EngineFail(sources.error());
    // The server's default source may be a sink's monitor; that is never the
    // default microphone. Fall back to the first real microphone.
    const SourceRec* chosen = nullptr;
    for (const auto& s : *sources) {
      if (!s.monitor && s.name == *default_name) chosen = &s;
    }
    for (const auto& s : *sources) {
      if (!chosen && !s.monitor) chosen = &s;
    }
    if (!chosen) return EngineFail(kENotFound);
    return std::shared_ptr<Endpoint>(std::make_shared<PulseEndpoint>(
        core_, Target{flow, chosen->name, chosen->description, chosen->name, chosen->spec}));
  }

 private:
  std::shared_ptr<PulseCore> core_;
};

class PulseEngine final : public CaptureEngine {
 public:
  explicit PulseEngine(PulseEngineOptions options) : core_(std::make_shared<PulseCore>(std::move(options))) {}

  EngineResult<std::shared_ptr<Enumerator>> CreateEnumerator() override {
    if (!core_->Mainloop()) return EngineFail(EngineError{kEFail, SystemMessage(kEFail) + " (no mainloop)"});
    {
      MainloopLock lock(core_->Mainloop());
      if (auto r = core_->EnsureConnectedLocked(); !r) return EngineFail(r.error());
    }
    return std::shared_ptr<Enumerator>(std::make_shared<PulseEnumerator>(core_));
  }

 private:
  std::shared_ptr<PulseCore> core_;
};

}  // namespace

std::shared_ptr<CaptureEngine> NewPulseEngine(PulseEngineOptions options) {
  return std::make_shared<PulseEngine>(std::move(options));
}

}  // namespace qv::recorder::platform::pulse
