#include "recorder/multi_record/device_listener.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"

namespace qv::recorder::multi_record {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::atomic<int64_t> nextDeviceListenerID{0};

constexpr Duration kOpenTimeout = 3s;
constexpr Duration kReportWindow = 3s;
constexpr Duration kSkipStallWindow = 1s;
// The ring holds 2 s plus room for a source that hands over its audio in
// bursts of about 2 s (a fixed-latency PulseAudio source): such a burst lands
// whole before the reader, at 0.3 s a step, can take any of it.
constexpr double kRingSeconds = 2.5;
// A packet further than this beyond the ring's head is a position jump.
constexpr int64_t kForwardJumpSeconds = 2;
constexpr double kDriftThresholdMs = 50;
constexpr double kSkipStallThresholdMs = 300;
constexpr Duration kCallbackSlow = 3ms;
constexpr Duration kProcessingSlow = 10ms;
constexpr Duration kLatenessWindow = 5s;
constexpr double kMaxLatenessSec = 1.0;
// How long the reader keeps its place for a first subscriber that is still
// being connected.
constexpr double kMaxHoldSec = 1.0;

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// The one result of an open, handed from the open task to Start.
struct DeviceListener::OpenSlot {
  std::mutex mu;
  std::optional<Result<std::shared_ptr<platform::PlatformDevice>>> result;
  bool abandoned = false;
  bool finished = false;
  std::stop_source done;
};

DeviceListener::DeviceListener(std::shared_ptr<platform::AudioBackend> backend, SessionStartTime sessionStart,
                               DeviceInfo info, std::shared_ptr<Clock> clock, TaskGroup* reaper,
                               std::shared_ptr<ProcessingScheduler> scheduler)
    : dlid_(nextDeviceListenerID.fetch_add(1) + 1),
      deviceID_(info.DeviceID),
      info_(std::move(info)),
      backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : SystemClock()),
      session_(sessionStart),
      rate_(info_.SampleRate > 0 ? info_.SampleRate : 1),
      channels_(info_.Channels > 0 ? info_.Channels : 1),
      subscriberPanicPrefix_(fmt::format("[DL#{}] PANIC in OnAudioData subscriber: ", dlid_)),
      processingPanicPrefix_(fmt::format("[DL#{}] PANIC processingLoop: ", dlid_)),
      reaper_(reaper ? reaper : &Reaper()),
      scheduler_(scheduler ? std::move(scheduler) : std::make_shared<ProcessingScheduler>(clock_)) {}

DeviceListener::~DeviceListener() {
  Stop();
  if (firstDataThread_.joinable()) firstDataThread_.join();
}

DeviceInfo DeviceListener::Info() const {
  std::shared_lock lock(mu_);
  return info_;
}

void DeviceListener::SetCallbacks(ListenerCallback onFirstData, ListenerCallback onStall) {
  std::unique_lock lock(mu_);
  onFirstData_ = std::move(onFirstData);
  onStall_ = std::move(onStall);
}

bool DeviceListener::OpenPending() const {
  if (!openSlot_) return false;
  std::lock_guard lock(openSlot_->mu);
  return openSlot_->abandoned && !openSlot_->finished;
}

bool DeviceListener::Running() const {
  std::shared_lock lock(mu_);
  return running_;
}

