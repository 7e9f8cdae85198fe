#include "recorder/merger/merger.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/copy_on_write.h"
#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "recorder/common/ring_buffer.h"
#include "recorder/common/sample_ops.h"
#include "recorder/merger/converter.h"
#include "recorder/multi_record/multi_audio_recorder.h"

namespace qv::recorder::merger {

using multi_record::AudioData;
using multi_record::DeviceDataSubscriber;

namespace {

constexpr auto kDiagInterval = std::chrono::seconds(30);
constexpr auto kTimingWindow = std::chrono::seconds(3);
constexpr auto kTimingSlow = std::chrono::milliseconds(15);
constexpr auto kReadLagInterval = std::chrono::seconds(3);
constexpr double kReadLagThresholdMs = 300;
constexpr auto kHoldReportInterval = std::chrono::seconds(3);

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class merger;

// What AddSource hands out. The source's first block is placed at its own
// Position, the moment it was captured on the session timeline (the
// converters keep the device's place), not at the moment the device joined:
// a device whose first audio arrives late (a slow start, a source that
// delivers in bursts) still lands where its sound lies. The ring is made
// then, beginning at that frame, and handed to the merger. Every later block
// is stored at its own Position too: the silence that the stream reads past a
// stalled source's head stays where it was read, and the source's audio after
// it lies where it was captured. Frames the stream passed while the source
// was late are lost; nothing after them moves.
class SourceDataSubscriber final : public DeviceDataSubscriber {
 public:
  SourceDataSubscriber(std::weak_ptr<merger> owner, std::string deviceID, uint64_t serial,
                       std::shared_ptr<Clock> clock)
      : owner_(std::move(owner)), deviceID_(std::move(deviceID)), serial_(serial),
        format_("[Merger]", deviceID_, Merger::mergerSampleRate, 1, std::move(clock)) {}

  void OnAudioData(const AudioData& data) override;

 private:
  const std::weak_ptr<merger> owner_;
  const std::string deviceID_;
  const uint64_t serial_;
  // The device's processing task only.
  std::shared_ptr<common::AudioRingBuffer> buffer_;
  // Added to every Position: non-zero only when the first block lay before
  // the session start and was moved to frame 0.
  int64_t shift_ = 0;
  bool failed_ = false;
  detail::FormatGuard format_;
};

struct SourceBuffer {
  std::string deviceID;
  // None until the source's first block has placed it.
  std::shared_ptr<common::AudioRingBuffer> buffer;
  // Tells this source from an earlier or later one of the same device.
  uint64_t serial = 0;
  bool isLoopback = false;
  bool markedForDelete = false;
  Duration deleteTime{};
};

using SubscriberList = CopyOnWriteList<DeviceDataSubscriber>::List;

class merger final : public Merger, public std::enable_shared_from_this<merger> {
 public:
  merger(std::shared_ptr<Clock> clock, std::shared_ptr<multi_record::ProcessingScheduler> scheduler)
      : clock_(std::move(clock)), scheduler_(std::move(scheduler)), lrMerger_(NewLeftRightMerger()) {}
  ~merger() override { Stop(); }

  std::shared_ptr<DeviceDataSubscriber> AddSource(const std::string& deviceID, bool isLoopback) override;
  void RemoveSource(const std::string& deviceID) override;
  void SetOnFatalError(FatalErrorCallback callback) override;
  qv::Status Start(const SessionStartTime& sessionStartTime) override;
  void Stop() override;
  void Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber) override;
  void Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber) override;
  void OnActiveMicrophoneChanged(const std::string& deviceID, const std::string& reason) override;
  void OnActiveMonitorChanged(const std::string& deviceID, const std::string& reason) override;

  // The ring of a source that its first block has placed; ignored when the
  // source was replaced or deleted meanwhile.
  void PlaceSource(const std::string& deviceID, uint64_t serial, std::shared_ptr<common::AudioRingBuffer> buffer);

