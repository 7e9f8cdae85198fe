// Helpers for the capture tests: bounded waits (a test that would hang fails
// instead), a data subscriber that records blocks and one that records device
// events.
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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recorder/multi_record/capture_types.h"

namespace qv::recorder::multi_record::testutil {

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
    int SampleRate;
    int Channels;
  };
  void OnAudioData(const AudioData& data) override {
    std::lock_guard lock(mu_);
    blocks_.push_back({data.Position, data.Samples, data.SampleRate, data.Channels});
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

// Holds a thread inside a step or a subscriber until the test releases it.
class Gate {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    inside_ = false;
  }
  // Deadlock watchdog as above: false when no thread arrived in time.
  bool WaitInside() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool released_ = false;
};

}  // namespace qv::recorder::multi_record::testutil
