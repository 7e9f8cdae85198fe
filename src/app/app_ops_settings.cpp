// The page's operations on the settings, the program's identity and updates.
#include "app/app.h"
#include "app/autostart_mode.h"
#include "app/operation_util.h"
#include "common/version_info.h"

namespace qv::app {

namespace {

// No manifest becomes JSON null, which the page can tell apart from a manifest with empty fields.
Json ManifestSummaryJson(const std::optional<page::ManifestSummary>& m) {
  if (!m) return Json();
  return Json{{"version", m->version}, {"build_date", m->build_date}, {"package_size", m->package_size}};
}

}  // namespace

std::vector<host::BoundOperation> App::SettingsOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  // An operation of the settings page whose result is an error alone.
  auto status = [](Status (page::SettingsPage::*fn)()) {
    // The settings page is looked up through App at call time, so the list can be built before the
    // page exists, but the page must be there by the first call.
    return [fn](App& a, const Json&) { return StatusResult(((*a.settings_page_).*fn)()); };
  };
  return {
      {"GetSettings", op([](App& a, const Json&) { return a.settings_page_->GetSettings(); })},
      {"SaveSettings", op([](App& a, const Json& args) -> Result<Json> {
         auto record = ObjectArg(args, 0);
         if (!record) return Fail(record.error());
         // The event goes out only after a successful save. A missing argument or a refused record
         // returns its error first, so listeners hear of no change that did not happen.
         if (auto st = a.settings_page_->SaveSettings(*record); !st) return Fail(st.error());
         a.parts_.event_bus->Publish("settings:updated");
         return Json();
       })},
      {"GetClientName", op([](App& a, const Json&) -> Result<Json> { return a.settings_page_->GetClientName(); })},
      {"UpdateClientName", op([](App& a, const Json& args) -> Result<Json> {
         auto name = StringArg(args, 0);
         if (!name) return Fail(name.error());
         return StatusResult(a.settings_page_->UpdateClientName(*name));
       })},
      {"ClearFirstLaunch", op(status(&page::SettingsPage::ClearFirstLaunch))},
      {"SetFirstLaunch", op([](App& a, const Json& args) -> Result<Json> {
         auto value = BoolArg(args, 0);
         if (!value) return Fail(value.error());
         // Goes through App's own method, while ClearFirstLaunch calls the settings page directly.
         return StatusResult(a.SetFirstLaunch(*value));
       })},
      {"IsAutostartMode", op([](App&, const Json&) -> Result<Json> { return IsAutostartMode(); })},
      {"EnableAutostart", op(status(&page::SettingsPage::EnableAutostart))},
      {"DisableAutostart", op(status(&page::SettingsPage::DisableAutostart))},
      {"SetAutostartEnabledInSettings", op([](App& a, const Json& args) -> Result<Json> {
         auto value = BoolArg(args, 0);
         if (!value) return Fail(value.error());
         // Records the choice in the settings alone. EnableAutostart and DisableAutostart also
         // change the registration with the system; after this call with true, the setting is on
         // while the system's autostart stays as it was.
         return StatusResult(a.SetAutostartEnabledInSettings(*value));
       })},
      {"GetAvailableMonitors", op([](App& a, const Json&) { return a.settings_page_->GetAvailableMonitors(); })},
      {"GetVersionInfo", op([](App&, const Json&) -> Result<Json> {
         // The version data needs neither App nor the settings page, so this answer does not
         // depend on any service being ready.
         auto v = common::GetVersionInfo();
         Json j = Json::object();
         j["version"] = v.version;
         j["component"] = v.component;
         j["build_date"] = v.build_date;
         j["changeset"] = v.changeset;
         j["msi_version"] = v.msi_version;
         j["dmg_version"] = v.dmg_version;
         j["deb_version"] = v.deb_version;
         j["package_version"] = v.package_version;
         return j;
       })},
      {"GetUploadStats", op([](App& a, const Json&) -> Result<Json> {
         // The stats come back as a plain value, so this operation has no error path of its own;
         // with nothing to upload the page gets zero counts.
         return page::ToJson(a.settings_page_->GetUploadStats());
       })},
      {"GetBackgroundUploadStatus",
       op([](App& a, const Json&) -> Result<Json> { return a.settings_page_->GetBackgroundUploadStatus(); })},
      {"SendFeedbackReport", op([](App& a, const Json& args) -> Result<Json> {
         auto message = StringArg(args, 0);
         if (!message) return Fail(message.error());
         return StatusResult(a.settings_page_->SendFeedbackReport(*message));
       })},
      {"GetAppUrl", op([](App& a, const Json&) -> Result<Json> { return a.parts_.settings->Get().app_url; })},
      // In-process callers only: nothing of them reaches the page.
      {"GetEventBus", op([](App&, const Json&) -> Result<Json> { return Json(); })},
      {"GetNotificationService", op([](App&, const Json&) -> Result<Json> { return Json(); })},

      // Updates.
      {"CheckForUpdate", op([](App& a, const Json&) -> Result<Json> {
         auto r = a.settings_page_->CheckForUpdate();
         if (!r) return Fail(r.error());
         // A check that succeeds but finds nothing new is still a result: the page must read
         // "available" and not take a successful answer as an offer.
         return Json{{"manifest", r->manifest}, {"available", r->available}};
       })},
      {"DownloadUpdate", op([](App& a, const Json&) -> Result<Json> {
         auto path = a.settings_page_->DownloadUpdate();
         if (!path) return Fail(path.error());
         // The page receives the path of the downloaded file as text, such as
         // "/tmp/quorvane_2.0.0_amd64.deb".
         return *path;
       })},
      {"ApplyUpdate", op(status(&page::SettingsPage::ApplyUpdate))},
      {"GetUpdateState", op([](App& a, const Json&) -> Result<Json> { return a.settings_page_->GetUpdateState(); })},
      {"GetUpdateProgress", op([](App& a, const Json&) -> Result<Json> {
         auto p = a.settings_page_->GetUpdateProgress();
         // The three numbers come from one snapshot, so they belong together: 512 of 1024 bytes
         // goes out with percent 50.0.
         return Json{{"downloaded", p.downloaded}, {"total", p.total}, {"percent", p.percent}};
       })},
      {"GetUpdateManifest", op([](App& a, const Json&) -> Result<Json> {
         return ManifestSummaryJson(a.settings_page_->GetUpdateManifest());
       })},
  };
}

}  // namespace qv::app
