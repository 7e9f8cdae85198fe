/*
 * Fetches the manifest once and compares one platform's package number with the running build's.
 * CheckForUpdate has fetchManifest stream the answer into a BodyCollector, check the status and
 * decode the text. Both wrap a transfer error, so its message carries "failed to fetch manifest: "
 * twice.
 */
#include "service/updater/checker.h"

#include "base/log.h"
#include "service/updater/http.h"

namespace qv::service::updater {
namespace {

class BodyCollector : public HttpHandler {
 public:
  Status OnHead(const HttpResponseHead& head) override {
    status = head.status;
    return Ok();
  }
  Status OnData(std::span<const char> data) override {
    // Returning Ok instead of an error lets the transfer finish, so that fetchManifest can report
    // the status.
    if (status != 200) return Ok();  // only a 200 answer's body is read
    // A manifest is a few hundred bytes; a runaway body is not read on.
    if (body.size() + data.size() > kMaxManifestBytes) return Fail("manifest too large");
    body.append(data.data(), data.size());
    return Ok();
  }
  static constexpr std::size_t kMaxManifestBytes = 1 << 20;
  long status = 0;
  std::string body;
};

}  // namespace

// The platform must not be null and must outlive the checker, which keeps the pointer.
Checker::Checker(CheckerOptions options)
    : url_(options.manifest_url.empty() ? ManifestURL(DefaultUpdateHost(), *options.platform)
                                        : std::move(options.manifest_url)),
      ca_file_(std::move(options.ca_file)),
      platform_(options.platform) {
  common::VersionInfo info = options.version ? *options.version : common::GetVersionInfo();
  currentVer_ = info.version;
  currentVersion_ = info.package_version;
}

Result<std::unique_ptr<Checker>> NewChecker(CheckerOptions options) {
  return std::make_unique<Checker>(std::move(options));
}

Result<VersionManifest> Checker::fetchManifest(const Context& ctx) {
  HttpRequest request;
  request.url = url_;
  request.ca_file = ca_file_;
  request.use_environment_proxy = true;
  request.allowed_schemes = "https";
  request.overall_timeout = HTTPTimeout;
  BodyCollector body;
  if (auto failure = HttpGet(ctx, request, body)) {
    // A kSink failure under status 200 is worded like the undecodable manifest below, not like a
    // failed transfer.
    if (failure->kind == HttpFailure::kSink && body.status == 200) {
      return WrapFail("failed to decode manifest", failure->error);
    }
    return WrapFail("failed to fetch manifest", failure->error);
  }
  // Checked before decoding, so an error page is reported by its status and not as bad JSON.
  if (body.status != 200) return Failf("server returned status {}", body.status);
  auto manifest = DecodeManifest(body.body);
  if (!manifest) return WrapFail("failed to decode manifest", manifest.error());
  return manifest;
}

Result<CheckResult> Checker::CheckForUpdate(const Context& ctx) {
  Logf("[Updater/Checker] Fetching manifest from {}", url_);
  auto manifest = fetchManifest(ctx);
  if (!manifest) {
    Logf("[Updater/Checker] Failed to fetch manifest: {}", manifest.error().Message());
    return WrapFail("failed to fetch manifest", manifest.error());
  }
  auto remote = platform_->RemoteVersion(*manifest);
  if (!remote) {
    Logf("[Updater/Checker] Invalid {} in manifest: {}", platform_->version_key, platform_->VersionText(*manifest));
    return WrapFail(fmt::format("invalid {} in manifest", platform_->version_key), remote.error());
  }
  Logf("[Updater/Checker] Version comparison: local={}, remote={}", currentVersion_, *remote);
  // Strictly newer: with 10203 running, a remote 10203 gives false and 10204 true. The remote
  // number was taken before the manifest is moved out.
  return CheckResult{std::move(*manifest), currentVersion_ < *remote};
}

}  // namespace qv::service::updater
