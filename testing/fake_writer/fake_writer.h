// A stand-in for one file writer of the recording pipeline.
//
// It updates the file's record the way the real writers do: registering the
// file creates its entry (being recorded, sizes 0, "idle"); each append grows
// the file on disk and then reports the new size; closing measures the file
// and calls, in this order, UpdateFileSize, UpdateFrameCount and
// SetFileRecordingInProgress(false).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "recorder/info/recording_info_manager.h"

namespace qv::testing {

class FakeWriter {
 public:
  FakeWriter(std::shared_ptr<recorder::info::RecordingInfoManager> rim, std::filesystem::path folder,
             recorder::info::UploaderFileInfo info);

  // Adds the file to the record; with `create_file` also creates it empty on
  // disk (without, the first Append creates it).
  void Register(bool create_file = true);
  // Appends to the file (flushed) and reports its size to the record.
  void Append(std::string_view bytes);
  // Measures the file and reports size, frame count and the end of recording.
  void Close(int64_t frame_count);

  const std::filesystem::path& Path() const { return path_; }
  const std::string& Filename() const { return info_.filename; }
  // Everything appended so far.
  const std::string& Written() const { return written_; }

 private:
  std::shared_ptr<recorder::info::RecordingInfoManager> rim_;
  recorder::info::UploaderFileInfo info_;
  std::filesystem::path path_;
  std::string written_;
};

// `n` bytes of a fixed pseudo-random sequence chosen by `seed`.
std::string PatternBytes(size_t n, uint32_t seed);

}  // namespace qv::testing
