// The settings record and the file that holds it.
//
// RecorderSettings is the whole content of "settings.json" (or of the file
// named by CONFIG_FILE). Field order below is the file's key order. The loader
// Get reads the file afresh on every call; the live record of the running
// program is held by SettingsService (settings_service.h), which is the only
// way to change settings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::common {

// Schema version written by this program.
inline constexpr int64_t CurrentMVer = 1;

// String enumerations: the loader accepts any string and keeps it as read.
using ChannelsMode = std::string;
inline constexpr char ChannelsModeMono[] = "mono";
inline constexpr char ChannelsModeStereo[] = "stereo";

using RecordingMode = std::string;
inline constexpr char MERGER_SELECTED[] = "merged";
inline constexpr char PER_DEVICE[] = "per_device";

using CodecsType = std::string;
inline constexpr char CodecsOpusVP9[] = "opus-vp9";
inline constexpr char CodecsAACH264[] = "aac-h264";

// Deployment addresses used as defaults.
inline constexpr char DefaultGrpcURL[] = "https://rec.quorvane.app:443";
inline constexpr char DefaultAppURL[] = "https://app.quorvane.app";

struct AppSettings {
  bool start_app_on_boot = false;
  bool show_control_panel_on_recording_start = true;
  bool first_launch = true;

  bool operator==(const AppSettings&) const = default;
};

struct AutoRecordingSettings {
  bool prompt_on_mic_activation = true;
  int64_t suspend_detection_timeout_sec = 120;
  bool inactivity_detection_enabled = true;
  int64_t inactivity_detection_window_sec = 300;
  int64_t inactivity_threshold_percent = 10;
  int64_t inactivity_confirmation_timeout_sec = 120;

  bool operator==(const AutoRecordingSettings&) const = default;
};

struct StorageSettings {
  // Parent folder of all recording folders.
  std::string recordings_folder;
  int64_t limit_by_days = 14;

  bool operator==(const StorageSettings&) const = default;
};

// One entry of channels.devices.
struct RecorderDeviceConfig {
  bool enabled = false;
  std::string device_id;
  std::string device_name;  // omitted from the file when empty
  bool is_loopback = false;  // omitted from the file when false
  ChannelsMode channels_mode;
  float gain = 0;
  float activation_threshold = 0;
  bool activation_enabled = false;
  float max_level = 0;  // omitted from the file when 0

  bool operator==(const RecorderDeviceConfig&) const = default;
};

struct ChannelSettings {
  bool auto_connect_new_devices = true;
  std::vector<RecorderDeviceConfig> devices;
  // True when the file held "devices": null. The list is then empty and is
  // written back as null for as long as it stays empty.
  bool devices_null = false;
  RecordingMode mode = MERGER_SELECTED;
  bool record_per_device = true;
  bool mic_noise_suppression = false;

  bool operator==(const ChannelSettings&) const = default;
};

// Recording reminder sound; kept and written, read by no component.
struct RecordingCautionSettings {
  std::string sound_type = "beep";
  int64_t initial_interval_sec = 30;
  int64_t repeat_interval_sec = 300;

  bool operator==(const RecordingCautionSettings&) const = default;
};

struct VideoRecordingSettings {
  bool start_by_default = false;
  int64_t selected_monitor = 0;
  CodecsType codecs = CodecsOpusVP9;

  bool operator==(const VideoRecordingSettings&) const = default;
};

struct UploadSettings {
  bool uploader_enabled = true;
  bool background_uploader_enabled = true;
  int64_t chunk_size = 131072;
  int64_t in_flight_queue_size = 1048576;
  int64_t latency_threshold_ms = 200;  // kept and written, read by no component

  bool operator==(const UploadSettings&) const = default;
};

struct UpdateSettings {
  std::string available_version;   // omitted from the file when empty
  std::string downloaded_version;  // omitted from the file when empty
  bool is_downloaded = false;

  bool operator==(const UpdateSettings&) const = default;
};

struct RecorderSettings {
  int64_t mver = 1;
  // The account key; absent when signed out. A present empty string is kept
  // (and written) as an empty string.
  std::optional<std::string> auth_key;
  // The server's answer for a valid key, kept verbatim.
  std::optional<std::string> satellite_data;
  std::optional<std::string> client_name;
  std::string grpc_url = DefaultGrpcURL;
  std::string app_url = DefaultAppURL;
  AppSettings app_settings;
  AutoRecordingSettings auto_recording;
  StorageSettings storage;
  ChannelSettings channels;
  RecordingCautionSettings recording_caution;
  VideoRecordingSettings video_recording;
  UploadSettings upload;
  UpdateSettings update;

  bool operator==(const RecorderSettings&) const = default;
};

// Changes the live record in place. The only way to change settings.
using ModifyFunc = std::function<void(RecorderSettings&)>;

// Read access to the current settings; every call returns a private copy of
// the live record. SettingsService implements it.
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual RecorderSettings Get() const = 0;
};

// The entry a device gets when the program first lists it: switched off,
// "mono", gain 1, no activation, no level mark; the caller sets the rest.
RecorderDeviceConfig NewDeviceEntry(const std::string& device_id);

// Whether a recording may take any device: with new devices connected
// automatically every device not switched off counts; otherwise only a
// listed device that is switched on (the capture reads an empty allow list
// as "every device", so that case must never reach it).
bool CanRecordAnyDevice(const ChannelSettings& channels);

// The refusal of a start when CanRecordAnyDevice is false.
inline constexpr char kNoEnabledDevicesError[] = "no enabled devices";

// A record with every default; recordings_folder is the data folder joined
// with "recordings" (the relative "recordings" when there is no data folder).
RecorderSettings NewRecorderSettings();

// The settings file's path: $CONFIG_FILE when set and not empty, else the
// data folder joined with "settings.json".
Result<std::string> ConfigFilePath();

// Loads the settings file afresh (writing the defaults when it is missing)
// and makes sure the recordings folder exists.
Result<RecorderSettings> Get();

// app_url of a freshly loaded record.
Result<std::string> GetAppURL();

// Writes an encoded record to the settings file (mode 0600, replaced
// atomically), creating its folder (0755) when missing.
Status WriteSettingsText(const std::string& text);

// Writes the record to the settings file (mode 0600, replaced atomically).
Status WriteSettingsFile(const RecorderSettings& settings);

// The file's text for a record: two-space indentation, no trailing newline.
// Fails when a float field is not finite.
Result<std::string> EncodeSettings(const RecorderSettings& settings);

// A JSON parser's error without the input text it quotes ("; last read:
// '...'"), which in a damaged file can be part of the account key; the
// position and the reason stay. Every parser message that can carry file
// content goes through this before it is returned or logged.
Error WithoutQuotedInput(const Error& e);

// Decodes a file's text over `base` (keys the text lacks keep base's values).
Result<RecorderSettings> DecodeSettings(std::string_view text, RecorderSettings base);

// "<host name> - YYYY-MM-DD" (local date); "unknown-host" when the host name
// cannot be read.
std::string GenerateDefaultClientName();

}  // namespace qv::common
