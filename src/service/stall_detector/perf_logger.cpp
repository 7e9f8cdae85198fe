/*
 * Writes a text table of process and system figures, one row for each tick of a one-second ticker.
 * Start prepares the file, starts the monitor and launches a task; that task reads the lag and the
 * latest sample, formats them and appends a row, until Stop ends it. Start and Stop hold
 * lifecycle_mu_ for their whole run and take mu_ inside it, while the row task takes mu_ just
 * around its write.
 */
#include "service/stall_detector/perf_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "common/logging.h"

namespace qv::service::stall_detector {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Creates `dir` and its missing parents with mode 0755.
Status MakeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    // Saved now because the stat below can overwrite errno.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means the name is taken by something other than a reachable directory. It is
    // reported as ENOTDIR, so a plain file in the path reads "Not a directory" rather than "File
    // exists".
    return Fail(ErrnoError("mkdir", partial.string(), err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

// write may accept just part of the text, so the loop drops that part and sends the rest. A call
// interrupted by a signal is repeated. On another error, bytes already written stay in the file.
Status WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

std::string LocalTimeText(WallTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One unit of the short byte form: whole from 100 up, else one or two decimals.
std::string ScaledBytes(double value, char unit) {
  // The cast cuts rather than rounds: one byte under 1 GiB is 1023.999 MiB and shows as 1023M, not
  // 1024M.
  if (value >= 100) return fmt::format("{}{}", static_cast<std::uint64_t>(value), unit);
  if (value >= 10) return fmt::format("{:.1f}{}", value, unit);
  return fmt::format("{:.2f}{}", value, unit);
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return fmt::format("{}B", bytes);
  if (bytes < kMiB) return fmt::format("{}K", bytes / kKiB);
  if (bytes < kGiB) return ScaledBytes(static_cast<double>(bytes) / static_cast<double>(kMiB), 'M');
  return ScaledBytes(static_cast<double>(bytes) / static_cast<double>(kGiB), 'G');
}

std::string FormatPerfHeader() {
  return fmt::format("{:<19}   {:<6} {:<5} {:<9} {:<8} {:<9} {:<8} {:<6}\n", "Time", "Lag", "Procs", "CPU(Proc)",
                     "CPU(Sys)", "RAM(Proc)", "RAM(Sys)", "Ping");
}

std::string FormatPerfRow(std::string_view local_time, double lag_seconds, const std::optional<SystemData>& data) {
  // Without this a lag of -0.00004 would print as -0.00.
  if (std::abs(lag_seconds) < 0.0001) lag_seconds = 0;
  const SystemData empty;
  const SystemData& d = data ? *data : empty;
  const std::string ping = d.GRPCPing >= 0 ? fmt::format("{}ms", d.GRPCPing) : "N/A";
  // The widths are minimums: a longer value, such as a process count of 123456, is not cut but
  // pushes the later columns to the right.
  return fmt::format("{:<19}   {:<6.2f} {:<5} {:<9.1f} {:<8.1f} {:<9} {:<8} {:<6}\n", local_time, lag_seconds,
                     d.ProcessCount, d.ProcessCPU, d.SystemCPU, FormatBytes(d.ProcessRAM), FormatBytes(d.SystemFreeRAM),
                     ping);
}

std::string PerfLogPath(const std::string& log_folder, const std::string& startup_timestamp) {
  return (std::filesystem::path(log_folder) / fmt::format("perf_{}.log", startup_timestamp)).string();
}

void LinkPerfLog(const std::string& log_path) {
  const auto link = std::filesystem::path(log_path).parent_path() / "perf.log";
  (void)common::CreateLogSymlink(link.string(), log_path);
}

PerfLogger::PerfLogger(std::shared_ptr<SystemMonitor> monitor, std::shared_ptr<SleepDetector> sleep_detector,
                       std::string log_path, std::shared_ptr<Clock> clock)
    : monitor_(std::move(monitor)),
      sleep_detector_(std::move(sleep_detector)),
      log_path_(std::move(log_path)),
      clock_(std::move(clock)) {}

PerfLogger::~PerfLogger() { Stop(); }

std::shared_ptr<PerfLogger> NewPerfLogger(std::shared_ptr<SystemMonitor> monitor,
                                          std::shared_ptr<SleepDetector> sleep_detector, std::string log_path,
                                          std::shared_ptr<Clock> clock) {
  return std::make_shared<PerfLogger>(std::move(monitor), std::move(sleep_detector), std::move(log_path),
                                      std::move(clock));
}

bool PerfLogger::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

Status PerfLogger::Start() {
  std::lock_guard life(lifecycle_mu_);
  std::lock_guard lock(mu_);
  if (running_) return Ok();

  const std::string dir = std::filesystem::path(log_path_).parent_path().string();
  // A bare file name has an empty parent, so there is no folder to create.
  if (!dir.empty() && dir != ".") {
    if (auto made = MakeDirectories(dir); !made) return WrapFail("failed to create log directory", made.error());
  }
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return WrapFail("failed to open perf log file", ErrnoError("open", log_path_, errno));
  // Until fd_ is set below, the descriptor belongs to this function, so both failure paths close
  // it. running_ stays false, and a later Start can try again.
  if (auto written = WriteAll(fd, FormatPerfHeader(), log_path_); !written) {
    ::close(fd);
    return WrapFail("failed to write header", written.error());
  }
  if (auto started = monitor_->Start(); !started) {
    ::close(fd);
    return WrapFail("failed to start system monitor", started.error());
  }
  // Without this call the first row would register the reader and show 0, whatever the lag had
  // been. On a restart it also discards lag gathered while no rows were written.
  sleep_detector_->GetLag(kPerfLoggerReaderID);  // registers the reader

  fd_ = fd;
  running_ = true;
  // The ticker is made on the caller's thread, so the first second counts from Start and not from
  // when the new thread gets to run.
  task_ = std::jthread([this, ticker = clock_->NewTicker(kPerfLoggerInterval)](std::stop_token stop) mutable {
    RowLoop(stop, std::move(ticker));
  });
  Logf("[PerfLogger] Started, logging to {}", log_path_);
  return Ok();
}

Status PerfLogger::Stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (!running_) return Ok();
    running_ = false;
  }
  // mu_ is released by now because WriteRow needs it to finish its row; joining with it held could
  // deadlock. lifecycle_mu_ keeps a new Start out until the file is closed.
  task_.request_stop();
  task_.join();
  if (auto stopped = monitor_->Stop(); !stopped) Logf("[PerfLogger] Error stopping system monitor: {}", stopped.error());
  {
    std::lock_guard lock(mu_);
    // The row task has ended, so no row can reach a closed descriptor.
    if (::close(fd_) != 0) Logf("[PerfLogger] Error closing log file: {}", ErrnoError("close", log_path_, errno));
    fd_ = -1;
  }
  Log("[PerfLogger] Stopped");
  return Ok();
}

void PerfLogger::RowLoop(std::stop_token stop, std::unique_ptr<Ticker> ticker) {
  while (ticker->Wait(stop)) WriteRow();
}

void PerfLogger::WriteRow() {
  const std::string time_text = LocalTimeText(clock_->Now());
  // Reading the lag also resets it, so a row shows what built up since the row before: ticks late
  // by 0.3 s and 0.2 s give 0.50 once.
  const double lag = sleep_detector_->GetLag(kPerfLoggerReaderID);
  const std::string row = FormatPerfRow(time_text, lag, monitor_->GetData());
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // A failed write costs this row and its lag but does not end the task; the next tick tries
  // again.
  if (auto written = WriteAll(fd_, row, log_path_); !written) {
    Logf("[PerfLogger] Error writing metrics: {}", written.error());
  }
}

}  // namespace qv::service::stall_detector
