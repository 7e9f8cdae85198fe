/*
 * Captures audio for the settings tab and turns it into a device list and live levels. Samples
 * reach one levelCalculator per device through OnAudioData, a ticker thread turns the sums into an
 * RMS, and GetDeviceActivity reads only the last result, so polling never disturbs a measurement.
 * SettingsAudioPage is idle, pending or active under `mu`; both ways of starting go through
 * activateLocked and every stop through StopCaptureLocked. GetDevices also writes: it registers
 * each captured device in the settings before merging the two lists. The enable switches change
 * settings only, not the running capture.
 */
#include "app/page/settings_audio_page.h"

#include <cmath>
#include <set>

#include "base/guard.h"
#include "base/log.h"

namespace qv::app::page {

namespace mr = recorder::multi_record;
using Json = nlohmann::ordered_json;

Json ToJson(const DeviceInfoDTO& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["isLoopback"] = d.isLoopback;
  j["channels"] = d.channels;
  j["sampleRate"] = d.sampleRate;
  // An unset list is written as null and not as an empty array, so the key is present for every
  // device.
  j["supportedSampleRates"] = d.supportedSampleRates ? Json(*d.supportedSampleRates) : Json(nullptr);
  j["isOnline"] = d.isOnline;
  return j;
}

Json ToJson(const DeviceActivityDTO& d) {
  Json j = Json::object();
  j["deviceId"] = d.deviceId;
  j["level"] = d.level;
  return j;
}

common::RecorderDeviceConfig NewDeviceEntry(const std::string& deviceID) { return common::NewDeviceEntry(deviceID); }

// --- levelCalculator ---------------------------------------------------------

void levelCalculator::addSamples(std::span<const float> samples) {
  // Held for the whole block, so a refresh cannot see a sum without its matching count.
  std::lock_guard lock(mu);
  for (float x : samples) {
    const float square = x * x;
    // The sum is a double, so small squares are not lost against a large running total as they
    // would be in a float.
    sumSquares += square;
  }
  count += static_cast<int64_t>(samples.size());
}

// For the samples 0.5, -0.5, 0.5, -0.5 the sum of squares is 1.0 and the count 4, so the level is
// sqrt(0.25) = 0.5. Sum and count then start again from zero.
float levelCalculator::getAndResetRMS() {
  std::lock_guard lock(mu);
  // Avoids a division by zero. It also means that a device which stops delivering keeps showing
  // its last level instead of falling to 0.
  if (count == 0) return lastRMS;
  lastRMS = static_cast<float>(std::sqrt(sumSquares / static_cast<double>(count)));
  sumSquares = 0;
  count = 0;
  return lastRMS;
}

// Leaves the running sum alone, so any number of readers get the same value between two refreshes;
// it is 0 until the first refresh that had samples.
float levelCalculator::getLastRMS() {
  std::lock_guard lock(mu);
  return lastRMS;
}

// --- DeviceActivityMonitor ---------------------------------------------------

DeviceActivityMonitor::DeviceActivityMonitor(std::shared_ptr<mr::MultiAudioRecorder> recorder,
                                             std::shared_ptr<Clock> clock)
    : recorder_(std::move(recorder)), clock_(std::move(clock)) {}

DeviceActivityMonitor::~DeviceActivityMonitor() {
  // Not joinable after Clear, which has moved the thread out.
  if (loop_.joinable()) {
    loop_.request_stop();
    // A thread cannot join itself, so if the last reference is dropped on the refresh thread it is
    // detached instead.
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
}

std::shared_ptr<DeviceActivityMonitor> NewDeviceActivityMonitor(std::shared_ptr<mr::MultiAudioRecorder> recorder,
                                                                 std::shared_ptr<Clock> clock) {
  // Shared ownership is required: adding a device and Clear both call shared_from_this.
  auto m = std::make_shared<DeviceActivityMonitor>(std::move(recorder), std::move(clock));
  // The new thread's first tick needs this lock and so waits until `loop_` is assigned. The thread
  // gets a raw pointer because a shared one would keep the monitor alive from its own loop, and
  // its destructor would never run.
  std::unique_lock lock(m->mu_);
  m->running_ = true;
  // The ticker is made here, so the first refresh is one period after the start.
  m->loop_ = std::jthread([raw = m.get(), ticker = m->clock_->NewTicker(kLevelUpdatePeriod)](
                              std::stop_token stop) mutable { raw->levelUpdateLoop(stop, std::move(ticker)); });
  return m;
}

void DeviceActivityMonitor::levelUpdateLoop(std::stop_token stop, std::unique_ptr<Ticker> ticker) {
  while (ticker->Wait(stop)) {
    RunGuarded("[PANIC] [DeviceActivityMonitor] levelUpdateLoop panic: ", [&] {
      // A shared lock is enough, since the map is only read and each calculator has its own mutex;
      // audio delivery can go on meanwhile.
      std::shared_lock lock(mu_);
      // The returned value is dropped on purpose: the call is made to store the new level that
      // GetLevel reads.
      for (auto& [id, calc] : levelCalcs_) calc->getAndResetRMS();
    });
  }
  ticker->Stop();
}

void DeviceActivityMonitor::OnDeviceAdded(const mr::DeviceInfo& device) {
  std::unique_lock lock(mu_);
  if (!running_) return;  // cleared: this monitor is being discarded
  // A repeated add for the same id replaces the calculator, so its level starts again at 0.
  levelCalcs_[device.DeviceID] = std::make_shared<levelCalculator>();
  Logf("[DeviceActivityMonitor] Device added: {} ({})", device.Name, device.DeviceID);
  // A failed subscription is only logged. The entry stays, so HasDevice is true and the level
  // remains 0.
  if (auto st = recorder_->SubscribeToData(device.DeviceID, shared_from_this()); !st) {
    Logf("[DeviceActivityMonitor] Failed to subscribe to device {}: {}", device.DeviceID, st.error());
  } else {
    Logf("[DeviceActivityMonitor] Successfully subscribed to device {}", device.DeviceID);
  }
}

void DeviceActivityMonitor::OnDeviceRemoved(const std::string& deviceID) {
  std::unique_lock lock(mu_);
  recorder_->UnsubscribeFromData(deviceID, shared_from_this());
  levelCalcs_.erase(deviceID);
  Logf("[DeviceActivityMonitor] Device removed: {}", deviceID);
}

// An error does not drop the device; its calculator stays until OnDeviceRemoved or Clear.
void DeviceActivityMonitor::OnDeviceError(const mr::DeviceError& error) {
  Logf("[DeviceActivityMonitor] Device error: {} ({}), reason={}", error.DeviceName, error.DeviceID, error.Reason);
}

void DeviceActivityMonitor::OnAudioData(const mr::AudioData& data) {
  std::shared_ptr<levelCalculator> calc;
  {
    std::shared_lock lock(mu_);
    auto it = levelCalcs_.find(data.DeviceID);
    // Audio for a device already removed or cleared is dropped here.
    if (it == levelCalcs_.end()) return;
    // The copied pointer keeps the calculator alive if the device is removed while its samples are
    // being summed.
    calc = it->second;
  }
  calc->addSamples(mr::SamplesOf(data.Samples));
}

bool DeviceActivityMonitor::HasDevice(const std::string& deviceID) const {
  std::shared_lock lock(mu_);
  return levelCalcs_.contains(deviceID);
}

float DeviceActivityMonitor::GetLevel(const std::string& deviceID) const {
  std::shared_ptr<levelCalculator> calc;
  {
    std::shared_lock lock(mu_);
    auto it = levelCalcs_.find(deviceID);
    if (it == levelCalcs_.end()) return 0;
    calc = it->second;
  }
  return calc->getLastRMS();
}

void DeviceActivityMonitor::Clear() {
  // Declared outside the block so that its destructor, which joins, runs after the block has
  // released the lock.
  std::jthread loop;
  {
    std::unique_lock lock(mu_);
    // Makes a second Clear harmless: `loop` stays empty and there is nothing left to unsubscribe.
    if (running_) {
      running_ = false;
      loop = std::move(loop_);
      loop.request_stop();
    }
    // Throws if no shared_ptr owns the monitor, so Clear cannot be called from the destructor.
    std::shared_ptr<mr::DeviceDataSubscriber> self = shared_from_this();
    for (auto& [id, calc] : levelCalcs_) recorder_->UnsubscribeFromData(id, self);
    levelCalcs_.clear();
  }
  // The refresh task takes the lock on its ticks: joined with it released.
}

// --- SettingsAudioPage -------------------------------------------------------

namespace {

class WindowAudioController final : public SettingsAudioController {
 public:
  explicit WindowAudioController(std::weak_ptr<SettingsAudioPage> page) : page_(std::move(page)) {}
  Status ActivatePending() override {
    auto p = page_.lock();
    // A page that is already gone has nothing to start, so this reports success. While the call
    // runs, the locked pointer keeps the page alive.
    return p ? p->ActivatePending() : Ok();
  }
  Status Deactivate() override {
    auto p = page_.lock();
    return p ? p->DeactivateForHiddenWindow() : Ok();
  }

 private:
  std::weak_ptr<SettingsAudioPage> page_;
};

DeviceInfoDTO OnlineDevice(const mr::DeviceInfo& d) {
  // The values are matched by position, so they must follow the field order of DeviceInfoDTO.
  return DeviceInfoDTO{d.DeviceID, d.Name, d.IsLoopback, d.Channels, d.SampleRate, d.SupportedSampleRates, true};
}

DeviceInfoDTO OfflineDevice(const common::RecorderDeviceConfig& e) {
  // An entry with id "mic-1" and no name is shown as "mic-1". The 2 channels and 48000 are fixed
  // values for every offline device, not measured ones.
  return DeviceInfoDTO{e.device_id, e.device_name.empty() ? e.device_id : e.device_name,
                       e.is_loopback, 2, 48000, std::nullopt, false};
}

// Registers a device the capture sees: a known entry follows the device's
// name and kind; a new one is enabled when new devices connect by default.
void ensureDeviceInSettings(common::RecorderSettings& s, const mr::DeviceInfo& d) {
  for (auto& e : s.channels.devices) {
    if (e.device_id != d.DeviceID) continue;
    if (e.device_name != d.Name) {
      e.device_name = d.Name;
      e.is_loopback = d.IsLoopback;
    }
    // A known device keeps its enabled switch as it is; only the first entry with the id is looked
    // at.
    return;
  }
  auto entry = NewDeviceEntry(d.DeviceID);
  entry.device_name = d.Name;
  entry.is_loopback = d.IsLoopback;
  // Replaces the disabled default that NewDeviceEntry gives.
  entry.enabled = s.channels.auto_connect_new_devices;
  s.channels.devices.push_back(std::move(entry));
  Logf("[SettingsAudioPage] Added new device to settings: {} ({})", d.Name, d.DeviceID);
}

}  // namespace

// `createdAt` starts the grace period and reads the member `clock`, so `clock` must stay declared
// before it in the class.
SettingsAudioPage::SettingsAudioPage(std::shared_ptr<common::SettingsService> settings, NewCaptureFunc new_capture,
                                     std::shared_ptr<Clock> clock_)
    : settingsService(std::move(settings)),
      newCapture(std::move(new_capture)),
      clock(std::move(clock_)),
      createdAt(clock->Monotonic()) {}

SettingsAudioPage::~SettingsAudioPage() {
  std::unique_lock lock(mu);
  StopCaptureLocked();
}

void SettingsAudioPage::SetMainWindowChecker(std::shared_ptr<MainWindowVisibilityChecker> checker) {
  std::unique_lock lock(mu);
  mainWindowChecker = std::move(checker);
}

void SettingsAudioPage::SetPendingActivationCallback(std::function<void()> callback) {
  std::unique_lock lock(mu);
  onPendingActivationComplete = std::move(callback);
}

std::shared_ptr<SettingsAudioController> SettingsAudioPage::Controller() {
  // The page must be owned by a shared_ptr; otherwise the weak pointer is empty and the
  // controller's calls do nothing.
  return std::make_shared<WindowAudioController>(weak_from_this());
}

Status SettingsAudioPage::Activate() {
  std::unique_lock lock(mu);
  return activateLocked();
}

// The caller holds `mu` exclusively. A deferral also returns Ok, so callers tell it from a real
// start by IsPendingActivation or IsActive.
Status SettingsAudioPage::activateLocked() {
  if (isActive) return Ok();
  // For a page created at 10.0 s, a call at 10.4 s is deferred, while one at 11.0 s goes on
  // because the comparison is strict.
  if (clock->Monotonic() - createdAt < kActivationGracePeriod) {
    Log("[SettingsAudioPage] Skipping activation - grace period active (first second after app start)");
    pendingActivation = true;
    return Ok();
  }
  // Without a checker the window is taken as visible.
  if (mainWindowChecker && !mainWindowChecker->IsVisible()) {
    Log("[SettingsAudioPage] Skipping activation - main window not visible, setting pendingActivation=true");
    pendingActivation = true;
    return Ok();
  }
  Log("[SettingsAudioPage] Activating...");
  if (!newCapture) return Fail("failed to start multi_record: no audio capture in this build");
  auto recorder = newCapture();
  auto monitor = NewDeviceActivityMonitor(recorder, clock);
  // Subscribed before Start, so devices announced while the capture starts are not missed.
  recorder->SubscribeToDevice(monitor);
  // Every device, whatever the settings enable: the meter shows them all.
  if (auto st = recorder->Start(mr::MultiAudioRecorderOptions{}); !st) {
    // The page's members are still unset here, so everything is undone through the locals.
    // `pendingActivation` is left as it was, and a deferred activation can be tried again.
    monitor->Clear();
    recorder->UnsubscribeFromDevice(monitor);
    (void)recorder->Stop();
    return WrapFail("failed to start multi_record", st.error());
  }
  multiRecorder = recorder;
  activityMonitor = monitor;
  isActive = true;
  pendingActivation = false;
  // Sleeps before each look: a device seen on the third look costs 150 ms, and none at all costs
  // 10 x 50 = 500 ms. Finding no device is not an error. `mu` is held throughout, so other calls
  // that need it wait as well.
  for (int round = 0; round < kDeviceWaitRounds; ++round) {
    clock->Sleep(kDeviceWaitStep, {});
    if (!recorder->GetDevices().empty()) break;
  }
  Logf("[SettingsAudioPage] Activated successfully, devices found: {}", recorder->GetDevices().size());
  return Ok();
}

Status SettingsAudioPage::ActivatePending() {
  std::function<void()> callback;
  {
    std::unique_lock lock(mu);
    if (!pendingActivation) return Ok();
    // Copied under the lock and called after it is released, because the callback may call back
    // into the page and a shared_mutex cannot be locked again by the same thread.
    callback = onPendingActivationComplete;
    Log("[SettingsAudioPage] Executing pending activation");
    // A failed start returns the error without running the callback.
    if (auto st = activateLocked(); !st) return st;
  }
  if (callback) {
    Log("[SettingsAudioPage] Calling pending activation callback");
    callback();
  }
  return Ok();
}

void SettingsAudioPage::StopCaptureLocked() {
  if (activityMonitor) {
    // The monitor goes first, while the capture it must unsubscribe from is still there.
    // `isActive` is left to the caller.
    activityMonitor->Clear();
    if (multiRecorder) multiRecorder->UnsubscribeFromDevice(activityMonitor);
    activityMonitor.reset();
  }
  if (multiRecorder) {
    // A failed stop is only logged and the capture is dropped anyway, so the next activation
    // begins with a new one.
    if (auto st = multiRecorder->Stop(); !st) Logf("[SettingsAudioPage] Error stopping multi_record: {}", st.error());
    multiRecorder.reset();
  }
}

Status SettingsAudioPage::Deactivate() {
  std::unique_lock lock(mu);
  // The tab is closed: a deferred activation no longer has a tab to serve.
  pendingActivation = false;
  // The flag has to be cleared before this return: a deferred page is not active and would
  // otherwise leave here still pending.
  if (!isActive) return Ok();
  Log("[SettingsAudioPage] Deactivating...");
  StopCaptureLocked();
  isActive = false;
  Log("[SettingsAudioPage] Deactivated");
  return Ok();
}

Status SettingsAudioPage::DeactivateForHiddenWindow() {
  std::unique_lock lock(mu);
  // An inactive page keeps its flag: a closed tab stays closed and a deferred one stays deferred.
  if (!isActive) return Ok();
  Log("[SettingsAudioPage] Deactivating...");
  StopCaptureLocked();
  isActive = false;
  // The tab is still open: the next show of the window resumes the meter.
  pendingActivation = true;
  Log("[SettingsAudioPage] Deactivated");
  return Ok();
}

bool SettingsAudioPage::IsPendingActivation() const {
  std::shared_lock lock(mu);
  return pendingActivation;
}

bool SettingsAudioPage::IsActive() const {
  std::shared_lock lock(mu);
  return isActive;
}

std::vector<DeviceInfoDTO> SettingsAudioPage::getOfflineDevicesFromSettings() const {
  std::vector<DeviceInfoDTO> out;
  std::set<std::string> listed;
  for (const auto& e : settingsService->Get().channels.devices) {
    // insert reports false for an id already seen, so the first entry of a duplicate is the one
    // shown.
    if (!listed.insert(e.device_id).second) continue;
    out.push_back(OfflineDevice(e));
  }
  return out;
}

std::vector<DeviceInfoDTO> SettingsAudioPage::GetDevices() {
  std::shared_lock lock(mu);
  // While the activation is deferred the tab still gets a list, with every device marked offline.
  if (pendingActivation && !isActive) {
    Log("[SettingsAudioPage] GetDevices: pending activation, returning offline devices from settings");
    return getOfflineDevicesFromSettings();
  }
  if (!isActive || !multiRecorder) {
    Log("[SettingsAudioPage] GetDevices: page not active or no recorder");
    return {};
  }
  const auto devices = multiRecorder->GetDevices();
  Logf("[SettingsAudioPage] GetDevices: found {} active devices from multi_record", devices.size());
  // Points into `devices`, which must stay unchanged until the merge is done.
  std::map<std::string, const mr::DeviceInfo*> byID;
  for (const auto& d : devices) {
    byID.emplace(d.DeviceID, &d);
    // A registration that fails still lists the device (online, below).
    (void)settingsService->Save([&d](common::RecorderSettings& s) { ensureDeviceInSettings(s, d); });
  }
  // With settings A, B, A and a capture that sees B and C, C is registered first; the result is
  // then A offline, B online, C online. Settings order comes first.
  std::vector<DeviceInfoDTO> out;
  // One element per device: an id listed twice in the settings shows once,
  // with its first entry.
  std::set<std::string> listed;
  for (const auto& e : settingsService->Get().channels.devices) {
    if (!listed.insert(e.device_id).second) continue;
    auto it = byID.find(e.device_id);
    out.push_back(it != byID.end() ? OnlineDevice(*it->second) : OfflineDevice(e));
  }
  // Reached only by captured devices that are still missing from the settings, such as those whose
  // registration failed.
  for (const auto& d : devices) {
    if (!listed.insert(d.DeviceID).second) continue;
    out.push_back(OnlineDevice(d));
    Logf("[SettingsAudioPage] GetDevices: added new active device: name={}, id={}", d.Name, d.DeviceID);
  }
  for (const auto& d : out) {
    Logf("[SettingsAudioPage] GetDevices result: name={}, id={}, isOnline={}, isLoopback={}", d.name, d.id,
         d.isOnline, d.isLoopback);
  }
  return out;
}

std::optional<DeviceActivityDTO> SettingsAudioPage::GetDeviceActivity(const std::string& deviceID) const {
  std::shared_lock lock(mu);
  // No value means that the device is not being measured, which differs from a level of 0. If it
  // is removed between the two monitor calls, the level is 0.
  if (!isActive || !activityMonitor || !activityMonitor->HasDevice(deviceID)) return std::nullopt;
  return DeviceActivityDTO{deviceID, activityMonitor->GetLevel(deviceID)};
}

Status SettingsAudioPage::UpdateDeviceEnabled(const std::string& deviceID, bool enabled) {
  return settingsService->Save([&](common::RecorderSettings& s) {
    for (auto& e : s.channels.devices) {
      if (e.device_id == deviceID) {
        e.enabled = enabled;
        return;
      }
    }
    // An unknown id gets an entry without setting a name here; the next GetDevices that sees the
    // device in the capture fills it in.
    auto entry = NewDeviceEntry(deviceID);
    entry.enabled = enabled;
    s.channels.devices.push_back(std::move(entry));
  });
}

bool SettingsAudioPage::GetDeviceEnabled(const std::string& deviceID) const {
  for (const auto& e : settingsService->Get().channels.devices) {
    if (e.device_id == deviceID) return e.enabled;
  }
  // An id with no settings entry reads as enabled.
  return true;
}

Status SettingsAudioPage::UpdateAutoConnectNewDevices(bool enabled) {
  // Affects only devices registered later by ensureDeviceInSettings; existing entries keep their
  // switch.
  return settingsService->Save([enabled](common::RecorderSettings& s) { s.channels.auto_connect_new_devices = enabled; });
}

bool SettingsAudioPage::GetAutoConnectNewDevices() const { return settingsService->Get().channels.auto_connect_new_devices; }

}  // namespace qv::app::page