 private:
  struct Pending {
    AudioData block;
    std::shared_ptr<const SubscriberList> subscribers;
  };

  // The two tasks on the scheduler.
  class BlockTask final : public multi_record::SteppedTask {
   public:
    explicit BlockTask(merger& m) : m_(m) {}
    bool Step() override { return m_.ScheduledBlockStep(); }

   private:
    merger& m_;
  };
  class DeliveryTask final : public multi_record::SteppedTask {
   public:
    explicit DeliveryTask(merger& m) : m_(m) {}
    bool Step() override {
      m_.DeliverQueued();
      return true;
    }

   private:
    merger& m_;
  };

  void ProcessingLoop(std::stop_token stop);
  // A tick of the 20 ms task, timed.
  void TimedBlockStep();
  // The 20 ms task on the scheduler's 10 ms passes: a tick when one is due;
  // false (the task ends) when a tick crashed.
  bool ScheduledBlockStep();
  void BlockStep();
  void Drain();
  void DeleteExpiredLocked(Duration now);
  void DiagLocked(const AudioData& block);
  void ReadLagCheckLocked(int64_t pos, Duration now);
  void UpdateTiming(Duration start);
  // Binds the active source of one side (or silence) as the stream's input.
  void BindLocked(bool loopback);

  void Enqueue(AudioData block, std::shared_ptr<const SubscriberList> subscribers);
  void WaitDelivered();
  void CloseQueue();
  void DeliveryLoop();
  // Hands out every queued block (the scheduler's delivery task and Stop).
  void DeliverQueued();
  // Hands out one block outside every lock.
  void Deliver(const Pending& next);

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<multi_record::ProcessingScheduler> scheduler_;
  BlockTask blockTask_{*this};
  DeliveryTask deliveryTask_{*this};
  // The scheduler's 20 ms task: when the next tick is due (monotonic).
  Duration nextTick_{};

  // Guards the sources, the active ids and inputs, the left-right merger, the
  // session start time, the callback and the diagnostics.
  std::mutex mu_;
  std::map<std::string, SourceBuffer> sources_;
  uint64_t lastSerial_ = 0;
  std::string activeMicID_;
  std::string activeMonitorID_;
  std::shared_ptr<common::RingBuffer> leftBuffer_;
  std::shared_ptr<common::RingBuffer> rightBuffer_;
  std::unique_ptr<LeftRightMerger> lrMerger_;
  SessionStartTime sessionStartTime_;
  FatalErrorCallback onFatalError_;
  int64_t diagLastLogTime_ = 0;
  int64_t diagLeftSamples_ = 0;
  int64_t diagRightSamples_ = 0;
  int64_t diagLeftZeros_ = 0;
  int64_t diagRightZeros_ = 0;
  int64_t diagBlockCount_ = 0;
  std::optional<Duration> lastLagLogTime_;
  std::optional<Duration> lastHoldLogTime_;

  // Processing task only.
  Duration processingMin_{};
  Duration processingMax_{};
  Duration processingTotal_{};
  int64_t processingCount_ = 0;
  std::optional<Duration> lastProcessingLogTime_;

  std::unique_ptr<Ticker> ticker_;
  std::atomic<bool> running_{false};
  CopyOnWriteList<DeviceDataSubscriber> subscribers_;

  // The delivery queue. queuedFrames_ counts the frames of every block not
  // yet handed out, the one being delivered included.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Pending> queue_;
  bool delivering_ = false;
  bool queueClosed_ = false;
  std::atomic<int64_t> queuedFrames_{0};

  std::mutex stopMu_;
  std::jthread processing_;
  std::jthread delivery_;
};

