/*
 * Builds the install command for a downloaded package, starts it detached and then ends this
 * process. The constructor fills in whichever start and exit hooks the caller left empty, and
 * Install goes through InstallWithoutExit, so the process ends only once the start has succeeded.
 */
#include "service/updater/installer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/process.h"
#include "common/logging.h"
#include "service/updater/update_host.inc"

namespace qv::service::updater {
namespace {

namespace fs = std::filesystem;

// _Exit skips static destructors and atexit handlers, so logging and the stdio buffers have to be
// flushed by hand first.
void FlushLogsAndExit() {
  common::StopLogging();
  std::fflush(nullptr);
  std::_Exit(0);
}

std::string RunningProgram() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("quorvane") : exe.string();
}

}  // namespace

// In the default command "quorvane-update" becomes the shell's $0, so the package, digest and
// program arrive as $1, $2 and $3. Being quoted parameters, paths with spaces stay whole.
std::vector<std::string> DefaultInstallCommand() {
  std::vector<std::string> configured(std::begin(kConfiguredInstallCommand), std::end(kConfiguredInstallCommand));
  configured.erase(configured.begin());  // the array's leading placeholder
  if (!configured.empty()) return configured;
  // The package is checked and installed as root after the desktop's
  // privilege prompt; the program comes back whether or not that worked.
  return {"sh",      "-c",       std::string("pkexec ") + kInstallHelper + " \"$1\" \"$2\"; exec \"$3\"",
          "quorvane-update", "{package}", "{sha256}", "{program}"};
}

Installer::Installer(InstallerOptions options) : options_(std::move(options)) {
  if (!options_.start) {
    options_.start = [](const fs::path& program, const std::vector<std::string>& args) {
      return StartDetached(program, args);
    };
  }
  if (!options_.exit_process) options_.exit_process = FlushLogsAndExit;
}

Status Installer::InstallWithoutExit(const std::string& path, std::string_view sha256) {
  std::error_code ec;
  // Only a definite absence stops here; if the lookup itself fails, for example on permissions,
  // the installer is still started.
  if (!fs::exists(path, ec) && !ec) return Failf("{} file not found: {}", options_.platform->kind, path);
  if (options_.command.empty()) return WrapFail("failed to start installer", Error("no installer command"));
  if (sha256.empty()) return WrapFail("failed to start installer", Error("no digest to check the package against"));
  std::string program = options_.program_path.empty() ? RunningProgram() : options_.program_path;
  std::vector<std::string> args;
  // Starts at 1 because command[0] is the program. Only an argument equal to a placeholder is
  // replaced; "--file={package}" would pass unchanged.
  for (std::size_t i = 1; i < options_.command.size(); ++i) {
    const std::string& arg = options_.command[i];
    args.push_back(arg == "{package}"  ? path
                   : arg == "{sha256}" ? std::string(sha256)
                   : arg == "{program}" ? program
                                        : arg);
  }
  auto pid = options_.start(options_.command[0], args);
  if (!pid) return WrapFail("failed to start installer", pid.error());
  Logf("[Updater] Installer started (pid {}): {} {}", *pid, options_.command[0], fmt::join(args, " "));
  return Ok();
}

Status Installer::Install(const std::string& path, std::string_view sha256) {
  if (auto st = InstallWithoutExit(path, sha256); !st) return st;
  // The default hook does not return, so Ok is reached only with a replacement that does.
  options_.exit_process();
  return Ok();
}

}  // namespace qv::service::updater
