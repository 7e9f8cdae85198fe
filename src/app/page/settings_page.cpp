#include "app/page/settings_page.h"

#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"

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

// Merges the page's device list into the live one by device id: each listed
// entry keeps the live entry's keys it does not give, an id listed twice is
// one entry, and the page's list decides which devices stay listed (its
// delete button removes a device that is no longer present).
Result<Json> MergeDevices(const Json& live_devices, const Json& page_devices) {
  if (page_devices.is_null()) return Json::array();
  if (!page_devices.is_array()) return Fail("invalid settings: channels.devices must be a list");
  Json merged = Json::array();
  for (size_t i = 0; i < page_devices.size(); ++i) {
    const Json& entry = page_devices[i];
    if (!entry.is_object()) return Failf("invalid settings: channels.devices[{}] must be a record", i);
    std::string id;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (!KeyIs(it.key(), "device_id")) continue;
      if (!it.value().is_string()) return Failf("invalid settings: channels.devices[{}].device_id must be a text", i);
      id = it.value().get<std::string>();
    }
    if (id.empty()) return Failf("invalid settings: channels.devices[{}] has no device_id", i);
    auto same_id = [&](const Json& d) { return d.is_object() && d.value("device_id", "") == id; };
    Json* target = nullptr;
    for (auto& d : merged) {
      if (same_id(d)) target = &d;
    }
    if (!target) {
      Json base = Json::object();
      if (live_devices.is_array()) {
        for (const auto& d : live_devices) {
          if (same_id(d)) {
            base = d;
            break;
          }
        }
      }
      merged.push_back(std::move(base));
      target = &merged.back();
    }
    for (auto it = entry.begin(); it != entry.end(); ++it) {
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

Status Range(bool ok, std::string_view key, std::string_view rule) {
  if (ok) return Ok();
  return Failf("invalid settings: {} {}", key, rule);
}

#define QV_CHECK(expr)                    \
  do {                                    \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

bool HttpURL(const std::string& url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  auto sep = url.find("://");
  if (sep == std::string::npos) return true;  // a missing scheme means https
  std::string scheme = Lower(url.substr(0, sep));
  return scheme == "http" || scheme == "https";
}

}  // namespace

Status ValidateSettings(const common::RecorderSettings& s) {
  QV_CHECK(Range(s.mver >= 1, "mver", "must be 1 or more"));
  QV_CHECK(Range(HttpURL(s.grpc_url), "grpc_url", "must be an http or https address"));
  QV_CHECK(Range(HttpURL(s.app_url), "app_url", "must be an http or https address"));
  const auto& a = s.auto_recording;
  QV_CHECK(Range(a.suspend_detection_timeout_sec >= 0, "auto_recording.suspend_detection_timeout_sec",
                 "must not be negative"));
  QV_CHECK(Range(a.inactivity_detection_window_sec >= 0, "auto_recording.inactivity_detection_window_sec",
                 "must not be negative"));
  QV_CHECK(Range(a.inactivity_threshold_percent >= 0 && a.inactivity_threshold_percent <= 100,
                 "auto_recording.inactivity_threshold_percent", "must be between 0 and 100"));
  QV_CHECK(Range(a.inactivity_confirmation_timeout_sec >= 0, "auto_recording.inactivity_confirmation_timeout_sec",
                 "must not be negative"));
  QV_CHECK(Range(!s.storage.recordings_folder.empty() && s.storage.recordings_folder.front() == '/' &&
                     s.storage.recordings_folder.find('\0') == std::string::npos,
                 "storage.recordings_folder", "must be an absolute path"));
  QV_CHECK(Range(s.storage.limit_by_days >= 0, "storage.limit_by_days", "must not be negative"));
  const auto& c = s.channels;
  QV_CHECK(Range(c.mode == common::MERGER_SELECTED || c.mode == common::PER_DEVICE, "channels.mode",
                 "must be \"merged\" or \"per_device\""));
  for (size_t i = 0; i < c.devices.size(); ++i) {
    const auto& d = c.devices[i];
    std::string at = fmt::format("channels.devices[{}]", i);
    QV_CHECK(Range(!d.device_id.empty(), at + ".device_id", "must not be empty"));
    for (size_t j = 0; j < i; ++j) {
      QV_CHECK(Range(c.devices[j].device_id != d.device_id, at + ".device_id", "is listed twice"));
    }
    QV_CHECK(Range(d.channels_mode == common::ChannelsModeMono || d.channels_mode == common::ChannelsModeStereo,
                   at + ".channels_mode", "must be \"mono\" or \"stereo\""));
    QV_CHECK(Range(std::isfinite(d.gain) && d.gain >= 0 && d.gain <= 10, at + ".gain", "must be between 0 and 10"));
    QV_CHECK(Range(std::isfinite(d.activation_threshold) && d.activation_threshold >= 0 && d.activation_threshold <= 1,
                   at + ".activation_threshold", "must be between 0 and 1"));
    QV_CHECK(Range(std::isfinite(d.max_level) && d.max_level >= 0, at + ".max_level", "must not be negative"));
  }
  const auto& r = s.recording_caution;
  QV_CHECK(Range(r.initial_interval_sec >= 0, "recording_caution.initial_interval_sec", "must not be negative"));
  QV_CHECK(Range(r.repeat_interval_sec >= 0, "recording_caution.repeat_interval_sec", "must not be negative"));
  const auto& v = s.video_recording;
  QV_CHECK(Range(v.selected_monitor >= 0, "video_recording.selected_monitor", "must not be negative"));
  QV_CHECK(Range(v.codecs == common::CodecsOpusVP9 || v.codecs == common::CodecsAACH264, "video_recording.codecs",
                 "must be \"opus-vp9\" or \"aac-h264\""));
  const auto& u = s.upload;
  QV_CHECK(Range(u.chunk_size > 0, "upload.chunk_size", "must be more than 0"));
  QV_CHECK(Range(u.in_flight_queue_size > 0, "upload.in_flight_queue_size", "must be more than 0"));
  QV_CHECK(Range(u.latency_threshold_ms >= 0, "upload.latency_threshold_ms", "must not be negative"));
  return Ok();
}

#undef QV_CHECK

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
  if (auto st = ValidateSettings(*decoded); !st) return Fail(st.error());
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
  return SettingsForPage(copy);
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
