#include "recorder/platform/backend.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/guard.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "recorder/platform/sample_convert.h"

namespace qv::recorder::platform {

namespace {

constexpr auto kEventWait = std::chrono::milliseconds(100);
constexpr uint64_t kMaxPacketBytes = 10 * 1024 * 1024;
constexpr auto kMaxStampAge = std::chrono::seconds(10);
constexpr auto kMaxStampLead = std::chrono::seconds(1);

Error ToError(const EngineError& e) { return Error(e.text); }

Error WrapEngine(std::string_view context, const EngineError& e) { return Error::Wrap(context, ToError(e)); }

std::string_view FlowName(DataFlow flow) { return flow == DataFlow::kCapture ? "capture" : "render"; }

// "[SILENT TIMESTAMP_ERROR]": the named bits of a flag word.
std::string FlagNames(uint32_t flags) {
  std::string out = "[";
  auto add = [&](uint32_t bit, std::string_view name) {
    if (!(flags & bit)) return;
    if (out.size() > 1) out += ' ';
    out += name;
  };
  add(kBufferFlagsDataDiscontinuity, "DATA_DISCONTINUITY");
  add(kBufferFlagsSilent, "SILENT");
  add(kBufferFlagsTimestampError, "TIMESTAMP_ERROR");
  return out + "]";
}

constexpr uint32_t kNamedFlags = kBufferFlagsDataDiscontinuity | kBufferFlagsSilent | kBufferFlagsTimestampError;

void LogBufferFlagsChange(std::string_view name, uint32_t previous, uint32_t flags) {
  if (flags & kNamedFlags) {
    Logf("[WASAPI] Device '{}': buffer flags changed: 0x{:X} -> 0x{:X} ({})", name, previous, flags,
         FlagNames(flags));
  } else if (previous != 0) {
    Logf("[WASAPI] Device '{}': buffer flags cleared (was 0x{:X})", name, previous);
  }
}

class Device;

// The backend's one capture pass over all of its streams. Every stream the
// backend opens signals the same event; a pass reads every running stream
// until it has no packet ready, so the streams cost one thread and, when
// their packets come together, one wake-up between them. A packet keeps the
// time the engine gives it, so one read late behind another stream's does
// not move in time.
//
// The pass runs on a capture thread of its own, woken by the event, or, once
// it was given a stepper, as the stepper's periodic task (every stream on
// every run: nobody waits on the event, which then costs the engine's thread
// one atomic operation per packet).
class CaptureLoop final : public CapturePass {
 public:
  CaptureLoop() = default;
  ~CaptureLoop() override {
    std::shared_ptr<CaptureStepper> stepper;
    {
      std::lock_guard lock(mu_);
      if (stepped_) stepper = stepper_;
    }
    if (stepper) stepper->Remove(this);
    thread_.request_stop();
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;

  const std::shared_ptr<CaptureEvent>& Event() const { return event_; }

  bool UseStepper(std::shared_ptr<CaptureStepper> stepper) {
    std::lock_guard lock(mu_);
    if (!stepper || stepper_ || thread_.joinable()) return false;
    stepper_ = std::move(stepper);
    return true;
  }

  // Reads `device` from the next pass on.
  void Add(Device* device) {
    std::shared_ptr<CaptureStepper> stepNow;
    {
      std::lock_guard lock(mu_);
      devices_.push_back(device);
      if (stepper_) {
        // Stepped from the first stream until the loop ends: its runs with
        // no stream cost a look at an empty list.
        if (stepped_) return;
        stepped_ = true;
        stepNow = stepper_;
      } else if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) {
          NameThisThread("qv-capture");
          SetCaptureThreadPriority();
          RunThread(std::move(stop));
        });
      }
    }
    if (stepNow) {
      stepNow->Add(this);
      return;
    }
    changed_.notify_all();
    // A stream that started with packets already waiting is read at once.
    event_->Signal();
  }

