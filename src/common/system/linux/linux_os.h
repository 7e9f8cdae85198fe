// The Linux implementation of the OS interface, and the URL-scheme
// registration of the desktop.
//
// - Start at sign-in: an XDG autostart entry "Quorvane.desktop" in the
//   "autostart" folder of the configuration folder ($APPDATA when set, else
//   $XDG_CONFIG_HOME, else ~/.config).
// - Single-instance marker: a lock on "QuorvaneMutex.lock" in
//   $XDG_RUNTIME_DIR (else the data folder), held by every instance until
//   Release; the check is atomic (two instances starting together never both
//   find themselves alone) and never waits. Per user, since both folders are.
// - Monitors: X11 RandR (x11_monitors.h).
// - Microphone activity: PulseAudio source outputs (pulse_sessions.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.h"
#include "common/system/mic_activity.h"
#include "common/system/monitors.h"
#include "common/system/os.h"

namespace qv::common::system::linux {

struct LinuxOSOptions {
  // The running program's path; /proc/self/exe when empty.
  std::function<Result<std::filesystem::path>()> executable;
  // Defaults: X11MonitorEnumerator and PulseCaptureSessions (created on first
  // use).
  std::unique_ptr<MonitorEnumerator> monitors;
  std::unique_ptr<CaptureSessionSource> sessions;
};

std::unique_ptr<OS> NewOS(LinuxOSOptions options = {});

// The path of the running executable.
Result<std::filesystem::path> ExecutablePath();

// Registers the program as the current user's handler of "quorvane://"
// links: a desktop entry "quorvane-url-handler.desktop" in the applications
// folder of the data home that passes the link as one argument, and the
// default-handler line in the configuration folder's mimeapps.list. Running
// it again changes nothing. Logs "[URLHandler] URL scheme registered:
// quorvane:// -> <executable>".
Status RegisterURLScheme();
Status RegisterURLScheme(const std::filesystem::path& executable);

}  // namespace qv::common::system::linux
