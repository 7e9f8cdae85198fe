/*
 * Runs a device detector between Start and Stop and connects callers to it. Device events travel
 * from the detector to FanOut, which calls the subscribers one after another; audio bypasses the
 * recorder, since SubscribeToData attaches a subscriber straight to the device's listener. mu_
 * guards the detector and the running state, while FanOut has its own lock, so event delivery does
 * not take mu_ and a handler can call SubscribeToData. Event subscribers may register before
 * Start, but a Stop that ends a run drops them.
 */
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

// The event subscribers and the fan-out of the detector's events. Shared with
// the subscription held by the facade's detector, whose tasks may still be
// delivering after the facade has stopped (or is gone).
class FanOut final : public DeviceEventsSubscriber {
 public:
  using List = std::vector<std::shared_ptr<DeviceEventsSubscriber>>;

  // Duplicates are kept: a subscriber added twice is called twice per event.
  void Add(std::shared_ptr<DeviceEventsSubscriber> subscriber) {
    std::unique_lock lock(mu_);
    subscribers_.push_back(std::move(subscriber));
  }
  // Erases the first match only, so a subscriber added twice keeps one registration. An unknown
  // one changes nothing.
  void Remove(const std::shared_ptr<DeviceEventsSubscriber>& subscriber) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                           [&](const auto& s) { return SameSubscriber(s, subscriber); });
    if (it != subscribers_.end()) subscribers_.erase(it);
  }
  void Clear() {
    std::unique_lock lock(mu_);
    subscribers_.clear();
  }

  void OnDeviceAdded(const DeviceInfo& device) override {
    const auto subs = Copy();
    Logf("{} Device added: '{}' (ID={}), notifying {} subscribers", kTag, device.Name, device.DeviceID, subs.size());
    for (const auto& s : subs) {
      // An exception from a handler is logged with this prefix and ends here, so the remaining
      // subscribers still get the event.
      RunGuarded(fmt::format("{} PANIC in OnDeviceAdded subscriber: ", kTag), [&] { s->OnDeviceAdded(device); });
    }
  }

  void OnDeviceRemoved(const std::string& deviceID) override {
    const auto subs = Copy();
    Logf("{} Device removed: ID={}, notifying {} subscribers", kTag, deviceID, subs.size());
    for (const auto& s : subs) {
      RunGuarded(fmt::format("{} PANIC in OnDeviceRemoved subscriber: ", kTag),
                 [&] { s->OnDeviceRemoved(deviceID); });
    }
  }

  void OnDeviceError(const DeviceError& error) override {
    const auto subs = Copy();
    Logf("{} Device error: '{}' (ID={}), reason={}, err={}, notifying {} subscribers", kTag, error.DeviceName,
         error.DeviceID, error.Reason, error.Err, subs.size());
    for (const auto& s : subs) {
      RunGuarded(fmt::format("{} PANIC in OnDeviceError subscriber: ", kTag), [&] { s->OnDeviceError(error); });
    }
  }

 private:
  // The lock is released before a handler runs, so a handler may add or remove subscribers without
  // deadlock. The price is that one removed during a delivery can still get that event from the
  // copy, which also keeps it alive.
  List Copy() {
    std::shared_lock lock(mu_);
    return subscribers_;
  }

  std::shared_mutex mu_;
  List subscribers_;
};