  // Stops reading `device` and, unless called from within a pass, waits
  // until the pass is done with it.
  void Remove(Device* device) {
    std::unique_lock lock(mu_);
    std::erase(devices_, device);
    if (passThread_ == std::this_thread::get_id()) return;
    ++removing_;
    done_.wait(lock, [&] { return reading_ != device; });
    --removing_;
  }

  // True when called from within a pass while it reads `device` or reports
  // its end (that is, from the stream's own callbacks).
  bool ReadingHere(const Device* device) {
    std::lock_guard lock(mu_);
    return reading_ == device && passThread_ == std::this_thread::get_id();
  }

  // The stepper's run.
  void Run() override {
    if (!priorityAsked_) {
      priorityAsked_ = true;
      SetCaptureThreadPriority();
    }
    Pass();
  }

 private:
  void RunThread(std::stop_token stop);
  void Pass();

  const std::shared_ptr<CaptureEvent> event_ = std::make_shared<CaptureEvent>();
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::condition_variable done_;
  std::vector<Device*> devices_;
  // The stream a pass reads right now, the thread that runs the pass (while
  // it runs), and how many Removes wait.
  Device* reading_ = nullptr;
  std::thread::id passThread_;
  int removing_ = 0;
  std::shared_ptr<CaptureStepper> stepper_;
  // Added to the stepper (for good).
  bool stepped_ = false;
  // Passes only (they never overlap).
  std::vector<Device*> pass_;
  bool priorityAsked_ = false;
  std::jthread thread_;
};

// One open stream.
class Device final : public PlatformDevice {
 public:
  Device(std::shared_ptr<AudioClient> audio_client, std::shared_ptr<CaptureClient> capture_client,
         std::shared_ptr<CaptureLoop> loop, DeviceInfo info, uint16_t block_align, SampleEncoding encoding,
         std::shared_ptr<Clock> clock)
      : audio_client_(std::move(audio_client)),
        capture_client_(std::move(capture_client)),
        loop_(std::move(loop)),
        info_(std::move(info)),
        block_align_(block_align),
        encoding_(encoding),
        clock_(std::move(clock)) {}

  ~Device() override { (void)Close(); }

  DeviceInfo GetInfo() override {
    std::lock_guard lock(mu_);
    return info_;
  }

  Status Start(AudioCallback callback, CaptureEndCallback on_end) override {
    std::lock_guard lock(mu_);
    if (state_ == State::kRunning) return Fail("already running");
    if (state_ != State::kOpened) return Fail("device is closed");
    callback_ = std::move(callback);
    on_end_ = std::move(on_end);
    stop_ = std::stop_source();
    state_ = State::kRunning;
    if (auto r = audio_client_->Start(); !r) {
      state_ = State::kOpened;
      return Fail(WrapEngine("failed to start audio client", r.error()));
    }
    loop_->Add(this);
    return Ok();
  }

  Status Stop() override { return Close(); }

  Status Close() override {
    std::unique_lock lock(mu_);
    if (state_ == State::kClosing || state_ == State::kClosed) return Ok();
    if (state_ == State::kRunning && loop_->ReadingHere(this)) {
      // Called from the stream's own callback: the capture thread cannot
      // wait for itself. The stream is read no further; a Close from another
      // thread releases it.
      stop_.request_stop();
      return Ok();
    }
    if (state_ == State::kRunning) {
      stop_.request_stop();
      state_ = State::kClosing;
      lock.unlock();
      loop_->Remove(this);
      lock.lock();
      (void)audio_client_->Stop();
    }
    audio_client_.reset();
    capture_client_.reset();
    state_ = State::kClosed;
    return Ok();
  }

  // On the capture thread: reads every packet that is ready. False when the
  // stream is to be read no more (a fatal error, a crash, or a Close).
  bool ReadReady() {
    const std::stop_token stop = stop_.get_token();
    if (stop.stop_requested()) return false;
    const bool clean = RunGuarded("[PANIC] readLoop panic: ", [&] { Capture(stop); });
    if (!clean) end_reason_ = Error("capture thread crashed");
    return !end_reason_ && !stop.stop_requested();
  }

