// Notices when the program has not run for a while: the machine was
// suspended, or the process was starved.
//
// A 20 ms ticker; on every tick the time since the previous tick, minus the
// 20 ms expected, is the lag. Elapsed time is read on the boot-time clock,
// which keeps counting while the machine sleeps and while the process is not
// scheduled, but does not move when the user or NTP changes the wall clock: a
// gap therefore counts suspended time plus scheduling delay, and a change of
// the system time is no lag at all. The wall clock only dates the gap.
//
// Positive lag is summed per registered reader (GetLag), a lag over 1 s is
// remembered as the last sleep, and a lag over 120 s is published for the back
// end only as "suspend_detected" with timeBeforeSleepMs (wall time of the
// last tick before the gap, Unix ms) and lagMs (whole ms, rounded down).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "service/eventbus/event_bus.h"

namespace qv::service::stall_detector {

inline constexpr std::chrono::milliseconds kTimerInterval{20};
inline constexpr std::chrono::seconds kSleepThreshold{1};
inline constexpr std::chrono::seconds kLongSuspendThreshold{120};
inline constexpr std::chrono::seconds kLargeLagLogThreshold{10};

// The performance logger's reader id.
inline constexpr std::string_view kPerfLoggerReaderID = "perf_logger";

struct SleepInfo {
  WallTime From;  // the last tick before the gap
  WallTime To;    // the tick that ended it
};

class SleepDetector {
 public:
  explicit SleepDetector(std::shared_ptr<Clock> clock = SystemClock());
  ~SleepDetector();  // stops

  SleepDetector(const SleepDetector&) = delete;
  SleepDetector& operator=(const SleepDetector&) = delete;

  // Called before Start. Without a bus long suspends are neither logged nor
  // published.
  void SetEventBus(std::shared_ptr<eventbus::EventBus> bus);

  // Always succeed; a second Start or Stop does nothing. Stop waits for the
  // monitor task.
  Status Start();
  Status Stop();

  // The lag in seconds accumulated for `reader_id` since its previous call,
  // resetting its sum. The first call registers the reader and returns 0.
  double GetLag(std::string_view reader_id);

  std::optional<SleepInfo> GetSleepingInfo() const;

 private:
  void Monitor(std::stop_token stop, std::unique_ptr<Ticker> ticker, Duration last_boot, WallTime last_wall);
  void RecordTick(Duration lag, WallTime last_tick, WallTime now);

  const std::shared_ptr<Clock> clock_;

  std::mutex lifecycle_mu_;  // serialises Start and Stop (Stop joins under it)
  std::jthread task_;        // guarded by lifecycle_mu_

  mutable std::mutex mu_;
  bool running_ = false;
  std::optional<SleepInfo> last_sleep_;
  std::map<std::string, double, std::less<>> lag_sums_;
  std::shared_ptr<eventbus::EventBus> bus_;
};

std::shared_ptr<SleepDetector> NewSleepDetector(std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::service::stall_detector
