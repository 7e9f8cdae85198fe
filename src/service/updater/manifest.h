// The update manifest and the table of per-platform package fields.
//
// The manifest is one JSON object on the update server
// ("/builds/quorvane/<platform>/version.json"). It names a package for each
// platform; the program reads the row of its own platform: on Linux the
// Debian package (deb_version, a JSON number; deb_url; deb_size;
// deb_sha256), on Windows the installer package (msi_version, a decimal
// integer written as a JSON string; msi_url; msi_size; msi_sha256). The
// running build's package version (VersionInfo::package_version) is the
// number that both compare with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::service::updater {

struct VersionManifest {
  std::string Version;     // "version"
  std::string BuildDate;   // "build_date"
  std::string Changeset;   // "changeset"
  std::string MsiVersion;  // "msi_version", a JSON string
  std::string MsiURL;      // "msi_url"
  int64_t MsiSize = 0;     // "msi_size"
  std::string MsiSHA256;   // "msi_sha256"
  int64_t DmgVersion = 0;  // "dmg_version", a JSON number
  std::string DmgURL;
  int64_t DmgSize = 0;
  std::string DmgSHA256;
  int64_t DebVersion = 0;  // "deb_version", a JSON number
  std::string DebURL;
  int64_t DebSize = 0;
  std::string DebSHA256;

  bool operator==(const VersionManifest&) const = default;
};

// Decodes the first JSON value of `body` (anything after it is not read).
// Keys match exactly or ignoring ASCII case; unknown keys are ignored. A
// value of the wrong JSON kind fails with the reader's message.
Result<VersionManifest> DecodeManifest(std::string_view body);

// The manifest as the page receives it: version, build_date and changeset
// always, the other fields only when not empty or zero.
nlohmann::ordered_json ManifestToJson(const VersionManifest& manifest);

// Which manifest fields describe this platform's package, and how its files
// and messages are named.
struct PackagePlatform {
  std::string_view name;          // path segment of the manifest address
  std::string_view package_file;  // the complete package in the data folder
  std::string_view kind;          // "MSI", "DEB" in messages
  std::string_view version_key;   // "msi_version", "deb_version"
  // The package version the manifest offers, or why it cannot be read.
  Result<int64_t> (*RemoteVersion)(const VersionManifest&);
  // The version field as written in the manifest, for log lines.
  std::string (*VersionText)(const VersionManifest&);
  std::string VersionManifest::*url;
  int64_t VersionManifest::*size;
  std::string VersionManifest::*sha256;
};

const PackagePlatform& WindowsPackage();
const PackagePlatform& LinuxPackage();
// The row of the platform this program runs on (Linux).
const PackagePlatform& NativePackage();

// "<host>/builds/quorvane/<platform>/version.json"; a trailing slash of the
// host is dropped.
std::string ManifestURL(std::string_view host, const PackagePlatform& platform);

// The address of the update server this build was configured with.
std::string_view DefaultUpdateHost();

// Base-10 64-bit integer: an optional sign, then digits only. The error
// reads `strconv.ParseInt: parsing "<text>": invalid syntax` (or "value out
// of range").
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace qv::service::updater
