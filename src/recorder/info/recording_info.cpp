/*
 * Derives a recording's summary from its files, converts the record to and from JSON, and answers
 * questions about file names and pending uploads. RecomputeStatuses folds the per-file states into
 * the record's own statuses and progress, so it has to run after a file changes for these to be
 * current. EncodeRecordingInfo writes the stored values as they are, without recomputing them, and
 * DecodeRecordingInfo reads the same keys back. The key names are spelled out separately on both
 * sides and must be changed together.
 */
#include "recorder/info/recording_info.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace qv::recorder::info {

// Ranks a file's upload status for the summary, where the highest rank wins. An unknown status
// gets 0, which cannot beat the starting rank in RecomputeStatuses, so it never becomes the
// summary.
int Priority(std::string_view status) {
  if (status == UploadStatusIdle) return 1;
  if (status == UploadStatusCompleted) return 2;
  if (status == UploadStatusPaused) return 3;
  if (status == UploadStatusUploading) return 4;
  if (status == UploadStatusError) return 5;
  return 0;
}

// Returns true only on the call that sees the recording stop, judged by the status stored before
// it is overwritten. If the last file finishes and this runs at 5000, it returns true and sets a
// missing end time to 5000; a second run at 6000 returns false and keeps 5000. A record without
// files ends up completed, with an idle upload and progress 0.
bool RecomputeStatuses(RecordingInfo& info, int64_t now_ms) {
  const bool was_recording = info.recording_status == RecordingStatusRecording;

  bool in_progress = false;
  bool has_error = false;
  bool not_all_completed = false;
  for (const auto& file : info.files) {
    in_progress = in_progress || file.recording_in_progress;
    has_error = has_error || file.upload_status == UploadStatusError;
    not_all_completed = not_all_completed || file.upload_status != UploadStatusCompleted;
  }
  // The order of the tests decides: a file still being recorded hides an error in another, and an
  // error hides unfinished uploads. The uploading status here also covers files that are idle or
  // paused.
  if (in_progress) {
    info.recording_status = RecordingStatusRecording;
  } else if (has_error) {
    info.recording_status = RecordingStatusError;
  } else if (not_all_completed) {
    info.recording_status = RecordingStatusUploading;
  } else {
    info.recording_status = RecordingStatusCompleted;
  }

  const bool just_stopped = was_recording && info.recording_status != RecordingStatusRecording;
  // An end time that is already set is kept.
  if (just_stopped && !info.end_time_ms) info.end_time_ms = now_ms;

  // Files ranked completed (2), paused (3) and completed (2) give paused. The comparison is
  // strict, so among equal ranks the first file stays.
  int best = 0;
  info.upload_status = UploadStatusIdle;
  for (const auto& file : info.files) {
    const int rank = Priority(file.upload_status);
    if (rank > best) {
      best = rank;
      info.upload_status = file.upload_status;
    }
  }

  // Summed in floating point: exact for any real file size, and a record
  // edited by hand cannot overflow the sum.
  double total = 0;
  double uploaded = 0;
  for (const auto& file : info.files) {
    total += static_cast<double>(file.file_size);
    uploaded += static_cast<double>(file.bytes_uploaded);
  }
  // Weighted by bytes, not by file: sizes 300 and 100 with 100 bytes sent of each give 200 / 400 =
  // 0.5. The test avoids dividing by zero when there are no files or all are empty.
  info.upload_progress = total > 0 ? uploaded / total : 0;

  return just_stopped;
}

namespace {

// An unset value leaves its key out altogether instead of writing null.
void WriteOptionalInt(JsonWriter& w, std::string_view key, const std::optional<int64_t>& value) {
  if (value) w.IntField(key, *value);
}

void WriteOptionalString(JsonWriter& w, std::string_view key,
                         const std::optional<std::string>& value) {
  if (value) w.StringField(key, *value);
}

void WriteFileInfo(JsonWriter& w, const RecordingFileInfo& file) {
  // Unlike the optional fields of the record, a missing info is written as an explicit null, which
  // ReadFileInfo turns back into an unset one.
  w.BeginObject().Key("info");
  if (file.info) {
    const UploaderFileInfo& info = *file.info;
    w.BeginObject()
        .StringField("filename", info.filename)
        .StringField("file_type", info.file_type)
        .IntField("on_device_start_time_ms", info.on_device_start_time_ms)
        .StringField("recognition_mode_for_audio", info.recognition_mode_for_audio)
        .StringField("device_name", info.device_name)
        .EndObject();
  } else {
    w.Null();
  }
  w.IntField("file_size", file.file_size)
      .IntField("frame_count", file.frame_count)
      .IntField("bytes_uploaded", file.bytes_uploaded)
      .BoolField("recording_in_progress", file.recording_in_progress)
      .StringField("upload_status", file.upload_status)
      .EndObject();
}

}  // namespace