Status DeviceListener::Start() {
  std::string name;
  {
    std::unique_lock lock(mu_);
    if (running_) return Fail("device listener already running");
    if (stopped_ || openSlot_) return Fail("device listener stopped");
    name = info_.Name;
    openSlot_ = std::make_shared<OpenSlot>();
  }
  Logf("[DL#{}] Opening device '{}' (ID={}) rate={} ch={}...", dlid_, name, deviceID_, info_.SampleRate,
       info_.Channels);

  const Duration openStarted = clock_->Monotonic();
  auto timer = clock_->NewTimer(kOpenTimeout);
  // The open touches nothing of the listener's: it may outlive it.
  reaper_->Go([slot = openSlot_, backend = backend_, id = deviceID_, rate = info_.SampleRate,
                              ch = info_.Channels, dlid = dlid_, name] {
    Result<std::shared_ptr<platform::PlatformDevice>> result = Fail("panic in OpenDevice: unknown panic");
    try {
      result = backend->OpenDevice(id, rate, ch);
    } catch (...) {
      const std::string cause = CurrentExceptionText();
      RunGuarded("", [&] { Logf("[DL#{}] PANIC OpenDevice for '{}': {}", dlid, name, cause); });
      result = Failf("panic in OpenDevice: {}", cause);
    }
    std::shared_ptr<platform::PlatformDevice> late;
    {
      std::lock_guard lock(slot->mu);
      slot->finished = true;
      if (slot->abandoned) {
        if (result) late = *result;
      } else {
        slot->result = std::move(result);
      }
    }
    if (late) {
      // Nobody waits for this device any more: release it.
      RunGuarded("", [&] { Logf("[DL#{}] Device '{}' opened after the time-out, closing it", dlid, name); });
      (void)late->Close();
    }
    slot->done.request_stop();
  });

  // Ends with the open's result, on the time-out, or when Stop runs.
  (void)timer->Wait(openSlot_->done.get_token());
  std::optional<Result<std::shared_ptr<platform::PlatformDevice>>> result;
  {
    std::lock_guard lock(openSlot_->mu);
    if (openSlot_->result) {
      result = std::move(openSlot_->result);
      openSlot_->result.reset();
    } else {
      openSlot_->abandoned = true;
    }
  }
  if (!result) {
    if (Stopped()) return Fail("device listener stopped");
    Logf("[DL#{}] TIMEOUT opening device '{}' after 3s", dlid_, name);
    return Failf("timeout opening device {}", deviceID_);
  }
  Logf("[DL#{}] Device '{}' opened in {}", dlid_, name, FormatDuration(clock_->Monotonic() - openStarted));
  if (!*result) {
    Logf("[DL#{}] ERROR opening device '{}': {}", dlid_, name, result->error());
    return WrapFail("failed to open device", result->error());
  }
  std::shared_ptr<platform::PlatformDevice> device = std::move(**result);

  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    (void)device->Close();
    return Fail("device listener stopped");
  }
  common::RingBufferOpts opts;
  opts.Channels = channels_;
  opts.Name = info_.Name;
  auto ring = common::NewAudioRingBuffer(rate_, kRingSeconds, 0.0, opts);
  if (!ring) {
    lock.unlock();
    (void)device->Close();
    return WrapFail("failed to start device", ring.error());
  }
  ring_ = std::move(*ring);
  // The processing task's windows open now.
  lastSkipLogTime_ = clock_->Monotonic();
  lastSkipStallCheckTime_ = lastSkipLogTime_;
  lock.unlock();

  // Started without the lock, so that a Stop meanwhile (which then finds
  // nothing running) never waits for a slow device; Start itself releases
  // the device when that happened.
  // A capture thread that ends on its own (a fatal device error or a crash)
  // is reported as a stall, so the owner restarts or drops the device even
  // when it died before its first packet.
  auto started = device->Start(
      [this](std::span<const float> samples, WallTime ts, int64_t hwPos) { OnPacket(samples, ts, hwPos); },
      [this](const Error& reason) {
        Logf("[DL#{}] Capture of device {} ended: {}", dlid_, info_.Name, reason);
        ReportStall();
      });
  if (!started) {
    (void)device->Close();
    return WrapFail("failed to start device", started.error());
  }
  lock.lock();
  if (stopped_) {
    lock.unlock();
    (void)device->Close();
    return Fail("device listener stopped");
  }
  device_ = device;
  running_ = true;
  // Under mu_, so that a Stop either finds the listener not running or
  // finds it stepped.
  scheduler_->Add(this);
  return Ok();
}

