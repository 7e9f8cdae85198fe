#include "app/page/settings_page.h"

#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "common/settings_check.h"

namespace qv::app::page {

using Json = nlohmann::ordered_json;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The reader matches keys exactly or ignoring ASCII case, so every spelling
// of a key counts.
bool KeyIs(std::string_view key, std::string_view lower_name) { return Lower(key) == lower_name; }

// Keys the page never sets: the program keeps its own values.
constexpr std::string_view kProgramOwnedKeys[] = {"auth_key", "auth_key_set", "satellite_data", "update"};

bool IsProgramOwned(std::string_view key) {
  for (auto k : kProgramOwnedKeys) {
    if (KeyIs(key, k)) return true;
  }
  return false;
}

// Merges the page's device entries into the live list by device id. Each
// entry the page sends carries the keys the user changed; the live entry of
// that id keeps every other key (a gain the automatic gain stored meanwhile,
// the device's name). An id the live list lacks is appended; an entry with
// "removed": true takes the device out of the list (the delete button).
// Live entries the page does not mention stay as they are, so a device the
// program listed after the page read the settings is never dropped.
Result<Json> MergeDevices(const Json& live_devices, const Json& page_devices) {
  Json merged = live_devices.is_array() ? live_devices : Json::array();
  if (page_devices.is_null()) return merged;
  if (!page_devices.is_array()) return Fail("invalid settings: channels.devices must be a list");
  for (size_t i = 0; i < page_devices.size(); ++i) {
    const Json& entry = page_devices[i];
    if (!entry.is_object()) return Failf("invalid settings: channels.devices[{}] must be a record", i);
    std::string id;
    bool removed = false;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (KeyIs(it.key(), "removed")) {
        removed = it.value().is_boolean() && it.value().get<bool>();
        continue;
      }
      if (!KeyIs(it.key(), "device_id")) continue;
      if (!it.value().is_string()) return Failf("invalid settings: channels.devices[{}].device_id must be a text", i);
      id = it.value().get<std::string>();
    }
    if (id.empty()) return Failf("invalid settings: channels.devices[{}] has no device_id", i);
    auto same_id = [&](const Json& d) { return d.is_object() && d.value("device_id", "") == id; };
    if (removed) {
      Json kept = Json::array();
      for (auto& d : merged) {
        if (!same_id(d)) kept.push_back(std::move(d));
      }
      merged = std::move(kept);
      continue;
    }
    Json* target = nullptr;
    for (auto& d : merged) {
      if (same_id(d)) {
        target = &d;
        break;
      }
    }
    if (!target) {
      merged.push_back(Json::object());
      target = &merged.back();
    }
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (KeyIs(it.key(), "removed")) continue;
      // One spelling per key: the page's replaces the live one.
      for (auto old = target->begin(); old != target->end();) {
        if (Lower(old.key()) == Lower(it.key()) && old.key() != it.key()) {
          old = target->erase(old);
        } else {
          ++old;
        }
      }
      (*target)[it.key()] = it.value();
    }
    (*target)["device_id"] = id;
  }
  return merged;
}

}  // namespace

Status ValidateSettings(const common::RecorderSettings& s) {
  auto problems = common::CheckSettings(s);
  if (problems.empty()) return Ok();
  return Fail(common::SettingsProblemError(problems.front()));
}

Result<Json> SettingsForPage(const common::RecorderSettings& settings) {
  auto text = common::EncodeSettings(settings);
  if (!text) return Fail(text.error());
  Json record = Json::parse(*text, nullptr, false);
  if (record.is_discarded()) return Fail("failed to encode settings");
  bool has_key = settings.auth_key.has_value() && !settings.auth_key->empty();
  if (settings.auth_key.has_value()) record["auth_key"] = "";
  record["auth_key_set"] = has_key;
  return record;
}

