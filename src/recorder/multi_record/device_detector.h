// The device detector: polls the capture endpoints every 100 ms, admits the
// ones the allow and deny lists let through (holding back a headset's
// hands-free microphone unless another program uses that headset), opens
// every admitted device in its own DeviceListener and turns what happens to
// the devices into device events:
//  - a device is "PENDING" while its listener opens and becomes "ACTIVE",
//    with OnDeviceAdded, on its listener's first data;
//  - a device that leaves, is no longer admitted or changes its format is
//    stopped (OnDeviceRemoved when it was active) and, on a format change,
//    reopened;
//  - a listener's stall report takes the device out (OnDeviceRemoved when
//    active) and reopens it 500 ms later (the stall loop); a device that
//    keeps stalling before any data is reopened with the open back-off and
//    reported once per streak;
//  - when a new device becomes active, or an active one leaves or changes
//    format, every other active device of the same kind (microphone or
//    system sound) is restarted once; devices that the first poll found
//    together are not restarted for each other's first data;
//  - an open refused for access or exclusive use blocks the device for the
//    detector's life; any other open failure is retried with back-off
//    (1 s doubling to 30 s) and reported once per failure streak.
//
// Threads: the poll task, one short-lived task per device operation, the
// listeners' shared processing scheduler, and the owner's calls. Every operation on one device holds that device's own lock;
// lock order: a device's lock, then the detector's lock, then a listener's.
// Events are raised with the device's lock held and no detector lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/multi_record/device_listener.h"
#include "recorder/platform/backend.h"

namespace qv::recorder::multi_record {

// Creates a capture backend.
using NewAudioBackendFunc = std::function<Result<std::shared_ptr<platform::AudioBackend>>()>;

// What a detector (and the facade above it) is built with.
struct CaptureDeps {
  std::shared_ptr<Clock> clock = SystemClock();
  // The platform's backend by default.
  NewAudioBackendFunc newAudioBackend;
  // Where stopped detectors are torn down and abandoned opens finish: the
  // process's reaper by default.
  TaskGroup* reaper = nullptr;
  // Steps the listeners' processing; one of the detector's own when null.
  // A pipeline hands the scheduler that also steps its merger.
  std::shared_ptr<ProcessingScheduler> processing;
};

// Not loopback, one channel, 16000 or 8000 Hz, and named as a headset
// microphone by the backend's test.
bool IsHFPMicrophone(const DeviceInfo& device);

// The headset's base name in a microphone's name, or empty text:
// "Headset (X)" gives X; otherwise a name with a "(" after its first
// character that ends with ")" gives the text between the first "(" and the
// final ")".
std::string ExtractHFPBaseName(std::string_view name);

class DeviceDetector {
 public:
  DeviceDetector(std::shared_ptr<platform::AudioBackend> backend, const std::vector<std::string>& whiteList,
                 const std::vector<std::string>& blackList, SessionStartTime sessionStart,
                 std::shared_ptr<Clock> clock, TaskGroup* reaper = nullptr,
                 std::shared_ptr<ProcessingScheduler> processing = nullptr);
  // Stops the detector and waits for every task it started, including tasks
  // inside a subscriber's handler: an owner whose handlers take a lock it
  // holds destroys the detector elsewhere (see the capture facade).
  ~DeviceDetector();
  DeviceDetector(const DeviceDetector&) = delete;
  DeviceDetector& operator=(const DeviceDetector&) = delete;

  // Has the backend read its devices as the first task of each pass of the
  // detector's processing scheduler, in place of a capture thread of its
  // own; before Start. The session's factory does it.
  void UseProcessingForCapture();

  // Starts polling (the first poll at once). A detector starts once.
  Status Start();
  // Stops polling and every listener, raises no event, and closes the
  // backend in the background. Waits only for the listeners' device stops,
  // never for the detector's tasks (an event delivery, an open). Idempotent.
  void Stop();

  // Every admitted device, pending or active, in no fixed order.
  std::vector<DeviceInfo> GetDevices() const;
  // The device's current listener, or null.
  std::shared_ptr<DeviceListener> GetListener(const std::string& deviceID) const;
  void SubscribeToEvents(std::shared_ptr<DeviceEventsSubscriber> subscriber);

  // The deny list, the blocked set and the suspended system-sound source
  // exclude; a non-empty allow list admits only its ids.
  bool ShouldIncludeDevice(const std::string& deviceID, bool suspended,
                           const std::set<std::string>& blocked) const;

