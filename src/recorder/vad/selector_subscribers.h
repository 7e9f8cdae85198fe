// What the active-source selectors tell their listeners.
//
// The microphone selector and the system-sound selector each decide which of
// their devices feeds the merged recording; whoever mixes the recording (the
// timeline merger) listens to both through these interfaces. The selectors
// call them with their own locks released, on whatever task made the
// decision, so an implementation may take its own lock.
#pragma once

#include <string>

namespace qv::recorder::vad {

// Listener of the active-microphone selector.
class VADMicSelectorSubscriber {
 public:
  virtual ~VADMicSelectorSubscriber() = default;

  // The active microphone is now `deviceID` (empty: none). `reason` is one of
  // "initial", "recovery", "more voice activity", "device removed".
  virtual void OnActiveMicrophoneChanged(const std::string& deviceID, const std::string& reason) = 0;
};

// Listener of the system-sound source selector.
class MonSelectorSubscriber {
 public:
  virtual ~MonSelectorSubscriber() = default;

  // The active system-sound device is now `deviceID` (empty: none). `reason`
  // is one of "initial", "louder source", "device removed".
  virtual void OnActiveMonitorChanged(const std::string& deviceID, const std::string& reason) = 0;
};

}  // namespace qv::recorder::vad
