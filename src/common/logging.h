// Process logs: the run log, the error log, rotation, the noise filter, the
// asynchronous file writer and the hand-off to remote shipping.
//
// SetupLogging is the first step of the program: it opens this run's
// "quorvane_<start>.log" (linked as "quorvane.log") and "err-<start>.log" in
// the data folder, redirects standard output and standard error into them,
// and makes a FilteredWriter the output of the process logger (base/log.h).
// StopLogging is among the last steps of shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "common/log_sender.h"

namespace qv::common {

class RemoteLogInterceptor;
class RemoteLogWriter;

inline constexpr size_t AsyncWriterBufferSize = 10000;
inline constexpr std::chrono::seconds AsyncWriterStopTimeout{5};

// A byte sink (a log file).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

// Keeps disk writes off the callers' paths: Write copies the line into a
// queue of at most AsyncWriterBufferSize lines (dropping it when the queue is
// full) and one writer thread writes the queue in order.
//
// The queue is guarded by a lock of the writer's own, which Write takes, or
// by a lock that every caller of Write already holds (`callers_lock`, the
// process logger's): then Write takes no lock, and the writer thread takes
// that lock only to take the queue.
class AsyncWriter {
 public:
  // Use NewAsyncWriter.
  AsyncWriter(std::shared_ptr<Writer> underlying, std::shared_ptr<Clock> clock, size_t capacity,
              std::mutex* callers_lock);
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues a copy of the line without waiting; returns its length. Lines
  // offered after Stop, or while the queue is full, are dropped.
  size_t Write(std::string_view line);

  // Writes what is queued and ends the writer thread, waiting at most
  // AsyncWriterStopTimeout. A writer stuck in the disk is left to finish on
  // its own; nothing it touches is freed under it.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Clock> clock_;
  std::once_flag stop_once_;
};

std::unique_ptr<AsyncWriter> NewAsyncWriter(std::shared_ptr<Writer> underlying,
                                            std::shared_ptr<Clock> clock = SystemClock(),
                                            size_t capacity = AsyncWriterBufferSize,
                                            std::mutex* callers_lock = nullptr);

// True when a process-logger line must be dropped (the UI host's chatter).
bool IsFilteredLogLine(std::string_view line);

// True when a UI host record's message must be dropped.
bool IsFilteredHostMessage(std::string_view message);

// The process logger's output: drops filtered lines, queues the rest on the
// AsyncWriter (or writes them to the base writer when there is none) and hands
// them to the remote shipper. Its AsyncWriter may share the logger's lock
// (LogOutputLock), which WriteLine's callers hold.
class FilteredWriter final : public LogOutput {
 public:
  FilteredWriter(std::shared_ptr<Writer> base, std::unique_ptr<AsyncWriter> async,
                 std::shared_ptr<RemoteLogInterceptor> remote);
  ~FilteredWriter() override;

  void WriteLine(std::string_view line) override;
  // WriteLine for callers outside the logger: takes the logger's lock.
  // Returns the line's length (also for a dropped line).
  size_t Write(std::string_view line);
  // Stops the AsyncWriter; later lines are no longer written to the file.
  void Stop();

 private:
  std::shared_ptr<Writer> base_;
  std::unique_ptr<AsyncWriter> async_;
  std::shared_ptr<RemoteLogInterceptor> remote_;
  std::atomic<bool> stopped_{false};
};

// Builds the interceptor around `remote` (may be null), an AsyncWriter over
// `base` and the FilteredWriter over both, keeps it for StopLogging and makes
// it the process logger's output.
std::shared_ptr<FilteredWriter> SetupFilteredLoggingAsync(std::shared_ptr<Writer> base,
                                                          std::shared_ptr<RemoteLogWriter> remote,
                                                          std::shared_ptr<Clock> clock = SystemClock());

// One structured record of the user-interface host's own log.
struct SlogRecord {
  WallTime time{};
  int level = 0;  // the host's level numbers (debug -4, info 0, warn 4, error 8)
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// The host's structured-log handler interface.
class SlogHandler {
 public:
  virtual ~SlogHandler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual Status Handle(const SlogRecord& record) = 0;
  virtual std::shared_ptr<SlogHandler> WithAttrs(std::vector<std::pair<std::string, std::string>> attrs) = 0;
  virtual std::shared_ptr<SlogHandler> WithGroup(std::string name) = 0;
};

// Drops the host's chatter (IsFilteredHostMessage on the message) and passes
// every other record, unchanged, to the wrapped handler.
class FilteredSlogHandler final : public SlogHandler {
 public:
  explicit FilteredSlogHandler(std::shared_ptr<SlogHandler> inner) : inner_(std::move(inner)) {}
  bool Enabled(int level) const override { return inner_->Enabled(level); }
  Status Handle(const SlogRecord& record) override;
  std::shared_ptr<SlogHandler> WithAttrs(std::vector<std::pair<std::string, std::string>> attrs) override;
  std::shared_ptr<SlogHandler> WithGroup(std::string name) override;

 private:
  std::shared_ptr<SlogHandler> inner_;
};

std::shared_ptr<FilteredSlogHandler> NewFilteredSlogHandler(std::shared_ptr<SlogHandler> inner);

// The open run log as a writer for output that bypasses the process logger
// (the host's records); the error log likewise (the run log when the error
// log could not be created). Null before SetupLogging.
std::shared_ptr<Writer> GetLogFile();
std::shared_ptr<Writer> GetStderrFile();

// The data folder.
Result<std::string> GetLogFolder();

// Opens this run's logs and redirects the process's output (see above).
Status SetupLogging(std::shared_ptr<Clock> clock = SystemClock());

// Stops remote shipping (final flush, at most 5 s) and then the file writer
// (drain, at most 5 s). Lines logged afterwards are not written.
void StopLogging();

// Attaches the sender to the shipper created by SetupLogging.
void SetRemoteLogSender(std::shared_ptr<LogSender> sender);

// Replaces whatever stands at `link_path` with a symbolic link whose target
// is the base name of `target_path`.
Status CreateLogSymlink(const std::string& link_path, const std::string& target_path);

// Local start time of this run as YYYY-MM-DD_hh-mm-ss (empty before
// SetupLogging); it names this run's log files.
std::string GetStartupTimestampStr();
WallTime GetStartupTimestamp();

// Deletes all but the five newest (by name) "<prefix>*.log" files in `folder`
// for each prefix; a failed removal is logged as "<removal_warning> <path>:
// <cause>" and the rest are still tried. Fails only when the folder cannot be
// listed.
Status RemoveOldLogs(const std::string& folder, std::initializer_list<std::string_view> prefixes,
                     std::string_view removal_warning);

// The URL without its query and fragment, for log lines: "quorvane://callback?key=..."
// becomes "quorvane://callback". Every URL that may carry the account key is
// logged through it.
std::string StripURLQuery(std::string_view url);

}  // namespace qv::common
