/*
 * Watches a running recording for silence and stops it when nobody reacts to a warning. Bus events
 * start and end the watch and keep a list of speech changes, while a task ticking once a second
 * works out the share of speech in a sliding window. Too little speech leads from monitoring to
 * the warning state; speech or the user's Continue leads back, and a passed deadline stops the
 * recording. Event handlers and ticks share this state under one mutex, which the private helpers
 * expect to be held already.
 */
#include "app/module/inactivity_handler.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "service/eventbus/events.h"

namespace qv::app::module {

namespace ev = service::eventbus;
using namespace std::chrono_literals;

namespace {

// A time as local date and time with fraction, offset and zone
// ("2026-01-01 13:00:00.5 +0100 CET").
std::string FormatTime(WallTime t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char base[64];
  strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = base;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  if (nanos > 0) {
    // Padded to nine digits before trailing zeros are cut, so that the place value survives: 50 ms
    // is "050000000" and becomes ".05", not ".5". A whole second gets no fraction.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[64];
  strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

const char* StateText(inactivityState s) { return s == stateWarning ? "warning" : "monitoring"; }

}  // namespace

// Settings must not be null, since they are read without a check. The clock falls back to the
// system clock, and a missing manager or notification shower just skips its step.
InactivityHandler::InactivityHandler(std::shared_ptr<RecordingManager> recordingManager,
                                     std::shared_ptr<ev::EventBus> eventBus,
                                     std::shared_ptr<InactivityNotificationShower> notifications,
                                     std::shared_ptr<SettingsProvider> settings, std::shared_ptr<Clock> clock)
    : recordingManager_(std::move(recordingManager)),
      eventBus_(std::move(eventBus)),
      notifications_(std::move(notifications)),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : SystemClock()) {
  speechEvents_.reserve(1000);
}

InactivityHandler::~InactivityHandler() {
  {
    // The lock ends before the join below: the check loop takes the same mutex on each tick, and
    // joining while holding it could wait forever.
    std::lock_guard lock(mu_);
    // Subscriptions of a Start that failed half-way are dropped as well.
    if (eventBus_) {
      for (auto id : subscriptionIDs_) eventBus_->Unsubscribe(id);
    }
    subscriptionIDs_.clear();
    stopTimers();
    started_ = false;
  }
  // The loop uses a raw this, so its task must have ended before the members go away.
  tasks_.JoinAll();
}

Status InactivityHandler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Ok();
  if (!eventBus_) return Fail("inactivity handler has no event bus");
  // The bus callbacks hold the handler weakly, so a subscription does not keep it alive; during a
  // call the locked pointer does. This requires an object owned by a shared_ptr: with any other
  // the weak pointer is empty and every event would be dropped.
  std::weak_ptr<InactivityHandler> weak = weak_from_this();
  auto relay = [weak](void (InactivityHandler::*fn)(const ev::Event&)) {
    return [weak, fn](const ev::Event& e) {
      if (auto self = weak.lock()) ((*self).*fn)(e);
    };
  };
  struct Sub {
    std::string_view name;
    bool prefix;
    void (InactivityHandler::*fn)(const ev::Event&);
  };
  const Sub subs[] = {
      {ev::kEventRecordingStarted, false, &InactivityHandler::onRecordingStarted},
      {ev::kEventRecordingStopped, false, &InactivityHandler::onRecordingStopped},
      {ev::kSpeechEventPrefix, true, &InactivityHandler::onSpeechEvent},
      {ev::kEventInactivityContinue, false, &InactivityHandler::onContinue},
  };
  for (const auto& s : subs) {
    auto id = s.prefix ? eventBus_->SubscribePrefix(s.name, relay(s.fn)) : eventBus_->SubscribeExact(s.name, relay(s.fn));
    if (!id) return Fail(id.error());
    subscriptionIDs_.push_back(*id);
  }
  started_ = true;
  Log("[InactivityHandler] Started");
  return Ok();
}

void InactivityHandler::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  for (auto id : subscriptionIDs_) eventBus_->Unsubscribe(id);
  subscriptionIDs_.clear();
  stopTimers();
  started_ = false;
  Log("[InactivityHandler] Stopped");
}

