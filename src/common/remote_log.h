// Remote log shipping.
//
// Every line that passes the noise filter goes through the
// RemoteLogInterceptor to the RemoteLogWriter. The caller's thread only
// records the moment, the log context and the line's bytes; facility, level
// and text are derived from the line when the records are read. The writer
// keeps the newest
// RemoteLogBufferSize records and every RemoteLogFlushInterval sends what it
// holds through its LogSender; records stay until a send succeeds, and each
// record is delivered once, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "common/log_sender.h"

namespace qv::common {

inline constexpr size_t RemoteLogBufferSize = 1000;
inline constexpr std::chrono::seconds RemoteLogFlushInterval{3};
inline constexpr std::chrono::seconds RemoteLogStopTimeout{5};

// Local time as "YYYY-MM-DDThh:mm:ss.mmm+hh:mm" ("Z" for a zero offset).
std::string FormatLogTimestamp(WallTime when);

class RemoteLogWriter {
 public:
  // Use NewRemoteLogWriter.
  RemoteLogWriter(std::shared_ptr<Clock> clock, std::mutex* callers_lock);
  ~RemoteLogWriter();
  RemoteLogWriter(const RemoteLogWriter&) = delete;
  RemoteLogWriter& operator=(const RemoteLogWriter&) = delete;

  void SetSender(std::shared_ptr<LogSender> sender);

  // Appends the record of one logger line (see ParseLogLine), stamped with
  // the current time in the current zone and the calling thread's
  // log-context recording id; the oldest record is overwritten when the ring
  // is full. A line of only white space is not recorded.
  void WriteLine(std::string_view line);

  // Final flush, then ends the flush thread, waiting at most
  // RemoteLogStopTimeout.
  void Stop();

  // The records currently held, oldest first.
  std::vector<LogMessage> Pending() const;

 private:
  struct Record;
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Clock> clock_;
  std::once_flag stop_once_;
};

// The records are guarded by a lock of the writer's own, which WriteLine
// takes, or by a lock that every caller of WriteLine already holds
// (`callers_lock`, the process logger's, whose lines the writer ships): then
// WriteLine takes no lock, and the flush thread takes that lock only to copy
// the records and to drop those a send delivered.
std::shared_ptr<RemoteLogWriter> NewRemoteLogWriter(std::shared_ptr<Clock> clock = SystemClock(),
                                                    std::mutex* callers_lock = nullptr);

// Facility, level and text of one logger line, as shipped.
struct ParsedLogLine {
  std::string facility;
  LogLevel level = LogLevel::LOG_LEVEL_INFO;
  std::string text;
};
// Empty when the line is only white space.
std::optional<ParsedLogLine> ParseLogLine(std::string_view line);

class RemoteLogInterceptor {
 public:
  explicit RemoteLogInterceptor(std::shared_ptr<RemoteLogWriter> writer) : writer_(std::move(writer)) {}
  // Returns the line's length.
  size_t Write(std::string_view line);

 private:
  std::shared_ptr<RemoteLogWriter> writer_;
};

std::shared_ptr<RemoteLogInterceptor> NewRemoteLogInterceptor(std::shared_ptr<RemoteLogWriter> writer);

}  // namespace qv::common
