// The build's identity, carried as a short JSON record built into the
// program (generated at configure time from the project version and the
// source revision).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::common {

struct VersionInfo {
  std::string version;
  std::string component;
  std::string build_date;  // local build time, YYYY-MM-DDThh:mm:ss
  std::string changeset;   // source revision, 40 hexadecimal digits
  int64_t msi_version = 0;
  int64_t dmg_version = 0;
  int64_t deb_version = 0;
  int64_t package_version = 0;

  bool operator==(const VersionInfo&) const = default;
};

// The built-in record, decoded; package_version is msi_version. A record that
// cannot be decoded gives version, build_date and changeset "none", component
// "quorvane", every number 0, and a logged line. Never fails.
VersionInfo GetVersionInfo();

// The same decoding for any record text.
VersionInfo ParseVersionInfo(std::string_view record);

// The built-in record's text.
std::string_view BuiltInVersionRecord();

}  // namespace qv::common