bool DeviceListener::Stopped() const {
  std::shared_lock lock(mu_);
  return stopped_;
}

void DeviceListener::Stop() {
  std::lock_guard stopLock(stopMu_);
  std::shared_ptr<platform::PlatformDevice> device;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    // A Start waiting for its open gives up now.
    if (openSlot_) openSlot_->done.request_stop();
    if (!running_) return;
    running_ = false;
    device = std::move(device_);
  }
  if (device) {
    auto st = device->Stop();
    if (!st) Logf("[DL#{}] ERROR: Failed to stop device: {}", dlid_, st.error());
  }
  // Waits for a step in progress, then delivers what the ring still holds
  // in one last step (unless a step crashed and ended the processing task).
  if (scheduler_->Remove(this)) (void)Step();
}

void DeviceListener::Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber) {
  std::unique_lock lock(mu_);
  const size_t total = subscribers_.Add(std::move(subscriber));
  subscribed_.store(true, std::memory_order_release);
  Logf("[DL#{}] Subscriber added to device {}, total={}", dlid_, info_.Name, total);
}

void DeviceListener::Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber) {
  std::unique_lock lock(mu_);
  subscribers_.Remove(subscriber);
}

double DeviceListener::SessionSeconds() const { return Seconds(clock_->Monotonic() - session_.Monotonic); }

void DeviceListener::ReportStall() {
  if (onStall_) onStall_(deviceID_);
}

// --- Capture thread ---------------------------------------------------------

void DeviceListener::OnPacket(std::span<const float> samples, WallTime timestamp, int64_t hwPos) {
  const auto t0 = SteadyClock::now();
  const auto frames = static_cast<int64_t>(samples.size()) / channels_;
  if (frames > 0) {
    if (!firstDataReceived_.load(std::memory_order_acquire)) {
      if (!firstDataStarted_.exchange(true)) {
        // The stamp on the monotonic axis, so that a change of the system
        // clock does not move the timeline.
        const Duration stampMono =
            clock_->Monotonic() - std::chrono::duration_cast<Duration>(clock_->Now() - timestamp);
        const Duration elapsed = stampMono - session_.Monotonic;
        // The placement is made here, once, so that the packets right behind
        // the first one are stored: a source that hands over seconds of audio
        // at once would otherwise lose all of it. Only the owner's callback
        // runs on a task of its own.
        HandleFirstData(frames, elapsed, hwPos);
        firstDataThread_ = std::jthread([this] {
          ListenerCallback onFirstData;
          {
            std::shared_lock lock(mu_);
            onFirstData = onFirstData_;
          }
          RunGuarded(fmt::format("[DL#{}] PANIC handleFirstData: ", dlid_), [&] {
            if (onFirstData) onFirstData(deviceID_);
          });
        });
      }
      if (hwPos >= 0) {
        prevHwPosition_ = hwPos;
        prevNumFrames_ = frames;
        hwPosCallbackCount_ = 1;
      }
      diagReceivedFrames_.fetch_add(frames, std::memory_order_relaxed);
    } else if (hwPos >= 0 && firstHwPosition_ >= 0) {
      StoreAtPosition(samples, frames, hwPos);
    } else {
      // No position to place the packet by: keep it in arrival order.
      ring_->Write(samples);
      diagReceivedFrames_.fetch_add(frames, std::memory_order_relaxed);
      skipWindowReceived_.fetch_add(frames, std::memory_order_relaxed);
    }
  }
  AddTiming(callbackTiming_, SteadyClock::now() - t0, kCallbackSlow, "Receiver");
}

