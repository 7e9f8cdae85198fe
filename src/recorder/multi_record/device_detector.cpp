// The detector's state, and the rules that keep it consistent.
//
// Tables (all under mu_):
//  - devices_: every admitted device, "PENDING" or "ACTIVE". A device is in
//    the table exactly while it is listed and admitted and has a listener or
//    an operation that is about to give it one (add, restart, format change,
//    re-creation after a stall); an operation whose listener fails to start
//    drops the record, so the next poll adds the device anew.
//  - listeners_: the current listener of a device. Only the current listener
//    speaks for its device: first data or a stall report of a replaced
//    listener changes nothing.
//  - deviceMutexes_ (under deviceMutexMu_): one lock per device id ever seen;
//    every operation on a device holds it for its whole run.
// Sets of device ids; each mark ends when its device leaves the table
// (RemoveDevice, a failed re-creation), so a device plugged in again starts
// clean:
//  - stalledDevices_: in the stall loop, from the stall report until first
//    data. Its first data then counts as a recovery (no cascade).
//  - stalledBeforeActive_ (within stalledDevices_): stalled before it was
//    ever active; its first data still announces a new device and cascades.
//  - stalledFromActive_ (within stalledDevices_): was active when it
//    stalled; if it leaves while stalled, its kind is restarted as for an
//    active device leaving (its OnDeviceRemoved came with the stall).
//  - restartedDevices_: restarted by a format change or by a restart of
//    related devices, until its next first data ("after restart, no
//    cascade").
//  - startupDevices_: admitted by the first poll that listed devices. They
//    were found together, so the first data of one of them restarts none of
//    the others (each opened its own stream at the same moment).
//  - blockedDevices_: refused for access or exclusive use; never admitted
//    again by this detector.
//  - hiddenHFPMics_: headset microphones held back by the last poll.
// Back-off:
//  - openRetry_: devices whose open failed with reason "OTHER": the next
//    attempt is due 1 s after the failure, doubling up to 30 s; the streak
//    (and its one OnDeviceError) ends with a successful open or when the
//    device leaves the listing.
//  - stallRetry_: devices of the stall loop that stalled again before any
//    data came (a capture that dies right after each open): the n-th repeat
//    waits RetryDelay(n) instead of 500 ms before reopening, and the first
//    repeat of a streak raises one OnDeviceError. The streak ends with first
//    data or when the device leaves the table.
//  - pendingOpens_: listeners whose open timed out and still runs in the
//    backend; the device is not opened again until that open has returned.
//    The open itself runs on the reaper, so dropping such a listener never
//    waits for it.
// Lifetime: no listener outlives running_: every operation checks running_
// under mu_ before it enters a listener and stops one that finished starting
// after Stop. Stop stops the listeners and waits for nothing else; the
// destructor joins the poll task and the detector's tasks.

#include "recorder/multi_record/device_detector.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace qv::recorder::multi_record {

namespace {

using namespace std::chrono_literals;

constexpr Duration kPollPeriod = 100ms;
constexpr Duration kRecreateDelay = 500ms;
constexpr Duration kRetryFirst = 1s;
constexpr Duration kRetryMax = 30s;
constexpr std::string_view kSCKDeviceID = "system-audio-loopback";
constexpr std::string_view kTag = "[multi_record.DeviceDetector]";

DeviceInfo RecordOf(const platform::DeviceInfo& endpoint) {
  DeviceInfo d;
  d.DeviceID = endpoint.ID;
  d.Name = endpoint.Name;
  d.IsLoopback = endpoint.IsLoopback;
  d.Channels = endpoint.Channels;
  d.SampleRate = endpoint.SampleRate;
  d.SupportedSampleRates = {endpoint.SampleRate};
  d.State = DeviceState::Pending;
  return d;
}

bool IsHFPFormat(int channels, int rate) { return channels == 1 && (rate == 16000 || rate == 8000); }

const char* KindOf(bool isLoopback) { return isLoopback ? "monitors" : "microphones"; }

// The back-off after the n-th failure in a row: 1 s, doubling up to 30 s.
Duration RetryDelay(int failures) {
  Duration delay = kRetryFirst;
  for (int i = 1; i < failures && delay < kRetryMax; ++i) delay *= 2;
  return std::min(delay, kRetryMax);
}

}  // namespace

