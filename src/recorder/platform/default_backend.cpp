/*
 * Builds the program's audio backend by joining the PulseAudio engine to the system clock.
 */
#include "recorder/platform/backend.h"
#include "recorder/platform/pulse/pulse_engine.h"

namespace qv::recorder::platform {

Result<std::shared_ptr<AudioBackend>> NewAudioBackend() {
  return NewAudioBackendWithEngine(pulse::NewPulseEngine(), SystemClock());
}

}  // namespace qv::recorder::platform
