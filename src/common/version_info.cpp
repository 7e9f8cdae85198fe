/*
 * Turns a JSON version record, by default the one built into the program, into a VersionInfo.
 * Errors do not reach the caller: a bad record is logged and replaced by placeholder values.
 */
#include "common/version_info.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace qv::common {
namespace {

#include "common/version_record.inc"

// Reads one field when present and not null; a value of another kind throws.
template <typename T>
void ReadField(const nlohmann::json& obj, const char* key, T& out) {
  // A missing or null field leaves the default in place. Otherwise the kind must match exactly:
  // for an integer field, 5 is accepted, while 5.0 and "5" throw.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
    out = it->template get<std::string>();
  } else {
    if (!it->is_number_integer()) throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type int64", it->type_name(), key));
    out = it->template get<int64_t>();
  }
}

}  // namespace

std::string_view BuiltInVersionRecord() { return kVersionRecord; }

VersionInfo ParseVersionInfo(std::string_view record) {
  try {
    auto obj = nlohmann::json::parse(record);
    // Valid JSON such as [] or 3 parses without error, so it is turned away here.
    if (!obj.is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(obj.type_name()) + " into VersionInfo");
    VersionInfo v;
    ReadField(obj, "version", v.version);
    ReadField(obj, "component", v.component);
    ReadField(obj, "build_date", v.build_date);
    ReadField(obj, "changeset", v.changeset);
    ReadField(obj, "msi_version", v.msi_version);
    ReadField(obj, "dmg_version", v.dmg_version);
    ReadField(obj, "deb_version", v.deb_version);
    ReadField(obj, "package_version", v.package_version);
    v.package_version = v.msi_version;
    return v;
  } catch (const std::exception& e) {
    Logf("[VersionInfo] Unmarshal error: {}", e.what());
    // Starts from a fresh object, so fields read before the error are dropped instead of being
    // mixed with the placeholders.
    VersionInfo v;
    v.version = v.build_date = v.changeset = "none";
    v.component = "quorvane";
    return v;
  }
}

VersionInfo GetVersionInfo() { return ParseVersionInfo(BuiltInVersionRecord()); }

}  // namespace qv::common
