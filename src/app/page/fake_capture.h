// A capture facade for tests of the audio tab: devices and start failures set
// by the test, subscriptions recorded so the test can deliver events and blocks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recorder/multi_record/capture_types.h"

namespace qv::app::page {

// A capture facade that records what the monitor and the page ask of it.
class FakeCapture final : public recorder::multi_record::MultiAudioRecorder {
 public:
  std::vector<recorder::multi_record::DeviceInfo> GetDevices() override {
    std::lock_guard lock(mu);
    return devices;
  }
  recorder::multi_record::SessionStartTime GetSessionStartTime() override { return {}; }
  Status Start(const recorder::multi_record::MultiAudioRecorderOptions& options) override {
    std::lock_guard lock(mu);
    ++starts;
    whiteList = options.DevicesWhiteList;
    if (startError) return Fail(*startError);
    return Ok();
  }
  Status Stop() override {
    std::lock_guard lock(mu);
    ++stops;
    return Ok();
  }
  Status SubscribeToData(const std::string& id, std::shared_ptr<recorder::multi_record::DeviceDataSubscriber> s) override {
    std::lock_guard lock(mu);
    dataSubscribers[id] = std::move(s);
    return Ok();
  }
  void SubscribeToDevice(std::shared_ptr<recorder::multi_record::DeviceEventsSubscriber> s) override {
    std::lock_guard lock(mu);
    eventSubscribers.push_back(std::move(s));
  }
  void UnsubscribeFromData(const std::string& id, const std::shared_ptr<recorder::multi_record::DeviceDataSubscriber>&) override {
    std::lock_guard lock(mu);
    dataSubscribers.erase(id);
  }
  void UnsubscribeFromDevice(const std::shared_ptr<recorder::multi_record::DeviceEventsSubscriber>& s) override {
    std::lock_guard lock(mu);
    std::erase_if(eventSubscribers, [&](auto& e) { return e.get() == s.get(); });
  }

  std::mutex mu;
  std::vector<recorder::multi_record::DeviceInfo> devices;
  std::optional<std::string> startError;
  std::vector<std::string> whiteList;
  std::map<std::string, std::shared_ptr<recorder::multi_record::DeviceDataSubscriber>> dataSubscribers;
  std::vector<std::shared_ptr<recorder::multi_record::DeviceEventsSubscriber>> eventSubscribers;
  int starts = 0, stops = 0;
};

}  // namespace qv::app::page
