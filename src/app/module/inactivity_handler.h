// Ends recordings in which nobody has spoken for a long time.
//
// While a recording runs, the guard follows the speech indicator's events
// ("speech:start_mic", "speech:stop_mic", "speech:start_mon",
// "speech:stop_mon") and once a second measures the share of a sliding window
// (auto_recording.inactivity_detection_window_sec) that held speech on the
// busier side; time before monitoring began counts as speech. Below the
// threshold (inactivity_threshold_percent) it shows the warning and sets a
// deadline (inactivity_confirmation_timeout_sec). A start of speech on either
// side or "inactivity:continue" cancels the warning and starts a fresh
// window; once the deadline has passed, the recording is stopped and the user
// told.
//
// The guard never ends a recording because it cannot hear: when the running
// recording has no speech indicator it stays idle for that recording (and
// logs why). A side that is speaking when a window starts afresh (a new
// recording, a cancelled warning) counts as speaking from that moment.
//
// One lock guards everything; every handler and every check takes it, and
// the check holds it while it stops the recording and while a notification
// waits. Each monitoring session has its own check task, ticker and stop
// signal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/module/interfaces.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "service/eventbus/event_bus.h"

namespace qv::app::module {

enum inactivityState : int {
  stateIdle = 0,
  stateMonitoring = 1,
  stateWarning = 2,
};

struct speechEvent {
  Duration timestamp;  // monotonic reading of the guard's clock
  bool isStart = false;
  std::string channel;  // "mic" or "mon"
};

// Made by NewInactivityHandler: the bus handlers hold the guard weakly, so a guard
// released while a delivery is on its way is not called.
class InactivityHandler : public std::enable_shared_from_this<InactivityHandler> {
 public:
  // recordingManager may be null (the deadline then only ends the
  // monitoring), notifications too (nothing shown or hidden); settings is
  // required.
  InactivityHandler(std::shared_ptr<RecordingManager> recordingManager,
                    std::shared_ptr<service::eventbus::EventBus> eventBus,
                    std::shared_ptr<InactivityNotificationShower> notifications,
                    std::shared_ptr<SettingsProvider> settings, std::shared_ptr<Clock> clock = SystemClock());
  // Stops and waits for the check tasks.
  ~InactivityHandler();

  InactivityHandler(const InactivityHandler&) = delete;
  InactivityHandler& operator=(const InactivityHandler&) = delete;

  // Subscribes to "recording:started", "recording:stopped", the prefix
  // "speech:" and "inactivity:continue"; a second Start does nothing.
  Status Start();
  // Unsubscribes and ends the running check; the state stays as it is.
  void Stop();

  void onRecordingStarted(const service::eventbus::Event& event);
  void onRecordingStopped(const service::eventbus::Event& event);
  void onSpeechEvent(const service::eventbus::Event& event);
  void onContinue(const service::eventbus::Event& event);

  inactivityState State() const;

 private:
  void stopTimers();
  void runCheckLoop(std::stop_token stop, std::shared_ptr<Ticker> ticker);
  void checkInactivity();
  void pruneOldEvents(Duration cutoff);
  double calculateSpeechPercent(Duration windowStart, Duration windowEnd) const;
  Duration calculateChannelSpeech(const std::string& channel, Duration windowStart, Duration windowEnd) const;
  void enterWarningState(const ::qv::common::RecorderSettings& settings);
  void resetWarningState();
  void stopRecordingDueToInactivity();
  void startWindow(Duration now);

  mutable std::mutex mu_;
  const std::shared_ptr<RecordingManager> recordingManager_;
  const std::shared_ptr<service::eventbus::EventBus> eventBus_;
  const std::shared_ptr<InactivityNotificationShower> notifications_;
  const std::shared_ptr<SettingsProvider> settings_;
  const std::shared_ptr<Clock> clock_;
  std::vector<service::eventbus::SubscriptionID> subscriptionIDs_;
  bool started_ = false;
  inactivityState state_ = stateIdle;
  std::vector<speechEvent> speechEvents_;
  bool micSpeaking_ = false;
  bool monSpeaking_ = false;
  bool micWasSpeakingAtWindowStart_ = false;
  bool monWasSpeakingAtWindowStart_ = false;
  Duration monitoringStartTime_{};
  std::optional<std::stop_source> stopChan_;
  std::optional<Duration> confirmationDeadline_;
  int64_t checkCounter_ = 0;
  int64_t watchedRecordingID_ = 0;

  TaskGroup tasks_;  // last: joined first
};

std::shared_ptr<InactivityHandler> NewInactivityHandler(std::shared_ptr<RecordingManager> recordingManager,
                                                        std::shared_ptr<service::eventbus::EventBus> eventBus,
                                                        std::shared_ptr<InactivityNotificationShower> notifications,
                                                        std::shared_ptr<SettingsProvider> settings,
                                                        std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::app::module