class multiAudioRecorder final : public MultiAudioRecorder {
 public:
  explicit multiAudioRecorder(CaptureDeps deps) : deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = SystemClock();
    // Held as a plain pointer: the reaper must outlive this object, whose destructor may still
    // hand it a detector.
    if (!deps_.reaper) deps_.reaper = &Reaper();
  }
  ~multiAudioRecorder() override { (void)Stop(); }

  std::vector<DeviceInfo> GetDevices() override {
    std::shared_lock lock(mu_);
    if (!detector_) return {};
    return detector_->GetDevices();
  }

  // Zero before the first Start; after Stop it keeps the last session's time.
  SessionStartTime GetSessionStartTime() override {
    std::shared_lock lock(mu_);
    return sessionStartTime_;
  }

  Status Start(const MultiAudioRecorderOptions& options) override {
    std::unique_lock lock(mu_);
    if (isRunning_) return Fail("multi audio recorder already running");
    Logf("{} Starting with whitelist={}, blacklist={}", kTag, options.DevicesWhiteList.size(),
         options.DevicesBlackList.size());
    // Set before the detector is built, so a Start that fails below still leaves the new time
    // behind.
    sessionStartTime_ = options.SessionStart.IsZero()
                            ? SessionStartTime{deps_.clock->Now(), deps_.clock->Monotonic()}
                            : options.SessionStart;
    config_ = options;
    auto detector =
        NewDeviceDetector(options.DevicesWhiteList, options.DevicesBlackList, sessionStartTime_, deps_);
    if (!detector) return WrapFail("failed to create device detector", detector.error());
    (*detector)->SubscribeToEvents(fanOut_);
    // On failure the local detector is destroyed and detector_ stays null, so Start can be tried
    // again with the event subscribers still registered.
    if (auto st = (*detector)->Start(); !st) return WrapFail("failed to start device detector", st.error());
    detector_ = std::move(*detector);
    isRunning_ = true;
    Logf("{} Started successfully, session start time: {}", kTag, FormatSessionStartTime(sessionStartTime_));
    return Ok();
  }

  // Waits for the device stops only. The detector's tasks may be inside a
  // subscriber's handler that waits for a lock the caller holds, or in an
  // open that never returns: the stopped detector is torn down (its tasks
  // joined) on the reaper. Their late events find no subscribers.
  Status Stop() override {
    std::unique_lock lock(mu_);
    // Returns before Clear, so a Stop while idle keeps subscribers that registered ahead of Start.
    if (!isRunning_) return Ok();
    Log(fmt::format("{} Stopping...", kTag));
    detector_->Stop();
    // Moving from detector_ leaves it null, which the other methods read as "not started". The
    // lambda is mutable so that the task can reset its own handle and run the teardown there.
    deps_.reaper->Go([detector = std::shared_ptr<DeviceDetector>(std::move(detector_))]() mutable { detector.reset(); });
    fanOut_->Clear();
    isRunning_ = false;
    Log(fmt::format("{} Stopped", kTag));
    return Ok();
  }

  Status SubscribeToData(const std::string& deviceID, std::shared_ptr<DeviceDataSubscriber> subscriber) override {
    // Held through the Subscribe call, so a concurrent Stop cannot take the detector away between
    // the lookup and its use.
    std::shared_lock lock(mu_);
    if (!detector_) return Fail("recorder not started");
    auto listener = detector_->GetListener(deviceID);
    if (!listener) return Failf("device not found: {}", deviceID);
    listener->Subscribe(std::move(subscriber));
    return Ok();
  }

  // Needs no running detector. Devices announced earlier are not replayed to the new subscriber.
  void SubscribeToDevice(std::shared_ptr<DeviceEventsSubscriber> subscriber) override {
    fanOut_->Add(std::move(subscriber));
  }

  void UnsubscribeFromData(const std::string& deviceID,
                           const std::shared_ptr<DeviceDataSubscriber>& subscriber) override {
    std::shared_lock lock(mu_);
    if (!detector_) return;
    if (auto listener = detector_->GetListener(deviceID)) listener->Unsubscribe(subscriber);
  }

  void UnsubscribeFromDevice(const std::shared_ptr<DeviceEventsSubscriber>& subscriber) override {
    fanOut_->Remove(subscriber);
  }

 private:
  CaptureDeps deps_;
  std::shared_mutex mu_;
  MultiAudioRecorderOptions config_;
  SessionStartTime sessionStartTime_;
  std::unique_ptr<DeviceDetector> detector_;
  // One instance serves every detector this object creates, which is why subscribers added before
  // Start are reached.
  const std::shared_ptr<FanOut> fanOut_ = std::make_shared<FanOut>();
  bool isRunning_ = false;
};

}  // namespace

std::string FormatSessionStartTime(const SessionStartTime& t) {
  // floor rounds towards the past, so the nanosecond part is not negative even before 1970: -0.25
  // s becomes second -1 plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.Wall);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.Wall - secs).count();
  // Read as nanoseconds: 12000000005 is split into 12 and 5 and shown as "m=+12.000000005".
  const auto mono = t.Monotonic.count();
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:09d} +0000 UTC m=+{}.{:09d}", secs, nanos, mono / 1000000000,
                     mono % 1000000000);
}

std::shared_ptr<MultiAudioRecorder> NewMultiAudioRecorder() { return NewMultiAudioRecorder(CaptureDeps{}); }

std::shared_ptr<MultiAudioRecorder> NewMultiAudioRecorder(CaptureDeps deps) {
  return std::make_shared<multiAudioRecorder>(std::move(deps));
}

}  // namespace qv::recorder::multi_record
