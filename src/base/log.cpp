#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace qv {
namespace {

class StderrOutput final : public LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

std::mutex& LoggerMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<LogOutput>& CurrentOutput() {
  static std::shared_ptr<LogOutput> out = std::make_shared<StderrOutput>();
  return out;
}

}  // namespace

std::shared_ptr<LogOutput> SetLogOutput(std::shared_ptr<LogOutput> output) {
  if (!output) output = std::make_shared<StderrOutput>();
  std::lock_guard lock(LoggerMutex());
  std::swap(CurrentOutput(), output);
  return output;
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::string line = FormatLocalDateTime(when);
  line.reserve(line.size() + 2 + message.size());
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(LoggerMutex());
  CurrentOutput()->WriteLine(line);
}

}  // namespace qv
