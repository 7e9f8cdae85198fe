/*
 * Opens the default microphone step by step and turns the first step that fails into a yes or no.
 * Both public functions preset the answer to true and run the probe under RunGuarded, so an
 * exception leaves that answer standing. They differ only in where the engine comes from.
 */
#include "recorder/platform/permissions.h"

#include "base/guard.h"
#include "base/log.h"
#include "recorder/platform/backend.h"
#include "recorder/platform/pulse/pulse_engine.h"

namespace qv::recorder::platform {

namespace {

bool Probe(CaptureEngine& engine) {
  Log("[Permissions] Checking Windows microphone permissions...");
  auto enumerator = engine.CreateEnumerator();
  if (!enumerator) {
    Logf("[Permissions] Failed to create device enumerator: {}", enumerator.error().text);
    return true;
  }
  auto endpoint = (*enumerator)->GetDefaultAudioEndpoint(DataFlow::kCapture);
  if (!endpoint) {
    Logf("[Permissions] No default microphone found: {}", endpoint.error().text);
    return true;
  }
  auto client = (*endpoint)->ActivateAudioClient();
  if (!client) {
    Logf("[Permissions] Failed to activate audio client: {}", client.error().text);
    // The decision rests on the error's text, not its code, so the matcher has to know each
    // wording of a refusal.
    if (IsAccessDeniedError(client.error().text)) {
      Log("[Permissions] Microphone access DENIED (activate)");
      return false;
    }
    return true;
  }
  auto format = (*client)->GetMixFormat();
  if (!format) {
    Logf("[Permissions] Failed to get mix format: {}", format.error().text);
    return true;
  }
  auto period = (*client)->GetDevicePeriod();
  if (!period) {
    Logf("[Permissions] Failed to get device period: {}", period.error().text);
    return true;
  }
  // Start is not called, so no audio flows; the stream is released when the client goes out of
  // scope on return.
  if (auto r = (*client)->Initialize(kStreamFlagsEventCallback, *period, *format); !r) {
    Logf("[Permissions] Failed to initialize audio client: {}", r.error().text);
    if (IsAccessDeniedError(r.error().text)) {
      Log("[Permissions] Microphone access DENIED (initialize)");
      return false;
    }
    return true;
  }
  Log("[Permissions] Microphone access GRANTED");
  return true;
}

}  // namespace

bool CheckMicrophonePermissionsWithEngine(CaptureEngine& engine) {
  bool granted = true;
  RunGuarded("[Permissions] PANIC in CheckMicrophonePermissions: ", [&] { granted = Probe(engine); });
  return granted;
}

bool CheckMicrophonePermissions() {
  bool granted = true;
  RunGuarded("[Permissions] PANIC in CheckMicrophonePermissions: ", [&] {
    // Made inside the guard, so an exception while building the engine also leaves the answer at
    // true.
    auto engine = pulse::NewPulseEngine();
    granted = Probe(*engine);
  });
  return granted;
}

}  // namespace qv::recorder::platform
