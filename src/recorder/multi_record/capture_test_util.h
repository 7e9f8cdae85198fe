// Helpers for the capture tests: a log collector, bounded waits (a test that
// would hang fails instead), and a data subscriber that records blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "recorder/multi_record/capture_types.h"

namespace qv::recorder::multi_record::testutil {

// Collects the process log's lines without their date prefix.
class LogLines : public LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    std::string text(line.size() > 20 ? line.substr(20) : line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(text));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view needle) const { return Matching(needle).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a LogLines for the scope of a test.
class ScopedLog {
 public:
  ScopedLog() : lines(std::make_shared<LogLines>()) { previous_ = SetLogOutput(lines); }
  ~ScopedLog() { SetLogOutput(previous_); }
  std::shared_ptr<LogLines> lines;

 private:
  std::shared_ptr<LogOutput> previous_;
};

// Deadlock watchdog: waits in real time for `pred`, at most `limit`; false
// when it never held (the caller fails the test).
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Records every block it receives.
class BlockRecorder : public DeviceDataSubscriber {
 public:
  struct Block {
    int64_t Position;
    SampleBlock Samples;
  };
  void OnAudioData(const AudioData& data) override {
    std::lock_guard lock(mu_);
    blocks_.push_back({data.Position, data.Samples});
    frames_ += static_cast<int64_t>(SamplesOf(data.Samples).size());
  }
  std::vector<Block> Blocks() const {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  int64_t Samples() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Block> blocks_;
  int64_t frames_ = 0;
};

// Records device events.
class EventRecorder : public DeviceEventsSubscriber {
 public:
  void OnDeviceAdded(const DeviceInfo& device) override { Push("added:" + device.DeviceID); }
  void OnDeviceError(const DeviceError& error) override {
    Push(fmt::format("error:{}:{}", error.DeviceID, error.Reason));
  }
  void OnDeviceRemoved(const std::string& deviceID) override { Push("removed:" + deviceID); }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count(std::string_view event) const {
    size_t n = 0;
    for (auto& e : Events()) n += e == event;
    return n;
  }
  bool WaitFor(std::string_view event, size_t times = 1) {
    return WaitUntil([&] { return Count(event) >= times; });
  }

 private:
  void Push(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace qv::recorder::multi_record::testutil
