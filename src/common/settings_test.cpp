/*
 * Checks how settings are loaded, decoded and written, by putting text in a file and comparing
 * what comes back. The tests of the file build their own temporary environment, through which Get
 * finds the file and WriteSettingsFile puts the record back. The loader tests cover a missing
 * file, a custom path and three stages at which loading can fail. The codec tests cover accepted
 * forms, refused forms and the wording of errors, which must not show the account key.
 */
#include "common/settings.h"

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/settings_test_util.h"

namespace qv::common {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::SettingsEnv;

// The exact text expected for a fresh settings file, down to key order, two-space indents and the
// absence of a final newline. Optional values that are unset, such as `auth_key`, have no line.
// `recordings` goes in without JSON escaping, so the path must not hold quotes or backslashes.
std::string DefaultFile(const std::string& recordings) {
  return R"({
  "mver": 1,
  "grpc_url": "https://rec.quorvane.app:443",
  "app_url": "https://app.quorvane.app",
  "app_settings": {
    "start_app_on_boot": false,
    "show_control_panel_on_recording_start": true,
    "first_launch": true
  },
  "auto_recording": {
    "prompt_on_mic_activation": true,
    "suspend_detection_timeout_sec": 120,
    "inactivity_detection_enabled": true,
    "inactivity_detection_window_sec": 300,
    "inactivity_threshold_percent": 10,
    "inactivity_confirmation_timeout_sec": 120
  },
  "storage": {
    "recordings_folder": ")" +
         recordings + R"(",
    "limit_by_days": 14
  },
  "channels": {
    "auto_connect_new_devices": true,
    "devices": [],
    "mode": "merged",
    "record_per_device": true,
    "mic_noise_suppression": false
  },
  "recording_caution": {
    "sound_type": "beep",
    "initial_interval_sec": 30,
    "repeat_interval_sec": 300
  },
  "video_recording": {
    "start_by_default": false,
    "selected_monitor": 0,
    "codecs": "opus-vp9"
  },
  "upload": {
    "uploader_enabled": true,
    "background_uploader_enabled": true,
    "chunk_size": 131072,
    "in_flight_queue_size": 1048576,
    "latency_threshold_ms": 200
  },
  "update": {
    "is_downloaded": false
  }
})";
}

// Masks off the file type bits: a regular file with st_mode 0100600 gives 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SettingsLoader, MissingFileWritesGoldenDefaults) {
  SettingsEnv env;
  auto s = Get();
  ASSERT_TRUE(s) << s.error().Message();
  std::string recordings = (env.DataFolder() / "recordings").string();
  EXPECT_EQ(*s, NewRecorderSettings());
  EXPECT_EQ(s->storage.recordings_folder, recordings);
  EXPECT_EQ(SettingsEnv::Read(env.SettingsFile()), DefaultFile(recordings));
  // The settings file is for its owner alone, as it can hold the account key; the recordings
  // folder may be read by others.
  EXPECT_EQ(ModeOf(env.SettingsFile()), 0600u);
  EXPECT_TRUE(fs::is_directory(recordings));
  EXPECT_EQ(ModeOf(recordings), 0755u);
  EXPECT_FALSE(fs::exists(env.SettingsFile().string() + ".tmp"));
  // Loading the written file gives the same record.
  auto again = Get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
}

TEST(SettingsLoader, ConfigFileInMissingFolder) {
  SettingsEnv env;
  fs::path file = env.root() / "a" / "b" / "custom.json";
  ::setenv("CONFIG_FILE", file.c_str(), 1);
  auto s = Get();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ModeOf(file.parent_path()), 0755u);
  // CONFIG_FILE moves the settings file alone: the recordings path inside it still lies under the
  // data folder, and no file appears at the usual place.
  EXPECT_EQ(SettingsEnv::Read(file), DefaultFile((env.DataFolder() / "recordings").string()));
  EXPECT_FALSE(fs::exists(env.SettingsFile()));
}

TEST(SettingsLoader, LoadErrors) {
  SettingsEnv env;
  // The string "7" is not converted to the number 7, and the error has to name the field.
  SettingsEnv::Write(env.SettingsFile(), R"({"storage": {"limit_by_days": "7"}})");
  auto s = Get();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("failed to parse config file: json: cannot unmarshal string into "));
  EXPECT_THAT(s.error().Message(), HasSubstr("limit_by_days"));

  fs::remove(env.SettingsFile());
  fs::create_directory(env.SettingsFile());  // a folder where the file should be
  s = Get();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("failed to read config file: "));

  fs::remove(env.SettingsFile());
  // `blocker` is a regular file, so the folder `blocker/r` cannot be created. The settings text
  // itself is valid, which takes Get past the read and parse stages.
  SettingsEnv::Write(env.root() / "blocker", "");
  SettingsEnv::Write(env.SettingsFile(), R"({"storage": {"recordings_folder": ")" + (env.root() / "blocker" / "r").string() + R"("}})");
  s = Get();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("failed to ensure local folder: failed to create local folder: "));
}