  // On the capture thread, once ReadReady said so: tells the starter why
  // the stream ended by itself. A stream that a Stop or Close has already
  // asked to end is not reported: whoever closes it is not waiting for news
  // of it.
  void ReportEnd() {
    if (end_reason_ && on_end_ && !stop_.get_token().stop_requested()) {
      const Error reason = *end_reason_;
      RunGuarded("[PANIC] readLoop panic: ", [&] { on_end_(reason); });
    }
  }

 private:
  enum class State { kOpened, kRunning, kClosing, kClosed };
  // Logs a failed capture call; true when the error ends the thread.
  bool HandleCaptureError(std::string_view call, const EngineError& err) {
    const WasapiErrorInfo e = GetWASAPIErrorInfo(err.code);
    switch (e.severity) {
      case WasapiErrorSeverity::kNormal:
        Logf("[WASAPI] Device '{}': {} (code=0x{:08X})", info_.Name, e.description, e.code);
        break;
      case WasapiErrorSeverity::kWarning:
        Logf("[WASAPI] Warning on device '{}': {} (code=0x{:08X})", info_.Name, e.description, e.code);
        break;
      case WasapiErrorSeverity::kCritical:
        Logf("[ERROR] [WASAPI] {} failed on device '{}': {} (code=0x{:08X})", call, info_.Name, e.description,
             e.code);
        break;
    }
    if (!e.is_fatal) return false;
    if (e.severity == WasapiErrorSeverity::kNormal) {
      Logf("[WASAPI] Device '{}' stopped listening (normal disconnect)", info_.Name);
    } else {
      Logf("[ERROR] [WASAPI] Fatal error on device '{}', exiting readLoop", info_.Name);
    }
    end_reason_ = Error(fmt::format("{} failed: {} (code=0x{:08X})", call, e.description, e.code));
    return true;
  }

  // Reads until no packet is ready; ends early when stopped, closed or
  // after a fatal error (end_reason_ set), or at an error that sends the
  // stream back to wait for its next event.
  // The client is taken once: a Close from another thread releases it only
  // after the pass is done with this stream.
  void Capture(const std::stop_token& stop) {
    std::shared_ptr<CaptureClient> client;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kRunning) return;
      client = capture_client_;
    }
    if (!client) return;
    std::optional<StampBase> base;
    for (;;) {
      if (stop.stop_requested()) return;
      auto size = client->GetNextPacketSize();
      if (!size) {
        if (HandleCaptureError("GetNextPacketSize", size.error())) return;
        break;
      }
      if (*size == 0) break;
      auto packet = client->GetBuffer();
      if (!packet) {
        if (HandleCaptureError("GetBuffer", packet.error())) return;
        break;
      }
      const Packet& p = *packet;
      if (p.flags != last_flags_) {
        LogBufferFlagsChange(info_.Name, last_flags_, p.flags);
        last_flags_ = p.flags;
      }
      if (p.frames == 0 || p.data == nullptr) {
        (void)client->ReleaseBuffer(p.frames);
        continue;
      }
      const uint64_t bytes = static_cast<uint64_t>(p.frames) * block_align_;
      if (bytes < 1 || bytes > kMaxPacketBytes) {
        Logf("[WASAPI] Invalid buffer size: {} (frames={}, blockAlign={}) on device '{}'", bytes, p.frames,
             block_align_, info_.Name);
        (void)client->ReleaseBuffer(p.frames);
        break;
      }
      const size_t samples = static_cast<size_t>(p.frames) * static_cast<size_t>(info_.Channels);
      // Converted into the stream's one buffer, which the callback only
      // borrows. A packet flagged silent carries no meaningful data: deliver
      // silence.
      samples_.resize(samples);
      const std::span<float> out(samples_.data(), samples);
      if (p.flags & kBufferFlagsSilent) {
        std::fill(out.begin(), out.end(), 0.0f);
      } else {
        ConvertSamplesInto(p.data, bytes, out, encoding_);
      }
      if (callback_) callback_(out, Stamp(p, base), static_cast<int64_t>(p.device_position));
      (void)client->ReleaseBuffer(p.frames);
    }
  }

  // Both clocks, read once for the dated packets of one read: a dated
  // packet's stamp is its capture time moved by their difference.
  struct StampBase {
    WallTime now;
    std::chrono::steady_clock::time_point steady;
  };

  // The packet's time stamp: when its last frame was captured, as the
  // engine dates it, so that a capture thread that got to it late does not
  // date it late; the moment it is handed out when the engine cannot tell.
  // A sink's monitor can date its audio a little ahead (when the sink will
  // play it); a date further off than a second is no date.
  WallTime Stamp(const Packet& p, std::optional<StampBase>& base) const {
    if (!p.capture_end) return clock_->Now();
    if (!base) base = StampBase{clock_->Now(), std::chrono::steady_clock::now()};
    const auto age = base->steady - *p.capture_end;
    if (age > kMaxStampAge || age < -kMaxStampLead) return base->now;
    return base->now - std::chrono::duration_cast<WallTime::duration>(age);
  }

  std::mutex mu_;
  std::shared_ptr<AudioClient> audio_client_;
  std::shared_ptr<CaptureClient> capture_client_;
  const std::shared_ptr<CaptureLoop> loop_;
  DeviceInfo info_;
  const uint16_t block_align_;
  const SampleEncoding encoding_;
  std::shared_ptr<Clock> clock_;
  State state_ = State::kOpened;
  std::stop_source stop_;

  // Owned by the capture thread while the stream runs.
  AudioCallback callback_;
  CaptureEndCallback on_end_;
  uint32_t last_flags_ = 0;
  std::optional<Error> end_reason_;
  std::vector<float> samples_;
};

