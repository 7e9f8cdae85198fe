// The PulseAudio capture engine (also serves PipeWire through its PulseAudio
// server).
//
// Microphones are the sources that are not monitors; system-sound endpoints
// are the sinks, captured through their monitor source. Endpoint ids are the
// stable source and sink names prefixed "{0.0.1.00000000}." (capture) and
// "{0.0.0.00000000}." (render). Streams record float32 at the source's own
// rate and channels; a packet's device position counts the frames delivered
// so far, holes included, and a hole or an overflow flags the next packet as
// discontinuous. The server sends a stream's audio in fragments of a few
// device periods (one wake-up of the client library's thread each); the
// engine cuts them into packets of one device period. A packet is dated by its arrival in the client library's
// thread (which runs at the capture threads' priority), not by when a
// capture thread takes it. Sessions are the source outputs with their process ids.
// Server errors come back in the system-form texts the layers above test:
// access denied, busy (a device held exclusively), removed device, server
// gone.
#pragma once

#include <memory>
#include <string>

#include "recorder/platform/engine.h"

namespace qv::recorder::platform::pulse {

inline constexpr std::string_view kCaptureIdPrefix = "{0.0.1.00000000}.";
inline constexpr std::string_view kRenderIdPrefix = "{0.0.0.00000000}.";

struct PulseEngineOptions {
  // The server to connect to; empty: the default (PULSE_SERVER, then the
  // per-user socket).
  std::string server;
  std::string client_name = "Quorvane";
};

// The engine error for a PulseAudio error code (PA_ERR_*): the system-form
// text of the matching code with the server's reason appended.
EngineError PulseErrorToEngineError(int pa_error);

// Connects lazily, on the first enumerator, and again after the connection
// was lost.
std::shared_ptr<CaptureEngine> NewPulseEngine(PulseEngineOptions options = {});

}  // namespace qv::recorder::platform::pulse
