// The program's start: command line, window templates, the panel's place,
// the launch-argument sign-in and the hand-over from a later launch, and the
// whole start-up sequence that the entry point runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/host/host.h"
#include "app/host/single_instance.h"
#include "base/error.h"
#include "common/system/os.h"

namespace qv::app {

inline constexpr char kURLScheme[] = "quorvane://";
inline constexpr int kPanelWidth = 306;
inline constexpr int kPanelHeight = 52;
inline constexpr int kDevServerPort = 9245;

struct CommandLine {
  bool autostart = false;
  bool first_launch = false;
  std::optional<std::string> url;  // the first argument that begins with "quorvane://"
};

// `args` without the program path. Flags count only as whole, exact arguments.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The panel's X from monitor 0 (100 when there is none), logged.
int PanelX(const Result<common::system::MonitorInfo>& monitor);

host::WindowOptions MainWindowTemplate();
host::WindowOptions PanelTemplate(int x);

// Hands the first "quorvane://" argument after the program path to the
// sign-in; arguments without the prefix are ignored.
void handleAuthCallback(App& app, const std::vector<std::string>& args_with_program);

// What the running program does when a later launch hands over its
// arguments (program path first).
void HandleSecondInstance(App& app, const host::HandOver& handover);

// The arguments as logged: URLs without their query, which holds the key.
std::string ArgsForLog(const std::vector<std::string>& args);

}  // namespace qv::app
