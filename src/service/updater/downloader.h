// The package download: a resumable HTTPS download into the data folder,
// verified against the manifest's SHA-256 before it replaces the package.
//
// Files in the data folder (names from the platform row, here for Linux):
//  - "quorvane_update.deb": the complete, verified package; replaced only
//    by the next verified download, deleted when it fails verification.
//  - "quorvane_update.deb.partial": the download in progress; its length is
//    the resume offset.
//  - "quorvane_update.deb.partial.json": which package the partial bytes
//    belong to (address, version, digest, and the server's validator for
//    If-Range); a partial file of another package is discarded. It decides
//    only about resuming: every check of the package uses the digest of the
//    manifest the program holds.
// The manifest's size bounds the download: an answer announcing more is
// refused, a body running past it is cut off and its bytes deleted, and a
// download starts only when the data folder has room for the rest.
// Five attempts with pauses of 2, 4, 8 and 16 s (on the context's clock).
// Package addresses and every redirect must be https; the download uses no
// proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "service/updater/context.h"
#include "service/updater/manifest.h"

namespace qv::service::updater {

inline constexpr int DownloadMaxRetries = 5;
inline constexpr Duration DownloadInitialBackoff = std::chrono::seconds(2);
inline constexpr Duration DownloadMaxBackoff = std::chrono::seconds(30);
inline constexpr std::size_t DownloadBufferSize = 65536;
inline constexpr Duration ReadTimeout = std::chrono::seconds(60);
inline constexpr Duration DialTimeout = std::chrono::seconds(30);
inline constexpr Duration TLSTimeout = std::chrono::seconds(15);
inline constexpr Duration ResponseTimeout = std::chrono::seconds(30);
inline constexpr Duration IdleConnTimeout = std::chrono::seconds(90);

// (downloaded bytes, total bytes); total is 0 or less when unknown.
using ProgressCallback = std::function<void(int64_t downloaded, int64_t total)>;

// "download failed after all retries"; wrapped by the error that ends a
// download after its last attempt.
extern const Error ErrDownloadFailed;

struct DownloaderOptions {
  // Empty: the data folder, else the system's temporary folder.
  std::string data_folder;
  // Trust store file for package servers; empty for the system's.
  std::string ca_file;
  const PackagePlatform* platform = &NativePackage();
  // Bytes free for this user in a folder; empty: statvfs.
  std::function<Result<uint64_t>(const std::string& folder)> free_space;
};

class Downloader {
 public:
  explicit Downloader(DownloaderOptions options);

  // Downloads the package the manifest names and returns its path. The
  // manifest must give an https address and a SHA-256 digest.
  Result<std::string> Download(const Context& ctx, const VersionManifest* manifest,
                               const ProgressCallback& progress);

  // Checks the file's SHA-256 against the manifest's digest (either case);
  // a file that does not match is deleted. A manifest without a digest
  // verifies nothing and is refused.
  Status VerifyDownload(const std::string& path, const VersionManifest& manifest);

  // Checks the package file against `trusted`, the manifest this run
  // fetched over https for it (never a record on disk, which anyone who can
  // swap the package can rewrite too). A package that fails is deleted.
  Status VerifyStoredPackage(const VersionManifest& trusted);

  // The complete package's path, whether or not it exists.
  std::string GetDownloadedFilePath() const;
  const std::string& DataFolder() const { return dataFolder_; }
  const PackagePlatform& Platform() const { return *platform_; }

 private:
  struct PartialRecord {
    std::string url;
    std::string version;
    std::string sha256;
    std::string validator;  // ETag (strong) or Last-Modified of the first answer
  };
  struct AttemptResult {
    int64_t written = 0;
    int64_t total = 0;
    std::optional<Error> error;
  };

  AttemptResult downloadWithResume(const Context& ctx, const std::string& url, const std::string& output,
                                   int64_t offset, int64_t expected, const ProgressCallback& progress,
                                   PartialRecord& record);

  std::string ca_file_;
  const PackagePlatform* platform_;
  std::function<Result<uint64_t>(const std::string&)> free_space_;
  std::string dataFolder_;
};

Downloader NewDownloader(DownloaderOptions options = {});

// Lower-case hexadecimal SHA-256 of a file's content.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace qv::service::updater
