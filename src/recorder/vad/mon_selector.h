// The system-sound source selector.
//
// In merged mode one system-sound (loopback) device at a time feeds the
// recording's system-sound channel. The selector measures each device's level
// (root mean square) in 100 ms fragments, keeps the last ten, makes the first
// registered device active, and moves to another device only when that one
// was more than 10 % louder in every one of the ten fragments and the last
// change of the active device is at least the minimum interval old (on the
// injected clock). Listeners are told of every change.
//
// Every change of the active device restarts the minimum interval, and
// registering a device does not lift it, so adding and removing devices never
// lets switches come faster.
//
// Blocks arrive on each device's audio task; registration and removal on the
// pipeline's device-event tasks. One reader-writer lock guards the selector;
// listeners are called with it released.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/vad/selector_subscribers.h"

namespace qv::recorder::vad {

inline constexpr int monCompareFragments = 10;
inline constexpr int monFragmentDurationMs = 100;
inline constexpr int monFragmentSamples48k = 4800;
inline constexpr int defaultMonMinSwitchIntervalMs = 2000;

struct MonSelectorConfig {
  // The least time between two changes of the active device; 0 or less means
  // the default (2000 ms).
  int MinSwitchIntervalMs = defaultMonMinSwitchIntervalMs;
};

class MonSelector {
 public:
  virtual ~MonSelector() = default;
  // Ends the selector: later registrations, removals and blocks are ignored.
  virtual void Close() = 0;
  // The active device's id; empty when none.
  virtual std::string GetActiveMonitor() = 0;
  // One block of `deviceID`; unknown ids are ignored, and so is a block that
  // states a format other than the registered one.
  virtual void ProcessAudio(const std::string& deviceID, const multi_record::AudioData& data) = 0;
  // Always succeeds.
  virtual qv::Status RegisterMonitor(const std::string& deviceID, int sampleRate, int channels) = 0;
  virtual void SubscribeToSelectorEvents(std::shared_ptr<MonSelectorSubscriber> subscriber) = 0;
  virtual void UnregisterMonitor(const std::string& deviceID) = 0;
};

// `clock` is where switch decisions read the time; the system clock when null.
std::shared_ptr<MonSelector> NewMonSelector(const MonSelectorConfig& config,
                                            std::shared_ptr<qv::Clock> clock = nullptr);

}  // namespace qv::recorder::vad
