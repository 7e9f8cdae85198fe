// The back end of the settings screens (application, video and about tabs):
// the settings record and its single keys, start-on-boot, the monitors, the
// updater's manual check, download and installation, upload statistics and
// the problem report.
//
// The page never sees the account key: GetSettings blanks it and says
// whether one is stored (auth_key_set). SaveSettings takes what the page
// changed and merges it over the live record in one settings save: keys the
// page left out keep their values, the account key, the satellite data and
// the update section never come from the page, device entries are merged by
// device id, and a value of the wrong kind or out of range refuses the whole
// save with nothing changed.
//
// The page holds no state of its own and no lock; every change goes through
// the settings service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "common/report/report.h"
#include "common/settings.h"
#include "common/settings_service.h"
#include "common/system/os.h"

namespace qv::app::page {

using namespace std::chrono_literals;

inline constexpr Duration kUpdateCheckLimit = 30s;
inline constexpr Duration kUpdateDownloadLimit = 30min;

struct UpdateCheck {
  nlohmann::ordered_json manifest;  // the manifest's JSON record; null when none
  bool available = false;
};

struct UpdateProgress {
  int64_t downloaded = 0;
  int64_t total = 0;
  double percent = 0;
};

struct ManifestSummary {
  std::string version;
  std::string build_date;
  int64_t package_size = 0;  // the size of this platform's package
};

// The updater as the settings page drives it.
class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  virtual Result<UpdateCheck> CheckForUpdate(Duration limit) = 0;
  // The downloaded and verified package's path.
  virtual Result<std::string> DownloadUpdate(Duration limit) = 0;
  // Succeeds only when a package is downloaded, the state is "ready" and the
  // package still matches its digest.
  virtual Status VerifyReadyToInstall() = 0;
  // Starts the installer, which ends the process; returns only on failure.
  virtual Status ApplyUpdate() = 0;
  virtual std::string GetState() = 0;
  virtual UpdateProgress GetDownloadProgress() = 0;
  virtual std::optional<ManifestSummary> GetCurrentManifest() = 0;
};

struct UploadStatsResponse {
  int64_t active_files = 0;
  int64_t total_files = 0;
  int64_t pending_bytes = 0;
  int64_t total_bytes = 0;
  std::string pending_bytes_kb;
  std::string total_bytes_kb;
};
nlohmann::ordered_json ToJson(const UploadStatsResponse& r);

struct SettingsPageOptions {
  std::shared_ptr<common::SettingsService> settings;  // required
  std::shared_ptr<common::system::OS> os;             // autostart and monitors
  std::shared_ptr<UpdateControl> updater;             // optional
  // The uploader manager's counters; empty without a manager.
  std::function<UploadStatsResponse()> upload_stats;
  // The background upload service's status map; empty without the service.
  std::function<nlohmann::ordered_json()> background_status;
  // The cached account id (0 unknown); optional.
  std::function<int64_t()> account_id;
  // The application's ordered stop of every service; optional.
  std::function<void()> shutdown;
  // The problem report; default: common/report's.
  std::function<Result<common::report::FeedbackReport>(int64_t, std::string_view)> gather_feedback;
  std::function<Status(const common::report::FeedbackReport&, std::string_view)> send_feedback;
};

// The settings record as the page receives it: a stored account key is
// blanked (""), and auth_key_set tells whether one is stored. GetSettings
// adds "problems", the Russian texts of stored values the checks refuse (the
// page shows each once; the log names each once per run).
Result<nlohmann::ordered_json> SettingsForPage(const common::RecorderSettings& settings);

// The live record with the page's changes merged over it (see above), or why
// the changes are refused.
Result<common::RecorderSettings> MergePageSettings(const common::RecorderSettings& live,
                                                   const nlohmann::ordered_json& changes);

// The values a settings record may hold; the first offending key is named.
Status ValidateSettings(const common::RecorderSettings& s);

class SettingsPage {
 public:
  explicit SettingsPage(SettingsPageOptions options);

  Result<nlohmann::ordered_json> GetSettings();
  Status SaveSettings(const nlohmann::ordered_json& changes);
  std::string GetClientName();
  Status UpdateClientName(const std::string& name);
  Status ClearFirstLaunch();
  Status SetFirstLaunch(bool value);
  Status EnableAutostart();
  Status DisableAutostart();
  Result<nlohmann::ordered_json> GetAvailableMonitors();

  Result<UpdateCheck> CheckForUpdate();
  Result<std::string> DownloadUpdate();
  Status ApplyUpdate();
  std::string GetUpdateState();
  UpdateProgress GetUpdateProgress();
  std::optional<ManifestSummary> GetUpdateManifest();

  UploadStatsResponse GetUploadStats();
  nlohmann::ordered_json GetBackgroundUploadStatus();
  Status SendFeedbackReport(const std::string& message);

 private:
  SettingsPageOptions o_;
  // Keys of stored values the checks refuse that the log already names.
  std::mutex reported_mu_;
  std::set<std::string> reported_;
};

}  // namespace qv::app::page