// Decoding a file's text over the defaults and writing the record back.
TEST(SettingsCodec, DecodeTable) {
  SettingsEnv env;
  // `check` looks at the record after loading; each entry of `written` must then occur in the text
  // saved from it. Entries spanning several lines also prove order and absence, since nothing may
  // stand between the keys they join.
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const RecorderSettings&)> check;
    std::vector<std::string> written;  // lines expected in the text written back
  } cases[] = {
      {"only mver 0", R"({"mver": 0})",
       [](const RecorderSettings& s) {
         // Starts from the defaults and changes only the version, since a key absent from the file
         // keeps its default.
         RecorderSettings want = NewRecorderSettings();
         want.mver = 0;
         EXPECT_EQ(s, want);
       },
       {"  \"mver\": 0,"}},
      {"absent and empty optional strings", R"({"auth_key": "", "client_name": null})",
       [](const RecorderSettings& s) {
         // An empty string counts as set and is written back as ""; null counts as unset, like a
         // key that is absent.
         EXPECT_EQ(s.auth_key, std::optional<std::string>(""));
         EXPECT_FALSE(s.satellite_data.has_value());
         EXPECT_FALSE(s.client_name.has_value());
       },
       {"  \"mver\": 1,\n  \"auth_key\": \"\",\n  \"grpc_url\""}},
      {"null devices", R"({"channels": {"devices": null}})",
       [](const RecorderSettings& s) {
         // To a reader null is an empty list like [], but it is written back as null, while the
         // default list is written as [].
         EXPECT_TRUE(s.channels.devices.empty());
         EXPECT_TRUE(s.channels.auto_connect_new_devices);
       },
       {"    \"devices\": null,"}},
      {"case-insensitive keys, last match wins", R"({"MVER": 3, "Storage": {"Limit_By_Days": 5, "limit_by_days": 6}})",
       [](const RecorderSettings& s) {
         // `MVER` matches `mver`, and within `Storage` both spellings match one field, so the
         // later 6 replaces the 5.
         EXPECT_EQ(s.mver, 3);
         EXPECT_EQ(s.storage.limit_by_days, 6);
       },
       {"  \"mver\": 3,", "    \"limit_by_days\": 6"}},
      {"unknown keys ignored", R"({"future": [1, {"x": 2}], "upload": {"new_knob": true, "chunk_size": 5}})",
       [](const RecorderSettings& s) { EXPECT_EQ(s.upload.chunk_size, 5); },
       {"    \"chunk_size\": 5,"}},
      {"escaping", R"({"client_name": "a<b>&c \"q\" \u00e9"})",
       [](const RecorderSettings& s) { EXPECT_EQ(s.client_name, std::optional<std::string>("a<b>&c \"q\" \xc3\xa9")); },
       {R"(  "client_name": "a\u003cb\u003e\u0026c \"q\" )"
        "\xc3\xa9\","}},
      {"devices and float32 text",
       R"({"channels": {"devices": [{"device_id": "mic-1", "gain": 0.1, "activation_threshold": 1e-7,
           "enabled": true, "channels_mode": "mono", "max_level": 0},
           {"device_id": "out", "device_name": "Speakers", "is_loopback": true, "gain": 1.0000001, "max_level": 3.4e38}]}})",
       [](const RecorderSettings& s) {
         // The expected text also shows which empty values are dropped: a missing `device_name`, a
         // false `is_loopback` and a `max_level` of 0 get no line, whereas an empty
         // `channels_mode` and a false `activation_enabled` do.
         ASSERT_EQ(s.channels.devices.size(), 2u);
         // The gain is a 32-bit float, and its text has to come back as 0.1, not as the longer
         // digits the same value has as a double (0.10000000149...).
         EXPECT_EQ(s.channels.devices[0].gain, 0.1f);
         EXPECT_TRUE(s.channels.devices[1].is_loopback);
       },
       {"    \"devices\": [\n      {\n        \"enabled\": true,\n        \"device_id\": \"mic-1\",\n"
        "        \"channels_mode\": \"mono\",\n        \"gain\": 0.1,\n        \"activation_threshold\": 1e-7,\n"
        "        \"activation_enabled\": false\n      },",
        "        \"device_name\": \"Speakers\",\n        \"is_loopback\": true,\n        \"channels_mode\": \"\",\n"
        "        \"gain\": 1.0000001,\n        \"activation_threshold\": 0,\n        \"activation_enabled\": false,\n"
        "        \"max_level\": 3.4e+38\n"}},
      {"update strings written when set", R"({"update": {"available_version": "1.2.3"}})",
       [](const RecorderSettings& s) { EXPECT_EQ(s.update.available_version, "1.2.3"); },
       {"  \"update\": {\n    \"available_version\": \"1.2.3\",\n    \"is_downloaded\": false\n  }\n}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsEnv::Write(env.SettingsFile(), c.file);
    auto s = Get();
    ASSERT_TRUE(s) << s.error().Message();
    c.check(*s);
    ASSERT_TRUE(WriteSettingsFile(*s));
    std::string text = SettingsEnv::Read(env.SettingsFile());
    for (const auto& w : c.written) EXPECT_THAT(text, HasSubstr(w));
    // Loading the saved text again must give an equal record, so no case may lose a value on the
    // way.
    auto reread = Get();
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, *s);
  }
}