Result<std::string> EncodeRecordingInfo(const RecordingInfo& info) {
  JsonWriter w;
  w.BeginObject().IntField("start_time_ms", info.start_time_ms);
  WriteOptionalInt(w, "end_time_ms", info.end_time_ms);
  WriteOptionalInt(w, "recording_id", info.recording_id);
  w.StringField("server_status", info.server_status)
      .StringField("recording_status", info.recording_status)
      .StringField("upload_status", info.upload_status)
      .Float64Field("upload_progress", info.upload_progress)
      .IntField("last_updated", info.last_updated)
      .IntField("last_activity_time_ms", info.last_activity_time_ms)
      .Key("options")
      .BeginObject();
  WriteOptionalString(w, "label", info.options.label);
  WriteOptionalString(w, "folder", info.options.folder);
  w.EndObject().Key("files").BeginArray();
  for (const auto& file : info.files) WriteFileInfo(w, file);
  w.EndArray().EndObject();
  return w.Finish();
}

namespace {

// A pointer-like field: null clears it, a number sets it, absence keeps it.
Status ReadOptionalInt(const JsonFields& fields, std::string_view key,
                       std::optional<int64_t>& target) {
  // The values found are applied in turn, so the last one decides: 5 then null ends unset, null
  // then 5 ends as 5. A value that fails to decode returns before the target is assigned.
  for (const auto* value : fields.Find(key)) {
    if (value->is_null()) {
      target.reset();
      continue;
    }
    int64_t number = target.value_or(0);
    if (auto st = DecodeInt64(*value, fields.Place(key), number, "int64"); !st) return st;
    target = number;
  }
  return Ok();
}

// Follows the same rules as ReadOptionalInt, for text; an empty string counts as set, unlike null.
Status ReadOptionalString(const JsonFields& fields, std::string_view key,
                          std::optional<std::string>& target) {
  for (const auto* value : fields.Find(key)) {
    if (value->is_null()) {
      target.reset();
      continue;
    }
    std::string text = target.value_or("");
    if (auto st = DecodeString(*value, fields.Place(key), text, "string"); !st) return st;
    target = std::move(text);
  }
  return Ok();
}

// Stops at the first field that fails, with earlier fields already filled in, so the caller passes
// a copy.
Status ReadUploaderFileInfo(const JsonFields& fields, UploaderFileInfo& info) {
  if (auto st = fields.ReadString("filename", info.filename); !st) return st;
  if (auto st = fields.ReadString("file_type", info.file_type); !st) return st;
  if (auto st = fields.ReadInt64("on_device_start_time_ms", info.on_device_start_time_ms); !st) {
    return st;
  }
  if (auto st = fields.ReadString("recognition_mode_for_audio", info.recognition_mode_for_audio);
      !st) {
    return st;
  }
  return fields.ReadString("device_name", info.device_name);
}

Status ReadFileInfo(const JsonFields& fields, RecordingFileInfo& file) {
  for (const auto* value : fields.Find("info")) {
    if (value->is_null()) {
      file.info.reset();
      continue;
    }
    auto nested = fields.Nested(*value, "info", "info.UploaderFileInfo");
    if (!nested) return std::unexpected(nested.error());
    // Starts from the info already held, so a further value under the same key is read on top of
    // it and not onto a blank one. The copy is stored only once all its fields have been read.
    UploaderFileInfo info = file.info.value_or(UploaderFileInfo{});
    if (auto st = ReadUploaderFileInfo(*nested, info); !st) return st;
    file.info = std::move(info);
  }
  if (auto st = fields.ReadInt64("file_size", file.file_size); !st) return st;
  if (auto st = fields.ReadInt64("frame_count", file.frame_count); !st) return st;
  if (auto st = fields.ReadInt64("bytes_uploaded", file.bytes_uploaded); !st) return st;
  if (auto st = fields.ReadBool("recording_in_progress", file.recording_in_progress); !st)
    return st;
  return fields.ReadString("upload_status", file.upload_status);
}

}  // namespace

