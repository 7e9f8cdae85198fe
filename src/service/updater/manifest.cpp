/*
 * Decodes the update manifest, writes it back as JSON and describes, per platform, which of its
 * fields apply. Callers pick a PackagePlatform row and reach version, address, size and digest
 * through its function and member pointers, so they need no platform branches. Both version
 * readers yield an int64_t, although one field is text and the other a number.
 */
#include "service/updater/manifest.h"

#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "service/updater/update_host.inc"

namespace qv::service::updater {
namespace {

Result<int64_t> MsiVersionOf(const VersionManifest& m) { return ParseInt64(m.MsiVersion); }

Result<int64_t> DebVersionOf(const VersionManifest& m) {
  // The field starts at 0, so a manifest without the key and one stating 0 get the same error.
  if (m.DebVersion <= 0) return Failf("deb_version is missing or not positive: {}", m.DebVersion);
  return m.DebVersion;
}

const PackagePlatform kWindows{
    .name = "windows",
    .package_file = "quorvane_update.msi",
    .kind = "MSI",
    .version_key = "msi_version",
    .RemoteVersion = MsiVersionOf,
    .VersionText = [](const VersionManifest& m) { return m.MsiVersion; },
    .url = &VersionManifest::MsiURL,
    .size = &VersionManifest::MsiSize,
    .sha256 = &VersionManifest::MsiSHA256,
};

const PackagePlatform kLinux{
    .name = "linux",
    .package_file = "quorvane_update.deb",
    .kind = "DEB",
    .version_key = "deb_version",
    .RemoteVersion = DebVersionOf,
    .VersionText = [](const VersionManifest& m) { return std::to_string(m.DebVersion); },
    .url = &VersionManifest::DebURL,
    .size = &VersionManifest::DebSize,
    .sha256 = &VersionManifest::DebSHA256,
};

}  // namespace

const PackagePlatform& WindowsPackage() { return kWindows; }
const PackagePlatform& LinuxPackage() { return kLinux; }
const PackagePlatform& NativePackage() { return kLinux; }

std::string ManifestURL(std::string_view host, const PackagePlatform& platform) {
  std::string base(host);
  while (base.ends_with('/')) base.pop_back();
  return fmt::format("{}/builds/quorvane/{}/version.json", base, platform.name);
}

std::string_view DefaultUpdateHost() { return kDefaultUpdateHost; }

Result<int64_t> ParseInt64(std::string_view text) {
  auto syntax = [&] { return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", text); };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return syntax();
  // Accumulate as a negative number so the minimum fits.
  int64_t value = 0;
  // Scanning goes on after an overflow so that a later bad character still wins: twenty nines
  // followed by "x" is a syntax error, not out of range.
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return syntax();
    int digit = c - '0';
    // Tests whether value * 10 - digit would fall below the minimum, without computing it. At
    // value -922337203685477580, digit 8 gives exactly the minimum and passes; for digit 9 the
    // division truncates to -922337203685477579, so the value is below the bound and overflows.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
  // rejected before the negation below could overflow.
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return Failf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  }
  return negative ? value : -value;
}

Result<VersionManifest> DecodeManifest(std::string_view body) {
  // One value from the front; what follows it is left unread.
  if (auto st = CheckJsonLimits(body, {}, /*first_value_only=*/true); !st) return Fail(st.error());
  nlohmann::ordered_json doc;
  try {
    // Extraction from a stream stops after one value, whereas parsing the string directly would
    // reject trailing text.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drops the library's prefix, such as "[json.exception.parse_error.101] ", and keeps the
    // readable part.
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Fail(what);
  }
  auto fields = JsonFields::Open(doc, "VersionManifest");
  if (!fields) return Fail(fields.error());
  VersionManifest m;
  const JsonFields& f = *fields;
  // The braced list runs every read, in order, before the loop looks at the results, so with
  // several bad fields the first one listed supplies the error. The partly filled manifest is then
  // discarded.
  for (auto st : {f.ReadString("version", m.Version), f.ReadString("build_date", m.BuildDate),
                  f.ReadString("changeset", m.Changeset), f.ReadString("msi_version", m.MsiVersion),
                  f.ReadString("msi_url", m.MsiURL), f.ReadInt64("msi_size", m.MsiSize),
                  f.ReadString("msi_sha256", m.MsiSHA256), f.ReadInt64("dmg_version", m.DmgVersion, "int"),
                  f.ReadString("dmg_url", m.DmgURL), f.ReadInt64("dmg_size", m.DmgSize),
                  f.ReadString("dmg_sha256", m.DmgSHA256), f.ReadInt64("deb_version", m.DebVersion, "int"),
                  f.ReadString("deb_url", m.DebURL), f.ReadInt64("deb_size", m.DebSize),
                  f.ReadString("deb_sha256", m.DebSHA256)}) {
    if (!st) return Fail(st.error());
  }
  return m;
}

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the output.
nlohmann::ordered_json ManifestToJson(const VersionManifest& m) {
  nlohmann::ordered_json j;
  j["version"] = m.Version;
  j["build_date"] = m.BuildDate;
  j["changeset"] = m.Changeset;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("msi_version", m.MsiVersion);
  text("msi_url", m.MsiURL);
  number("msi_size", m.MsiSize);
  text("msi_sha256", m.MsiSHA256);
  number("dmg_version", m.DmgVersion);
  text("dmg_url", m.DmgURL);
  number("dmg_size", m.DmgSize);
  text("dmg_sha256", m.DmgSHA256);
  number("deb_version", m.DebVersion);
  text("deb_url", m.DebURL);
  number("deb_size", m.DebSize);
  text("deb_sha256", m.DebSHA256);
  return j;
}

}  // namespace qv::service::updater
