// Starting the installation of a downloaded package.
//
// The installer command is a list of arguments, the first naming the
// program (looked up on PATH without a '/'); "{package}" stands for the
// package's path, "{sha256}" for the digest the package must have and
// "{program}" for the running program's path, each as one whole argument,
// never through a shell's word splitting. The default asks the desktop's
// privilege prompt to run the package's install helper (kInstallHelper) and
// starts the program again when that ends (installed or not). The helper
// runs as root: it copies the package where the user cannot change it,
// checks the copy against the digest and installs the copy, so a file
// swapped while the prompt waits is never installed. The command
// runs detached (own session, nobody waits for it); then Install flushes the
// logs and ends the process with exit code 0.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/updater/manifest.h"

namespace qv::service::updater {

// The root-side helper the package installs: install-update <package> <sha256>.
inline constexpr char kInstallHelper[] = "/usr/lib/quorvane/install-update";

// The command this build was configured with (QV_UPDATE_INSTALL_COMMAND),
// else the built-in default.
std::vector<std::string> DefaultInstallCommand();

struct InstallerOptions {
  std::vector<std::string> command = DefaultInstallCommand();
  // Starts a program detached and returns its pid.
  std::function<Result<pid_t>(const std::filesystem::path& program, const std::vector<std::string>& args)> start;
  // Ends the process after a successful start (default: flush the logs, exit 0).
  std::function<void()> exit_process;
  // The running program; empty: /proc/self/exe.
  std::string program_path;
  const PackagePlatform* platform = &NativePackage();
};

class Installer {
 public:
  explicit Installer(InstallerOptions options = {});

  // Starts the installer on the package, which must have the SHA-256
  // `sha256`, and ends the process; returns only on failure: "DEB file not
  // found: %s", "failed to start installer: %w".
  Status Install(const std::string& path, std::string_view sha256);
  // The same without ending the process.
  Status InstallWithoutExit(const std::string& path, std::string_view sha256);

 private:
  InstallerOptions options_;
};

}  // namespace qv::service::updater
