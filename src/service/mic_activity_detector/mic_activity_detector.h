// The microphone-in-use prompt.
//
// Every 300 ms the detector asks the operating-system layer whether another
// program holds a microphone (our own capture streams never count), smooths
// the answer with a SignalDetector that needs 17 agreeing polls in a row
// (4.8 s), and combines it with whether this program records:
//  - another program starts using a microphone while nothing is recorded:
//    the start prompt (not within StartupGracePeriod of Start);
//  - during a recording, outside use that ran alongside it ends: the stop
//    prompt.
// The feature follows auto_recording.prompt_on_mic_activation, read from the
// settings file at every poll. The prompts (and their buttons) belong to the
// shell, which hands in the functions that show them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "common/settings.h"
#include "common/system/os.h"

namespace qv::service::mic_activity_detector {

enum SignalState : int {
  SignalIdle = 0,
  SignalDetectingOn = 1,
  SignalActive = 2,
  SignalDetectingOff = 3,
};
// "IDLE", "DETECTING_ON", "ACTIVE", "DETECTING_OFF"; others "UNKNOWN".
std::string String(SignalState s);

enum Superstate : int { NotRecording = 0, Recording = 1 };
// "RECORDING" for Recording, else "NOT_RECORDING".
std::string superstateStr(Superstate s);

enum Substate : int {
  SubIdle = 0,         // not recording, no outside use confirmed
  SubActivated = 1,    // not recording, outside use confirmed (no start prompt due for it any more)
  SubSolo = 2,         // recording, no outside use
  SubWithExt = 3,      // recording alongside outside use
  SubDeactivated = 4,  // recording, the outside use ended and the stop prompt was offered
};
// "IDLE", "ACTIVATED", "SOLO", "WITH_EXT", "DEACTIVATED"; others "UNKNOWN".
std::string substateStr(Substate s);

inline constexpr std::chrono::seconds StartupGracePeriod{10};
inline constexpr std::chrono::milliseconds kCheckInterval{300};
inline constexpr int kSignalThreshold = 17;

// Confirms a change of a noisy on/off signal after `threshold` agreeing
// samples in a row; one disagreeing sample cancels the pending change. Not
// locked: its owner serialises the calls.
class SignalDetector {
 public:
  SignalDetector(int threshold, std::function<void()> onActivated, std::function<void()> onDeactivated);

  // One sample; a confirmed change calls onActivated or onDeactivated after
  // the state has changed.
  void Tick(bool extMicActive);
  // True in SignalActive and SignalDetectingOff.
  bool IsActive() const;
  void Reset();

  SignalState State() const { return state_; }
  int StableCount() const { return stableCount_; }

 private:
  SignalState state_ = SignalIdle;
  int stableCount_ = 0;
  int threshold_;
  std::function<void()> onActivated_;
  std::function<void()> onDeactivated_;
};

std::unique_ptr<SignalDetector> NewSignalDetector(int threshold, std::function<void()> onActivated,
                                                  std::function<void()> onDeactivated);

struct MicActivityDetectorDeps {
  // The operating-system layer; the Linux one (PulseAudio) when null.
  std::shared_ptr<common::system::OS> os;
  // Loads the settings afresh; the settings file (common::Get) when empty.
  std::function<Result<common::RecorderSettings>()> loadSettings;
  std::shared_ptr<Clock> clock;  // the system clock when null
  std::chrono::nanoseconds checkInterval = kCheckInterval;
};

class MicActivityDetector {
 public:
  // isRecordingFunc is required; either show function may be empty. They are
  // called without the detector's lock and must not call Stop.
  MicActivityDetector(std::function<bool()> isRecordingFunc, std::function<Status()> showMicActivationNotification,
                      std::function<Status()> showMicDeactivationNotification, MicActivityDetectorDeps deps = {});
  ~MicActivityDetector();  // stops

  MicActivityDetector(const MicActivityDetector&) = delete;
  MicActivityDetector& operator=(const MicActivityDetector&) = delete;

  // "mic activity detector already running" when running. Starting again
  // resets every state and restarts the grace period.
  Status Start();
  // Waits for the poll in progress (a prompt waiting for the shell included).
  Status Stop();

  // For tests and diagnostics.
  Superstate Super() const;
  Substate Sub() const;
  SignalState Signal() const;

 private:
  void run(std::stop_token stop);
  void tick();
  bool isEnabled();
  void handleSuperstateChange(bool isRec);
  void onExtMicActivated();
  void onExtMicDeactivated();
  void fireActivation();
  void fireDeactivation();
  // Calls a prompt with mu_ released.
  void callUnlocked(const std::function<Status()>& fn, const char* failureFormat);

  std::shared_ptr<common::system::OS> osInterface_;
  std::function<Result<common::RecorderSettings>()> loadSettings_;
  std::shared_ptr<Clock> clock_;
  Duration checkInterval_;

  std::mutex lifecycleMu_;  // serialises Start and Stop (Stop joins under it)
  std::jthread task_;

  mutable std::mutex mu_;
  std::unique_lock<std::mutex>* tickLock_ = nullptr;  // the poll's hold of mu_
  bool isRunning_ = false;
  Superstate super_ = NotRecording;
  Substate sub_ = SubIdle;
  std::unique_ptr<SignalDetector> signal_;
  Duration startTime_{};  // monotonic

  std::function<bool()> isRecordingFunc_;
  std::function<Status()> showMicActivationNotification_;
  std::function<Status()> showMicDeactivationNotification_;
};

std::shared_ptr<MicActivityDetector> NewMicActivityDetector(std::function<bool()> isRecordingFunc,
                                                            std::function<Status()> showMicActivationNotification,
                                                            std::function<Status()> showMicDeactivationNotification,
                                                            MicActivityDetectorDeps deps = {});

}  // namespace qv::service::mic_activity_detector