void DeviceListener::StoreAtPosition(std::span<const float> samples, int64_t frames, int64_t hwPos) {
  if (hwPosMode_ == HwPosMode::Undecided && hwPosCallbackCount_ == 1 && prevNumFrames_ > 0) {
    hwPosCallbackCount_ = 2;
    const int64_t delta = hwPos - prevHwPosition_;
    const MultiplierDecision d = DecideMultiplier(prevNumFrames_, delta);
    hwPosMode_ = d.Mode;
    if (delta <= 0) {
      Logf("[DL#{}] hwPosDelta={} (prevHwPos={}, curHwPos={}), switching to append mode (no hwPos tracking)", dlid_,
           delta, prevHwPosition_, hwPos);
    } else if (d.Mode == HwPosMode::Normal) {
      Logf("[DL#{}] HW position multiplier detected: 1 (normal mode)", dlid_);
    } else if (d.Mode == HwPosMode::HFP) {
      Logf("[DL#{}] HW position multiplier detected: 3 (HFP mode - hwPos at 16kHz, data at 48kHz)", dlid_);
    } else {
      Logf("[DL#{}] Invalid hwPos multiplier: {} (hwPosDelta={}, prevNumFrames={}, prevHwPos={}, curHwPos={}), "
           "switching to append mode",
           dlid_, d.Quotient, delta, prevNumFrames_, prevHwPosition_, hwPos);
    }
  }
  if (hwPosMode_ == HwPosMode::Append) {
    ring_->Write(samples);
    diagReceivedFrames_.fetch_add(frames, std::memory_order_relaxed);
    skipWindowReceived_.fetch_add(frames, std::memory_order_relaxed);
    return;
  }
  const int mult = static_cast<int>(hwPosMode_);
  int64_t pos = hwPos;
  if (hwPosMode_ == HwPosMode::HFP) pos = firstHwPosition_ + 3 * (hwPos - firstHwPosition_);
  const Duration now = clock_->Monotonic();
  if (hwPositionValid_ && CheckGap(pos, frames)) CheckDrift(pos, frames, now);
  const int64_t ringBufferPos = pos - firstHwPosition_;
  const int64_t currentBufPos = ring_->GetPosition();
  if (ringBufferPos < 0) {
    Logf("[DL#{}] HW position reset (backward): origHwPos={}, firstHwPos={}, mult={} -> triggering stall for clean "
         "restart",
         dlid_, hwPos, firstHwPosition_, mult);
    ReportStall();
    return;
  }
  if (ringBufferPos > currentBufPos + kForwardJumpSeconds * static_cast<int64_t>(rate_)) {
    Logf("[DL#{}] HW position reset (forward): origHwPos={}, ringBufPos={} >> bufPos={} (jump={} frames), mult={} -> "
         "triggering stall for clean restart",
         dlid_, hwPos, ringBufferPos, currentBufPos, ringBufferPos - currentBufPos, mult);
    ReportStall();
    return;
  }
  NoteLateness(ringBufferPos, now);
  ring_->WriteAt(ringBufferPos, samples);
  const int64_t after = ring_->GetPosition();
  if (after == currentBufPos) {
    ++writePosStuckCount_;
    if (writePosStuckCount_ == 1 || writePosStuckCount_ % 100 == 0) {
      Logf("[DL#{}] DIAG writePos stuck at {} (ringBufPos={}, hwPos={}, firstHwPos={}, frames={}, stuckCount={})",
           dlid_, currentBufPos, ringBufferPos, hwPos, firstHwPosition_, frames, writePosStuckCount_);
    }
  } else if (writePosStuckCount_ > 0) {
    Logf("[DL#{}] DIAG writePos unstuck, was stuck {} times, now {}->{}", dlid_, writePosStuckCount_, currentBufPos,
         after);
    writePosStuckCount_ = 0;
  }
  diagReceivedFrames_.fetch_add(frames, std::memory_order_relaxed);
  skipWindowReceived_.fetch_add(frames, std::memory_order_relaxed);
}

