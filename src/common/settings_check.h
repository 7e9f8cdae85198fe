// The rules a settings value must follow before a change from the page is
// stored.
//
// Every rule belongs to one key. A change is checked only in the keys it
// changes, so one stored value that a rule refuses (hand-edited, or written
// by an older version) never blocks saving another key; such values are
// listed by CheckSettings so that they can be reported.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "common/settings.h"

namespace qv::common {

// One refused value: its key as the file spells it ("grpc_url",
// "channels.devices[0].channels_mode") and the rule it breaks, in English
// (for errors and the log) and in Russian (for the user).
struct SettingsProblem {
  std::string key;
  std::string rule;
  std::string rule_ru;

  bool operator==(const SettingsProblem&) const = default;
};

// Every value of `s` that a rule refuses, in the file's key order.
std::vector<SettingsProblem> CheckSettings(const RecorderSettings& s);

// The refused values among those `next` changes against `before`. Device
// entries are matched by device_id: an entry is checked in the keys that
// differ from the entry of the same id in `before`, a new entry in all keys.
std::vector<SettingsProblem> CheckChangedSettings(const RecorderSettings& before, const RecorderSettings& next);

// "invalid settings: <key> <rule>": the error of a refused change.
Error SettingsProblemError(const SettingsProblem& p);

// The user's text for a stored value that is kept although a rule refuses it.
std::string SettingsProblemTextRu(const SettingsProblem& p);

}  // namespace qv::common
