// The registry record of one recording ("recording.json") and its parts.
//
// A record says when a recording started and ended, which files belong to it,
// how far each has been written and uploaded, what the server knows of it and
// the user's label. Its JSON form is fixed: keys in the order of the struct
// fields below, two-space indentation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::recorder::info {

// A recording's start time in Unix milliseconds: its identity on this machine.
using RecordingLocalID = int64_t;

// What the server has confirmed of a recording; set by the status sync and
// stored as passed.
using ServerStatus = std::string;
inline constexpr std::string_view ServerStatusNone = "none";
inline constexpr std::string_view ServerStatusStarted = "started";
inline constexpr std::string_view ServerStatusUploading = "uploading";
inline constexpr std::string_view ServerStatusCompleted = "completed";
inline constexpr std::string_view ServerStatusFailed = "failed";

// The recording's overall state, derived from its files.
using RecordingStatus = std::string;
inline constexpr std::string_view RecordingStatusRecording = "recording";
inline constexpr std::string_view RecordingStatusError = "error";
inline constexpr std::string_view RecordingStatusUploading = "uploading";
inline constexpr std::string_view RecordingStatusCompleted = "completed";

// A file's upload state; the recording's is derived from its files'.
using UploadStatus = std::string;
inline constexpr std::string_view UploadStatusIdle = "idle";
inline constexpr std::string_view UploadStatusCompleted = "completed";
inline constexpr std::string_view UploadStatusPaused = "paused";
inline constexpr std::string_view UploadStatusUploading = "uploading";
inline constexpr std::string_view UploadStatusError = "error";

// Rank of an upload status when deriving the recording's: idle 1, completed 2,
// paused 3, uploading 4, error 5; any other word (the empty one too) 0.
// Words compare byte for byte.
int Priority(std::string_view status);

// The description of one recorded file.
struct UploaderFileInfo {
  std::string filename;   // plain name inside the recording folder; the file's identity
  std::string file_type;  // "audio" or "video"
  int64_t on_device_start_time_ms = 0;
  std::string recognition_mode_for_audio;  // "independent_channels", "single_source" or empty
  std::string device_name;                 // "merged", the device's name, or "screencast"

  bool operator==(const UploaderFileInfo&) const = default;
};

// One file of a record.
struct RecordingFileInfo {
  std::optional<UploaderFileInfo> info;  // null in JSON when absent
  int64_t file_size = 0;
  int64_t frame_count = 0;
  int64_t bytes_uploaded = 0;
  bool recording_in_progress = false;
  UploadStatus upload_status;

  bool operator==(const RecordingFileInfo&) const = default;
};

// Label and folder; an unset option is left out of the JSON, an empty one is
// written as "".
struct RecorderOptions {
  std::optional<std::string> label;
  std::optional<std::string> folder;

  bool operator==(const RecorderOptions&) const = default;
};

// The content of "recording.json".
struct RecordingInfo {
  RecordingLocalID start_time_ms = 0;
  std::optional<int64_t> end_time_ms;
  std::optional<int64_t> recording_id;
  ServerStatus server_status;
  RecordingStatus recording_status;
  UploadStatus upload_status;
  double upload_progress = 0;
  int64_t last_updated = 0;
  int64_t last_activity_time_ms = 0;
  RecorderOptions options;
  std::vector<RecordingFileInfo> files;

  bool operator==(const RecordingInfo&) const = default;
};

// The record's file name inside its recording folder.
inline constexpr std::string_view RecordingInfoFileName = "recording.json";

// The JSON text of a record: keys in field order, two-space indentation, no
// trailing line feed. Fails only when upload_progress is not finite.
Result<std::string> EncodeRecordingInfo(const RecordingInfo& info);

// Decodes a record's text. Unknown keys are ignored, missing ones keep their
// zero values; a value of the wrong kind fails. Nothing is recomputed.
Result<RecordingInfo> DecodeRecordingInfo(std::string_view text);

// Recomputes the derived statuses (recording status, upload status, upload
// progress) from the files; fills in end_time_ms with `now_ms` when the
// recording has just left "recording" and has no end time. Returns true when
// the recording has just stopped.
bool RecomputeStatuses(RecordingInfo& info, int64_t now_ms);

// The one rule of "still waiting for upload", shared by the registry's
// clean-up (which never deletes such a recording) and the background upload
// queue (which takes such recordings up):
//  - CanStillUpload: the server may still take the recording: not once it has
//    refused it for good (server status "failed"), nor, without a server id,
//    once it can no longer be announced (server status other than "none");
//  - WaitsForUpload: it can still upload and one of its files has neither
//    completed nor failed its upload.
// A recording that can never upload ages out like an uploaded one.
bool CanStillUpload(const RecordingInfo& info);
bool WaitsForUpload(const RecordingInfo& info);

// True for a name that can be joined to a recording folder without leaving it:
// not empty, not "." or "..", and free of '/', '\\' and NUL.
bool IsPlainFileName(std::string_view name);

// folder / name for a plain file name; fails with "invalid file name %q"
// otherwise, so a name read from a record can never steer a path.
Result<std::filesystem::path> JoinRecordingFile(const std::filesystem::path& folder,
                                                std::string_view name);

}  // namespace qv::recorder::info
