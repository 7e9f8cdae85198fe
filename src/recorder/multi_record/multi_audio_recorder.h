// The capture facade: one device detector per Start, the session start time
// that anchors every device's timeline, data subscriptions passed through to
// the device listeners, and the detector's device events fanned out to the
// facade's own subscribers.
//
// Every user of capture builds its own facade (each with its own detector,
// backend and listeners); two facades may capture the same devices at once.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "recorder/multi_record/capture_types.h"
#include "recorder/multi_record/device_detector.h"

namespace qv::recorder::multi_record {

// A facade over the platform's backend and the system clock.
std::shared_ptr<MultiAudioRecorder> NewMultiAudioRecorder();
// A facade whose detectors use the given clock and backend factory.
std::shared_ptr<MultiAudioRecorder> NewMultiAudioRecorder(CaptureDeps deps);

// The session start time as a log line shows it: the wall time in UTC with
// nanoseconds, then the monotonic reading ("m=+12.000000000").
std::string FormatSessionStartTime(const SessionStartTime& t);

}  // namespace qv::recorder::multi_record