// --- Tests on endpoints ---------------------------------------------------------

// The name test is this platform's addition: plenty of ordinary USB
// microphones capture mono at 16 kHz here, and only a headset's name marks
// the hands-free profile, so a plain microphone is never held back.
bool IsHFPMicrophone(const DeviceInfo& device) {
  return !device.IsLoopback && IsHFPFormat(device.Channels, device.SampleRate) &&
         platform::IsHeadsetMic(device.Name);
}

std::string ExtractHFPBaseName(std::string_view name) {
  constexpr std::string_view kHeadset = "Headset (";
  if (name.starts_with(kHeadset) && name.ends_with(")")) {
    return std::string(name.substr(kHeadset.size(), name.size() - kHeadset.size() - 1));
  }
  const size_t open = name.find('(');
  if (open != std::string_view::npos && open > 0 && name.ends_with(")")) {
    return std::string(name.substr(open + 1, name.size() - open - 2));
  }
  return {};
}

bool DeviceDetector::ShouldIncludeDevice(const std::string& deviceID, bool suspended,
                                         const std::set<std::string>& blocked) const {
  if (suspended && deviceID == kSCKDeviceID) return false;
  if (blocked.contains(deviceID)) return false;
  if (blackList_.contains(deviceID)) return false;
  if (!whiteList_.empty()) return whiteList_.contains(deviceID);
  return true;
}

// --- Construction and lifecycle ---------------------------------------------

DeviceDetector::DeviceDetector(std::shared_ptr<platform::AudioBackend> backend,
                               const std::vector<std::string>& whiteList, const std::vector<std::string>& blackList,
                               SessionStartTime sessionStart, std::shared_ptr<Clock> clock, TaskGroup* reaper,
                               std::shared_ptr<ProcessingScheduler> processing)
    : backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : SystemClock()),
      reaper_(reaper ? reaper : &Reaper()),
      processing_(processing ? std::move(processing) : std::make_shared<ProcessingScheduler>(clock_)),
      whiteList_(whiteList.begin(), whiteList.end()),
      blackList_(blackList.begin(), blackList.end()),
      sessionStart_(sessionStart) {
  Logf("{} Filters: whitelist={}, blacklist={}", kTag, whiteList_.size(), blackList_.size());
}

void DeviceDetector::UseProcessingForCapture() {
  if (backend_) (void)backend_->SetCaptureStepper(NewCaptureStepper(processing_));
}

DeviceDetector::~DeviceDetector() {
  Stop();
  if (pollThread_.joinable()) pollThread_.join();
  tasks_.JoinAll();
  std::map<std::string, std::shared_ptr<DeviceListener>> listeners;
  std::map<std::string, std::shared_ptr<DeviceListener>> pending;
  {
    std::unique_lock lock(mu_);
    listeners.swap(listeners_);
    pending.swap(pendingOpens_);
  }
  listeners.clear();
  pending.clear();
  tasks_.JoinAll();
}

Status DeviceDetector::Start() {
  std::unique_lock lock(mu_);
  if (running_) return Fail("device detector already running");
  if (started_) return Fail("device detector stopped");
  running_ = true;
  started_ = true;
  Logf("{} Starting device polling loop", kTag);
  auto ticker = std::shared_ptr<Ticker>(clock_->NewTicker(kPollPeriod));
  pollThread_ = std::jthread([this, ticker, stop = stop_.get_token()] {
    NameThisThread("qv-devices");
    // The first poll at once: the devices open as soon as capture starts.
    do {
      // A crash inside one poll is logged; polling goes on.
      RunGuarded("[PANIC] multi_record.DeviceDetector pollLoop: ", [&] { PollDevices(); });
      pollsDone_.fetch_add(1);
    } while (ticker->Wait(stop));
  });
  return Ok();
}

