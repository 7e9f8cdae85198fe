/*
 * Finds the per-user data folder from the environment, creating it when needed, and describes the
 * running kernel version as text. The folder's parent comes from LOCALAPPDATA, then an absolute
 * XDG_DATA_HOME, then HOME; an unset and an empty variable count alike. The version falls back to
 * plain "Linux" when it cannot be read.
 */
#include "common/system/data_folder.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace qv::common::system {
namespace {

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

Result<std::string> GetLocalDataFolder() {
  std::filesystem::path parent;
  if (const char* local = NonEmptyEnv("LOCALAPPDATA")) {
    parent = local;
  } else if (const char* xdg = NonEmptyEnv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    // A relative value is invalid and ignored: it would move the data folder
    // with the working folder of whoever started the program.
    parent = xdg;
  } else if (const char* home = NonEmptyEnv("HOME")) {
    parent = std::filesystem::path(home) / ".local" / "share";
  } else {
    return Fail("LOCALAPPDATA environment variable not set");
  }
  std::filesystem::path folder = parent / "Quorvane";

  // Create each missing component with 0755, like `mkdir -p -m 0755`.
  std::filesystem::path partial;
  for (const auto& part : folder) {
    // EEXIST is the normal result for parents that are already there, starting with "/".
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::Wrap("failed to create data folder",
                              Error(fmt::format("mkdir {}: {}", partial.string(), std::strerror(errno)))));
    }
  }
  std::error_code ec;
  // mkdir also reports EEXIST when the last component is a regular file, so the type is checked
  // here. The error_code form returns false instead of throwing.
  if (!std::filesystem::is_directory(folder, ec)) {
    return Fail(Error::Wrap("failed to create data folder",
                            Error(fmt::format("mkdir {}: not a directory", folder.string()))));
  }
  return folder.string();
}

std::string OSVersionFromRelease(const char* release) {
  int major = 0, minor = 0, patch = 0;
  // sscanf stops at the first text that does not fit: "6.8.0-45-generic" gives 6, 8 and 0, while
  // "6.1-rc3" gives n = 2 and ends as "Linux 6.1.0".
  int n = std::sscanf(release, "%d.%d.%d", &major, &minor, &patch);
  if (n < 2) return "Linux";
  return fmt::format("Linux {}.{}.{}", major, minor, n == 3 ? patch : 0);
}

std::string GetOSVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return OSVersionFromRelease(u.release);
}

}  // namespace qv::common::system
