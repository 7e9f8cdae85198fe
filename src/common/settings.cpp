#include "common/settings.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/system/data_folder.h"

namespace qv::common {

RecorderSettings NewRecorderSettings() {
  RecorderSettings s;
  auto folder = system::GetLocalDataFolder();
  s.storage.recordings_folder =
      folder ? (std::filesystem::path(*folder) / "recordings").string() : std::string("recordings");
  return s;
}

Result<std::string> ConfigFilePath() {
  if (const char* env = std::getenv("CONFIG_FILE"); env != nullptr && *env != '\0') return std::string(env);
  auto folder = system::GetLocalDataFolder();
  if (!folder) return WrapFail("failed to get local data folder", folder.error());
  return (std::filesystem::path(*folder) / "settings.json").string();
}

std::string GenerateDefaultClientName() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string name = "unknown-host";
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') name = host;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return fmt::format("{} - {}", name, date);
}

}  // namespace qv::common
