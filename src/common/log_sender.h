// The plain shipped log record and the interface that sends batches of them.
//
// Remote log shipping (remote_log.h) turns every logged line into a LogMessage
// and hands batches to a LogSender; the server link fills the interface and
// maps the record onto its wire message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::common {

// Values match the wire enumeration.
enum class LogLevel : int32_t {
  LOG_LEVEL_DEBUG = 0,
  LOG_LEVEL_INFO = 1,
  LOG_LEVEL_WARNING = 2,
  LOG_LEVEL_ERROR = 3,
};

struct LogMessage {
  // Local time with milliseconds and zone offset, "2026-12-17T04:05:06.789+03:00"
  // ("Z" for a zero offset).
  std::string timestamp;
  LogLevel level = LogLevel::LOG_LEVEL_INFO;
  // The line's first bracketed tag ("App" for "[App] ..."), "app" when none.
  std::string facility;
  // The line without the logger's date and time prefix.
  std::string text;
  // Server recording id of the logging task's log context.
  std::optional<int64_t> recording_id;
  // Never set by the shipper.
  std::optional<int64_t> recording_file_id;

  bool operator==(const LogMessage&) const = default;
};

class LogSender {
 public:
  virtual ~LogSender() = default;
  // Sends one batch, oldest first. An error means nothing was delivered; the
  // same records are offered again later.
  virtual Status SendLogs(const std::vector<LogMessage>& batch) = 0;
};

}  // namespace qv::common