void CaptureLoop::RunThread(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait(lock, stop, [&] { return !devices_.empty(); })) return;
    }
    // A wait that times out looks for packets too: an engine may hold
    // packets back for a moment after it signalled them.
    (void)event_->Wait(kEventWait, stop);
    if (stop.stop_requested()) return;
    Pass();
  }
}

void CaptureLoop::Pass() {
  {
    std::lock_guard lock(mu_);
    if (devices_.empty()) return;
    pass_ = devices_;
    passThread_ = std::this_thread::get_id();
  }
  for (Device* device : pass_) {
    {
      std::lock_guard lock(mu_);
      // Removed meanwhile: its owner may already have released it.
      if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) continue;
      reading_ = device;
    }
    const bool more = device->ReadReady();
    if (!more) {
      {
        std::lock_guard lock(mu_);
        std::erase(devices_, device);
      }
      device->ReportEnd();
    }
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      reading_ = nullptr;
      wake = removing_ > 0;
    }
    if (wake) done_.notify_all();
  }
  std::lock_guard lock(mu_);
  passThread_ = std::thread::id();
}

struct ListedEndpoint {
  std::shared_ptr<Endpoint> endpoint;
  DeviceInfo info;
};

class Backend final : public AudioBackend {
 public:
  Backend(std::shared_ptr<CaptureEngine> engine, std::shared_ptr<Clock> clock)
      : engine_(std::move(engine)), clock_(std::move(clock)), loop_(std::make_shared<CaptureLoop>()) {}

  Status Close() override {
    std::lock_guard lock(mu_);
    return Ok();
  }

  bool SetCaptureStepper(std::shared_ptr<CaptureStepper> stepper) override {
    return loop_->UseStepper(std::move(stepper));
  }

  Result<std::vector<DeviceInfo>> EnumerateDevices() override {
    std::lock_guard lock(mu_);
    auto enumerator = engine_->CreateEnumerator();
    if (!enumerator) return Fail(WrapEngine("failed to create device enumerator", enumerator.error()));

    std::vector<DeviceInfo> result;
    std::vector<DeviceInfo> headsets;
    auto mics = ListFlow(**enumerator, DataFlow::kCapture, "", [&](ListedEndpoint e) {
      if (IsHeadsetMic(e.info.Name)) {
        headsets.push_back(std::move(e.info));
      } else {
        result.push_back(std::move(e.info));
      }
      return false;
    });
    // A class that cannot be listed at all fails the whole listing: a partial
    // list would make every device of that class look unplugged.
    if (!mics) return Fail(mics.error());
    auto speakers = ListFlow(**enumerator, DataFlow::kRender, "", [&](ListedEndpoint e) {
      result.push_back(std::move(e.info));
      return false;
    });
    if (!speakers) return Fail(speakers.error());
    for (auto& h : headsets) result.push_back(std::move(h));
    return result;
  }