// Reads into a local record and returns the first error met, so a caller gets either a complete
// record or an error, never a half-filled one.
Result<RecordingInfo> DecodeRecordingInfo(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return std::unexpected(doc.error());
  auto opened = JsonFields::Open(*doc, "RecordingInfo");
  if (!opened) return std::unexpected(opened.error());
  const JsonFields& fields = *opened;

  RecordingInfo info;
  if (auto st = fields.ReadInt64("start_time_ms", info.start_time_ms); !st)
    return std::unexpected(st.error());
  if (auto st = ReadOptionalInt(fields, "end_time_ms", info.end_time_ms); !st)
    return std::unexpected(st.error());
  if (auto st = ReadOptionalInt(fields, "recording_id", info.recording_id); !st)
    return std::unexpected(st.error());
  if (auto st = fields.ReadString("server_status", info.server_status); !st)
    return std::unexpected(st.error());
  if (auto st = fields.ReadString("recording_status", info.recording_status); !st)
    return std::unexpected(st.error());
  if (auto st = fields.ReadString("upload_status", info.upload_status); !st)
    return std::unexpected(st.error());
  if (auto st = fields.ReadFloat64("upload_progress", info.upload_progress); !st)
    return std::unexpected(st.error());
  if (auto st = fields.ReadInt64("last_updated", info.last_updated); !st)
    return std::unexpected(st.error());
  if (auto st = fields.ReadInt64("last_activity_time_ms", info.last_activity_time_ms); !st)
    return std::unexpected(st.error());
  if (auto st = fields.ReadObject(
          "options", "info.RecorderOptions",
          [&](const JsonFields& options) -> Status {
            if (auto r = ReadOptionalString(options, "label", info.options.label); !r) return r;
            return ReadOptionalString(options, "folder", info.options.folder);
          });
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = fields.ReadArray("files", "[]info.RecordingFileInfo",
                                 [&](const nlohmann::ordered_json& array) -> Status {
                                   // Clearing first makes the array replace the list instead of
                                   // adding to it; a null array therefore leaves the list empty.
                                   info.files.clear();
                                   if (array.is_null()) return Ok();
                                   for (const auto& element : array) {
                                     RecordingFileInfo file;
                                     // A null element still adds a default entry, which keeps the
                                     // count and positions: null followed by an object gives two
                                     // files.
                                     if (!element.is_null()) {
                                       auto nested = fields.Nested(element, "files",
                                                                   "info.RecordingFileInfo");
                                       if (!nested) return std::unexpected(nested.error());
                                       if (auto r = ReadFileInfo(*nested, file); !r) return r;
                                     }
                                     info.files.push_back(std::move(file));
                                   }
                                   return Ok();
                                 });
      !st) {
    return std::unexpected(st.error());
  }
  return info;
}

// Accepts a name only if it is a single path component: "a..b" passes, while "..", "a/b" and an
// empty name do not.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 is needed to include the NUL in the set; built from the bare literal,
  // the view would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The name is checked before joining because the path operator would let an absolute name replace
// the folder, and ".." would lead out of it.
Result<std::filesystem::path> JoinRecordingFile(const std::filesystem::path& folder,
                                                std::string_view name) {
  if (!IsPlainFileName(name)) return Failf("invalid file name \"{}\"", name);
  return folder / std::filesystem::path(std::string(name));
}

// A failed server status rules out uploading even when there is a recording id. Otherwise an id is
// enough, whatever its value; without one, the server status must still be the none status.
bool CanStillUpload(const RecordingInfo& info) {
  if (info.server_status == ServerStatusFailed) return false;
  return info.recording_id || info.server_status == ServerStatusNone;
}

// One file that is neither completed nor in error is enough. Completed plus error gives false,
// error plus paused gives true, so a record whose overall status is error can still be waiting. A
// record without files is not.
bool WaitsForUpload(const RecordingInfo& info) {
  if (!CanStillUpload(info)) return false;
  for (const auto& file : info.files) {
    if (file.upload_status != UploadStatusCompleted && file.upload_status != UploadStatusError) return true;
  }
  return false;
}

}  // namespace qv::recorder::info