inactivityState InactivityHandler::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Only requests the stop and does not wait for it, because callers hold the mutex that the loop
// may be about to take.
void InactivityHandler::stopTimers() {
  if (stopChan_) {
    stopChan_->request_stop();
    stopChan_.reset();
  }
}

// Begins a fresh measurement at the given time. The time before it later counts as speech, so a
// new window starts at 100 percent and cannot trigger a warning at once.
void InactivityHandler::startWindow(Duration now) {
  speechEvents_.clear();
  monitoringStartTime_ = now;
  // A side that is speaking right now counts as speaking from here on.
  micWasSpeakingAtWindowStart_ = micSpeaking_;
  monWasSpeakingAtWindowStart_ = monSpeaking_;
}

void InactivityHandler::onRecordingStarted(const ev::Event&) {
  std::lock_guard lock(mu_);
  const auto settings = settings_->Get();
  if (!settings.auto_recording.inactivity_detection_enabled) {
    Log("[InactivityHandler] Inactivity detection disabled");
    return;
  }
  if (recordingManager_ && !recordingManager_->HasSpeechIndicator()) {
    // Without speech events every window would read as silence and a live
    // meeting would be stopped.
    state_ = stateIdle;
    confirmationDeadline_.reset();
    stopTimers();
    Log("[InactivityHandler] No speech indicator for this recording, inactivity detection stays off until the "
        "next recording");
    return;
  }
  state_ = stateMonitoring;
  confirmationDeadline_.reset();
  checkCounter_ = 0;
  // The recording this watch is for: its stop never ends another.
  watchedRecordingID_ = recordingManager_ ? recordingManager_->CurrentRecordingID() : 0;
  startWindow(clock_->Monotonic());

  // A start event may arrive while an earlier loop still runs; that one is told to end before it
  // is replaced.
  stopTimers();
  std::stop_source stop;
  stopChan_ = stop;
  std::shared_ptr<Ticker> ticker = clock_->NewTicker(1s);
  tasks_.Go([this, token = stop.get_token(), ticker]() mutable {
    runCheckLoop(token, ticker);
  });
  Log("[InactivityHandler] Recording started, monitoring inactivity");
}

void InactivityHandler::onRecordingStopped(const ev::Event&) {
  std::lock_guard lock(mu_);
  // Going idle also covers a loop that has already passed its wait: it checks the state under the
  // lock and returns without looking at speech.
  state_ = stateIdle;
  confirmationDeadline_.reset();
  stopTimers();
  Log("[InactivityHandler] Recording stopped, monitoring disabled");
}

void InactivityHandler::onSpeechEvent(const ev::Event& event) {
  std::lock_guard lock(mu_);
  const std::string& name = event.Name;
  bool isStart;
  std::string channel;
  // The subscription is by prefix, so other events with that prefix arrive here too and are
  // dropped by the last branch.
  if (name == ev::kEventSpeechStartMic) {
    isStart = true, channel = "mic";
  } else if (name == ev::kEventSpeechStopMic) {
    isStart = false, channel = "mic";
  } else if (name == ev::kEventSpeechStartMon) {
    isStart = true, channel = "mon";
  } else if (name == ev::kEventSpeechStopMon) {
    isStart = false, channel = "mon";
  } else {
    return;
  }
  // The speaking state is followed even between recordings, so that a window
  // that starts afresh knows who is talking.
  (channel == "mic" ? micSpeaking_ : monSpeaking_) = isStart;
  if (state_ == stateIdle) return;
  speechEvents_.push_back({clock_->Monotonic(), isStart, channel});
  // The order matters: the speaking flag was set above, so although the reset clears the event
  // just added, the new window still begins with this side speaking.
  if (isStart && state_ == stateWarning) resetWarningState();
}

void InactivityHandler::onContinue(const ev::Event&) {
  std::lock_guard lock(mu_);
  // A click can arrive after the warning is over, for instance when speech has already reset it;
  // then nothing changes.
  if (state_ == stateWarning) {
    resetWarningState();
    Log("[InactivityHandler] User clicked Continue, resuming monitoring");
  } else {
    Log("[InactivityHandler] Continue called but not in warning state");
  }
}

