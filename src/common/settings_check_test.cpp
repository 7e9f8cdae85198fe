/*
 * Drives both checks and the two message functions through the public header. Most tests compare
 * the list of refused keys exactly, so a missing, extra or misplaced problem fails them. The
 * change tests start from a baseline record, edit a copy and check the pair, which shows that a
 * refused value matters only when its own key is edited.
 */
#include "common/settings_check.h"

#include <functional>

#include <gtest/gtest.h>

namespace qv::common {
namespace {

// A default record has an empty recordings_folder, which the absolute path rule refuses; setting
// it leaves a record with no problems.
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

// If a fresh entry broke a rule, adding a device would get the whole change refused, because new
// entries are checked in all keys.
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
  // Refused for its scheme: the text before "://" is "dns".
  stored.grpc_url = "dns:///rec.example:443";
  auto old_entry = NewDeviceEntry("mic");
  old_entry.channels_mode = "";
  // The bad entry comes first, so its problems carry index 0; "speakers" at index 1 is there for
  // the double listing case.
  stored.channels.devices = {old_entry, NewDeviceEntry("speakers")};
  // The expected order is that of the rule table, with device problems after the record's own
  // keys.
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
         // A default entry has gain 0, which is in range, and an empty channels_mode, which is
         // not. The stored entry with the same flaw at index 0 stays unreported.
         RecorderDeviceConfig d;
         d.device_id = "new";
         s.channels.devices.push_back(d);
       },
       {"channels.devices[2].channels_mode"}},
      {"an entry listed twice",
       [](RecorderSettings& s) {
         auto d = NewDeviceEntry("speakers");
         // Makes the repeat differ from the stored "speakers"; an identical copy would not be
         // reported.
         d.enabled = true;
         s.channels.devices.push_back(d);
       },
       {"channels.devices[2].device_id"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own copy, so edits do not add up from one case to the next.
    auto next = stored;
    c.change(next);
    EXPECT_EQ(Keys(CheckChangedSettings(stored, next)), c.refused) << c.name;
  }
}

TEST(SettingsCheckTest, AddressesAreHttpOrHttpsWithAHostAndNamesHaveSaneLengths) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case urls[] = {
      {"https://app.quorvane.app", true},
      {"http://127.0.0.1:50051", true},
      {"HTTPS://rec.example:443/path?q=1", true},
      {"http://[::1]:8080/", true},
      {"http://user@host.example/", true},
      {"app.example.com", true},  // no scheme: https
      {"localhost:8080/app", true},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"file:///etc/passwd", false},
      {"ftp://host.example", false},
      {"http://", false},
      {"http:///etc/passwd", false},
      {"https://host:port", false},
      {"https://ho st", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& c : urls) {
    auto s = Valid();
    s.app_url = c.url;
    s.grpc_url = c.url;
    const auto want = c.ok ? std::vector<std::string>{} : std::vector<std::string>{"grpc_url", "app_url"};
    // The first address equals the default app_url, so in that case only grpc_url is really
    // judged. The refused addresses differ from both defaults and must be reported under both
    // keys.
    EXPECT_EQ(Keys(CheckChangedSettings(Valid(), s)), want) << c.url;
  }

  // Starts with no client name and an empty device name, so each name below counts as a change to
  // both keys.
  auto named = Valid();
  named.channels.devices.push_back(NewDeviceEntry("mic"));
  // 512 bytes but 256 characters, exactly the limit; a count of bytes would refuse it.
  const std::string cyrillic_256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "ж";  // two bytes each: counted as characters
    return s;
  }();
  // 257 is the first refused length.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"Desk PC - 2026-12-18", true}, {cyrillic_256, true}, {std::string(257, 'x'), false},
           {std::string(1000000, 'x'), false}}) {
    auto next = named;
    next.client_name = name;
    next.channels.devices[0].device_name = name;
    const auto want = ok ? std::vector<std::string>{}
                         : std::vector<std::string>{"client_name", "channels.devices[0].device_name"};
    // Prints the size because one of the names is a million characters long.
    EXPECT_EQ(Keys(CheckChangedSettings(named, next)), want) << name.size();
  }
}

TEST(SettingsCheckTest, TextsNameTheKey) {
  SettingsProblem p{"channels.devices[0].channels_mode", "must be \"mono\" or \"stereo\"", "должно быть «mono» или «stereo»"};
  // The error must match in full, while the Russian text is only searched for the key and the
  // rule, so its sentence can be reworded freely.
  EXPECT_EQ(SettingsProblemError(p).Message(),
            "invalid settings: channels.devices[0].channels_mode must be \"mono\" or \"stereo\"");
  auto ru = SettingsProblemTextRu(p);
  EXPECT_NE(ru.find("channels.devices[0].channels_mode"), std::string::npos);
  EXPECT_NE(ru.find("«mono» или «stereo»"), std::string::npos);
}

}  // namespace
}  // namespace qv::common