Result<common::RecorderSettings> MergePageSettings(const common::RecorderSettings& live, const Json& changes) {
  if (!changes.is_object()) return Fail("invalid settings: expected a record");
  auto live_text = common::EncodeSettings(live);
  if (!live_text) return Fail(live_text.error());
  Json live_json = Json::parse(*live_text, nullptr, false);
  Json live_devices = live_json.is_object() && live_json.contains("channels")
                          ? live_json["channels"].value("devices", Json())
                          : Json();

  Json patch = Json::object();
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (IsProgramOwned(it.key())) continue;
    Json value = it.value();
    if (KeyIs(it.key(), "channels") && value.is_object()) {
      for (auto ch = value.begin(); ch != value.end(); ++ch) {
        if (!KeyIs(ch.key(), "devices")) continue;
        auto merged = MergeDevices(live_devices, ch.value());
        if (!merged) return Fail(merged.error());
        ch.value() = std::move(*merged);
      }
    }
    patch[it.key()] = std::move(value);
  }
  auto decoded = common::DecodeSettings(patch.dump(), live);
  if (!decoded) return Fail(Error::Wrap("invalid settings", decoded.error()));
  decoded->auth_key = live.auth_key;
  decoded->satellite_data = live.satellite_data;
  decoded->update = live.update;
  // Only what the page changed is checked: a stored value that a rule
  // refuses (hand-edited, or written by an older version) is kept and never
  // blocks saving another key.
  if (auto problems = common::CheckChangedSettings(live, *decoded); !problems.empty()) {
    return Fail(common::SettingsProblemError(problems.front()));
  }
  return decoded;
}

SettingsPage::SettingsPage(SettingsPageOptions options) : o_(std::move(options)) {
  if (!o_.gather_feedback) {
    o_.gather_feedback = [](int64_t id, std::string_view message) {
      return common::report::GatherFeedbackReport(id, message);
    };
  }
  if (!o_.send_feedback) {
    o_.send_feedback = [](const common::report::FeedbackReport& r, std::string_view key) {
      return common::report::SendFeedbackReport(r, key);
    };
  }
}

Result<Json> SettingsPage::GetSettings() {
  auto copy = o_.settings->Get();
  Logf("[SettingsPage] Returning settings with {} device configs", copy.channels.devices.size());
  auto record = SettingsForPage(copy);
  if (!record) return record;
  Json problems = Json::array();
  {
    std::lock_guard lock(reported_mu_);
    for (const auto& p : common::CheckSettings(copy)) {
      if (reported_.insert(p.key).second) {
        Logf("[SettingsPage] Stored value refused by the checks, kept: {} {}", p.key, p.rule);
      }
      problems.push_back(common::SettingsProblemTextRu(p));
    }
  }
  if (!problems.empty()) (*record)["problems"] = std::move(problems);
  return record;
}

Status SettingsPage::SaveSettings(const Json& changes) {
  Log("[SettingsPage] SaveSettings called");
  Json devices = Json::array();
  if (changes.is_object() && changes.contains("channels") && changes["channels"].is_object()) {
    devices = changes["channels"].value("devices", Json::array());
  }
  Logf("[SettingsPage] Device configs: {}", devices.dump());
  // Checked first on a copy, so a refused change writes nothing; then merged
  // again over the live record inside the save, so a key another operation
  // saved meanwhile and that the page did not touch keeps its new value.
  if (auto checked = MergePageSettings(o_.settings->Get(), changes); !checked) {
    Logf("[SettingsPage] Error saving: {}", checked.error());
    return Fail(checked.error());
  }
  std::optional<Error> refused;
  auto st = o_.settings->SaveOrRollback([&](common::RecorderSettings& s) {
    auto merged = MergePageSettings(s, changes);
    if (!merged) {
      refused = merged.error();
      return;
    }
    s = std::move(*merged);
  });
  if (!st || refused) {
    Error err = refused ? *refused : st.error();
    Logf("[SettingsPage] Error saving: {}", err);
    return Fail(err);
  }
  Log("[SettingsPage] Settings saved successfully");
  return Ok();
}

std::string SettingsPage::GetClientName() { return o_.settings->Get().client_name.value_or(""); }

Status SettingsPage::UpdateClientName(const std::string& name) {
  const common::RecorderSettings live = o_.settings->Get();
  common::RecorderSettings next = live;
  next.client_name = name;
  if (auto problems = common::CheckChangedSettings(live, next); !problems.empty()) {
    return Fail(common::SettingsProblemError(problems.front()));
  }
  return o_.settings->Save([&](common::RecorderSettings& s) { s.client_name = name; });
}

Status SettingsPage::ClearFirstLaunch() { return SetFirstLaunch(false); }

Status SettingsPage::SetFirstLaunch(bool value) {
  return o_.settings->Save([value](common::RecorderSettings& s) { s.app_settings.first_launch = value; });
}

Status SettingsPage::EnableAutostart() {
  if (!o_.os) return Fail("operating-system services not available");
  if (auto st = o_.os->SetupAutostart(); !st) return st;
  return o_.settings->Save([](common::RecorderSettings& s) { s.app_settings.start_app_on_boot = true; });
}