  bool HasExternalActiveSession(std::string_view base_name) override {
    auto enumerator = engine_->CreateEnumerator();
    if (!enumerator) return false;
    auto collection = (*enumerator)->EnumAudioEndpoints(DataFlow::kCapture);
    if (!collection) return false;
    auto count = (*collection)->GetCount();
    if (!count) return false;
    const uint32_t own_pid = static_cast<uint32_t>(getpid());
    for (uint32_t i = 0; i < *count; ++i) {
      auto endpoint = (*collection)->Item(i);
      if (!endpoint) continue;
      const std::string name = GetDeviceName(**endpoint);
      if (name.find(base_name) == std::string::npos) continue;
      auto manager = (*endpoint)->ActivateSessionManager();
      if (!manager) continue;
      auto sessions = (*manager)->GetSessions();
      if (!sessions) continue;
      for (const auto& session : *sessions) {
        auto active = session->IsActive();
        if (!active || !*active) continue;
        auto pid = session->GetProcessId();
        if (!pid) continue;
        if (*pid != 0 && *pid != own_pid) return true;
      }
    }
    return false;
  }

  Result<std::shared_ptr<PlatformDevice>> OpenDevice(std::string_view device_id, int /*sample_rate*/,
                                                     int /*channels*/) override {
    auto enumerator = engine_->CreateEnumerator();
    if (!enumerator) return Fail(WrapEngine("failed to create device enumerator", enumerator.error()));
    auto found = FindDeviceByID(**enumerator, device_id);
    if (!found) return Fail(found.error());
    ListedEndpoint& target = *found;

    auto client = target.endpoint->ActivateAudioClient();
    if (!client) return Fail(WrapEngine("failed to activate audio client", client.error()));
    auto format = (*client)->GetMixFormat();
    if (!format) return Fail(WrapEngine("failed to get mix format", format.error()));
    // Refuse a format the read loop cannot convert rather than deliver noise.
    auto encoding = ResolveSampleEncoding(*format);
    if (!encoding) return Fail(encoding.error());
    auto period = (*client)->GetDevicePeriod();
    if (!period) return Fail(WrapEngine("failed to get device period", period.error()));
    const bool loopback = target.info.IsLoopback;
    const uint32_t flags = kStreamFlagsEventCallback | (loopback ? kStreamFlagsLoopback : 0);
    if (auto r = (*client)->Initialize(flags, *period, *format); !r) {
      return Fail(WrapEngine("failed to initialize audio client", r.error()));
    }
    auto capture = (*client)->GetCaptureClient();
    if (!capture) return Fail(WrapEngine("failed to get capture client", capture.error()));
    if (auto r = (*client)->SetEventHandle(loop_->Event()); !r) {
      return Fail(WrapEngine("failed to set event handle", r.error()));
    }
    DeviceInfo info{std::string(device_id), target.info.Name, loopback, format->channels,
                    static_cast<int>(format->sample_rate), std::string(kDeviceStateRunning)};
    return std::make_shared<Device>(std::move(*client), std::move(*capture), loop_, std::move(info),
                                    format->block_align, *encoding, clock_);
  }

  Result<MuteState> CheckMuteAll() override {
    int read = 0;
    int muted = 0;
    auto status = ForEachMicrophone([&](Endpoint& endpoint) -> std::optional<EngineError> {
      auto m = endpoint.GetMute();
      if (!m) return std::nullopt;
      ++read;
      if (*m) ++muted;
      return std::nullopt;
    });
    if (!status) return Fail(status.error());
    if (read > 0 && muted == read) return MuteState(kMuteStateAllMuted);
    if (muted > 0) return MuteState(kMuteStatePartial);
    return MuteState(kMuteStateAllUnmuted);
  }

