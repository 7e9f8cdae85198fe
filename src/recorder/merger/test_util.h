// Helpers shared by the merger folder's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "recorder/multi_record/capture_types.h"

namespace qv::recorder::merger::test {

using multi_record::AudioData;

// A subscriber that keeps every block it receives.
class Sink final : public multi_record::DeviceDataSubscriber {
 public:
  void OnAudioData(const AudioData& data) override {
    if (hook) hook(data);
    std::lock_guard lock(mu_);
    blocks_.push_back(data);
    frames_ += static_cast<int64_t>(multi_record::SamplesOf(data.Samples).size());
    cv_.notify_all();
  }
  std::vector<AudioData> Blocks() const {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  // Every sample received, in order.
  std::vector<float> Samples() const {
    std::lock_guard lock(mu_);
    std::vector<float> all;
    for (const auto& b : blocks_) all.insert(all.end(), b.Samples->begin(), b.Samples->end());
    return all;
  }
  int64_t SampleCount() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits (bounded, in real time) until at least n samples came in.
  bool WaitSamples(int64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_ >= n; });
  }
  // Runs on every block before it is kept (set before use).
  std::function<void(const AudioData&)> hook;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<AudioData> blocks_;
  int64_t frames_ = 0;
};

// A block of `samples` for device `id`.
inline AudioData Block(std::vector<float> samples, const std::string& id = "dev", int64_t pos = 0, int rate = 0,
                       int channels = 0) {
  return AudioData{.DeviceID = id,
                   .Position = pos,
                   .Samples = multi_record::MakeSampleBlock(std::move(samples)),
                   .SampleRate = rate,
                   .Channels = channels};
}

// n samples of a ramp: value(i) = (first + i) / 1e6, distinct and exact
// enough to identify every frame.
inline std::vector<float> Ramp(int64_t first, int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(first + i) * 1e-6f;
  return v;
}

}  // namespace qv::recorder::merger::test