Status SettingsPage::DisableAutostart() {
  if (!o_.os) return Fail("operating-system services not available");
  if (auto st = o_.os->RemoveAutostart(); !st) return st;
  return o_.settings->Save([](common::RecorderSettings& s) { s.app_settings.start_app_on_boot = false; });
}

Result<Json> SettingsPage::GetAvailableMonitors() {
  if (!o_.os) return Fail("no monitors found");
  auto monitors = o_.os->GetAvailableMonitors();
  if (!monitors) return Fail(monitors.error());
  Json list = Json::array();
  for (const auto& m : *monitors) list.push_back(common::system::MonitorInfoToJson(m));
  return list;
}

Result<UpdateCheck> SettingsPage::CheckForUpdate() {
  if (!o_.updater) return UpdateCheck{};
  auto r = o_.updater->CheckForUpdate(kUpdateCheckLimit);
  if (!r) return Fail(Error::Wrap("failed to check for update", r.error()));
  return r;
}

Result<std::string> SettingsPage::DownloadUpdate() {
  if (!o_.updater) return Fail("update service not available");
  auto r = o_.updater->DownloadUpdate(kUpdateDownloadLimit);
  if (!r) return Fail(Error::Wrap("failed to download update", r.error()));
  return r;
}

Status SettingsPage::ApplyUpdate() {
  if (!o_.updater) return Fail("update service not available");
  // Nothing stops unless a verified package is ready: a refused installation
  // leaves the program running as it was.
  if (auto st = o_.updater->VerifyReadyToInstall(); !st) {
    Logf("[SettingsPage] Update not applied: {}", st.error());
    return st;
  }
  if (o_.shutdown) o_.shutdown();
  return o_.updater->ApplyUpdate();
}

std::string SettingsPage::GetUpdateState() { return o_.updater ? o_.updater->GetState() : "idle"; }

UpdateProgress SettingsPage::GetUpdateProgress() {
  return o_.updater ? o_.updater->GetDownloadProgress() : UpdateProgress{};
}

std::optional<ManifestSummary> SettingsPage::GetUpdateManifest() {
  return o_.updater ? o_.updater->GetCurrentManifest() : std::nullopt;
}

Json ToJson(const UploadStatsResponse& r) {
  return Json{{"active_files", r.active_files},     {"total_files", r.total_files},
              {"pending_bytes", r.pending_bytes},   {"total_bytes", r.total_bytes},
              {"pending_bytes_kb", r.pending_bytes_kb}, {"total_bytes_kb", r.total_bytes_kb}};
}

UploadStatsResponse SettingsPage::GetUploadStats() {
  if (!o_.upload_stats) return {};
  UploadStatsResponse r = o_.upload_stats();
  r.pending_bytes_kb = FormatFixed(static_cast<double>(r.pending_bytes) / 1024.0, 0);
  r.total_bytes_kb = FormatFixed(static_cast<double>(r.total_bytes) / 1024.0, 0);
  return r;
}

Json SettingsPage::GetBackgroundUploadStatus() {
  if (o_.background_status) return o_.background_status();
  return Json{{"is_running", false},
              {"current_session", ""},
              {"pending_sessions", 0},
              {"last_run_time", "0001-01-01T00:00:00Z"}};
}

Status SettingsPage::SendFeedbackReport(const std::string& message) {
  int64_t account_id = o_.account_id ? o_.account_id() : 0;
  if (account_id == 0) {
    auto copy = o_.settings->Get();
    if (copy.satellite_data && !copy.satellite_data->empty()) {
      Json data = Json::parse(*copy.satellite_data, nullptr, false);
      if (data.is_object() && data.contains("account") && data["account"].is_object()) {
        const Json& id = data["account"].value("account_id", Json());
        if (id.is_number_integer()) account_id = id.get<int64_t>();
      }
    }
  }
  Logf("[SettingsPage] Gathering feedback report for account {}", account_id);
  auto report = o_.gather_feedback(account_id, message);
  if (!report) {
    Logf("[SettingsPage] Failed to gather feedback: {}", report.error());
    return Fail(Error::Wrap("failed to gather feedback", report.error()));
  }
  Logf("[SettingsPage] Feedback gathered: {} (size: {} bytes)", report->ZipPath, report->ZipSize);
  std::string key = o_.settings->Get().auth_key.value_or("");
  if (auto st = o_.send_feedback(*report, key); !st) {
    Logf("[SettingsPage] Failed to send feedback: {}", st.error());
    return Fail(Error::Wrap("failed to send feedback", st.error()));
  }
  Log("[SettingsPage] Feedback sent successfully");
  return Ok();
}

}  // namespace qv::app::page
