#include "recorder/multi_record/multi_audio_recorder.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>

#include "base/guard.h"
#include "base/log.h"

namespace qv::recorder::multi_record {

namespace {

constexpr std::string_view kTag = "[multi_record.MultiAudioRecorder]";

class multiAudioRecorder;

// The facade's subscription to its detector. The facade outlives every
// detector it creates (Stop and the destructor wait for the detector's tasks).
class DetectorEvents final : public DeviceEventsSubscriber {
 public:
  explicit DetectorEvents(multiAudioRecorder* owner) : owner_(owner) {}
  void OnDeviceAdded(const DeviceInfo& device) override;
  void OnDeviceError(const DeviceError& error) override;
  void OnDeviceRemoved(const std::string& deviceID) override;

 private:
  multiAudioRecorder* owner_;
};

class multiAudioRecorder final : public MultiAudioRecorder {
 public:
  explicit multiAudioRecorder(CaptureDeps deps) : deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = SystemClock();
  }
  ~multiAudioRecorder() override { (void)Stop(); }

  std::vector<DeviceInfo> GetDevices() override {
    std::shared_lock lock(mu_);
    if (!detector_) return {};
    return detector_->GetDevices();
  }

  SessionStartTime GetSessionStartTime() override {
    std::shared_lock lock(mu_);
    return sessionStartTime_;
  }

  Status Start(const MultiAudioRecorderOptions& options) override {
    std::unique_lock lock(mu_);
    if (isRunning_) return Fail("multi audio recorder already running");
    Logf("{} Starting with whitelist={}, blacklist={}", kTag, options.DevicesWhiteList.size(),
         options.DevicesBlackList.size());
    sessionStartTime_ = SessionStartTime{deps_.clock->Now(), deps_.clock->Monotonic()};
    config_ = options;
    auto detector =
        NewDeviceDetector(options.DevicesWhiteList, options.DevicesBlackList, sessionStartTime_, deps_);
    if (!detector) return WrapFail("failed to create device detector", detector.error());
    (*detector)->SubscribeToEvents(std::make_shared<DetectorEvents>(this));
    if (auto st = (*detector)->Start(); !st) return WrapFail("failed to start device detector", st.error());
    detector_ = std::move(*detector);
    isRunning_ = true;
    Logf("{} Started successfully, session start time: {}", kTag, FormatSessionStartTime(sessionStartTime_));
    return Ok();
  }

  Status Stop() override {
    std::unique_ptr<DeviceDetector> detector;
    {
      std::unique_lock lock(mu_);
      if (!isRunning_) return Ok();
      Log(fmt::format("{} Stopping...", kTag));
      detector_->Stop();
      detector = std::move(detector_);
      deviceEventSubscribers_.clear();
      isRunning_ = false;
      Log(fmt::format("{} Stopped", kTag));
    }
    // The detector's tasks may be waiting for this facade's lock to raise an
    // event: they are joined only after it is released. They find no
    // subscribers.
    detector.reset();
    return Ok();
  }

  Status SubscribeToData(const std::string& deviceID, std::shared_ptr<DeviceDataSubscriber> subscriber) override {
    std::shared_lock lock(mu_);
    if (!detector_) return Fail("recorder not started");
    auto listener = detector_->GetListener(deviceID);
    if (!listener) return Failf("device not found: {}", deviceID);
    listener->Subscribe(std::move(subscriber));
    return Ok();
  }

  void SubscribeToDevice(std::shared_ptr<DeviceEventsSubscriber> subscriber) override {
    std::unique_lock lock(mu_);
    deviceEventSubscribers_.push_back(std::move(subscriber));
  }

  void UnsubscribeFromData(const std::string& deviceID,
                           const std::shared_ptr<DeviceDataSubscriber>& subscriber) override {
    std::shared_lock lock(mu_);
    if (!detector_) return;
    if (auto listener = detector_->GetListener(deviceID)) listener->Unsubscribe(subscriber);
  }

  void UnsubscribeFromDevice(const std::shared_ptr<DeviceEventsSubscriber>& subscriber) override {
    std::unique_lock lock(mu_);
    auto it = std::find_if(deviceEventSubscribers_.begin(), deviceEventSubscribers_.end(),
                           [&](const auto& s) { return SameSubscriber(s, subscriber); });
    if (it != deviceEventSubscribers_.end()) deviceEventSubscribers_.erase(it);
  }

  void FanOutAdded(const DeviceInfo& device) {
    const auto subs = Subscribers();
    Logf("{} Device added: '{}' (ID={}), notifying {} subscribers", kTag, device.Name, device.DeviceID, subs.size());
    for (const auto& s : subs) {
      RunGuarded(fmt::format("{} PANIC in OnDeviceAdded subscriber: ", kTag), [&] { s->OnDeviceAdded(device); });
    }
  }

  void FanOutRemoved(const std::string& deviceID) {
    const auto subs = Subscribers();
    Logf("{} Device removed: ID={}, notifying {} subscribers", kTag, deviceID, subs.size());
    for (const auto& s : subs) {
      RunGuarded(fmt::format("{} PANIC in OnDeviceRemoved subscriber: ", kTag),
                 [&] { s->OnDeviceRemoved(deviceID); });
    }
  }

  void FanOutError(const DeviceError& error) {
    const auto subs = Subscribers();
    Logf("{} Device error: '{}' (ID={}), reason={}, err={}, notifying {} subscribers", kTag, error.DeviceName,
         error.DeviceID, error.Reason, error.Err, subs.size());
    for (const auto& s : subs) {
      RunGuarded(fmt::format("{} PANIC in OnDeviceError subscriber: ", kTag), [&] { s->OnDeviceError(error); });
    }
  }

 private:
  std::vector<std::shared_ptr<DeviceEventsSubscriber>> Subscribers() {
    std::shared_lock lock(mu_);
    return deviceEventSubscribers_;
  }

  CaptureDeps deps_;
  std::shared_mutex mu_;
  MultiAudioRecorderOptions config_;
  SessionStartTime sessionStartTime_;
  std::unique_ptr<DeviceDetector> detector_;
  std::vector<std::shared_ptr<DeviceEventsSubscriber>> deviceEventSubscribers_;
  bool isRunning_ = false;
};

void DetectorEvents::OnDeviceAdded(const DeviceInfo& device) { owner_->FanOutAdded(device); }
void DetectorEvents::OnDeviceError(const DeviceError& error) { owner_->FanOutError(error); }
void DetectorEvents::OnDeviceRemoved(const std::string& deviceID) { owner_->FanOutRemoved(deviceID); }

}  // namespace

std::string FormatSessionStartTime(const SessionStartTime& t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.Wall);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.Wall - secs).count();
  const auto mono = t.Monotonic.count();
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:09d} +0000 UTC m=+{}.{:09d}", secs, nanos, mono / 1000000000,
                     mono % 1000000000);
}

std::shared_ptr<MultiAudioRecorder> NewMultiAudioRecorder() { return NewMultiAudioRecorder(CaptureDeps{}); }

std::shared_ptr<MultiAudioRecorder> NewMultiAudioRecorder(CaptureDeps deps) {
  return std::make_shared<multiAudioRecorder>(std::move(deps));
}

}  // namespace qv::recorder::multi_record
