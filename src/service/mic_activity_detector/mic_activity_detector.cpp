/*
 * Polls the operating-system layer on a background thread and turns the answers into start and
 * stop prompts. An enabled poll reads the settings, the microphone answer and whether a recording
 * runs; it settles the recording state first and only then feeds the sample to the signal
 * detector, whose callbacks move the substate and may show a prompt. A poll holds mu_ while it
 * changes state and lets go of it around a prompt. Start and Stop are serialised by a second
 * mutex, taken before mu_, and Stop joins the thread with mu_ released.
 */
#include "service/mic_activity_detector/mic_activity_detector.h"

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "common/system/linux/linux_os.h"

namespace qv::service::mic_activity_detector {

std::string String(SignalState s) {
  switch (s) {
    case SignalIdle: return "IDLE";
    case SignalDetectingOn: return "DETECTING_ON";
    case SignalActive: return "ACTIVE";
    case SignalDetectingOff: return "DETECTING_OFF";
  }
  return "UNKNOWN";
}

std::string superstateStr(Superstate s) { return s == Recording ? "RECORDING" : "NOT_RECORDING"; }

std::string substateStr(Substate s) {
  switch (s) {
    case SubIdle: return "IDLE";
    case SubActivated: return "ACTIVATED";
    case SubSolo: return "SOLO";
    case SubWithExt: return "WITH_EXT";
    case SubDeactivated: return "DEACTIVATED";
  }
  return "UNKNOWN";
}

// --- SignalDetector ----------------------------------------------------------

SignalDetector::SignalDetector(int threshold, std::function<void()> onActivated, std::function<void()> onDeactivated)
    : threshold_(threshold), onActivated_(std::move(onActivated)), onDeactivated_(std::move(onDeactivated)) {}

// The first differing sample counts as 1 and each agreeing one adds 1, so with a threshold of 17
// the sixteenth sample after the first confirms the change. The callback comes last in its branch:
// the owner's may release its lock, and readers must then find the new state.
void SignalDetector::Tick(bool active) {
  switch (state_) {
    case SignalIdle:
      if (active) {
        state_ = SignalDetectingOn;
        stableCount_ = 1;
      }
      break;
    case SignalDetectingOn:
      if (!active) {
        state_ = SignalIdle;
        stableCount_ = 0;
      } else if (++stableCount_ >= threshold_) {
        state_ = SignalActive;
        if (onActivated_) onActivated_();
      }
      break;
    case SignalActive:
      if (!active) {
        state_ = SignalDetectingOff;
        stableCount_ = 1;
      }
      break;
    case SignalDetectingOff:
      if (active) {
        state_ = SignalActive;
        stableCount_ = 0;
      } else if (++stableCount_ >= threshold_) {
        state_ = SignalIdle;
        if (onDeactivated_) onDeactivated_();
      }
      break;
  }
}

// A change still being counted does not show here: a pending switch-on reads false, a pending
// switch-off true.
bool SignalDetector::IsActive() const { return state_ == SignalActive || state_ == SignalDetectingOff; }

// Runs no callback even when the signal was active, so the owner has to reset its own substate
// alongside.
void SignalDetector::Reset() {
  state_ = SignalIdle;
  stableCount_ = 0;
}

std::unique_ptr<SignalDetector> NewSignalDetector(int threshold, std::function<void()> onActivated,
                                                  std::function<void()> onDeactivated) {
  return std::make_unique<SignalDetector>(threshold, std::move(onActivated), std::move(onDeactivated));
}

// --- MicActivityDetector -----------------------------------------------------

MicActivityDetector::MicActivityDetector(std::function<bool()> isRecordingFunc,
                                         std::function<Status()> showMicActivationNotification,
                                         std::function<Status()> showMicDeactivationNotification,
                                         MicActivityDetectorDeps deps)
    : osInterface_(deps.os ? std::move(deps.os) : std::shared_ptr<common::system::OS>(common::system::linux::NewOS())),
      loadSettings_(deps.loadSettings ? std::move(deps.loadSettings) : [] { return common::Get(); }),
      clock_(deps.clock ? std::move(deps.clock) : SystemClock()),
      checkInterval_(deps.checkInterval),
      signal_(NewSignalDetector(
          kSignalThreshold, [this] { onExtMicActivated(); }, [this] { onExtMicDeactivated(); })),
      isRecordingFunc_(std::move(isRecordingFunc)),
      showMicActivationNotification_(std::move(showMicActivationNotification)),
      showMicDeactivationNotification_(std::move(showMicDeactivationNotification)) {}

// The explicit Stop is needed although a jthread joins by itself: task_ is declared before mu_,
// signal_ and the prompt functions, so its own join would come after those were destroyed, with a
// poll perhaps still using them.
MicActivityDetector::~MicActivityDetector() { (void)Stop(); }

Status MicActivityDetector::Start() {
  std::lock_guard life(lifecycleMu_);
  std::lock_guard lock(mu_);
  if (isRunning_) return Fail("mic activity detector already running");
  isRunning_ = true;
  signal_->Reset();
  super_ = NotRecording;
  sub_ = SubIdle;
  startTime_ = clock_->Monotonic();
  // Started with mu_ held, so the first poll cannot change any state until Start has let go of the
  // lock. An earlier thread has already been joined by Stop.
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  Log("[MicActivityDetector] Started");
  return Ok();
}

Status MicActivityDetector::Stop() {
  std::lock_guard life(lifecycleMu_);
  {
    std::lock_guard lock(mu_);
    if (!isRunning_) return Ok();
    task_.request_stop();
    isRunning_ = false;
  }
  // Joined outside mu_, because a poll in progress needs that lock to finish. lifecycleMu_ stays
  // held, so no Start can replace task_ meanwhile.
  if (task_.joinable()) task_.join();
  Log("[MicActivityDetector] Stopped");
  return Ok();
}

Superstate MicActivityDetector::Super() const {
  std::lock_guard lock(mu_);
  return super_;
}
Substate MicActivityDetector::Sub() const {
  std::lock_guard lock(mu_);
  return sub_;
}
SignalState MicActivityDetector::Signal() const {
  std::lock_guard lock(mu_);
  return signal_->State();
}

void MicActivityDetector::run(std::stop_token stop) {
  auto ticker = clock_->NewTicker(checkInterval_);
  while (ticker->Wait(stop)) tick();
  ticker->Stop();
}

bool MicActivityDetector::isEnabled() {
  auto settings = loadSettings_();
  // Unreadable settings count as switched off, so tick resets the state for them too.
  if (!settings) {
    Logf("[MicActivityDetector] Failed to get settings: {}", settings.error());
    return false;
  }
  return settings->auto_recording.prompt_on_mic_activation;
}

void MicActivityDetector::tick() {
  RunGuarded("[MicActivityDetector] PANIC in tick: ", [&] {
    if (!isEnabled()) {
      std::lock_guard lock(mu_);
      signal_->Reset();
      // A recording still running when the feature comes back is then seen as newly begun.
      // startTime_ is left alone.
      super_ = NotRecording;
      sub_ = SubIdle;
      return;
    }
    // This query and isRecordingFunc_ run before mu_ is taken, so a slow answer does not hold up
    // Super, Sub or Signal. After a failure a pending count stays as it was, neither advanced nor
    // cancelled.
    auto active = osInterface_->CheckMicActivity();
    if (!active) {
      Logf("[MicActivityDetector] CheckMicActivity failed: {}", active.error());
      return;
    }
    const bool isRec = isRecordingFunc_();
    std::unique_lock lock(mu_);
    // Lets callUnlocked release this lock in the middle of the poll. It points into this stack
    // frame, so both ways out clear it before the lock is gone.
    tickLock_ = &lock;
    try {
      // Must come before the sample. If a recording begins on the poll that brings the 17th active
      // answer, the substate becomes SubSolo and then SubWithExt without a prompt; the other way
      // round the start prompt would fire during a recording.
      handleSuperstateChange(isRec);
      signal_->Tick(*active);
    } catch (...) {
      tickLock_ = nullptr;
      throw;
    }
    tickLock_ = nullptr;
  });
}

void MicActivityDetector::handleSuperstateChange(bool isRec) {
  const Superstate next = isRec ? Recording : NotRecording;
  // Without this return the substate would be worked out afresh at every poll, and SubDeactivated
  // would turn into SubSolo.
  if (next == super_) return;
  const Superstate old = super_;
  super_ = next;
  // Still true while a switch-off is being counted, so a recording that begins just then starts as
  // SubWithExt and gets the stop prompt once the end is confirmed.
  const bool ext = signal_->IsActive();
  if (next == Recording) {
    sub_ = ext ? SubWithExt : SubSolo;
  } else {
    sub_ = ext ? SubActivated : SubIdle;
  }
  Logf("[MicActivityDetector] Superstate: {} -> {}, sub: {}", superstateStr(old), superstateStr(next),
       substateStr(sub_));
}

void MicActivityDetector::onExtMicActivated() {
  Logf("[MicActivityDetector] Event: EXT_MIC_ACTIVATED (super={}, sub={})", superstateStr(super_), substateStr(sub_));
  if (super_ == NotRecording && sub_ == SubIdle) {
    // Set before the prompt, so one that is skipped or fails is not offered again for the same
    // use.
    sub_ = SubActivated;
    fireActivation();
  } else if (super_ == Recording && (sub_ == SubSolo || sub_ == SubDeactivated)) {
    // Reached from SubDeactivated too, so the end of a renewed use prompts again.
    sub_ = SubWithExt;
  }
}

void MicActivityDetector::onExtMicDeactivated() {
  Logf("[MicActivityDetector] Event: EXT_MIC_DEACTIVATED (super={}, sub={})", superstateStr(super_),
       substateStr(sub_));
  if (super_ == Recording && sub_ == SubWithExt) {
    sub_ = SubDeactivated;
    fireDeactivation();
  } else if (super_ == NotRecording && sub_ == SubActivated) {
    sub_ = SubIdle;
  }
}

void MicActivityDetector::fireActivation() {
  const Duration elapsed = clock_->Monotonic() - startTime_;
  // A use confirmed 5.1 s after Start is skipped; at exactly 10 s the prompt is shown.
  if (elapsed < StartupGracePeriod) {
    Logf("[MicActivityDetector] Skipping activation notification (startup grace period: {} elapsed, need {})",
         FormatDuration(std::chrono::round<std::chrono::milliseconds>(elapsed)), FormatDuration(StartupGracePeriod));
    return;
  }
  Log("[MicActivityDetector] FIRE: Mic activation notification");
  callUnlocked(showMicActivationNotification_, "[MicActivityDetector] Failed to show activation notification: {}");
}

void MicActivityDetector::fireDeactivation() {
  Log("[MicActivityDetector] FIRE: Mic deactivation notification");
  callUnlocked(showMicDeactivationNotification_,
               "[MicActivityDetector] Failed to show deactivation notification: {}");
}

void MicActivityDetector::callUnlocked(const std::function<Status()>& fn, const char* failureFormat) {
  if (!fn) return;
  Status st = Ok();
  if (tickLock_) {
    auto* held = tickLock_;
    held->unlock();
    try {
      st = fn();
    } catch (...) {
      // Taken again before the exception travels on, because tick clears tickLock_ under mu_.
      held->lock();
      throw;
    }
    held->lock();
  } else {
    st = fn();
  }
  // A failed prompt is only logged. The format is checked at run time, so failureFormat must be
  // valid and take one text argument.
  if (!st) Log(fmt::format(fmt::runtime(failureFormat), st.error().Message()));
}

std::shared_ptr<MicActivityDetector> NewMicActivityDetector(std::function<bool()> isRecordingFunc,
                                                            std::function<Status()> showMicActivationNotification,
                                                            std::function<Status()> showMicDeactivationNotification,
                                                            MicActivityDetectorDeps deps) {
  return std::make_shared<MicActivityDetector>(std::move(isRecordingFunc), std::move(showMicActivationNotification),
                                               std::move(showMicDeactivationNotification), std::move(deps));
}

}  // namespace qv::service::mic_activity_detector