std::shared_ptr<DeviceDataSubscriber> merger::AddSource(const std::string& deviceID, bool isLoopback) {
  std::lock_guard lock(mu_);
  const uint64_t serial = ++lastSerial_;
  sources_[deviceID] = SourceBuffer{.deviceID = deviceID, .serial = serial, .isLoopback = isLoopback};
  Logf("[Merger] AddSource: {} ({})", deviceID, isLoopback ? "monitor" : "mic");
  // A device that comes back while it is still the active one (the selector
  // named it again before its old source was gone) feeds its channel again
  // once its first block is placed; until then the channel is silent.
  if (!isLoopback && deviceID == activeMicID_) BindLocked(false);
  if (isLoopback && deviceID == activeMonitorID_) BindLocked(true);
  return std::make_shared<SourceDataSubscriber>(weak_from_this(), deviceID, serial, clock_);
}

void SourceDataSubscriber::OnAudioData(const AudioData& data) {
  if (failed_ || !format_.Accept(data)) return;
  const std::span<const float> samples = common::SamplesOf(data.Samples);
  if (samples.empty()) return;
  if (buffer_) {
    // By the block's own place: a source that resumes after a stall lands
    // where its audio was captured, not behind the silence read meanwhile.
    buffer_->WriteAt(data.Position + shift_, samples);
    return;
  }
  // The first block. The ring (about 1 MB) is made without the merger's
  // lock, so placing a device does not hold up a tick.
  const int64_t first = std::max<int64_t>(data.Position, 0);
  shift_ = first - data.Position;
  auto ring = common::NewAudioRingBuffer(Merger::mergerSampleRate, Merger::sourceBufferSeconds,
                                         static_cast<double>(first) / Merger::mergerSampleRate,
                                         {.Channels = 1, .Name = "merger:" + deviceID_});
  if (!ring) {
    failed_ = true;
    Logf("[Merger] AddSource: {}: {}", deviceID_, ring.error());
    return;
  }
  buffer_ = std::move(*ring);
  buffer_->WriteAt(first, samples);
  Logf("[Merger] Source {} placed at frame {} ({}s)", deviceID_, first,
       FormatFixed(static_cast<double>(first) / Merger::mergerSampleRate, 3));
  if (auto owner = owner_.lock()) owner->PlaceSource(deviceID_, serial_, buffer_);
}

void merger::PlaceSource(const std::string& deviceID, uint64_t serial, std::shared_ptr<common::AudioRingBuffer> buffer) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(deviceID);
  if (it == sources_.end() || it->second.serial != serial) return;
  it->second.buffer = std::move(buffer);
  if (it->second.markedForDelete) return;
  if (!it->second.isLoopback && deviceID == activeMicID_) BindLocked(false);
  if (it->second.isLoopback && deviceID == activeMonitorID_) BindLocked(true);
}

void merger::RemoveSource(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(deviceID);
  if (it == sources_.end()) return;
  it->second.markedForDelete = true;
  it->second.deleteTime = clock_->Monotonic() + deletionDelay;
  if (!it->second.isLoopback && deviceID == activeMicID_) {
    activeMicID_.clear();
    leftBuffer_.reset();
    lrMerger_->SetLeft(nullptr);
    Logf("[Merger] Active mic removed: {}", deviceID);
  } else if (it->second.isLoopback && deviceID == activeMonitorID_) {
    activeMonitorID_.clear();
    rightBuffer_.reset();
    lrMerger_->SetRight(nullptr);
    Logf("[Merger] Active monitor removed: {}", deviceID);
  }
  Logf("[Merger] RemoveSource: {} (will delete in {}ms)", deviceID,
       FormatFixed(Millis(deletionDelay), 0));
}

void merger::BindLocked(bool loopback) {
  const std::string& id = loopback ? activeMonitorID_ : activeMicID_;
  std::shared_ptr<common::RingBuffer> buffer;
  auto it = sources_.find(id);
  if (it != sources_.end() && !it->second.markedForDelete) buffer = it->second.buffer;
  if (loopback) {
    rightBuffer_ = buffer;
    lrMerger_->SetRight(std::move(buffer));
  } else {
    leftBuffer_ = buffer;
    lrMerger_->SetLeft(std::move(buffer));
  }
}

