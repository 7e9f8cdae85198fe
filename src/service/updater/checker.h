// The update check: does the update server offer a package newer than the
// running build?
//
// The manifest is fetched over HTTPS (redirects only to HTTPS, proxies from
// the environment, 30 s for the whole request) and the package version of
// this platform's row is compared with the running build's package version.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "common/version_info.h"
#include "service/updater/context.h"
#include "service/updater/manifest.h"

namespace qv::service::updater {

inline constexpr Duration HTTPTimeout = std::chrono::seconds(30);

struct CheckerOptions {
  // Empty: the manifest of the configured update host.
  std::string manifest_url;
  // Trust store file for the update server; empty for the system's.
  std::string ca_file;
  // The running build's record; none: the built-in one.
  std::optional<common::VersionInfo> version;
  const PackagePlatform* platform = &NativePackage();
};

struct CheckResult {
  VersionManifest manifest;
  bool available = false;
};

class Checker {
 public:
  explicit Checker(CheckerOptions options);

  // One fetch and comparison; no retry. The manifest is returned whether or
  // not it is newer.
  Result<CheckResult> CheckForUpdate(const Context& ctx);

  // The running build's version text.
  std::string GetCurrentVersion() const { return currentVer_; }
  int64_t GetCurrentPackageVersion() const { return currentVersion_; }
  const std::string& ManifestAddress() const { return url_; }
  const PackagePlatform& Platform() const { return *platform_; }

 private:
  Result<VersionManifest> fetchManifest(const Context& ctx);

  std::string url_;
  std::string ca_file_;
  const PackagePlatform* platform_;
  std::string currentVer_;
  int64_t currentVersion_ = 0;
};

Result<std::unique_ptr<Checker>> NewChecker(CheckerOptions options = {});

}  // namespace qv::service::updater
