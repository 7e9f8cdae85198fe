// Whole-file writes that never leave a half-written target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace qv {

// Writes `bytes` to `path` + `temp_suffix` beside the target with permission
// bits exactly `mode` (whatever the umask), syncs and closes it, renames it
// over `path` and syncs the folder. Readers see either the old file or the
// new one. On failure the temporary file is removed and the error names the
// step, for example "rename /d/f.json.tmp to /d/f.json: Is a directory".
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       std::string_view temp_suffix = ".tmp");

// The whole content of `path`; the error reads "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace qv
