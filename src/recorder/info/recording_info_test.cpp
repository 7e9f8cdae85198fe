/*
 * Pins down how a recording's info record behaves: deriving its statuses, turning it into JSON and
 * back, and building file paths inside its folder. The status tests fill a record by hand, run
 * RecomputeStatuses with a made-up current time and check the fields it rewrites. The JSON tests
 * share one record and its exact text, so encoding and decoding are checked against the same pair.
 * The remaining tests feed bad input and expect an error result, in places with its exact message.
 */
#include "recorder/info/recording_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qv::recorder::info {
namespace {

// Builds a file entry with only the fields the status tests vary. The info part is set with just a
// file name, so its other fields keep their defaults.
RecordingFileInfo File(std::string name, std::string status, bool in_progress = false,
                       int64_t size = 0, int64_t uploaded = 0) {
  RecordingFileInfo file;
  file.info = UploaderFileInfo{.filename = std::move(name)};
  file.upload_status = std::move(status);
  file.recording_in_progress = in_progress;
  file.file_size = size;
  file.bytes_uploaded = uploaded;
  return file;
}

// A higher number wins when the files' states are merged into one. Matching is exact and
// case-sensitive: "Error" and "done" rank 0, the same as an empty word.
TEST(RecordingInfoTest, PriorityRanksKnownWordsOnly) {
  EXPECT_EQ(Priority("idle"), 1);
  EXPECT_EQ(Priority("completed"), 2);
  EXPECT_EQ(Priority("paused"), 3);
  EXPECT_EQ(Priority("uploading"), 4);
  EXPECT_EQ(Priority("error"), 5);
  EXPECT_EQ(Priority(""), 0);
  EXPECT_EQ(Priority("Error"), 0);
  EXPECT_EQ(Priority("done"), 0);
}

// Each case starts from "uploading", so no case leaves the "recording" state: the call must return
// false and the passed time 42 must not appear as an end time.
TEST(RecordingInfoTest, RecomputesDerivedStatuses) {
  struct Case {
    const char* name;
    std::vector<RecordingFileInfo> files;
    const char* recording_status;
    const char* upload_status;
    double progress;
  };
  // Progress is total bytes uploaded over total size, not an average per file: 100 of 300 plus 0
  // of 100 gives 100/400 = 0.25. It is not capped, so 150 of 100 gives 1.5, and a total size of 0
  // gives 0 instead of a division by zero.
  const Case cases[] = {
      {"in progress wins over upload states",
       {File("a", "completed", true), File("b", "error")},
       "recording",
       "error",
       0},
      {"error wins", {File("a", "completed"), File("b", "error")}, "error", "error", 0},
      {"idle and paused", {File("a", "idle"), File("b", "paused")}, "uploading", "paused", 0},
      {"all completed",
       {File("a", "completed"), File("b", "completed")},
       "completed",
       "completed",
       0},
      {"no files", {}, "completed", "idle", 0},
      {"unknown word is not completed and never wins",
       {File("a", "completed"), File("b", "done")},
       "uploading",
       "completed",
       0},
      {"only unknown words", {File("a", "done"), File("b", "")}, "uploading", "idle", 0},
      {"progress above 1",
       {File("a", "completed", false, 100, 150)},
       "completed",
       "completed",
       1.5},
      {"progress summed over files",
       {File("a", "uploading", false, 300, 100), File("b", "idle", false, 100, 0)},
       "uploading",
       "uploading",
       0.25},
      {"all sizes 0", {File("a", "uploading", false, 0, 50)}, "uploading", "uploading", 0},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    RecordingInfo info;
    info.recording_status = "uploading";
    info.files = c.files;
    EXPECT_FALSE(RecomputeStatuses(info, 42));
    EXPECT_EQ(info.recording_status, c.recording_status);
    EXPECT_EQ(info.upload_status, c.upload_status);
    EXPECT_DOUBLE_EQ(info.upload_progress, c.progress);
    EXPECT_FALSE(info.end_time_ms.has_value());
  }
}

TEST(RecordingInfoTest, LeavingRecordingSetsMissingEndTimeOnly) {
  RecordingInfo info;
  info.recording_status = "recording";
  // No file is in progress any more, so the recompute moves the record out of "recording" and
  // returns true to report the stop.
  info.files = {File("a", "idle", false)};
  EXPECT_TRUE(RecomputeStatuses(info, 5000));
  EXPECT_EQ(info.end_time_ms, 5000);
  // Already stopped: no second stop, the end time stays.
  EXPECT_FALSE(RecomputeStatuses(info, 6000));
  EXPECT_EQ(info.end_time_ms, 5000);

  // With no files at all the record also leaves "recording". The stop is still reported, but the
  // end time 1234 is kept over the passed 5000.
  RecordingInfo with_end;
  with_end.recording_status = "recording";
  with_end.end_time_ms = 1234;
  EXPECT_TRUE(RecomputeStatuses(with_end, 5000));
  EXPECT_EQ(with_end.end_time_ms, 1234);
}

// Must stay in step with kFullRecordText, field by field. The second file is in progress while
// recording_status says "uploading", a mix that recomputing would change to "recording", so the
// decode comparison also shows that stored statuses are taken as they stand.
RecordingInfo FullRecord() {
  RecordingInfo info;
  info.start_time_ms = 1767225600123;
  info.end_time_ms = 1767225660000;
  info.recording_id = 987654321;
  info.server_status = "uploading";
  info.recording_status = "uploading";
  info.upload_status = "uploading";
  info.upload_progress = 0.1;
  info.last_updated = 1767225661000;
  info.last_activity_time_ms = 1767225600200;
  info.options.label = "Call <with> & co";
  // Set but empty, which is different from unset: it has to appear in the text as "" and come back
  // with a value.
  info.options.folder = "";
  RecordingFileInfo merged;
  // The initializer is positional, so it depends on the declaration order of the fields. Swapping
  // two string fields there would still compile and put the values under the wrong keys.
  merged.info =
      UploaderFileInfo{"merged.ogg", "audio", 1767225600300, "independent_channels", "merged"};
  merged.file_size = 1000;
  merged.frame_count = 48000;
  merged.bytes_uploaded = 100;
  merged.upload_status = "uploading";
  // Leaves info unset, which is written as null and not as an object with empty fields.
  RecordingFileInfo bare;
  bare.recording_in_progress = true;
  bare.upload_status = "idle";
  info.files = {merged, bare};
  return info;
}

constexpr const char* kFullRecordText = R"({
  "start_time_ms": 1767225600123,
  "end_time_ms": 1767225660000,
  "recording_id": 987654321,
  "server_status": "uploading",
  "recording_status": "uploading",
  "upload_status": "uploading",
  "upload_progress": 0.1,
  "last_updated": 1767225661000,
  "last_activity_time_ms": 1767225600200,
  "options": {
    "label": "Call \u003cwith\u003e \u0026 co",
    "folder": ""
  },
  "files": [
    {
      "info": {
        "filename": "merged.ogg",
        "file_type": "audio",
        "on_device_start_time_ms": 1767225600300,
        "recognition_mode_for_audio": "independent_channels",
        "device_name": "merged"
      },
      "file_size": 1000,
      "frame_count": 48000,
      "bytes_uploaded": 100,
      "recording_in_progress": false,
      "upload_status": "uploading"
    },
    {
      "info": null,
      "file_size": 0,
      "frame_count": 0,
      "bytes_uploaded": 0,
      "recording_in_progress": true,
      "upload_status": "idle"
    }
  ]
})";