bool DeviceListener::CheckGap(int64_t pos, int64_t frames) {
  const int64_t expected = expectedHwPosition_;
  expectedHwPosition_ = pos + frames;
  const int64_t diff = pos - expected;
  if (diff >= -1 && diff <= 1) return true;
  cumulativeGapSamples_ += diff;
  const Duration now = clock_->Monotonic();
  if (!gapLogInitialized_) {
    gapLogInitialized_ = true;
    Logf("[DL#{}] Stream gap: expected hwPos={}, got={} (diff={:+d} samples, {}ms)", dlid_, expected, pos, diff,
         FormatFixed(static_cast<double>(diff) / rate_ * 1000.0, 1));
    lastGapLogTime_ = now;
    cumulativeGapSamples_ = 0;
    return false;
  }
  if (now - lastGapLogTime_ > kReportWindow) {
    Logf("[DL#{}] Stream gap: cumulative {}ms ({:+d} samples) over 3s", dlid_,
         FormatFixed(static_cast<double>(cumulativeGapSamples_) / rate_ * 1000.0, 1), cumulativeGapSamples_);
    lastGapLogTime_ = now;
    cumulativeGapSamples_ = 0;
  }
  return true;
}

void DeviceListener::CheckDrift(int64_t pos, int64_t frames, Duration now) {
  const std::optional<double> driftMs = drift_.Add(Seconds(now), pos + frames, rate_);
  if (!driftMs || driftStallTriggered_) return;
  if (*driftMs > kDriftThresholdMs || *driftMs < -kDriftThresholdMs) {
    driftStallTriggered_ = true;
    Logf("[DL#{}] HW clock drift detected: {}ms (threshold={}ms), triggering stall", dlid_, FormatFixed(*driftMs, 1),
         FormatFixed(kDriftThresholdMs, 0));
    ReportStall();
  }
}