void InactivityHandler::runCheckLoop(std::stop_token stop, std::shared_ptr<Ticker> ticker) {
  while (ticker->Wait(stop)) {
    std::lock_guard lock(mu_);
    if (state_ == stateIdle) return;
    checkInactivity();
  }
}

void InactivityHandler::checkInactivity() {
  // Read again on every tick, so changed settings take effect during a running recording.
  const auto settings = settings_->Get();
  const int64_t windowSec = InactivityWindowSec(settings.auto_recording);
  const int64_t thresholdPercent = InactivityThresholdPercent(settings.auto_recording);
  const Duration windowEnd = clock_->Monotonic();
  const Duration windowStart = windowEnd - std::chrono::seconds(windowSec);
  pruneOldEvents(windowStart);
  const double speechPercent = calculateSpeechPercent(windowStart, windowEnd);
  ++checkCounter_;
  // Logs on every third tick at most, and only when speech covers less than half of the window.
  if (checkCounter_ % 3 == 0 && speechPercent < 50.0) {
    Logf("[InactivityHandler] state={}, speechPercent={}%, threshold={}%, events={}, micSpeaking={}, "
         "monSpeaking={}",
         StateText(state_), FormatFixed(speechPercent, 1), thresholdPercent, speechEvents_.size(), micSpeaking_,
         monSpeaking_);
  }
  if (state_ == stateMonitoring) {
    // With a 100-second window and a threshold of 10 percent, complete silence from the start
    // warns once more than 90 seconds have passed, when the credited time before the start has
    // shrunk below 10 seconds.
    if (speechPercent < static_cast<double>(thresholdPercent)) enterWarningState(settings);
  } else if (state_ == stateWarning) {
    // Strictly later than the deadline: with one at 130 s, a tick at exactly 130 s still waits and
    // the next one stops.
    if (confirmationDeadline_ && windowEnd > *confirmationDeadline_) stopRecordingDueToInactivity();
  }
}

