// The audio tab of the settings screen: its own capture of every device for
// the live level meter, the device list (the devices in the settings merged
// with those the capture sees) and the per-device and auto-connect switches.
//
// The capture runs only while the tab is open and the main window shows:
// Activate (tab opened) defers while the window is hidden or during the first
// second after start; the main window's show runs the deferred activation
// (ActivatePending) and its hide stops the capture, keeping the activation
// deferred so the next show resumes it; Deactivate (tab closed) stops the
// capture and drops a deferred activation. The capture is a facade of its
// own, so a recording that captures the same devices keeps its own streams.
//
// DeviceActivityMonitor subscribes to that capture and keeps one
// levelCalculator per device: the RMS of every sample a device delivered in
// the last 100 ms window.
//
// Lock order: the page's lock, then the monitor's, then a calculator's; the
// settings service's and the capture's locks after the page's and the
// monitor's. The audio path takes the monitor's read lock only to find the
// calculator and releases it before summing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "app/page/window_pages.h"
#include "common/settings_service.h"
#include "recorder/multi_record/capture_types.h"

namespace qv::app::page {

using namespace std::chrono_literals;

// How often the meter turns the summed samples into a level.
inline constexpr Duration kLevelUpdatePeriod = 100ms;
// Activations inside this time after start are deferred.
inline constexpr Duration kActivationGracePeriod = 1s;
// Activate waits for the first device: up to kDeviceWaitRounds rounds of
// kDeviceWaitStep.
inline constexpr Duration kDeviceWaitStep = 50ms;
inline constexpr int kDeviceWaitRounds = 10;

// One device for the page.
struct DeviceInfoDTO {
  std::string id;
  std::string name;
  bool isLoopback = false;
  int channels = 0;
  int sampleRate = 0;
  std::optional<std::vector<int>> supportedSampleRates;  // null for an offline device
  bool isOnline = false;
};
nlohmann::ordered_json ToJson(const DeviceInfoDTO& d);

struct DeviceActivityDTO {
  std::string deviceId;
  float level = 0;
};
nlohmann::ordered_json ToJson(const DeviceActivityDTO& d);

// The RMS of the samples since the last refresh.
class levelCalculator {
 public:
  void addSamples(std::span<const float> samples);
  // The RMS of the samples summed since the last call, which becomes the
  // last level; with no samples, the last level unchanged.
  float getAndResetRMS();
  float getLastRMS();

 private:
  std::mutex mu;
  double sumSquares = 0;
  int64_t count = 0;
  float lastRMS = 0;
};

// Levels of every device of one capture, refreshed every kLevelUpdatePeriod.
class DeviceActivityMonitor final : public recorder::multi_record::DeviceEventsSubscriber,
                                    public recorder::multi_record::DeviceDataSubscriber,
                                    public std::enable_shared_from_this<DeviceActivityMonitor> {
 public:
  DeviceActivityMonitor(std::shared_ptr<recorder::multi_record::MultiAudioRecorder> recorder,
                        std::shared_ptr<Clock> clock);
  // Ends the refresh task.
  ~DeviceActivityMonitor() override;

  void OnDeviceAdded(const recorder::multi_record::DeviceInfo& device) override;
  void OnDeviceRemoved(const std::string& deviceID) override;
  void OnDeviceError(const recorder::multi_record::DeviceError& error) override;
  void OnAudioData(const recorder::multi_record::AudioData& data) override;

  bool HasDevice(const std::string& deviceID) const;
  // The device's level; 0 for a device without a calculator.
  float GetLevel(const std::string& deviceID) const;
  // Ends the refresh task, unsubscribes from every device's data and forgets
  // the devices.
  void Clear();

 private:
  friend std::shared_ptr<DeviceActivityMonitor> NewDeviceActivityMonitor(
      std::shared_ptr<recorder::multi_record::MultiAudioRecorder>, std::shared_ptr<Clock>);
  void levelUpdateLoop(std::stop_token stop, std::unique_ptr<Ticker> ticker);

  const std::shared_ptr<recorder::multi_record::MultiAudioRecorder> recorder_;
  const std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<levelCalculator>, std::less<>> levelCalcs_;
  bool running_ = false;
  std::jthread loop_;
};

// A monitor on the capture with its refresh task started.
std::shared_ptr<DeviceActivityMonitor> NewDeviceActivityMonitor(
    std::shared_ptr<recorder::multi_record::MultiAudioRecorder> recorder,
    std::shared_ptr<Clock> clock = SystemClock());

using NewCaptureFunc = std::function<std::shared_ptr<recorder::multi_record::MultiAudioRecorder>()>;

class SettingsAudioPage : public std::enable_shared_from_this<SettingsAudioPage> {
 public:
  // `new_capture` makes the capture of one activation; without it an
  // activation fails.
  SettingsAudioPage(std::shared_ptr<common::SettingsService> settings, NewCaptureFunc new_capture,
                    std::shared_ptr<Clock> clock = SystemClock());
  // Stops a running capture.
  ~SettingsAudioPage();

  SettingsAudioPage(const SettingsAudioPage&) = delete;
  SettingsAudioPage& operator=(const SettingsAudioPage&) = delete;

  void SetMainWindowChecker(std::shared_ptr<MainWindowVisibilityChecker> checker);
  // Called after a deferred activation ran (App publishes
  // "audio_settings:activated").
  void SetPendingActivationCallback(std::function<void()> callback);
  // What the main window's page calls on show and hide (holds the page
  // weakly).
  std::shared_ptr<SettingsAudioController> Controller();

  // The tab opened: starts the capture, or defers it.
  Status Activate();
  // The tab closed: stops the capture and drops a deferred activation.
  Status Deactivate();
  // The main window shows: runs a deferred activation, then the callback.
  Status ActivatePending();
  // The main window hides: stops the capture; an open tab's activation stays
  // deferred until the window shows again.
  Status DeactivateForHiddenWindow();
  bool IsPendingActivation() const;
  bool IsActive() const;

  std::vector<DeviceInfoDTO> GetDevices();
  std::optional<DeviceActivityDTO> GetDeviceActivity(const std::string& deviceID) const;
  Status UpdateDeviceEnabled(const std::string& deviceID, bool enabled);
  bool GetDeviceEnabled(const std::string& deviceID) const;
  Status UpdateAutoConnectNewDevices(bool enabled);
  bool GetAutoConnectNewDevices() const;

 private:
  Status activateLocked();
  // Stops and drops the capture and the monitor; the caller holds mu.
  void StopCaptureLocked();
  std::vector<DeviceInfoDTO> getOfflineDevicesFromSettings() const;

  const std::shared_ptr<common::SettingsService> settingsService;
  const NewCaptureFunc newCapture;
  const std::shared_ptr<Clock> clock;
  const Duration createdAt;

  mutable std::shared_mutex mu;
  std::shared_ptr<recorder::multi_record::MultiAudioRecorder> multiRecorder;
  std::shared_ptr<DeviceActivityMonitor> activityMonitor;
  bool isActive = false;
  bool pendingActivation = false;
  std::shared_ptr<MainWindowVisibilityChecker> mainWindowChecker;
  std::function<void()> onPendingActivationComplete;
};

// A new settings entry for a device: disabled, mono, gain 1.
common::RecorderDeviceConfig NewDeviceEntry(const std::string& deviceID);

}  // namespace qv::app::page
