// The page's operations on the settings, the program's identity and updates.
#include "app/app.h"
#include "app/operation_util.h"
#include "common/version_info.h"

namespace qv::app {

std::vector<host::BoundOperation> App::SettingsOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  return {
      {"GetSettings", op([](App& a, const Json&) { return SettingsForPage(a.parts_.settings->Get()); })},
      {"GetVersionInfo", op([](App&, const Json&) -> Result<Json> {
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
  };
}

}  // namespace qv::app