  // Polls finished so far (crashed ones included); lets tests wait for one.
  uint64_t PollsDone() const { return pollsDone_.load(); }

 private:
  using Subscribers = std::vector<std::shared_ptr<DeviceEventsSubscriber>>;
  struct RetryState {
    int failures = 0;
    Duration nextAttempt{};
  };
  struct Removed {
    std::string id;
    bool wasActive = false;
    bool isLoopback = false;
  };

  void PollLoop(std::stop_token stop);
  void PollDevices();

  void AddDevice(DeviceInfo record);
  void RemoveDevice(const Removed& removed);
  void ChangeDeviceParams(DeviceInfo record);
  // Restarts the other active devices of the trigger's kind, except those
  // in `foundTogether`.
  void RestartRelatedDevices(const std::string& triggerID, bool isLoopback,
                             const std::set<std::string>& foundTogether = {});
  void RestartDeviceListener(DeviceInfo record);
  void HandleFirstData(const std::string& deviceID, const std::shared_ptr<DeviceListener>& reporter);
  void HandleStall(const std::string& deviceID, const std::shared_ptr<DeviceListener>& reporter);
  void RecreateListener(DeviceInfo record, Duration delay);

  // Creates a listener for the record, enters it as the device's listener
  // and starts it. Null when the detector has stopped. On a start failure
  // the listener is taken out again (and kept aside while its open still
  // runs) and the error returned.
  struct Started {
    std::shared_ptr<DeviceListener> listener;
    Status status;
  };
  Started StartListener(const DeviceInfo& record);

  std::shared_ptr<std::mutex> GetDeviceMutex(const std::string& deviceID);
  // Drops the device's record and every mark but blocked and hidden; under
  // the write lock.
  void ForgetDevice(const std::string& deviceID);
  void RaiseAdded(const Subscribers& subs, const DeviceInfo& device);
  void RaiseRemoved(const Subscribers& subs, const std::string& deviceID);
  void RaiseError(const Subscribers& subs, const DeviceError& error);

  mutable std::shared_mutex mu_;
  const std::shared_ptr<platform::AudioBackend> backend_;
  const std::shared_ptr<Clock> clock_;
  TaskGroup* const reaper_;
  // Steps the processing tasks of all the detector's listeners.
  const std::shared_ptr<ProcessingScheduler> processing_;
  std::set<std::string> whiteList_;
  std::set<std::string> blackList_;
  std::map<std::string, DeviceInfo> devices_;
  std::map<std::string, std::shared_ptr<DeviceListener>> listeners_;
  std::map<std::string, std::shared_ptr<std::mutex>> deviceMutexes_;
  std::mutex deviceMutexMu_;
  Subscribers eventSubscribers_;
  const SessionStartTime sessionStart_;
  std::stop_source stop_;
  bool running_ = false;
  bool started_ = false;
  bool sckSuspended_ = false;
  // What each set means and when its marks end: see the top of
  // device_detector.cpp.
  std::set<std::string> stalledDevices_;
  std::set<std::string> stalledBeforeActive_;
  std::set<std::string> stalledFromActive_;
  std::set<std::string> blockedDevices_;
  std::set<std::string> restartedDevices_;
  std::set<std::string> startupDevices_;
  bool firstListingDone_ = false;
  std::set<std::string> hiddenHFPMics_;
  std::map<std::string, RetryState> openRetry_;
  std::map<std::string, int> stallRetry_;
  std::map<std::string, std::shared_ptr<DeviceListener>> pendingOpens_;

  std::atomic<uint64_t> pollsDone_{0};
  std::jthread pollThread_;
  TaskGroup tasks_;
};

// A detector over a new backend from deps.newAudioBackend (the platform's
// by default).
Result<std::unique_ptr<DeviceDetector>> NewDeviceDetector(const std::vector<std::string>& whiteList,
                                                          const std::vector<std::string>& blackList,
                                                          SessionStartTime sessionStart, const CaptureDeps& deps = {});

std::unique_ptr<DeviceDetector> NewDeviceDetectorWithBackend(std::shared_ptr<platform::AudioBackend> backend,
                                                             const std::vector<std::string>& whiteList,
                                                             const std::vector<std::string>& blackList,
                                                             SessionStartTime sessionStart,
                                                             std::shared_ptr<Clock> clock = SystemClock(),
                                                             TaskGroup* reaper = nullptr,
                                                             std::shared_ptr<ProcessingScheduler> processing = nullptr);

}  // namespace qv::recorder::multi_record