void merger::OnActiveMicrophoneChanged(const std::string& deviceID, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (deviceID == activeMicID_) return;
  const std::string old = std::exchange(activeMicID_, deviceID);
  BindLocked(false);
  Logf("[Merger] Active mic changed: {} -> {} ({})", old, deviceID, reason);
}

void merger::OnActiveMonitorChanged(const std::string& deviceID, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (deviceID == activeMonitorID_) return;
  const std::string old = std::exchange(activeMonitorID_, deviceID);
  BindLocked(true);
  Logf("[Merger] Active monitor changed: {} -> {} ({})", old, deviceID, reason);
}

void merger::SetOnFatalError(FatalErrorCallback callback) {
  std::lock_guard lock(mu_);
  onFatalError_ = callback;
  lrMerger_->SetOnFatalError(std::move(callback));
}

void merger::Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber) {
  const size_t total = subscribers_.Add(std::move(subscriber));
  Logf("[Merger] Subscriber added, total={}", total);
}

void merger::Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber) {
  const size_t total = subscribers_.Remove(subscriber);
  Logf("[Merger] Subscriber removed, total={}", total);
}

qv::Status merger::Start(const SessionStartTime& sessionStartTime) {
  std::lock_guard stopLock(stopMu_);
  {
    std::lock_guard lock(mu_);
    if (running_.load()) return Ok();
    sessionStartTime_ = sessionStartTime;
    if (!scheduler_) ticker_ = clock_->NewTicker(std::chrono::milliseconds(blockDurationMs));
    {
      std::lock_guard qlock(queueMu_);
      queueClosed_ = false;
    }
    running_.store(true);
  }
  if (scheduler_) {
    // As a ticker does: the first tick one period from now.
    nextTick_ = clock_->Monotonic() + std::chrono::milliseconds(blockDurationMs);
    scheduler_->Add(&blockTask_);
    scheduler_->Add(&deliveryTask_);
  } else {
    delivery_ = std::jthread([this] {
      NameThisThread("qv-merge-out");
      DeliveryLoop();
    });
    processing_ = std::jthread([this](std::stop_token stop) {
      NameThisThread("qv-merge");
      ProcessingLoop(stop);
    });
  }
  Logf("[Merger] Started at {}", multi_record::FormatSessionStartTime(sessionStartTime));
  return Ok();
}

void merger::Stop() {
  std::lock_guard stopLock(stopMu_);
  if (!running_.exchange(false)) return;
  if (scheduler_) {
    // The tasks leave the scheduler (each step of theirs that runs is waited
    // for); what they queued and the drain are handed out here, in order.
    const bool alive = scheduler_->Remove(&blockTask_);
    (void)scheduler_->Remove(&deliveryTask_);
    DeliverQueued();
    if (alive) Drain();
  } else {
    processing_.request_stop();
    ticker_->Stop();
    if (processing_.joinable()) processing_.join();
    if (delivery_.joinable()) delivery_.join();
  }
  int64_t processed = 0;
  {
    std::lock_guard lock(mu_);
    processed = lrMerger_->ProcessedPos();
  }
  Logf("[Merger] Stopped, processed {} samples", processed);
}

// --- Processing task ----------------------------------------------------------

void merger::ProcessingLoop(std::stop_token stop) {
  RunGuarded("[PANIC] Merger processingLoop: ", [&] {
    while (ticker_->Wait(stop)) TimedBlockStep();
    Drain();
  });
  CloseQueue();
}

void merger::TimedBlockStep() {
  const Duration start = clock_->Monotonic();
  BlockStep();
  UpdateTiming(start);
}

