// Reading and writing a record's file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::recorder::info {

// The whole file's text.
Result<std::string> ReadRecordFile(const std::filesystem::path& path);

// Replaces the file with `text` in one step: the text goes to "<path>.tmp"
// (mode 0600), which is then renamed over the file. When the file's folder is
// gone nothing is written and nothing is logged (a deleted recording is not
// brought back). Failures are logged and leave no temporary file behind.
// Returns true when the file was replaced.
bool WriteRecordFile(const std::filesystem::path& path, std::string_view text);

}  // namespace qv::recorder::info