void DeviceDetector::Stop() {
  std::vector<std::shared_ptr<DeviceListener>> stopped;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    for (auto& [id, listener] : listeners_) {
      listener->Stop();
      stopped.push_back(std::move(listener));
    }
    listeners_.clear();
    stop_.request_stop();
    running_ = false;
  }
  // The poll task ends by itself on stop_ (a poll in progress finds the
  // detector stopped and starts nothing); the destructor joins it.
  stopped.clear();
  tasks_.Go([backend = backend_] {
    RunGuarded("[PANIC] DeviceDetector backend.Close panic: ", [&] {
      auto st = backend->Close();
      if (!st) Logf("{} ERROR closing backend: {}", kTag, st.error());
    });
  });
}

std::vector<DeviceInfo> DeviceDetector::GetDevices() const {
  std::shared_lock lock(mu_);
  std::vector<DeviceInfo> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

std::shared_ptr<DeviceListener> DeviceDetector::GetListener(const std::string& deviceID) const {
  std::shared_lock lock(mu_);
  auto it = listeners_.find(deviceID);
  return it == listeners_.end() ? nullptr : it->second;
}

void DeviceDetector::SubscribeToEvents(std::shared_ptr<DeviceEventsSubscriber> subscriber) {
  std::unique_lock lock(mu_);
  eventSubscribers_.push_back(std::move(subscriber));
}

std::shared_ptr<std::mutex> DeviceDetector::GetDeviceMutex(const std::string& deviceID) {
  std::lock_guard lock(deviceMutexMu_);
  auto& m = deviceMutexes_[deviceID];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void DeviceDetector::ForgetDevice(const std::string& deviceID) {
  devices_.erase(deviceID);
  stalledDevices_.erase(deviceID);
  stalledBeforeActive_.erase(deviceID);
  stalledFromActive_.erase(deviceID);
  restartedDevices_.erase(deviceID);
  startupDevices_.erase(deviceID);
  stallRetry_.erase(deviceID);
}

// --- Events -------------------------------------------------------------------

void DeviceDetector::RaiseAdded(const Subscribers& subs, const DeviceInfo& device) {
  for (const auto& s : subs) {
    RunGuarded(fmt::format("{} PANIC in OnDeviceAdded subscriber: ", kTag), [&] { s->OnDeviceAdded(device); });
  }
}

void DeviceDetector::RaiseRemoved(const Subscribers& subs, const std::string& deviceID) {
  for (const auto& s : subs) {
    RunGuarded(fmt::format("{} PANIC in OnDeviceRemoved subscriber: ", kTag),
               [&] { s->OnDeviceRemoved(deviceID); });
  }
}

void DeviceDetector::RaiseError(const Subscribers& subs, const DeviceError& error) {
  for (const auto& s : subs) {
    RunGuarded(fmt::format("{} PANIC in OnDeviceError subscriber: ", kTag), [&] { s->OnDeviceError(error); });
  }
}

// --- Poll -----------------------------------------------------------------------

void DeviceDetector::PollDevices() {
  bool suspended = false;
  std::set<std::string> blocked;
  {
    std::shared_lock lock(mu_);
    if (!running_) return;
    suspended = sckSuspended_;
    blocked = blockedDevices_;
  }
  auto listed = backend_->EnumerateDevices();
  if (!listed) {
    Logf("{} ERROR enumerating: {}", kTag, listed.error());
    return;
  }

  // Headsets that another program is using.
  std::set<std::string> activeHeadsets;
  for (const auto& e : *listed) {
    if (!ShouldIncludeDevice(e.ID, suspended, blocked)) continue;
    if (e.ID.find(".0.0.") != std::string::npos) continue;
    if (e.IsLoopback || !IsHFPFormat(e.Channels, e.SampleRate) || !platform::IsHeadsetMic(e.Name)) continue;
    const std::string base = ExtractHFPBaseName(e.Name);
    if (base.empty() || activeHeadsets.contains(base)) continue;
    if (backend_->HasExternalActiveSession(base)) activeHeadsets.insert(base);
  }

  std::set<std::string> hiddenBefore;
  std::set<std::string> tableIDs;
  {
    std::shared_lock lock(mu_);
    hiddenBefore = hiddenHFPMics_;
    for (const auto& [id, d] : devices_) tableIDs.insert(id);
  }
  std::map<std::string, DeviceInfo> current;
  std::set<std::string> hidden;
  std::set<std::string> listedIDs;
  for (const auto& e : *listed) {
    listedIDs.insert(e.ID);
    if (!ShouldIncludeDevice(e.ID, suspended, blocked)) continue;
    DeviceInfo record = RecordOf(e);
    if (IsHFPMicrophone(record)) {
      const std::string base = ExtractHFPBaseName(record.Name);
      if (!base.empty()) {
        if (!activeHeadsets.contains(base)) {
          hidden.insert(record.DeviceID);
          if (!hiddenBefore.contains(record.DeviceID) && !tableIDs.contains(record.DeviceID)) {
            Logf("{} HFP mic '{}' hidden (no external app using headset '{}')", kTag, record.Name, base);
          }
          continue;
        }
        if (hiddenBefore.contains(record.DeviceID)) {
          Logf("{} HFP mic '{}' now visible (external app using headset '{}')", kTag, record.Name, base);
        }
      }
    }
    current.emplace(record.DeviceID, std::move(record));
  }

  std::vector<DeviceInfo> added;
  std::vector<Removed> removed;
  std::vector<DeviceInfo> changed;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    hiddenHFPMics_ = hidden;
    const Duration now = clock_->Monotonic();
    // A device that left the listing starts a new failure streak when it
    // comes back.
    std::erase_if(openRetry_, [&](const auto& kv) { return !listedIDs.contains(kv.first); });
    std::erase_if(pendingOpens_, [&](const auto& kv) { return !kv.second->OpenPending(); });
    for (auto it = current.begin(); it != current.end();) {
      auto& [id, record] = *it;
      auto old = devices_.find(id);
      if (old != devices_.end()) {
        record.State = old->second.State;
        if (record.SampleRate != old->second.SampleRate || record.Channels != old->second.Channels) {
          Logf("{} Device params changed: '{}' (ID={}) rate: {}->{}, channels: {}->{}", kTag, record.Name, id,
               old->second.SampleRate, record.SampleRate, old->second.Channels, record.Channels);
          changed.push_back(record);
        }
        ++it;
        continue;
      }
      // Blocked by an open that failed after this poll read the blocked set,
      // not yet due for another open, or an earlier open still running.
      auto retry = openRetry_.find(id);
      if (blockedDevices_.contains(id) || (retry != openRetry_.end() && now < retry->second.nextAttempt) ||
          pendingOpens_.contains(id)) {
        it = current.erase(it);
        continue;
      }
      added.push_back(record);
      ++it;
    }
    for (const auto& [id, d] : devices_) {
      if (!current.contains(id)) removed.push_back({id, d.State == DeviceState::Active, d.IsLoopback});
    }
    if (!added.empty() || !removed.empty() || !changed.empty()) {
      Logf("{} Poll: active={}, new={}, removed={}, params_changed={}", kTag, current.size(), added.size(),
           removed.size(), changed.size());
    }
    devices_ = std::move(current);
    if (!firstListingDone_) {
      firstListingDone_ = true;
      for (const auto& d : added) startupDevices_.insert(d.DeviceID);
    }
  }
  for (auto& d : added) tasks_.Go([this, d] { AddDevice(d); });
  for (auto& r : removed) tasks_.Go([this, r] { RemoveDevice(r); });
  for (auto& d : changed) tasks_.Go([this, d] { ChangeDeviceParams(d); });
}

// --- Listeners ------------------------------------------------------------------

DeviceDetector::Started DeviceDetector::StartListener(const DeviceInfo& record) {
  auto listener = NewDeviceListener(backend_, sessionStart_, record, clock_, reaper_, processing_);
  std::weak_ptr<DeviceListener> weak = listener;
  // Both reports are handed to tasks of the detector at once: the listener's
  // threads never wait for a detector or device lock.
  listener->SetCallbacks(
      [this, weak](const std::string& id) {
        tasks_.Go([this, id, weak] {
          if (auto l = weak.lock()) HandleFirstData(id, l);
        });
      },
      [this, weak](const std::string& id) {
        tasks_.Go([this, id, weak] {
          if (auto l = weak.lock()) HandleStall(id, l);
        });
      });
  {
    std::unique_lock lock(mu_);
    if (!running_) return {nullptr, Ok()};
    listeners_[record.DeviceID] = listener;
  }
  Status st = listener->Start();
  std::unique_lock lock(mu_);
  auto it = listeners_.find(record.DeviceID);
  const bool current = it != listeners_.end() && it->second == listener;
  if (!st) {
    if (current) listeners_.erase(it);
    if (listener->OpenPending()) pendingOpens_[record.DeviceID] = listener;
    // Stopped by the detector's stop: nothing to report.
    if (!running_) return {nullptr, Ok()};
    return {listener, st};
  }
  if (!running_ || !current) {
    // The detector stopped (or dropped the device) while this listener was
    // opening: it must not outlive that.
    if (current) listeners_.erase(it);
    lock.unlock();
    listener->Stop();
    return {nullptr, Ok()};
  }
  return {listener, Ok()};
}

void DeviceDetector::AddDevice(DeviceInfo record) {
  const std::string id = record.DeviceID;
  Logf("{} Device ADDED as PENDING: '{}' (ID={}, loopback={})", kTag, record.Name, id, record.IsLoopback);
  auto devMu = GetDeviceMutex(id);
  std::lock_guard devLock(*devMu);
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    if (listeners_.contains(id)) {
      lock.unlock();
      Logf("{} Listener already exists for device {}, skipping", kTag, id);
      return;
    }
    record.State = DeviceState::Pending;
    devices_[id] = record;
  }
  Started started = StartListener(record);
  const Duration finishedAt = clock_->Monotonic();
  if (!started.listener) return;
  if (started.status) {
    Logf("{} Listener started for '{}' (PENDING, waiting for data)", kTag, record.Name);
    std::unique_lock lock(mu_);
    openRetry_.erase(id);
    return;
  }
  const Error& err = started.status.error();
  Logf("{} ERROR starting listener for {}: {}", kTag, record.Name, err);
  DeviceErrorReason reason = DeviceErrorReason::Other;
  if (platform::IsAccessDeniedError(err)) {
    reason = DeviceErrorReason::AccessDenied;
  } else if (platform::IsExclusiveModeError(err)) {
    reason = DeviceErrorReason::ExclusiveMode;
  }
  Subscribers subs;
  bool report = true;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    devices_.erase(id);
    if (reason != DeviceErrorReason::Other) {
      blockedDevices_.insert(id);
      Logf("{} Device '{}' blocked due to {}", kTag, record.Name, reason);
    } else {
      // Retried with back-off; reported once per failure streak.
      RetryState& r = openRetry_[id];
      ++r.failures;
      r.nextAttempt = finishedAt + RetryDelay(r.failures);
      report = r.failures == 1;
    }
    subs = eventSubscribers_;
  }
  if (report) RaiseError(subs, DeviceError{id, record.Name, reason, err});
}

