/*
 * Judges settings records against two static tables, one for the record's own keys and one for the
 * keys of a device entry. Both public checks run the same loop in Check: CheckSettings hands it no
 * earlier record, so each rule is applied, while CheckChangedSettings hands it one, and a rule
 * whose key compares equal in both records is skipped. Problems come out in table order, the
 * record's keys first and then the devices by position. No record is altered here; the last two
 * functions only turn one problem into text.
 */
#include "common/settings_check.h"

#include <cctype>
#include <cmath>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace qv::common {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, and a byte above 0x7F is negative where char is
  // signed, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsDigits(std::string_view s) {
  // Without this an empty port would pass the loop, and "host:" would count as an address.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host", "host:port" or "[v6]:port": a name the REST and gRPC clients can
// dial, never empty.
bool HostAndPort(std::string_view authority) {
  std::string_view host = authority;
  // Brackets are handled first because an IPv6 host has colons of its own, which the port split
  // below would misread. In "[::1]:8080" close is 4 and rest is ":8080"; in "[]" close is 1, an
  // empty host.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view rest = authority.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && IsDigits(rest.substr(1)));
  }
  // The last colon starts the port. "javascript:alert(1)" fails here because "alert(1)" is not
  // digits; an unbracketed "::1" gives port "1" and host ":", which the character test below
  // refuses.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!IsDigits(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
  }
  if (host.empty()) return false;
  for (char c : host) {
    // Spelled out in ASCII so that the answer does not depend on the locale. A host with other
    // letters passes only in its "xn--" form.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An http or https address with a host. A text without "://" is read as
// an https address (the clients add the scheme), so it must start with a
// host: "javascript:alert(1)" and "/usr/bin/xterm" are no addresses.
bool HttpURL(const std::string& url) {
  if (url.empty()) return false;
  // Covers the whole address, path and query included. The unsigned type matters: as signed char,
  // UTF-8 bytes would be negative and be refused as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  std::string_view rest = url;
  if (auto sep = url.find("://"); sep != std::string::npos) {
    std::string scheme = Lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    rest.remove_prefix(sep + 3);
  }
  // With no delimiter find_first_of gives npos and substr keeps the whole text. "/usr/bin/xterm"
  // gives an empty authority and is refused.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return HostAndPort(authority);
}

// Names the user types or a device reports: at most kMaxNameLength
// characters (UTF-8 sequences counted once).
constexpr size_t kMaxNameLength = 256;
bool SaneName(const std::string& name) {
  size_t characters = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so each byte that is not one starts a
  // character and adds 1. "ж" is D0 B6 and counts once.
  for (unsigned char c : name) characters += (c & 0xC0) != 0x80;
  return characters <= kMaxNameLength;
}

bool NotNegative(int64_t v) { return v >= 0; }
bool Positive(int64_t v) { return v > 0; }

// The phrases continue a sentence that starts with the key, as in "grpc_url must be an http or
// https address". The pointers are never freed, so they must refer to string literals or other
// static text.
struct Wording {
  const char* en;
  const char* ru;
};

constexpr Wording kNotNegative{"must not be negative", "должно быть не меньше 0"};
constexpr Wording kPositive{"must be more than 0", "должно быть больше 0"};
constexpr Wording kHttp{"must be an http or https address", "должно быть адресом http или https"};
constexpr Wording kName{"must be at most 256 characters long", "должно быть не длиннее 256 символов"};

// A rule on one key of a record of type T: whether the key differs between
// two records, and whether a record's value is accepted.
template <typename T>
struct Rule {
  std::string key;
  // std::function hides the field's type, so rules on integers, strings and floats fit in one
  // vector.
  std::function<bool(const T&, const T&)> same;
  std::function<bool(const T&)> ok;
  Wording wording;
};

// `field` picks the key's value out of the record; `accept` judges it.
template <typename T, typename Field, typename Accept>
Rule<T> KeyRule(std::string key, Field field, Accept accept, Wording wording) {
  // The callables are captured by value because the rule outlives this call. Both lambdas read
  // through the same `field`, so the value compared is always the value judged.
  return Rule<T>{std::move(key), [field](const T& a, const T& b) { return field(a) == field(b); },
                 [field, accept](const T& s) { return accept(field(s)); }, wording};
}

using S = RecorderSettings;
using D = RecorderDeviceConfig;

// The rules of the record's own keys, in the file's key order. A new rule is
// one more line here (or in DeviceRules for the keys of a device entry).
const std::vector<Rule<S>>& RecordRules() {
  // Built on the first call and shared afterwards. A key without a line here, such as auth_key, is
  // accepted with any value. client_name reads an absent name as "", so going from absent to empty
  // is no change.
  static const std::vector<Rule<S>> rules = {
      KeyRule<S>("mver", [](const S& s) { return s.mver; }, [](int64_t v) { return v >= 1; },
                 {"must be 1 or more", "должно быть не меньше 1"}),
      KeyRule<S>("client_name", [](const S& s) { return s.client_name.value_or(""); }, SaneName, kName),
      KeyRule<S>("grpc_url", [](const S& s) { return s.grpc_url; }, HttpURL, kHttp),
      KeyRule<S>("app_url", [](const S& s) { return s.app_url; }, HttpURL, kHttp),
      KeyRule<S>("auto_recording.suspend_detection_timeout_sec",
                 [](const S& s) { return s.auto_recording.suspend_detection_timeout_sec; }, NotNegative, kNotNegative),
      KeyRule<S>("auto_recording.inactivity_detection_window_sec",
                 [](const S& s) { return s.auto_recording.inactivity_detection_window_sec; }, NotNegative,
                 kNotNegative),
      KeyRule<S>("auto_recording.inactivity_threshold_percent",
                 [](const S& s) { return s.auto_recording.inactivity_threshold_percent; },
                 [](int64_t v) { return v >= 0 && v <= 100; },
                 {"must be between 0 and 100", "должно быть от 0 до 100"}),
      KeyRule<S>("auto_recording.inactivity_confirmation_timeout_sec",
                 [](const S& s) { return s.auto_recording.inactivity_confirmation_timeout_sec; }, NotNegative,
                 kNotNegative),
      KeyRule<S>("storage.recordings_folder", [](const S& s) { return s.storage.recordings_folder; },
                 [](const std::string& v) {
                   // The empty test must come first, since front() on an empty string is
                   // undefined. A NUL byte is refused because system calls would end the path
                   // there.
                   return !v.empty() && v.front() == '/' && v.find('\0') == std::string::npos;
                 },
                 {"must be an absolute path", "должно быть полным путём к папке"}),
      KeyRule<S>("storage.limit_by_days", [](const S& s) { return s.storage.limit_by_days; }, NotNegative,
                 kNotNegative),
      KeyRule<S>("channels.mode", [](const S& s) { return s.channels.mode; },
                 [](const std::string& v) { return v == MERGER_SELECTED || v == PER_DEVICE; },
                 {"must be \"merged\" or \"per_device\"", "должно быть «merged» или «per_device»"}),
      KeyRule<S>("recording_caution.initial_interval_sec",
                 [](const S& s) { return s.recording_caution.initial_interval_sec; }, NotNegative, kNotNegative),
      KeyRule<S>("recording_caution.repeat_interval_sec",
                 [](const S& s) { return s.recording_caution.repeat_interval_sec; }, NotNegative, kNotNegative),
      KeyRule<S>("video_recording.selected_monitor", [](const S& s) { return s.video_recording.selected_monitor; },
                 NotNegative, kNotNegative),
      KeyRule<S>("video_recording.codecs", [](const S& s) { return s.video_recording.codecs; },
                 [](const std::string& v) { return v == CodecsOpusVP9 || v == CodecsAACH264; },
                 {"must be \"opus-vp9\" or \"aac-h264\"", "должно быть «opus-vp9» или «aac-h264»"}),
      KeyRule<S>("upload.chunk_size", [](const S& s) { return s.upload.chunk_size; }, Positive, kPositive),
      KeyRule<S>("upload.in_flight_queue_size", [](const S& s) { return s.upload.in_flight_queue_size; }, Positive,
                 kPositive),
      KeyRule<S>("upload.latency_threshold_ms", [](const S& s) { return s.upload.latency_threshold_ms; },
                 NotNegative, kNotNegative),
  };
  return rules;
}

// The rules of a device entry's keys.
const std::vector<Rule<D>>& DeviceRules() {
  // Keys here are bare; Check puts "channels.devices[i]." in front of them. isfinite matters most
  // for max_level, which has no upper bound and would otherwise accept infinity.
  static const std::vector<Rule<D>> rules = {
      KeyRule<D>("device_id", [](const D& d) { return d.device_id; }, [](const std::string& v) { return !v.empty(); },
                 {"must not be empty", "не должно быть пустым"}),
      KeyRule<D>("device_name", [](const D& d) { return d.device_name; }, SaneName, kName),
      KeyRule<D>("channels_mode", [](const D& d) { return d.channels_mode; },
                 [](const std::string& v) { return v == ChannelsModeMono || v == ChannelsModeStereo; },
                 {"must be \"mono\" or \"stereo\"", "должно быть «mono» или «stereo»"}),
      KeyRule<D>("gain", [](const D& d) { return d.gain; },
                 [](float v) { return std::isfinite(v) && v >= 0 && v <= 10; },
                 {"must be between 0 and 10", "должно быть от 0 до 10"}),
      KeyRule<D>("activation_threshold", [](const D& d) { return d.activation_threshold; },
                 [](float v) { return std::isfinite(v) && v >= 0 && v <= 1; },
                 {"must be between 0 and 1", "должно быть от 0 до 1"}),
      KeyRule<D>("max_level", [](const D& d) { return d.max_level; },
                 [](float v) { return std::isfinite(v) && v >= 0; }, kNotNegative),
  };
  return rules;
}

// Returns the first entry with this id, or null. The pointer leads into `s` and is valid only
// while its device list stays unchanged.
const RecorderDeviceConfig* FindDevice(const RecorderSettings& s, const std::string& id) {
  for (const auto& d : s.channels.devices) {
    if (d.device_id == id) return &d;
  }
  return nullptr;
}

// `before` is null when every key is to be checked.
std::vector<SettingsProblem> Check(const RecorderSettings* before, const RecorderSettings& next) {
  std::vector<SettingsProblem> out;
  auto add = [&](std::string key, const Wording& w) { out.push_back({std::move(key), w.en, w.ru}); };
  for (const auto& rule : RecordRules()) {
    // With no earlier record the test stops at the null pointer and the rule always runs.
    if (before && rule.same(*before, next)) continue;
    if (!rule.ok(next)) add(rule.key, rule.wording);
  }
  const auto& devices = next.channels.devices;
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    // Matched by id and not by index, so moving an entry within the list does not make its stored
    // values look changed. The index in the reported key is the position in `next`.
    const RecorderDeviceConfig* old = before ? FindDevice(*before, d.device_id) : nullptr;
    std::string at = fmt::format("channels.devices[{}]", i);
    bool listed_twice = false;
    // Looks only at earlier positions, so the first occurrence is not reported: for the same id at
    // 1 and 2, only devices[2] is.
    for (size_t j = 0; j < i; ++j) listed_twice = listed_twice || devices[j].device_id == d.device_id;
    // A repeat equal in every field to the entry found in `before` is not reported. Without an
    // earlier record `old` is null and each repeat is.
    if (listed_twice && !(old && *old == d)) add(at + ".device_id", {"is listed twice", "повторяется в списке"});
    for (const auto& dr : DeviceRules()) {
      // A new entry has no `old`, so all its keys are judged, and an empty device_id is refused.
      // For a matched entry the id is equal by definition and its rule is skipped.
      if (old && dr.same(*old, d)) continue;
      if (!dr.ok(d)) add(at + "." + dr.key, dr.wording);
    }
  }
  return out;
}

}  // namespace

std::vector<SettingsProblem> CheckSettings(const RecorderSettings& s) { return Check(nullptr, s); }

std::vector<SettingsProblem> CheckChangedSettings(const RecorderSettings& before, const RecorderSettings& next) {
  return Check(&before, next);
}

Error SettingsProblemError(const SettingsProblem& p) {
  // Carries the key and the rule but not the refused value; the Russian text below does the same.
  return Error(fmt::format("invalid settings: {} {}", p.key, p.rule));
}

std::string SettingsProblemTextRu(const SettingsProblem& p) {
  // Tells the user that the value was left alone and other settings are still saved, so it suits a
  // stored value and not a change that was turned down.
  return fmt::format("Настройка {} хранит недопустимое значение ({}); оно оставлено как есть, остальные настройки "
                     "сохраняются.",
                     p.key, p.rule_ru);
}

}  // namespace qv::common
