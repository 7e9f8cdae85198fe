/*
 * Checks the naming functions against literal results, with no recorder, clock or files involved.
 * The first two tests take the time and the device name separately; the last runs both through
 * generateFilename, then tries extensions and numbered names directly. Expected strings are
 * written out in full, so a change to the format of names must be made here too.
 */
#include "recorder/writer/file_names.h"

#include <gtest/gtest.h>

namespace qv::recorder::writer {
namespace {

using namespace std::chrono_literals;
using multi_record::DeviceInfo;

TEST(FileNamesTest, RelativeTime) {
  EXPECT_EQ(formatRelativeTime(3500ms), "00-00-03-500");
  // The 3004 ms carry into the seconds: 3 s and 4 ms.
  EXPECT_EQ(formatRelativeTime(1h + 2min + 3004ms), "01-02-03-004");
  EXPECT_EQ(formatRelativeTime(100h), "100-00-00-000");
  EXPECT_EQ(formatRelativeTime(12999us), "00-00-00-012");  // whole milliseconds
  EXPECT_EQ(formatRelativeTime(-5ms), "00-00-00-000");
}

TEST(FileNamesTest, DeviceNamesKeepOnlySafeCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Микрофон (Realtek(R) Audio)", "Realtek_R_Audio"},
      {"Headset-Mic_2", "Headset-Mic_2"},
      {"———", "device"},  // nothing allowed at all
      {"", "device"},
      {"__a__b__", "a_b"},
      {"../../etc/passwd", "etc_passwd"},
      {"..", "device"},
      {"a/b\\c\x01" "d\ne", "a_b_c_d_e"},
      {"C:\\Users\\x", "C_Users_x"},
      {"\xff\xfe broken utf-8", "broken_utf-8"},
  };
  // Streams the input so a failure shows which case broke; "../../etc/passwd" loses its six
  // leading bytes as one trimmed '_'.
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeDeviceName(in), want) << in;
}

TEST(FileNamesTest, FileNames) {
  DeviceInfo usb{.DeviceID = "u1", .Name = "USB Audio Device"};
  DeviceInfo speakers{.DeviceID = "s1", .Name = "Speakers (Realtek(R) Audio)", .IsLoopback = true};
  DeviceInfo merged{.DeviceID = "merged", .Name = "whatever"};
  DeviceInfo dashes{.DeviceID = "d", .Name = "———"};
  EXPECT_EQ(generateFilename(3500ms, "opus", usb), "00-00-03-500_mic_USB_Audio_Device.ogg");
  EXPECT_EQ(generateFilename(12ms, "opus", speakers), "00-00-00-012_monitor_Speakers_Realtek_R_Audio.ogg");
  // The 5 s and the name "whatever" leave no trace in a merged name.
  EXPECT_EQ(generateFilename(5s, "opus", merged), "merged.ogg");
  EXPECT_EQ(generateFilename(0s, "aac", merged), "merged.m4a");
  EXPECT_EQ(generateFilename(0s, "flac", merged), "merged.flac");
  EXPECT_EQ(generateFilename(1s, "flac", usb), "00-00-01-000_mic_USB_Audio_Device.flac");
  EXPECT_EQ(generateFilename(1s, "flac", dashes), "00-00-01-000_mic_device.flac");
  EXPECT_EQ(getFileExtension("wav"), "wav");
  EXPECT_EQ(WithSuffix("00-00-00-012_mic_Mic.ogg", 2), "00-00-00-012_mic_Mic_2.ogg");
  EXPECT_EQ(WithSuffix("merged.m4a", 3), "merged_3.m4a");
  // With no dot the number goes at the end.
  EXPECT_EQ(WithSuffix("noext", 2), "noext_2");
}

}  // namespace
}  // namespace qv::recorder::writer