TEST(RecordingInfoTest, EncodesEveryFieldInFileOrder) {
  auto text = EncodeRecordingInfo(FullRecord());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, kFullRecordText);
}

// Compares whole records, so any field that is lost or altered in decoding fails the test.
TEST(RecordingInfoTest, DecodesWhatItEncodes) {
  auto info = DecodeRecordingInfo(kFullRecordText);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(*info, FullRecord());
}

TEST(RecordingInfoTest, DecodesLeniently) {
  // Unknown keys are ignored, missing ones stay zero, keys match in any case,
  // nothing is recomputed.
  auto info = DecodeRecordingInfo(R"({"START_TIME_MS": 7, "extra": [1, 2], "upload_progress": 3,
      "recording_status": "recording", "options": {"Label": "x"}, "end_time_ms": null,
      "files": [{"upload_status": "weird"}, null]})");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->start_time_ms, 7);
  // An explicit null reads the same as a missing key: the optional stays empty.
  EXPECT_FALSE(info->end_time_ms.has_value());
  EXPECT_FALSE(info->recording_id.has_value());
  EXPECT_EQ(info->server_status, "");
  EXPECT_EQ(info->recording_status, "recording");
  // An integer is accepted for a floating-point field, and a value above 1 is neither refused nor
  // clamped.
  EXPECT_EQ(info->upload_progress, 3);
  EXPECT_EQ(info->options.label, "x");
  EXPECT_FALSE(info->options.folder.has_value());
  ASSERT_EQ(info->files.size(), 2u);
  EXPECT_FALSE(info->files[0].info.has_value());
  EXPECT_EQ(info->files[0].upload_status, "weird");
  // A null entry in the list is not dropped. It becomes a default file, so the positions of the
  // other files stay the same.
  EXPECT_EQ(info->files[1], RecordingFileInfo{});
}

