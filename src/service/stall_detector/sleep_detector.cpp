/*
 * Measures how late a regular ticker wakes up and takes a long delay as a sleep. The Monitor task
 * compares the time since its previous tick with the interval and passes a positive excess to
 * RecordTick, which adds it to every reader's sum, notes long gaps and announces the longest kind
 * on the event bus. GetLag hands a reader its sum, under the same mu_.
 */
#include "service/stall_detector/sleep_detector.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "service/eventbus/events.h"

namespace qv::service::stall_detector {

namespace eb = eventbus;

SleepDetector::SleepDetector(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

SleepDetector::~SleepDetector() { Stop(); }

std::shared_ptr<SleepDetector> NewSleepDetector(std::shared_ptr<Clock> clock) {
  return std::make_shared<SleepDetector>(std::move(clock));
}

void SleepDetector::SetEventBus(std::shared_ptr<eventbus::EventBus> bus) {
  std::lock_guard lock(mu_);
  bus_ = std::move(bus);
}

Status SleepDetector::Start() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (running_) return Ok();
    running_ = true;
  }
  // The first tick is measured from here, where the ticker starts.
  const Duration boot = clock_->BootTime();
  const WallTime wall = clock_->Now();
  task_ = std::jthread([this, ticker = clock_->NewTicker(kTimerInterval), boot, wall](std::stop_token stop) mutable {
    Monitor(stop, std::move(ticker), boot, wall);
  });
  return Ok();
}

Status SleepDetector::Stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (!running_) return Ok();
    running_ = false;
  }
  // mu_ is free here because RecordTick needs it to finish a tick. The sums and the last sleep are
  // kept for a later Start.
  task_.request_stop();
  task_.join();
  return Ok();
}

// A reader's first call registers it and returns 0; lag from before that is not reported. Later
// calls return the sum and reset it, without touching other readers' sums.
double SleepDetector::GetLag(std::string_view reader_id) {
  std::lock_guard lock(mu_);
  auto it = lag_sums_.find(reader_id);
  if (it == lag_sums_.end()) {
    lag_sums_.emplace(std::string(reader_id), 0.0);
    return 0.0;
  }
  return std::exchange(it->second, 0.0);
}

std::optional<SleepInfo> SleepDetector::GetSleepingInfo() const {
  std::lock_guard lock(mu_);
  return last_sleep_;
}

void SleepDetector::Monitor(std::stop_token stop, std::unique_ptr<Ticker> ticker, Duration last_boot,
                            WallTime last_wall) {
  while (ticker->Wait(stop)) {
    const Duration boot = clock_->BootTime();
    const WallTime wall = clock_->Now();
    const Duration elapsed = boot - last_boot;
    const Duration lag = elapsed - kTimerInterval;
    if (lag > kLargeLagLogThreshold) {
      Logf("[SleepDetector] Large lag detected: {} (elapsed={}, expected={})", FormatDuration(lag),
           FormatDuration(elapsed), FormatDuration(kTimerInterval));
    }
    // An early tick gives a negative lag and is skipped, so catching up never lowers a sum.
    if (lag > Duration::zero()) RecordTick(lag, last_wall, wall);
    last_boot = boot;
    last_wall = wall;
  }
}

void SleepDetector::RecordTick(Duration lag, WallTime last_tick, WallTime now) {
  std::shared_ptr<eb::EventBus> bus;
  {
    std::lock_guard lock(mu_);
    const double seconds = std::chrono::duration<double>(lag).count();
    for (auto& [reader, sum] : lag_sums_) sum += seconds;
    if (lag > kSleepThreshold) last_sleep_ = SleepInfo{last_tick, now};
    // Copied under the lock and used after it, so mu_ is not held while publishing. With no bus
    // set, the log line below is skipped too.
    if (lag > kLongSuspendThreshold) bus = bus_;
  }
  if (!bus) return;
  Logf("[SleepDetector] Long suspend detected: {} (threshold: {})", FormatDuration(lag),
       FormatDuration(kLongSuspendThreshold));
  eb::Value payload = eb::Value::object();
  payload[eb::kKeyTimeBeforeSleepMs] =
      std::chrono::duration_cast<std::chrono::milliseconds>(last_tick.time_since_epoch()).count();
  // The cast cuts to whole milliseconds: 1.9996 s becomes 1999.
  payload[eb::kKeyLagMs] = std::chrono::duration_cast<std::chrono::milliseconds>(lag).count();
  bus->PublishBackendOnly(eb::kEventSuspendDetected, {std::move(payload)});
}

}  // namespace qv::service::stall_detector