bool merger::ScheduledBlockStep() {
  constexpr Duration kPeriod = std::chrono::milliseconds(blockDurationMs);
  // Half a pass early counts as due: the passes need not fall on the ticks.
  constexpr Duration kEarly = std::chrono::milliseconds(5);
  const Duration now = clock_->Monotonic();
  if (now + kEarly < nextTick_) return true;
  // A late pass takes one tick and drops the ones it missed, as a ticker
  // does.
  nextTick_ += kPeriod;
  if (nextTick_ + kEarly <= now) nextTick_ = now + kPeriod;
  return RunGuarded("[PANIC] Merger processingLoop: ", [&] { TimedBlockStep(); });
}

void merger::DeleteExpiredLocked(Duration now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (it->second.markedForDelete && now >= it->second.deleteTime) {
      Logf("[Merger] Deleted source: {}", it->first);
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
}

void merger::BlockStep() {
  std::shared_ptr<const SubscriberList> subscribers;
  AudioData block;
  {
    std::lock_guard lock(mu_);
    const Duration now = clock_->Monotonic();
    DeleteExpiredLocked(now);
    subscribers = subscribers_.Load();
    if (subscribers->empty()) return;
    const int64_t queued = queuedFrames_.load(std::memory_order_acquire);
    if (queued >= deliveryQueueLimitFrames) {
      if (!lastHoldLogTime_ || now - *lastHoldLogTime_ >= kHoldReportInterval) {
        lastHoldLogTime_ = now;
        Logf("[Merger] WARNING: subscribers are {}s of audio behind, holding the stream",
             FormatFixed(static_cast<double>(queued) / mergerSampleRate, 1));
      }
      return;
    }
    block = lrMerger_->ProcessTick(now);
    if (common::SamplesOf(block.Samples).empty()) return;
    DiagLocked(block);
    ReadLagCheckLocked(lrMerger_->ProcessedPos(), now);
  }
  Enqueue(std::move(block), std::move(subscribers));
}

void merger::DiagLocked(const AudioData& block) {
  const std::span<const float> s = common::SamplesOf(block.Samples);
  const int64_t frames = static_cast<int64_t>(s.size()) / 2;
  int64_t left = 0, right = 0;
  common::CountNonZeroStereo(s, left, right);
  ++diagBlockCount_;
  diagLeftSamples_ += left;
  diagRightSamples_ += right;
  diagLeftZeros_ += frames - left;
  diagRightZeros_ += frames - right;
  const int64_t nowSec =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  if (nowSec - diagLastLogTime_ < std::chrono::seconds(kDiagInterval).count()) return;
  Logf("[Merger] DIAG: blocks={}, L({})={}/{} non-zero, R({})={}/{} non-zero, pos={}", diagBlockCount_,
       leftBuffer_ ? activeMicID_ : "nil", diagLeftSamples_, diagLeftSamples_ + diagLeftZeros_,
       rightBuffer_ ? activeMonitorID_ : "nil", diagRightSamples_, diagRightSamples_ + diagRightZeros_,
       lrMerger_->ProcessedPos());
  diagLastLogTime_ = nowSec;
  diagBlockCount_ = diagLeftSamples_ = diagRightSamples_ = diagLeftZeros_ = diagRightZeros_ = 0;
}

void merger::ReadLagCheckLocked(int64_t pos, Duration now) {
  if (!lastLagLogTime_) {
    lastLagLogTime_ = now;
    return;
  }
  if (now - *lastLagLogTime_ < kReadLagInterval) return;
  lastLagLogTime_ = now;
  const double elapsed = Seconds(now - sessionStartTime_.Monotonic);
  const double audio = static_cast<double>(pos) / mergerSampleRate;
  const double lagMs = (elapsed - audio) * 1000;
  if (lagMs > kReadLagThresholdMs) {
    Logf("[Merger] read lag: {}ms (elapsed={}s, audioPos={}s, frame={})", FormatFixed(lagMs, 0),
         FormatFixed(elapsed, 1), FormatFixed(audio, 1), pos);
  }
}

void merger::UpdateTiming(Duration start) {
  const Duration now = clock_->Monotonic();
  const Duration took = now - start;
  if (processingCount_ == 0 || took < processingMin_) processingMin_ = took;
  processingMax_ = std::max(processingMax_, took);
  processingTotal_ += took;
  ++processingCount_;
  if (!lastProcessingLogTime_) {
    lastProcessingLogTime_ = now;
    return;
  }
  if (now - *lastProcessingLogTime_ <= kTimingWindow) return;
  if (processingMax_ > kTimingSlow) {
    const Duration avg = processingTotal_ / processingCount_;
    Logf("[Merger] processing timing: min={}ms, avg={}ms, max={}ms (n={} over 3s)",
         FormatFixed(Millis(processingMin_), 2), FormatFixed(Millis(avg), 2), FormatFixed(Millis(processingMax_), 2),
         processingCount_);
  }
  processingMin_ = processingMax_ = processingTotal_ = Duration{};
  processingCount_ = 0;
  lastProcessingLogTime_ = now;
}

void merger::Drain() {
  Log("[Merger] Draining remaining data...");
  int count = 0;
  while (true) {
    std::shared_ptr<const SubscriberList> subscribers;
    AudioData block;
    {
      std::lock_guard lock(mu_);
      DeleteExpiredLocked(clock_->Monotonic());
      subscribers = subscribers_.Load();
      if (subscribers->empty()) break;
      block = lrMerger_->ProcessTick(std::nullopt);
    }
    if (common::SamplesOf(block.Samples).empty()) break;
    Enqueue(std::move(block), std::move(subscribers));
    // Each drain block reaches the subscribers before the next drain tick.
    if (scheduler_) {
      DeliverQueued();
    } else {
      WaitDelivered();
    }
    if (++count > drainLimitBlocks) {
      Logf("[Merger] WARNING: drain limit reached after {} blocks", count);
      break;
    }
  }
  Logf("[Merger] Drain complete, processed {} blocks", count);
}

// --- Delivery ------------------------------------------------------------------

void merger::Enqueue(AudioData block, std::shared_ptr<const SubscriberList> subscribers) {
  const auto frames = static_cast<int64_t>(common::SamplesOf(block.Samples).size() / 2);
  {
    std::lock_guard lock(queueMu_);
    queuedFrames_.fetch_add(frames, std::memory_order_acq_rel);
    queue_.push_back(Pending{std::move(block), std::move(subscribers)});
  }
  queueCv_.notify_all();
}

void merger::WaitDelivered() {
  std::unique_lock lock(queueMu_);
  queueCv_.wait(lock, [&] { return queue_.empty() && !delivering_; });
}

void merger::CloseQueue() {
  {
    std::lock_guard lock(queueMu_);
    queueClosed_ = true;
  }
  queueCv_.notify_all();
}

void merger::DeliveryLoop() {
  while (true) {
    Pending next;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return !queue_.empty() || queueClosed_; });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      delivering_ = true;
    }
    Deliver(next);
  }
}

void merger::DeliverQueued() {
  while (true) {
    Pending next;
    {
      std::lock_guard lock(queueMu_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      delivering_ = true;
    }
    Deliver(next);
  }
}

void merger::Deliver(const Pending& next) {
  for (const auto& subscriber : *next.subscribers) {
    RunGuarded("[Merger] PANIC in OnAudioData subscriber: ", [&] { subscriber->OnAudioData(next.block); });
  }
  {
    std::lock_guard lock(queueMu_);
    delivering_ = false;
    queuedFrames_.fetch_sub(static_cast<int64_t>(common::SamplesOf(next.block.Samples).size() / 2),
                            std::memory_order_acq_rel);
  }
  queueCv_.notify_all();
}

}  // namespace

std::shared_ptr<Merger> NewMerger(std::shared_ptr<Clock> clock,
                                  std::shared_ptr<multi_record::ProcessingScheduler> scheduler) {
  return std::make_shared<merger>(std::move(clock), std::move(scheduler));
}

}  // namespace qv::recorder::merger
