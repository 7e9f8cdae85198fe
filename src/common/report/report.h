// Problem reports: a zip archive of the recent logs, the settings without
// secrets, the records of the local recordings, the program's version and the
// user's message, uploaded to the server's "/api/v0/feedback".
//
// Each report is gathered in a private scratch folder made for it (under the
// temporary folder unless told otherwise); gathering the next report removes
// the previous one's folder; a new reporter removes the user's scratch folders
// left by processes that no longer run. The logs come from the log folder
// (log files, and the two links "quorvane.log" and "perf.log" when they lead
// to a file inside that folder; other links are left out), the settings from
// the settings file in use ($CONFIG_FILE or the data folder's
// "settings.json").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/settings.h"
#include "common/version_info.h"

namespace qv::common::report {

// The result of gathering (not serialised).
struct FeedbackReport {
  std::string ZipPath;    // full path of the archive
  int64_t ZipSize = 0;    // its size in bytes
  int64_t AccountID = 0;  // as the caller passed it, 0 when none
  std::string Timestamp;  // local time of gathering, YYYYMMDD_hhmmss
};

// The platform's crash dumps. On this platform there are none.
class CrashReportHooks {
 public:
  virtual ~CrashReportHooks() = default;
  virtual Result<bool> HasNewCrashReports() = 0;
  virtual Result<std::vector<std::string>> GetNewCrashReportFiles() = 0;
  virtual Status MarkCrashReportsAsSent() = 0;
};

// No dumps, an empty list, success.
std::shared_ptr<CrashReportHooks> NoCrashReports();

// Where a report's material is found.
struct ReportPaths {
  std::filesystem::path log_folder;
  std::filesystem::path settings_file;
};

// The running program's paths: the log folder and the settings file path.
Result<ReportPaths> DefaultReportPaths();

struct ReporterOptions {
  // Resolved at every gathering; errors read "failed to get data folder: %w".
  std::function<Result<ReportPaths>()> paths = DefaultReportPaths;
  // A freshly loaded settings record (recordings folder, app_url).
  std::function<Result<RecorderSettings>()> load_settings = [] { return common::Get(); };
  std::function<VersionInfo()> version_info = [] { return GetVersionInfo(); };
  std::shared_ptr<Clock> clock = SystemClock();
  // Where scratch folders are made; empty means the temporary folder.
  std::filesystem::path scratch_parent;
  // Limit of the whole upload exchange.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(60);
  std::shared_ptr<CrashReportHooks> crash_hooks = NoCrashReports();
};

// Gathers and sends reports. One report at a time: Gather and Send
// serialise on the reporter's lock.
class FeedbackReporter {
 public:
  explicit FeedbackReporter(ReporterOptions options = {});
  ~FeedbackReporter();

  Result<FeedbackReport> GatherFeedbackReport(int64_t account_id, std::string_view message);
  // Uploads the archive; an empty key sends no Authorization header.
  Status SendFeedbackReport(const FeedbackReport& report, std::string_view account_key);
  // Gathers and sends a report when the platform has new crash dumps;
  // returns whether one was sent.
  Result<bool> SendAutoCrashReport(int64_t account_id, std::string_view account_key);

  // The scratch folder of the last report ("" before the first).
  std::filesystem::path ScratchFolder() const;

 private:
  Result<FeedbackReport> Gather(int64_t account_id, std::string_view message);

  ReporterOptions options_;
  mutable std::mutex mu_;
  std::filesystem::path scratch_;
};

// The process-wide reporter with the running program's sources.
FeedbackReporter& DefaultReporter();
Result<FeedbackReport> GatherFeedbackReport(int64_t account_id, std::string_view message);
Status SendFeedbackReport(const FeedbackReport& report, std::string_view account_key);
Result<bool> SendAutoCrashReport(int64_t account_id, std::string_view account_key);

// The upload address: app_url with one trailing "/" removed, then
// "/api/v0/feedback".
std::string FeedbackURL(std::string_view app_url);

// A settings file's text without the top-level "auth_key" and
// "satellite_data": every object's keys sorted, two-space indentation,
// numbers as 64-bit floats.
Result<std::string> SanitizeSettings(std::string_view settings_text);

// The version record as JSON, keys in declared order, two-space indentation.
Result<std::string> EncodeVersionInfo(const VersionInfo& info);

// Zips `folder` into `zip_path`: depth-first, each folder's entries in name
// order, skipping the archive itself; folders as "name/" entries, files
// Deflate-compressed with their size, modification time and permission bits.
// Entry names use "/" (a "\\" in a file name becomes "/"); a name with a ".."
// component is refused. Files are opened one at a time as they are written.
Status WriteZipArchive(const std::filesystem::path& folder, const std::filesystem::path& zip_path);

}  // namespace qv::common::report