void DeviceDetector::RemoveDevice(const Removed& removed) {
  Logf("{} Device REMOVED: ID={} (wasActive={}, isLoopback={})", kTag, removed.id, removed.wasActive,
       removed.isLoopback);
  auto devMu = GetDeviceMutex(removed.id);
  std::lock_guard devLock(*devMu);
  std::shared_ptr<DeviceListener> listener;
  Subscribers subs;
  bool leftWhileStalled = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = listeners_.find(removed.id); it != listeners_.end()) {
      listener = std::move(it->second);
      listeners_.erase(it);
    }
    leftWhileStalled = stalledFromActive_.contains(removed.id);
    ForgetDevice(removed.id);
    subs = eventSubscribers_;
  }
  if (listener) listener->Stop();
  if (removed.wasActive) {
    RaiseRemoved(subs, removed.id);
    RestartRelatedDevices(removed.id, removed.isLoopback);
  } else if (leftWhileStalled) {
    // Its OnDeviceRemoved came with the stall.
    RestartRelatedDevices(removed.id, removed.isLoopback);
  }
}

void DeviceDetector::ChangeDeviceParams(DeviceInfo record) {
  const std::string id = record.DeviceID;
  Logf("{} Device PARAMS CHANGED: '{}' (ID={}) - restarting listener", kTag, record.Name, id);
  auto devMu = GetDeviceMutex(id);
  std::lock_guard devLock(*devMu);
  std::shared_ptr<DeviceListener> old;
  bool wasActive = false;
  Subscribers subs;
  {
    std::unique_lock lock(mu_);
    if (auto it = listeners_.find(id); it != listeners_.end()) {
      old = std::move(it->second);
      listeners_.erase(it);
    }
    auto d = devices_.find(id);
    if (d == devices_.end()) return;  // removed meanwhile
    wasActive = d->second.State == DeviceState::Active;
    record.State = DeviceState::Pending;
    d->second = record;
    subs = eventSubscribers_;
  }
  if (old) old->Stop();
  if (wasActive) RaiseRemoved(subs, id);
  Started started = StartListener(record);
  if (!started.listener) return;
  if (!started.status) {
    Logf("{} ERROR starting listener for {} after params change: {}", kTag, record.Name, started.status.error());
    std::unique_lock lock(mu_);
    ForgetDevice(id);
    return;
  }
  Logf("{} Listener restarted for '{}' with new params (rate={}, channels={}) - PENDING", kTag, record.Name,
       record.SampleRate, record.Channels);
  {
    std::unique_lock lock(mu_);
    restartedDevices_.insert(id);
  }
  RestartRelatedDevices(id, record.IsLoopback);
}

