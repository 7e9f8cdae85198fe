// Test helper: collects the process log's lines (without the date prefix).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace qv::recorder::platform {

class LogCollector : public LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    std::string text(line.size() > 20 ? line.substr(20) : line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The thread-priority warning depends on the machine's limits.
    if (text.starts_with("[WASAPI] Warning: SetThreadPriority failed")) return;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Waits (bounded, real time) until some line contains `needle`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Installs a collector for the life of the object.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : collector_(std::make_shared<LogCollector>()) { previous_ = SetLogOutput(collector_); }
  ~ScopedLogCapture() { SetLogOutput(previous_); }
  LogCollector& operator*() { return *collector_; }
  LogCollector* operator->() { return collector_.get(); }

 private:
  std::shared_ptr<LogCollector> collector_;
  std::shared_ptr<LogOutput> previous_;
};

}  // namespace qv::recorder::platform