// How long the packet's first frame had been due when it arrived. The reader
// waits that much longer before it fills a stretch with silence; the largest
// lateness of the last 5 to 10 s counts, at most 1 s.
void DeviceListener::NoteLateness(int64_t ringBufferPos, Duration now) {
  const double due = (Seconds(now - session_.Monotonic) - startListeningTime_) * rate_;
  const int64_t late = std::clamp(static_cast<int64_t>(due) - ringBufferPos, int64_t{0},
                                  static_cast<int64_t>(kMaxLatenessSec * rate_));
  if (!latenessWindowOpen_ || now - latenessWindowStart_ >= kLatenessWindow) {
    latenessWindowOpen_ = true;
    latenessWindowStart_ = now;
    latenessPrev_.store(latenessCur_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    latenessCur_.store(late, std::memory_order_relaxed);
  } else if (late > latenessCur_.load(std::memory_order_relaxed)) {
    latenessCur_.store(late, std::memory_order_relaxed);
  }
}

// --- First data (capture thread) ----------------------------------------

void DeviceListener::HandleFirstData(int64_t chunkFrames, Duration elapsed, int64_t hwPos) {
  const FirstDataPlacement p = PlaceFirstData(Seconds(elapsed), chunkFrames, rate_);
  std::string name;
  {
    std::unique_lock lock(mu_);
    info_.StartListeningTime = p.StartTime;
    info_.StartListeningPos = p.StartPos;
    startListeningTime_ = p.StartTime;
    currentPosition_ = p.StartPos;
    if (hwPos >= 0) {
      firstHwPosition_ = hwPos;
      expectedHwPosition_ = hwPos + chunkFrames;
      hwPositionValid_ = true;
    } else {
      firstHwPosition_ = -1;
      hwPositionValid_ = false;
    }
    name = info_.Name;
  }
  if (hwPos >= 0) {
    Logf("[DL#{}] Device '{}' first data: startTime={}s, startPos={}, hwPos={}", dlid_, name,
         FormatFixed(p.StartTime, 3), p.StartPos, hwPos);
  } else {
    Logf("[DL#{}] Device '{}' first data: startTime={}s, startPos={} (no hwPos)", dlid_, name,
         FormatFixed(p.StartTime, 3), p.StartPos);
  }
  firstDataReceived_.store(true, std::memory_order_release);
}

// --- Processing task --------------------------------------------------------

bool DeviceListener::Step() {
  return RunGuarded(processingPanicPrefix_, [&] {
    const auto t0 = SteadyClock::now();
    ProcessStep();
    AddTiming(processingTiming_, SteadyClock::now() - t0, kProcessingSlow, "Processing");
  });
}

void DeviceListener::ProcessStep() {
  if (!firstDataReceived_.load(std::memory_order_acquire)) return;
  const int64_t head = ring_->GetPosition();
  const double t = SessionSeconds() - startListeningTime_;
  // Until the first subscriber comes (the owner builds its chain when it
  // hears of the first data), the reader stays where it is as long as it is
  // less than 1 s behind: the subscriber gets the device's first blocks, or
  // the last second when it comes later. The ring holds 2.5 s.
  if (!subscribed_.load(std::memory_order_acquire) &&
      t - static_cast<double>(lastReadPos_) / rate_ < kMaxHoldSec) {
    return;
  }
  const int64_t lateness =
      std::max(latenessCur_.load(std::memory_order_relaxed), latenessPrev_.load(std::memory_order_relaxed));
  const ReadPlan plan = PlanRead(lastReadPos_, head, t, rate_, lateness);
  if (!plan.Read) return;
  int64_t end = plan.End;
  if (plan.SkipFrames > 0) {
    const Duration now = clock_->Monotonic();
    cumulativeSkipSamples_ += plan.SkipFrames;
    skipStallSamples_ += plan.SkipFrames;
    diagSkippedFrames_.fetch_add(plan.SkipFrames, std::memory_order_relaxed);
    if (now - lastSkipLogTime_ > kReportWindow) {
      Logf("[DL#{}] Compensation: cumulative {}ms over 3s", dlid_,
           FormatFixed(static_cast<double>(cumulativeSkipSamples_) / rate_ * 1000.0, 1));
      cumulativeSkipSamples_ = 0;
      lastSkipLogTime_ = now;
    }
    if (now - lastSkipStallCheckTime_ > kSkipStallWindow) {
      const double ms = static_cast<double>(skipStallSamples_) / rate_ * 1000.0;
      // A device that delivered at least as much as had to be filled in is
      // alive, only late (its late frames land behind the reader): no stall.
      const int64_t received = skipWindowReceived_.exchange(0, std::memory_order_relaxed);
      if (ms > kSkipStallThresholdMs && received < skipStallSamples_ && !skipStallTriggered_) {
        skipStallTriggered_ = true;
        Logf("[DL#{}] Excessive skip detected: {}ms in 1s (threshold={}ms), triggering stall", dlid_,
             FormatFixed(ms, 1), FormatFixed(kSkipStallThresholdMs, 0));
        ReportStall();
      }
      lastSkipStallCheckTime_ = now;
      skipStallSamples_ = 0;
    }
  }

  std::vector<float> samples;
  auto read = ring_->Read(lastReadPos_, end);
  const bool overflowed = !read;
  if (read) {
    samples = std::move(*read);
  } else {
    // The reader fell more than 2 s behind and these frames were
    // overwritten. Deliver silence up to the oldest frame still held, so the
    // device's blocks stay contiguous and on the timeline, then read on from
    // there.
    Logf("[DL#{}] Buffer read error: {}", dlid_, read.error());
    const int64_t resume = std::clamp(ring_->TailPos(), lastReadPos_, end);
    end = resume;
    samples.assign(static_cast<size_t>((resume - lastReadPos_) * channels_), 0.0f);
  }
  diagLastReadPos_.store(lastReadPos_, std::memory_order_relaxed);
  const auto frames = static_cast<int64_t>(samples.size()) / channels_;
  if (frames == 0) {
    lastReadPos_ = end;
    LogStats();
    return;
  }
  int64_t position = 0;
  {
    std::unique_lock lock(mu_);
    position = currentPosition_;
    currentPosition_ += frames;
  }
  AudioData data{deviceID_, position, MakeSampleBlock(std::move(samples)), rate_, channels_};
  const auto subscribers = subscribers_.Load();
  // A crashing subscriber loses this block only and the others still get it:
  // ending the processing task would silence every stage of the device for
  // good, since a listener that stops delivering reports no stall.
  for (const auto& subscriber : *subscribers) {
    RunGuarded(subscriberPanicPrefix_, [&] { subscriber->OnAudioData(data); });
  }
  diagProcessedFrames_.fetch_add(frames, std::memory_order_relaxed);
  lastReadPos_ = end;
  // An overflow is when the counters tell most.
  if (overflowed) LogStats();
}

void DeviceListener::LogStats() {
  const int64_t nowUnix = clock_->NowUnixMilli();
  if (!statsInitialized_) {
    statsInitialized_ = true;
    diagLastLogTime_.store(nowUnix);
    return;
  }
  if (nowUnix - diagLastLogTime_.load() < 3000) return;
  diagLastLogTime_.store(nowUnix);
  const int64_t recv = diagReceivedFrames_.exchange(0);
  const int64_t proc = diagProcessedFrames_.exchange(0);
  const int64_t skip = diagSkippedFrames_.exchange(0);
  const double sum = static_cast<double>(recv + skip);
  const double recvPct = sum > 0 ? static_cast<double>(recv) / sum * 100.0 : 0.0;
  const double skipPct = sum > 0 ? static_cast<double>(skip) / sum * 100.0 : 0.0;
  auto expectedPos = static_cast<int64_t>((SessionSeconds() - startListeningTime_ - 0.2) * rate_);
  if (expectedPos < 0) expectedPos = 0;
  int64_t currentPos = 0;
  int64_t firstHw = 0;
  {
    std::shared_lock lock(mu_);
    currentPos = currentPosition_;
    firstHw = firstHwPosition_;
  }
  Logf("[DL#{}] STATS: recv={} ({}%), proc={}, skip={} ({}%) | writePos={}, lastReadPos={}, expectedPos={}, "
       "currentPos={}, firstHwPos={}",
       dlid_, recv, FormatFixed(recvPct, 0), proc, skip, FormatFixed(skipPct, 0), ring_->GetPosition(), lastReadPos_,
       expectedPos, currentPos, firstHw);
}

void DeviceListener::AddTiming(TimingWindow& w, Duration took, Duration limit, const char* what) {
  if (w.count == 0 || took < w.min) w.min = took;
  if (took > w.max) w.max = took;
  w.total += took;
  ++w.count;
  const Duration now = clock_->Monotonic();
  if (!w.open) {
    w.open = true;
    w.started = now;
    return;
  }
  if (now - w.started <= kReportWindow) return;
  if (w.max > limit) {
    Logf("[DL#{}] {} timing: min={}ms, avg={}ms, max={}ms (n={} over 3s)", dlid_, what, FormatFixed(Millis(w.min), 2),
         FormatFixed(Millis(w.total / w.count), 2), FormatFixed(Millis(w.max), 2), w.count);
  }
  w = TimingWindow{};
  w.open = true;
  w.started = now;
}

std::shared_ptr<DeviceListener> NewDeviceListener(std::shared_ptr<platform::AudioBackend> backend,
                                                  SessionStartTime sessionStart, DeviceInfo info,
                                                  std::shared_ptr<Clock> clock, TaskGroup* reaper,
                                                  std::shared_ptr<ProcessingScheduler> scheduler) {
  return std::make_shared<DeviceListener>(std::move(backend), sessionStart, std::move(info), std::move(clock),
                                          reaper, std::move(scheduler));
}

}  // namespace qv::recorder::multi_record