void DeviceDetector::RestartRelatedDevices(const std::string& triggerID, bool isLoopback,
                                           const std::set<std::string>& foundTogether) {
  std::vector<DeviceInfo> chosen;
  int skipped = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, d] : devices_) {
      if (id == triggerID || d.IsLoopback != isLoopback) continue;
      if (foundTogether.contains(id)) {
        Logf("{} Not restarting '{}': found together with '{}'", kTag, d.Name, triggerID);
        continue;
      }
      if (d.State == DeviceState::Active) {
        chosen.push_back(d);
      } else {
        Logf("{} Skipping restart for '{}' (state={}, not ACTIVE)", kTag, d.Name, d.State);
        ++skipped;
      }
    }
  }
  if (chosen.empty()) {
    Logf("{} No related {} to restart (skipped={} non-ACTIVE)", kTag, KindOf(isLoopback), skipped);
    return;
  }
  Logf("{} Restarting {} related {} after device change", kTag, chosen.size(), KindOf(isLoopback));
  {
    std::unique_lock lock(mu_);
    for (const auto& d : chosen) restartedDevices_.insert(d.DeviceID);
  }
  for (auto& d : chosen) tasks_.Go([this, d] { RestartDeviceListener(d); });
}

void DeviceDetector::RestartDeviceListener(DeviceInfo record) {
  const std::string id = record.DeviceID;
  auto devMu = GetDeviceMutex(id);
  std::lock_guard devLock(*devMu);
  std::shared_ptr<DeviceListener> old;
  Subscribers subs;
  {
    std::unique_lock lock(mu_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    record.State = DeviceState::Pending;
    devices_[id] = record;
    old = std::move(it->second);
    listeners_.erase(it);
    subs = eventSubscribers_;
  }
  old->Stop();
  RaiseRemoved(subs, id);
  Started started = StartListener(record);
  if (!started.listener) return;
  if (!started.status) {
    Logf("{} ERROR restarting listener for {}: {}", kTag, record.Name, started.status.error());
    std::unique_lock lock(mu_);
    ForgetDevice(id);
    return;
  }
  Logf("{} Listener restarted for '{}' - PENDING", kTag, record.Name);
}

void DeviceDetector::HandleFirstData(const std::string& deviceID, const std::shared_ptr<DeviceListener>& reporter) {
  auto devMu = GetDeviceMutex(deviceID);
  std::lock_guard devLock(*devMu);
  DeviceInfo record;
  bool wasStalled = false;
  bool wasRestarted = false;
  std::set<std::string> foundTogether;
  Subscribers subs;
  {
    std::unique_lock lock(mu_);
    auto d = devices_.find(deviceID);
    if (d == devices_.end()) {
      lock.unlock();
      Logf("{} onListenerFirstData: device {} not found", kTag, deviceID);
      return;
    }
    // Only the device's current listener speaks for it.
    auto l = listeners_.find(deviceID);
    if (l == listeners_.end() || l->second != reporter) return;
    wasStalled = stalledDevices_.erase(deviceID) > 0;
    wasRestarted = restartedDevices_.erase(deviceID) > 0;
    stallRetry_.erase(deviceID);
    // A device that stalled before it was ever active arrives now for the
    // first time: it is announced and cascades like any new device.
    if (stalledBeforeActive_.erase(deviceID) > 0) wasStalled = false;
    stalledFromActive_.erase(deviceID);
    if (startupDevices_.contains(deviceID)) foundTogether = startupDevices_;
    d->second.State = DeviceState::Active;
    record = d->second;
    subs = eventSubscribers_;
  }
  // The announcement tells where the device's first frame lies, so that its
  // files are named from there.
  const DeviceInfo placed = reporter->Info();
  record.StartListeningTime = placed.StartListeningTime;
  record.StartListeningPos = placed.StartListeningPos;
  if (wasStalled) {
    Logf("{} Device '{}' RECOVERED from stall", kTag, record.Name);
  } else if (wasRestarted) {
    Logf("{} Device '{}' became ACTIVE (after restart, no cascade)", kTag, record.Name);
  } else {
    Logf("{} Device '{}' became ACTIVE (new device)", kTag, record.Name);
  }
  RaiseAdded(subs, record);
  if (!wasStalled && !wasRestarted) RestartRelatedDevices(deviceID, record.IsLoopback, foundTogether);
}

void DeviceDetector::HandleStall(const std::string& deviceID, const std::shared_ptr<DeviceListener>& reporter) {
  auto devMu = GetDeviceMutex(deviceID);
  std::lock_guard devLock(*devMu);
  std::shared_ptr<DeviceListener> old;
  bool wasStalled = false;
  bool wasActive = false;
  std::optional<DeviceInfo> record;
  Subscribers subs;
  Duration delay = kRecreateDelay;
  bool reportStreak = false;
  {
    std::unique_lock lock(mu_);
    auto l = listeners_.find(deviceID);
    if (l == listeners_.end() || l->second != reporter) return;
    wasStalled = stalledDevices_.contains(deviceID);
    if (wasStalled) {
      // Stalled again before any data came: the open back-off applies.
      const int repeats = ++stallRetry_[deviceID];
      delay = RetryDelay(repeats);
      reportStreak = repeats == 1;
    }
    stalledDevices_.insert(deviceID);
    old = std::move(l->second);
    listeners_.erase(l);
    if (auto d = devices_.find(deviceID); d != devices_.end()) {
      wasActive = d->second.State == DeviceState::Active;
      d->second.State = DeviceState::Pending;
      record = d->second;
    }
    if (!wasActive && !wasStalled && !restartedDevices_.contains(deviceID)) stalledBeforeActive_.insert(deviceID);
    if (wasActive) stalledFromActive_.insert(deviceID);
    subs = eventSubscribers_;
  }
  if (!wasStalled) {
    Logf("{} Device '{}' STALLED - entering stall loop", kTag, record ? record->Name : deviceID);
  }
  // Stopped here, before the re-creation is scheduled: the listener's threads
  // never wait for a lock, so this cannot block on the device's lock.
  old->Stop();
  if (wasActive) RaiseRemoved(subs, deviceID);
  if (reportStreak) {
    Logf("{} Device '{}' stalled again after reopening, retrying in {}", kTag, record ? record->Name : deviceID,
         FormatDuration(delay));
    RaiseError(subs, DeviceError{deviceID, record ? record->Name : deviceID, DeviceErrorReason::Other,
                                 Error("device stalled again after reopening")});
  }
  if (record) tasks_.Go([this, r = *record, delay] { RecreateListener(r, delay); });
}

void DeviceDetector::RecreateListener(DeviceInfo record, Duration delay) {
  if (!clock_->Sleep(delay, stop_.get_token())) return;
  const std::string id = record.DeviceID;
  auto devMu = GetDeviceMutex(id);
  std::lock_guard devLock(*devMu);
  {
    std::shared_lock lock(mu_);
    if (!running_ || listeners_.contains(id) || !devices_.contains(id)) return;
  }
  Started started = StartListener(record);
  if (!started.listener || started.status) return;
  // Without a listener the device would never come back: drop it so that the
  // next poll adds it anew.
  Logf("{} ERROR recreating listener for {}: {}", kTag, record.Name, started.status.error());
  std::unique_lock lock(mu_);
  ForgetDevice(id);
}

// --- Factories --------------------------------------------------------------------

Result<std::unique_ptr<DeviceDetector>> NewDeviceDetector(const std::vector<std::string>& whiteList,
                                                          const std::vector<std::string>& blackList,
                                                          SessionStartTime sessionStart, const CaptureDeps& deps) {
  Logf("{} Creating new device detector", kTag);
  auto backend = deps.newAudioBackend ? deps.newAudioBackend() : platform::NewAudioBackend();
  if (!backend) return WrapFail("failed to init audio backend", backend.error());
  Logf("{} Audio backend initialized", kTag);
  auto detector = NewDeviceDetectorWithBackend(std::move(*backend), whiteList, blackList, sessionStart, deps.clock,
                                               deps.reaper, deps.processing);
  // The session's backend reads every device first in each pass of the
  // processing lane, so one wake-up every 10 ms both reads and processes
  // every device (a backend that already reads on a thread of its own keeps
  // it).
  detector->UseProcessingForCapture();
  return detector;
}

std::unique_ptr<DeviceDetector> NewDeviceDetectorWithBackend(std::shared_ptr<platform::AudioBackend> backend,
                                                             const std::vector<std::string>& whiteList,
                                                             const std::vector<std::string>& blackList,
                                                             SessionStartTime sessionStart,
                                                             std::shared_ptr<Clock> clock, TaskGroup* reaper,
                                                             std::shared_ptr<ProcessingScheduler> processing) {
  return std::make_unique<DeviceDetector>(std::move(backend), whiteList, blackList, sessionStart, std::move(clock),
                                          reaper, std::move(processing));
}

}  // namespace qv::recorder::multi_record