  Status SetMuteAll(bool mute) override {
    std::optional<EngineError> last;
    auto status = ForEachMicrophone([&](Endpoint& endpoint) -> std::optional<EngineError> {
      if (auto r = endpoint.SetMute(mute); !r) last = r.error();
      return std::nullopt;
    });
    if (!status) return status;
    if (last) return Fail(ToError(*last));
    return Ok();
  }

 private:
  // Reads one endpoint; std::nullopt (after logging) when its id, property
  // store or name cannot be read.
  static std::optional<DeviceInfo> GetDeviceInfo(Endpoint& endpoint, bool loopback) {
    auto id = endpoint.GetId();
    if (!id) {
      Logf("[ERROR] Failed to get device ID: {}", id.error().text);
      return std::nullopt;
    }
    auto store = endpoint.OpenPropertyStore();
    if (!store) {
      Logf("[ERROR] Failed to open property store for device {}: {}", *id, store.error().text);
      return std::nullopt;
    }
    auto name = (*store)->GetFriendlyName();
    if (!name) {
      Logf("[ERROR] Failed to get friendly name for device {}: {}", *id, name.error().text);
      return std::nullopt;
    }
    DeviceInfo info{*id, *name, loopback, 2, 48000, std::string(kDeviceStateRunning)};
    if (auto client = endpoint.ActivateAudioClient(); client) {
      if (auto format = (*client)->GetMixFormat(); format) {
        info.Channels = format->channels;
        info.SampleRate = static_cast<int>(format->sample_rate);
      }
    }
    return info;
  }

  static std::string GetDeviceName(Endpoint& endpoint) {
    auto store = endpoint.OpenPropertyStore();
    if (!store) return "";
    auto name = (*store)->GetFriendlyName();
    return name ? *name : "";
  }

  // Lists the active endpoints of one flow and hands each readable one to
  // `visit` (which returns true to stop). Per-endpoint failures are logged and
  // skipped; a failure to list the whole flow is logged and returned.
  // `searching_for` names the id being looked for, if any (it changes the
  // log lines).
  static Status ListFlow(Enumerator& enumerator, DataFlow flow, std::string_view searching_for,
                         const std::function<bool(ListedEndpoint)>& visit) {
    const std::string while_searching =
        searching_for.empty() ? std::string() : fmt::format(" while searching for {}", searching_for);
    const std::string_view kind = FlowName(flow);
    auto collection = enumerator.EnumAudioEndpoints(flow);
    if (!collection) {
      Logf("[ERROR] Failed to enumerate {} endpoints{}: {}", kind, while_searching, collection.error().text);
      return Fail(WrapEngine(fmt::format("failed to enumerate {} endpoints", kind), collection.error()));
    }
    auto count = (*collection)->GetCount();
    if (!count) {
      Logf("[ERROR] Failed to get {} devices count{}: {}", kind, while_searching, count.error().text);
      return Fail(WrapEngine(fmt::format("failed to get {} devices count", kind), count.error()));
    }
    for (uint32_t i = 0; i < *count; ++i) {
      auto endpoint = (*collection)->Item(i);
      if (!endpoint) {
        Logf("[ERROR] Failed to get {} device at index {}{}: {}", kind, i, while_searching, endpoint.error().text);
        continue;
      }
      auto info = GetDeviceInfo(**endpoint, flow == DataFlow::kRender);
      if (!info) continue;
      if (visit(ListedEndpoint{std::move(*endpoint), std::move(*info)})) break;
    }
    return Ok();
  }

