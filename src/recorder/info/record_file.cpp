/*
 * Reads a record as text and replaces it through a temporary file, turning a failed write into a
 * log line and a false result.
 */
#include "recorder/info/record_file.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"

namespace qv::recorder::info {

Result<std::string> ReadRecordFile(const std::filesystem::path& path) { return ReadFile(path); }

bool WriteRecordFile(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  // With an error code the check returns false instead of throwing, so a folder that cannot be
  // examined counts as gone too.
  if (!std::filesystem::is_directory(path.parent_path(), ec)) return false;

  auto written = WriteFileAtomic(path, text, 0600, ".tmp");
  if (written) return true;
  const std::string tmp = path.string() + ".tmp";
  // The writer names the failed step first; the temporary file is gone either way.
  if (written.error().Message().starts_with("rename ")) {
    Logf("[RecordingInfo] Failed to rename {} -> {}: {}", tmp, path.string(), written.error());
  } else {
    Logf("[RecordingInfo] Failed to write temp file {}: {}", tmp, written.error());
  }
  return false;
}

}  // namespace qv::recorder::info
