// The process logger.
//
// Every component writes English lines through Log/Logf. The logger prefixes
// the local date and time ("2026/12/17 01:02:03 "), appends a line feed when the
// message has none, and hands each complete line to the current output in one
// call, one line at a time under the logger's own lock. The output is
// pluggable: standard error until logging is set up, then the run log's
// filtered writer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv {

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Receives one complete line, line feed included.
  virtual void WriteLine(std::string_view line) = 0;
};

// Replaces the logger's output; nullptr restores standard error. Returns the
// previous output.
std::shared_ptr<LogOutput> SetLogOutput(std::shared_ptr<LogOutput> output);

// The logger's own lock, held around every WriteLine. An output whose
// background work shares state with WriteLine may guard that state with this
// lock instead of one of its own, so that a line costs one lock, not two.
// Whoever takes it must not log while holding it.
std::mutex& LogOutputLock();

// Writes one line through the process logger.
void Log(std::string_view message);

// Logf's body: formats straight into the line, after its time stamp.
void LogFormatted(fmt::string_view format, fmt::format_args args);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogFormatted(fmt::string_view(format), fmt::make_format_args(args...));
}

// "YYYY/MM/DD hh:mm:ss " + message (+ "\n" when missing), in local time.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Local time as "YYYY/MM/DD hh:mm:ss".
std::string FormatLocalDateTime(std::chrono::system_clock::time_point when);

}  // namespace qv