  static Result<ListedEndpoint> FindDeviceByID(Enumerator& enumerator, std::string_view target_id) {
    std::optional<ListedEndpoint> match;
    auto visit = [&](ListedEndpoint e) {
      if (e.info.ID != target_id) return false;
      match = std::move(e);
      return true;
    };
    // A flow that cannot be listed was logged; the other may still hold it.
    (void)ListFlow(enumerator, DataFlow::kCapture, target_id, visit);
    if (!match) (void)ListFlow(enumerator, DataFlow::kRender, target_id, visit);
    if (!match) {
      Logf("[ERROR] Device not found: {}", target_id);
      return Failf("device not found: {}", target_id);
    }
    return std::move(*match);
  }

  // Runs `fn` on every active microphone; fails when they cannot be listed.
  Status ForEachMicrophone(const std::function<std::optional<EngineError>(Endpoint&)>& fn) {
    auto enumerator = engine_->CreateEnumerator();
    if (!enumerator) return Fail(WrapEngine("failed to create device enumerator", enumerator.error()));
    auto collection = (*enumerator)->EnumAudioEndpoints(DataFlow::kCapture);
    if (!collection) return Fail(WrapEngine("EnumAudioEndpoints failed", collection.error()));
    auto count = (*collection)->GetCount();
    if (!count) return Fail(WrapEngine("GetCount failed", count.error()));
    for (uint32_t i = 0; i < *count; ++i) {
      auto endpoint = (*collection)->Item(i);
      if (!endpoint) continue;
      (void)fn(**endpoint);
    }
    return Ok();
  }

  std::mutex mu_;
  std::shared_ptr<CaptureEngine> engine_;
  std::shared_ptr<Clock> clock_;
  const std::shared_ptr<CaptureLoop> loop_;
};

}  // namespace

Result<std::shared_ptr<AudioBackend>> NewAudioBackendWithEngine(std::shared_ptr<CaptureEngine> engine,
                                                                std::shared_ptr<Clock> clock) {
  if (!engine) return Fail("no capture engine");
  if (!clock) clock = SystemClock();
  return std::shared_ptr<AudioBackend>(std::make_shared<Backend>(std::move(engine), std::move(clock)));
}

WasapiErrorInfo GetWASAPIErrorInfo(std::optional<uint32_t> code) {
  using S = WasapiErrorSeverity;
  if (!code) return {0, "unknown error", S::kCritical, false};
  switch (*code) {
    case kAudclntEDeviceInvalidated:
      return {*code, "device disconnected (unplugged or reconfigured)", S::kNormal, true};
    case kAudclntEBufferTooLarge:
      return {*code, "buffer too large", S::kWarning, false};
    case kAudclntEOutOfOrder:
      return {*code, "out of order buffer access", S::kWarning, false};
    case kAudclntEServiceNotRunning:
      return {*code, "Windows Audio service is not running", S::kCritical, true};
    case kAudclntEBufferError:
      return {*code, "buffer error", S::kWarning, false};
    case kAudclntEResourcesInvalidated:
      return {*code, "audio resources invalidated (system sleep/wake)", S::kWarning, true};
    default:
      return {*code, fmt::format("WASAPI error 0x{:08X}", *code), S::kCritical, false};
  }
}

bool IsHeadsetMic(std::string_view name) {
  return name.starts_with("Headset (") || name.find("Hands-Free") != std::string_view::npos;
}

bool IsAccessDeniedError(std::string_view text) {
  for (std::string_view needle : {"Access is denied", "Отказано в доступе", "0x80070005", "E_ACCESSDENIED"}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool IsAccessDeniedError(const Error& err) { return IsAccessDeniedError(std::string_view(err.Message())); }

bool IsExclusiveModeError(std::string_view text) {
  for (std::string_view needle : {"2290679818", "0x8889000A", "EXCLUSIVE_MODE"}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool IsExclusiveModeError(const Error& err) { return IsExclusiveModeError(std::string_view(err.Message())); }

void SetCaptureThreadPriority() {
  // Real-time scheduling, which the system grants only to processes with
  // the right limits or capabilities.
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO));
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc == 0) return;
  Logf("[WASAPI] Warning: SetThreadPriority failed: {}", std::error_code(rc, std::generic_category()).message());
}

}  // namespace qv::recorder::platform
