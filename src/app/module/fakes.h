// Recording fakes of the guards' interfaces, for tests.
//
// Each records the calls it receives (thread-safe) and answers with the
// error or value a test sets. A call can also be held until the test lets it
// go (Hold/Release), to model a notification that waits for the desktop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/module/interfaces.h"

namespace qv::app::module::fakes {

// Call names in order, an optional error per call name and a gate.
class CallLog {
 public:
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& name) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == name;
    return n;
  }
  // Waits (bounded, in real time) until `name` was called n times.
  bool WaitForCount(const std::string& name, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int c = 0;
      for (const auto& call : calls_) c += call == name;
      return c >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Later calls of `name` fail with `message` (empty: succeed again).
  void FailWith(const std::string& name, const std::string& message) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(name, message);
  }
  // Calls block until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 protected:
  Status Record(const std::string& name) {
    std::unique_lock lock(mu_);
    calls_.push_back(name);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    std::string failure;
    for (const auto& [n, m] : failures_) {
      if (n == name) failure = m;
    }
    if (!failure.empty()) return Fail(failure);
    return Ok();
  }

  mutable std::mutex mu_;

 private:
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> failures_;
  bool held_ = false;
};

// A session manager: recording or not; a stop ends the recording and
// remembers its end time.
class FakeRecordingManager final : public RecordingManager, public CallLog {
 public:
  // A recording that starts gets the next id (1, 2, ...).
  void SetRecording(bool recording, bool speechIndicator = true) {
    std::lock_guard lock(mu_);
    if (recording && !recording_) ++id_;
    recording_ = recording;
    speechIndicator_ = speechIndicator;
  }
  int64_t CurrentRecordingID() override {
    std::lock_guard lock(mu_);
    return recording_ ? id_ : 0;
  }
  bool IsRecording() override {
    std::lock_guard lock(mu_);
    return recording_;
  }
  // The next stops find the recording already ended (another stop came
  // first), while IsRecording still says it runs.
  void EndRecordingBeforeStop() {
    std::lock_guard lock(mu_);
    endBeforeStop_ = true;
  }
  // A stop for another recording than the running one changes nothing.
  Result<bool> StopRecordingAt(int64_t recordingID, int64_t endTimeMs) override {
    if (auto st = Record("StopRecordingAt"); !st) return Fail(st.error());
    std::lock_guard lock(mu_);
    stops_.push_back(endTimeMs);
    stopIDs_.push_back(recordingID);
    if (recordingID != id_) return false;
    const bool was = recording_ && !endBeforeStop_;
    recording_ = false;
    return was;
  }
  // The recording ids of every StopRecordingAt, in order.
  std::vector<int64_t> StopIDs() const {
    std::lock_guard lock(mu_);
    return stopIDs_;
  }
  bool HasSpeechIndicator() override {
    std::lock_guard lock(mu_);
    return recording_ && speechIndicator_;
  }
  // The end times of every StopRecordingAt, in order.
  std::vector<int64_t> Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  bool recording_ = false;
  bool speechIndicator_ = true;
  bool endBeforeStop_ = false;
  int64_t id_ = 0;
  std::vector<int64_t> stops_;
  std::vector<int64_t> stopIDs_;
};

class FakePanelController final : public PanelController, public CallLog {
 public:
  void SetVisible(bool visible) {
    std::lock_guard lock(mu_);
    visible_ = visible;
  }
  bool IsPanelVisible() override {
    std::lock_guard lock(mu_);
    return visible_;
  }
  Status ShowPanel() override {
    auto st = Record("ShowPanel");
    std::lock_guard lock(mu_);
    if (st) visible_ = true;
    return st;
  }

 private:
  bool visible_ = false;
};

class FakeNotificationShower final : public NotificationShower, public CallLog {
 public:
  Status ShowSuspendDetectedNotification() override { return Record("ShowSuspendDetectedNotification"); }
};

class FakeInactivityNotificationShower final : public InactivityNotificationShower, public CallLog {
 public:
  Status HideInactivityWarningNotification() override { return Record("HideInactivityWarningNotification"); }
  Status ShowInactivityStoppedNotification() override { return Record("ShowInactivityStoppedNotification"); }
  Status ShowInactivityWarningNotification() override { return Record("ShowInactivityWarningNotification"); }
};

// Settings whose auto_recording section a test changes between calls.
class FakeSettingsProvider final : public SettingsProvider {
 public:
  ::qv::common::RecorderSettings Get() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void Set(const ::qv::common::AutoRecordingSettings& a) {
    std::lock_guard lock(mu_);
    settings_.auto_recording = a;
  }

 private:
  mutable std::mutex mu_;
  ::qv::common::RecorderSettings settings_;
};

}  // namespace qv::app::module::fakes
