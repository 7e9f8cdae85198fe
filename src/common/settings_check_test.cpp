#include "common/settings_check.h"

#include <functional>

#include <gtest/gtest.h>

namespace qv::common {
namespace {

RecorderSettings Valid() {
  RecorderSettings s;
  s.storage.recordings_folder = "/home/u/recordings";
  return s;
}

std::vector<std::string> Keys(const std::vector<SettingsProblem>& problems) {
  std::vector<std::string> keys;
  for (const auto& p : problems) keys.push_back(p.key);
  return keys;
}

TEST(SettingsCheckTest, AnEntryTheProgramAddsPassesTheChecks) {
  auto s = Valid();
  s.channels.devices.push_back(NewDeviceEntry("alsa_input.usb-mic"));
  EXPECT_EQ(Keys(CheckSettings(s)), std::vector<std::string>{});
  EXPECT_EQ(s.channels.devices[0].channels_mode, "mono");
  EXPECT_FLOAT_EQ(s.channels.devices[0].gain, 1.0f);
  EXPECT_FALSE(s.channels.devices[0].enabled);
}

TEST(SettingsCheckTest, OnlyChangedValuesAreChecked) {
  // Stored values the checks refuse: a relative folder (the fallback when
  // there is no data folder), a hand-edited address, an entry of an older
  // version without a channel mode.
  auto stored = Valid();
  stored.storage.recordings_folder = "recordings";
  stored.grpc_url = "dns:///rec.example:443";
  auto old_entry = NewDeviceEntry("mic");
  old_entry.channels_mode = "";
  stored.channels.devices = {old_entry, NewDeviceEntry("speakers")};
  EXPECT_EQ(Keys(CheckSettings(stored)), (std::vector<std::string>{"grpc_url", "storage.recordings_folder",
                                                                    "channels.devices[0].channels_mode"}));

  struct Case {
    const char* name;
    std::function<void(RecorderSettings&)> change;
    std::vector<std::string> refused;
  } cases[] = {
      {"an unrelated switch", [](RecorderSettings& s) { s.app_settings.start_app_on_boot = true; }, {}},
      {"the bad entry's gain", [](RecorderSettings& s) { s.channels.devices[0].gain = 2; }, {}},
      {"the bad entry's gain out of range", [](RecorderSettings& s) { s.channels.devices[0].gain = 20; },
       {"channels.devices[0].gain"}},
      {"the refused address edited to another refused one", [](RecorderSettings& s) { s.grpc_url = "file:///x"; },
       {"grpc_url"}},
      {"the refused address mended", [](RecorderSettings& s) { s.grpc_url = "https://rec.example"; }, {}},
      {"the folder changed to another relative one",
       [](RecorderSettings& s) { s.storage.recordings_folder = "../x"; }, {"storage.recordings_folder"}},
      {"a new entry is checked whole",
       [](RecorderSettings& s) {
         RecorderDeviceConfig d;
         d.device_id = "new";
         s.channels.devices.push_back(d);
       },
       {"channels.devices[2].channels_mode"}},
      {"an entry listed twice",
       [](RecorderSettings& s) {
         auto d = NewDeviceEntry("speakers");
         d.enabled = true;
         s.channels.devices.push_back(d);
       },
       {"channels.devices[2].device_id"}},
  };
  for (const auto& c : cases) {
    auto next = stored;
    c.change(next);
    EXPECT_EQ(Keys(CheckChangedSettings(stored, next)), c.refused) << c.name;
  }
}

TEST(SettingsCheckTest, TextsNameTheKey) {
  SettingsProblem p{"channels.devices[0].channels_mode", "must be \"mono\" or \"stereo\"", "должно быть «mono» или «stereo»"};
  EXPECT_EQ(SettingsProblemError(p).Message(),
            "invalid settings: channels.devices[0].channels_mode must be \"mono\" or \"stereo\"");
  auto ru = SettingsProblemTextRu(p);
  EXPECT_NE(ru.find("channels.devices[0].channels_mode"), std::string::npos);
  EXPECT_NE(ru.find("«mono» или «stereo»"), std::string::npos);
}

}  // namespace
}  // namespace qv::common