TEST(RecordingInfoTest, RejectsMalformedRecords) {
  // Leniency ends at types and syntax: a wrong type is refused at each level, from the top object
  // down to a file's info. Numbers are not converted from strings, 1.5 does not fit an integer
  // field, and text after the closing brace fails the whole record.
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"start_time_ms": "1"})",
      R"({"start_time_ms": 1.5})",
      R"({"end_time_ms": true})",
      R"({"files": {}})",
      R"({"files": [{"file_size": "big"}]})",
      R"({"files": [{"info": {"filename": 3}}]})",
      R"({"options": {"label": 1}})",
      R"({"start_time_ms": 1} trailing)",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(DecodeRecordingInfo(text).has_value()) << text;
  }
  // Nesting and size beyond what any record needs are refused before parsing.
  const std::pair<std::string, const char*> limited[] = {
      {R"({"options": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "json: nesting deeper than 256 levels"},
      {R"({"options": {"label": ")" + std::string(16u << 20, 'x') + "\"}}",
       "json: 16777242 bytes is more than the limit of 16777216"},
  };
  for (const auto& [text, error] : limited) {
    auto info = DecodeRecordingInfo(text);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Message(), error);
  }
}

// JSON has no way to write NaN, so encoding has to return an error.
TEST(RecordingInfoTest, EncodingFailsOnNonFiniteProgress) {
  RecordingInfo info;
  info.upload_progress = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeRecordingInfo(info).has_value());
}

// Two dots are refused only as the whole name, or where a separator turns them into a path;
// "..hidden" is an ordinary name and passes.
TEST(RecordingInfoTest, JoinsOnlyPlainFileNames) {
  EXPECT_EQ(JoinRecordingFile("/rec/a", "merged.ogg").value(), "/rec/a/merged.ogg");
  EXPECT_EQ(JoinRecordingFile("/rec/a", "..hidden").value(), "/rec/a/..hidden");
  // The last name needs its explicit length of 3. Built from the bare literal it would end at the
  // zero byte and become the valid name "a".
  const std::vector<std::string> bad = {"",      ".",           "..",   "../x",
                                        "sub/x", "/etc/passwd", "a\\b", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    auto joined = JoinRecordingFile("/rec/a", name);
    ASSERT_FALSE(joined.has_value()) << name;
    EXPECT_NE(joined.error().Message().find("invalid file name"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::recorder::info