TEST(SettingsCodec, WrongKindsFailToParse) {
  SettingsEnv env;
  // The list type is spelled out because literals and std::string values are mixed. Besides wrong
  // kinds it holds 1e39, above the largest 32-bit float of about 3.4e38, text after the closing
  // brace, and a name of 16 << 20 = 16777216 characters.
  for (std::string bad : std::initializer_list<std::string>{R"({"mver": 1.5})", R"({"mver": "1"})", R"({"channels": []})",
                          R"({"auth_key": 5})", R"({"channels": {"devices": {}}})",
                          R"({"channels": {"devices": [{"gain": "loud"}]}})", R"({"app_settings": {"first_launch": 1}})",
                          R"({"mver": 1)", R"([])", R"({"mver": 1} x)", R"({"channels": {"devices": [{"max_level": 1e39}]}})",
                          // Beyond the nesting and size limits of outside input.
                          R"({"satellite_data": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
                          R"({"client_name": ")" + std::string(16u << 20, 'x') + "\"}"}) {
    SettingsEnv::Write(env.SettingsFile(), bad);
    auto s = Get();
    ASSERT_FALSE(s) << bad;
    EXPECT_THAT(s.error().Message(), StartsWith("failed to parse config file: json: ")) << bad;
  }
}

TEST(SettingsCodec, ParseErrorsDoNotQuoteTheAccountKey) {
  SettingsEnv env;
  // The text breaks in or after the secret: an unclosed string, a stray token, a raw newline, a
  // bad escape, a byte that is not UTF-8, a control character. In the last entry the value itself
  // contains "; expected", so a message cut at the first such text would let the key through.
  for (std::string bad : {"{\"auth_key\": \"secret-key-123", "{\"auth_key\": \"secret-key-123\" x}",
                          "{\"auth_key\": \"secret-key-123\n\"}", "{\"auth_key\": \"secret\\q\"}",
                          "{\"auth_key\": \"secret\xff\"}", "{\"satellite_data\": \"secret\x01\"}",
                          // Quoted input that looks like the parser's "; expected" tail.
                          "{\"auth_key\": \"abc'; expected secret-key"}) {
    SettingsEnv::Write(env.SettingsFile(), bad);
    auto s = Get();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith("failed to parse config file: json: ")) << s.error().Message();
    EXPECT_THAT(s.error().Message(), ::testing::Not(HasSubstr("secret"))) << s.error().Message();
  }
  // The parser's own tail stays.
  SettingsEnv::Write(env.SettingsFile(), "{\"auth_key\": \"secret\" x}");
  // Only the quoted input is withheld; what the parser expected is kept, so the error still helps
  // to find the fault.
  EXPECT_THAT(Get().error().Message(), ::testing::EndsWith("invalid literal; expected '}'"));
}

TEST(SettingsCodec, NonFiniteFloatCannotBeEncoded) {
  SettingsEnv env;
  RecorderSettings s = NewRecorderSettings();
  // Nothing was loaded first, so the missing file at the end shows that a record that cannot be
  // encoded creates none.
  s.channels.devices.push_back({.device_id = "m", .gain = std::nanf("")});
  auto w = WriteSettingsFile(s);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), StartsWith("failed to marshal settings: json: unsupported value: NaN"));
  EXPECT_FALSE(fs::exists(env.SettingsFile()));
}

TEST(GenerateDefaultClientName, HostAndDate) {
  std::string name = GenerateDefaultClientName();
  // The whole name has to match: at least one character, " - ", then four, two and two digits. The
  // host and the day themselves are not compared.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(.+ - \d{4}-\d\d-\d\d)"))) << name;
}

}  // namespace
}  // namespace qv::common
