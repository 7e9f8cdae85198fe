// The performance log: a plain-text table, one row per second, from the
// system monitor's latest sample and the lag the sleep detector accumulated
// for the reader "perf_logger".
//
//   Time                  Lag    Procs CPU(Proc) CPU(Sys) RAM(Proc) RAM(Sys) Ping
//   2026-01-01 12:00:01   0.00   3     1.5       87.5     120M      3.21G    12ms
//
// CPU(Sys) is the processors' idle share and RAM(Sys) the available memory,
// as the log has always shown them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "service/stall_detector/sleep_detector.h"
#include "service/stall_detector/system_monitor.h"

namespace qv::service::stall_detector {

inline constexpr std::chrono::seconds kPerfLoggerInterval{1};

// "1023B", "1K", "1.00M", "10.0M", "100M", "1.00G".
std::string FormatBytes(std::uint64_t bytes);

// The first line of the file.
std::string FormatPerfHeader();

// One row; `data` none before the monitor's first sample.
std::string FormatPerfRow(std::string_view local_time, double lag_seconds, const std::optional<SystemData>& data);

// "<log folder>/perf_<startup timestamp>.log".
std::string PerfLogPath(const std::string& log_folder, const std::string& startup_timestamp);

// Points "<log folder>/perf.log" at the performance log of this run; a
// failure is ignored, as the log itself does not depend on the link.
void LinkPerfLog(const std::string& log_path);

class PerfLogger {
 public:
  PerfLogger(std::shared_ptr<SystemMonitor> monitor, std::shared_ptr<SleepDetector> sleep_detector,
             std::string log_path, std::shared_ptr<Clock> clock = SystemClock());
  ~PerfLogger();  // stops

  PerfLogger(const PerfLogger&) = delete;
  PerfLogger& operator=(const PerfLogger&) = delete;

  // Creates the folder, truncates the file, writes the header, starts the
  // monitor and the row task. Nothing when already running.
  Status Start();
  // Stops the row task and the monitor and closes the file. Always succeeds.
  Status Stop();
  bool IsRunning() const;
  const std::string& GetLogPath() const { return log_path_; }

 private:
  void RowLoop(std::stop_token stop, std::unique_ptr<Ticker> ticker);
  void WriteRow();

  const std::shared_ptr<SystemMonitor> monitor_;
  const std::shared_ptr<SleepDetector> sleep_detector_;
  const std::string log_path_;
  const std::shared_ptr<Clock> clock_;

  std::mutex lifecycle_mu_;  // serialises Start and Stop
  std::jthread task_;

  mutable std::mutex mu_;  // the file and running_
  int fd_ = -1;
  bool running_ = false;
};

std::shared_ptr<PerfLogger> NewPerfLogger(std::shared_ptr<SystemMonitor> monitor,
                                          std::shared_ptr<SleepDetector> sleep_detector, std::string log_path,
                                          std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::service::stall_detector