// Drops events that have left the window but first carries their effect into the flags for who
// speaks at its start. With a cutoff of 10 and a start at 4, a stop at 10 and a start at 12, the
// flag ends as not speaking and the events at 10 and 12 remain. Relies on the list being in time
// order.
void InactivityHandler::pruneOldEvents(Duration cutoff) {
  size_t i = 0;
  for (; i < speechEvents_.size() && speechEvents_[i].timestamp <= cutoff; ++i) {
    const auto& e = speechEvents_[i];
    (e.channel == "mic" ? micWasSpeakingAtWindowStart_ : monWasSpeakingAtWindowStart_) = e.isStart;
  }
  // Entries exactly at the cutoff stay.
  size_t keepFrom = i;
  while (keepFrom > 0 && speechEvents_[keepFrom - 1].timestamp == cutoff) --keepFrom;
  speechEvents_.erase(speechEvents_.begin(), speechEvents_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
}

double InactivityHandler::calculateSpeechPercent(Duration windowStart, Duration windowEnd) const {
  const Duration window = windowEnd - windowStart;
  // An empty or negative window reads as full speech, which avoids the division by zero and a
  // warning.
  if (window <= Duration::zero()) return 100.0;
  Duration virtualSpeech{};
  // In a 100-second window with monitoring begun 40 seconds ago, the 60 seconds before that count
  // as speech, so silence since then gives 60 percent.
  if (monitoringStartTime_ > windowStart) virtualSpeech = std::min(window, monitoringStartTime_ - windowStart);
  const Duration mic = calculateChannelSpeech("mic", windowStart, windowEnd);
  const Duration mon = calculateChannelSpeech("mon", windowStart, windowEnd);
  const double percent =
      static_cast<double>((virtualSpeech + std::max(mic, mon)).count()) / static_cast<double>(window.count()) * 100.0;
  return std::min(percent, 100.0);
}

Duration InactivityHandler::calculateChannelSpeech(const std::string& channel, Duration windowStart,
                                                   Duration windowEnd) const {
  bool speaking = channel == "mic" ? micWasSpeakingAtWindowStart_ : monWasSpeakingAtWindowStart_;
  // Time before monitoring began already counts as speech; a side speaking
  // at the start of the window counts from whichever came later.
  Duration speechStart = std::max(windowStart, monitoringStartTime_);
  Duration total{};
  for (const auto& e : speechEvents_) {
    if (e.channel != channel || e.timestamp < windowStart || e.timestamp > windowEnd) continue;
    // A start while already speaking, or a stop while silent, changes nothing. This also makes it
    // harmless to replay an event at the cutoff that pruning has already applied to the flag.
    if (e.isStart && !speaking) {
      speaking = true;
      speechStart = e.timestamp;
    } else if (!e.isStart && speaking) {
      total += e.timestamp - speechStart;
      speaking = false;
    }
  }
  // Speech still going on has no stop event yet and is counted up to the end of the window.
  if (speaking) total += windowEnd - speechStart;
  return total;
}

void InactivityHandler::enterWarningState(const ::qv::common::RecorderSettings& settings) {
  const int64_t confirmationSec = InactivityConfirmationTimeoutSec(settings.auto_recording);
  state_ = stateWarning;
  // The deadline uses the monotonic clock, so changing the system time does not move it; the wall
  // time is only for the log. It is set before the notification is shown, so the time that call
  // takes is part of the user's time to react.
  confirmationDeadline_ = clock_->Monotonic() + std::chrono::seconds(confirmationSec);
  const WallTime deadlineWall = clock_->Now() + std::chrono::seconds(confirmationSec);
  if (notifications_) {
    if (auto st = notifications_->ShowInactivityWarningNotification(); !st) {
      Logf("[InactivityHandler] Warning: failed to show warning notification: {}", st.error());
    }
  }
  Logf("[InactivityHandler] Inactivity detected, warning shown, deadline: {}", FormatTime(deadlineWall));
}

void InactivityHandler::resetWarningState() {
  state_ = stateMonitoring;
  confirmationDeadline_.reset();
  // Without a fresh window the old silence would still be in the list, and the next tick could
  // warn again right after Continue.
  startWindow(clock_->Monotonic());
  if (notifications_) {
    if (auto st = notifications_->HideInactivityWarningNotification(); !st) {
      Logf("[InactivityHandler] Warning: failed to hide warning notification: {}", st.error());
    }
  }
  Log("[InactivityHandler] Warning state reset, continuing monitoring");
}

void InactivityHandler::stopRecordingDueToInactivity() {
  Log("[InactivityHandler] Confirmation timeout, stopping recording");
  if (recordingManager_) {
    // Names the watched recording by its id, so a newer one that has started meanwhile is not
    // ended by this timeout.
    if (auto stopped = recordingManager_->StopRecordingAt(watchedRecordingID_, 0); !stopped) {
      Logf("[InactivityHandler] Error stopping recording: {}", stopped.error());
    } else if (!*stopped) {
      // The watched recording ended otherwise (and another may run): nothing
      // was stopped for inactivity.
      Logf("[InactivityHandler] Recording {} is no longer running, nothing stopped", watchedRecordingID_);
      state_ = stateIdle;
      confirmationDeadline_.reset();
      return;
    }
  }
  if (notifications_) {
    if (auto st = notifications_->ShowInactivityStoppedNotification(); !st) {
      Logf("[InactivityHandler] Warning: failed to show stopped notification: {}", st.error());
    }
  }
  // The idle state makes the check loop end at its next tick; a later recording start begins a new
  // one.
  state_ = stateIdle;
  confirmationDeadline_.reset();
}

std::shared_ptr<InactivityHandler> NewInactivityHandler(std::shared_ptr<RecordingManager> recordingManager,
                                                        std::shared_ptr<ev::EventBus> eventBus,
                                                        std::shared_ptr<InactivityNotificationShower> notifications,
                                                        std::shared_ptr<SettingsProvider> settings,
                                                        std::shared_ptr<Clock> clock) {
  return std::make_shared<InactivityHandler>(std::move(recordingManager), std::move(eventBus),
                                             std::move(notifications), std::move(settings), std::move(clock));
}

}  // namespace qv::app::module
