/*
 * Fetches an update package into the data folder over https, resuming an unfinished transfer, and
 * puts it in place only after its SHA-256 matches the manifest. Download checks the manifest,
 * works out the resume offset from the partial file and its JSON record, and runs the retry loop.
 * downloadWithResume makes one attempt; its status callback decides whether to append or start
 * over. FileSink hands the answer's head to that callback, then writes the body and counts it. The
 * record goes to disk before the bytes it describes, because a partial file without a matching
 * record is thrown away.
 */
#include "service/updater/downloader.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/atomic_file.h"
#include "base/json_read.h"
#include "base/format.h"
#include "base/log.h"
#include "common/system/data_folder.h"
#include "service/updater/http.h"

namespace qv::service::updater {

// The header's extern declaration gives this object external linkage; a namespace-scope const
// would otherwise be private to this translation unit.
const Error ErrDownloadFailed("download failed after all retries");

namespace {

namespace fs = std::filesystem;

// Returned by the head handler to start the attempt again from byte 0.
const Error ErrStartFresh("start fresh");
// Wrapped by the sink's error when an answer would take the file past the
// manifest's size; the attempt's bytes are then thrown away.
const Error ErrLargerThanPackage("larger than the package");

Error Errno(int err) { return Error(std::strerror(err)); }

// The error_code overload does not throw on a failed removal, and the result is dropped, so a file
// that is already gone is fine.
void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string RecordPath(const std::string& file) { return file + ".json"; }

// Accepts exactly 64 hex digits in either case, the text form of a 32-byte digest. Users of the
// digest lower-case it before comparing, as FileSHA256 yields lower case.
bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsHttps(std::string_view url) { return ToLowerAscii(url.substr(0, 8)) == "https://"; }

// "bytes S-E/T" → S; none when it does not read so.
std::optional<int64_t> ContentRangeStart(const std::string& value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  std::string rest = value.substr(6);
  auto dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos) return std::nullopt;
  auto start = ParseInt64(rest.substr(0, dash));
  if (!start || *start < 0 || rest[0] == '+' || rest[0] == '-') return std::nullopt;
  return *start;
}

struct Record {
  std::string url, version, sha256, validator;
  int64_t size = 0;
};

Status WriteRecord(const std::string& path, const Record& r) {
  nlohmann::ordered_json j;
  j["url"] = r.url;
  j["version"] = r.version;
  j["sha256"] = r.sha256;
  j["size"] = r.size;
  j["validator"] = r.validator;
  return WriteFileAtomic(path, j.dump(2) + "\n", 0644);
}

// Gives none for a file that is unreadable, unparsable or lacks url, version or sha256, and
// Download then discards the partial bytes. An absent size or validator becomes 0 or empty.
std::optional<Record> ReadRecord(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto j = ParseJson(*text, {.max_depth = 2, .max_bytes = 64 * 1024});
  if (!j) return std::nullopt;
  try {
    Record r;
    r.url = j->at("url").get<std::string>();
    r.version = j->at("version").get<std::string>();
    r.sha256 = j->at("sha256").get<std::string>();
    r.size = j->value("size", int64_t{0});
    r.validator = j->value("validator", std::string());
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes every byte; false with errno set on failure.
bool WriteAll(int fd, const char* data, std::size_t n) {
  // write may take fewer bytes than asked, so the loop moves on by what was accepted. EINTR means
  // nothing was written, so the same range is tried again.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes one HTTP answer's body to the output file. The progress callback is held by reference and
// must outlive the sink. offset_ is where this answer's bytes begin and total_ follows the
// server's stated length, while limit_ stays at the manifest's size.
class FileSink : public HttpHandler {
 public:
  FileSink(std::string output, int64_t offset, int64_t expected, const ProgressCallback& progress,
           std::function<Status(const HttpResponseHead&, int64_t& offset)> on_status)
      : output_(std::move(output)), offset_(offset), total_(expected), limit_(expected), progress_(progress),
        on_status_(std::move(on_status)) {}
  ~FileSink() override { Close(); }

  Status OnHead(const HttpResponseHead& head) override {
    // This must come first: the callback may set offset_ to 0, and the size check, the total and
    // the open mode below all depend on it.
    if (auto st = on_status_(head, offset_); !st) return st;
    // The manifest's size bounds the file: an answer that announces more is
    // refused before a byte is written.
    if (limit_ > 0 && head.content_length > limit_ - offset_) {
      return Fail(Error(fmt::format("server announced {} bytes from byte {}, more than the package's {} bytes",
                                    head.content_length, offset_, limit_),
                        ErrLargerThanPackage));
    }
    // The stated length covers only this answer: 200000 bytes from offset 100000 make a total of
    // 300000. Without one, total_ keeps the manifest's size.
    if (head.content_length > 0) total_ = head.content_length + offset_;
    // A start from byte 0 truncates old content. A resume appends and leaves out O_CREAT, so a
    // partial file that has vanished gives an error instead of a new file lacking its first bytes.
    int fd = offset_ == 0 ? ::open(output_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                          : ::open(output_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return WrapFail("failed to open output file", Errno(errno));
    fd_ = fd;
    if (offset_ > 0 && progress_) progress_(offset_, total_);
    return Ok();
  }

  Status OnData(std::span<const char> data) override {
    const auto n = static_cast<int64_t>(data.size());
    // Checked before the write, so a chunk is taken whole or not at all. With a limit of 1000 and
    // nothing written, a chunk of 4096 is refused and reported as 4096 bytes got.
    if (limit_ > 0 && n > limit_ - offset_ - written_) {
      return Fail(Error(fmt::format("incomplete download: got {} bytes, expected {}", offset_ + written_ + n, limit_),
                        ErrLargerThanPackage));
    }
    if (!WriteAll(fd_, data.data(), data.size())) return WrapFail("failed to write to file", Errno(errno));
    written_ += static_cast<int64_t>(data.size());
    if (progress_) progress_(offset_ + written_, total_);
    return Ok();
  }

  // Can be called twice: fd_ is -1 after the first close, so the destructor does not close a
  // descriptor number that may have been reused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int64_t offset() const { return offset_; }
  int64_t written() const { return written_; }
  int64_t total() const { return total_; }

 private:
  std::string output_;
  int64_t offset_;
  int64_t total_;
  int64_t limit_;  // the manifest's size; 0 or less: none stated
  const ProgressCallback& progress_;
  std::function<Status(const HttpResponseHead&, int64_t&)> on_status_;
  int fd_ = -1;
  int64_t written_ = 0;
};

Result<uint64_t> FreeSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return WrapFail("failed to get free space", Errno(errno));
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

Result<std::string> FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Opening a stream need not set errno, so ENOENT stands in when it is 0.
  if (!in) return WrapFail("failed to open file for verification", Errno(errno ? errno : ENOENT));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return WrapFail("failed to calculate hash", Error("cannot set up SHA-256"));
  }
  std::vector<char> buf(DownloadBufferSize);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets eof and fail, yet gcount still counts its
    // bytes, which belong in the hash.
    if (in.gcount() > 0) EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    EVP_MD_CTX_free(md);
    return WrapFail("failed to calculate hash", Error("read error"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Stores the platform pointer itself, so the row it points at must outlive the downloader.
Downloader::Downloader(DownloaderOptions options)
    : ca_file_(std::move(options.ca_file)), platform_(options.platform), free_space_(std::move(options.free_space)),
      dataFolder_(std::move(options.data_folder)) {
  if (!free_space_) free_space_ = FreeSpace;
  if (dataFolder_.empty()) {
    auto folder = common::system::GetLocalDataFolder();
    dataFolder_ = folder ? *folder : fs::temp_directory_path().string();
  }
}

Downloader NewDownloader(DownloaderOptions options) { return Downloader(std::move(options)); }

std::string Downloader::GetDownloadedFilePath() const {
  return (fs::path(dataFolder_) / platform_->package_file).string();
}

Result<std::string> Downloader::Download(const Context& ctx, const VersionManifest* manifest,
                                         const ProgressCallback& progress) {
  if (manifest == nullptr) return Fail("manifest is nil");
  // The platform row holds pointers to members, so the same code reads the address, digest and
  // size of whichever package kind it describes.
  const std::string& url = manifest->*(platform_->url);
  const std::string& digest = manifest->*(platform_->sha256);
  if (url.empty()) return Failf("{} URL is empty", platform_->kind);
  // Only a package fetched over https, with a digest to check, is ever
  // installed: refuse anything else before a byte is written.
  if (!IsHttps(url)) return Failf("{} URL is not https: {}", platform_->kind, url);
  if (!IsHexDigest(digest)) {
    return Failf("{} SHA-256 in manifest is missing or malformed: {:?}", platform_->kind, digest);
  }

  std::string path = GetDownloadedFilePath();
  std::string partial = path + ".partial";
  PartialRecord record{url, manifest->Version, ToLowerAscii(digest), ""};

  int64_t offset = 0;
  std::error_code ec;
  if (fs::exists(partial, ec)) {
    auto saved = ReadRecord(RecordPath(partial));
    if (!saved || saved->url != record.url || saved->version != record.version || saved->sha256 != record.sha256) {
      Log("[Downloader] Discarding partial download of a different package");
      RemoveQuietly(partial);
      RemoveQuietly(RecordPath(partial));
    } else {
      // The saved validator is sent as If-Range, so a server whose file has changed can answer
      // with the whole new file.
      record.validator = saved->validator;
      auto size = fs::file_size(partial, ec);
      offset = ec ? 0 : static_cast<int64_t>(size);
      Logf("[Downloader] Found partial download: {} bytes already downloaded", offset);
    }
  }

  // Only the remainder needs room: 300000 bytes with 1000 already on disk need 299000. A manifest
  // size of 0 skips the check.
  if (const int64_t size = manifest->*(platform_->size); size > offset) {
    const auto needed = static_cast<uint64_t>(size - offset);
    auto free = free_space_(dataFolder_);
    if (!free) return Fail(free.error());
    if (*free < needed) {
      return Failf("not enough free space for the update: {} bytes needed, {} available in {}", needed, *free,
                   dataFolder_);
    }
  }

  Duration backoff = DownloadInitialBackoff;
  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= DownloadMaxRetries; ++attempt) {
    if (auto err = ctx.Err()) return Fail(*err);
    Logf("[Downloader] Download attempt {}/{} (offset: {} bytes)", attempt, DownloadMaxRetries, offset);
    AttemptResult r =
        downloadWithResume(ctx, url, partial, offset, manifest->*(platform_->size), progress, record);
    if (!r.error) {
      auto size = fs::file_size(partial, ec);
      Logf("[Downloader] Download completed: {} bytes", ec ? 0 : size);
      // The new bytes replace the package only once they are verified.
      auto st = VerifyDownload(partial, *manifest);
      // The record goes whether or not the check passed. A digest mismatch ends the download here
      // without a retry, and VerifyDownload has already deleted the bytes.
      RemoveQuietly(RecordPath(partial));
      if (!st) return Fail(st.error());
      RemoveQuietly(path);
      RemoveQuietly(RecordPath(path));  // left by earlier versions; never read
      fs::rename(partial, path, ec);
      if (ec) return WrapFail("failed to rename downloaded file", Error(ec.message()));
      return path;
    }
    // Nothing is removed on this path, so bytes already saved can be resumed by a later call.
    if (ctx.Done()) {
      Log("[Downloader] Download cancelled");
      return Fail(*ctx.Err());
    }
    Logf("[Downloader] Download attempt {} failed: {}", attempt, r.error->Message());
    last_error = r.error;
    if (fs::exists(partial, ec)) {
      // The offset is read from the file, since the attempt may have extended it, started it again
      // or deleted it.
      auto size = fs::file_size(partial, ec);
      offset = ec ? 0 : static_cast<int64_t>(size);
      double percent = r.total > 0 ? static_cast<double>(offset) / static_cast<double>(r.total) * 100 : 0;
      Logf("[Downloader] Updated offset for resume: {} bytes ({}%)", offset, FormatFixed(percent, 1));
    } else {
      offset = 0;
    }
    if (attempt < DownloadMaxRetries) {
      Logf("[Downloader] Waiting {} before retry...", FormatDuration(backoff));
      if (!ctx.Sleep(backoff)) return Fail(ctx.Err().value_or(ErrContextCanceled));
      // After the fourth pause of 16 s this gives 30, the cap on 32, but the fifth attempt is the
      // last and has no pause after it.
      backoff = std::min(backoff * 2, DownloadMaxBackoff);
    }
  }
  Logf("[Downloader] All {} attempts failed, removing partial file", DownloadMaxRetries);
  RemoveQuietly(partial);
  RemoveQuietly(RecordPath(partial));
  // Wrapping ErrDownloadFailed lets callers test for it with Is, while the text carries the last
  // attempt's cause. The loop ends normally only after failed attempts, so last_error is set.
  return Fail(Error(fmt::format("{}: {}", ErrDownloadFailed.Message(), last_error->Message()), ErrDownloadFailed));
}

Downloader::AttemptResult Downloader::downloadWithResume(const Context& ctx, const std::string& url,
                                                         const std::string& output, int64_t offset, int64_t expected,
                                                         const ProgressCallback& progress, PartialRecord& record) {
  HttpRequest request;
  request.url = url;
  request.ca_file = ca_file_;
  request.use_environment_proxy = false;
  request.allowed_schemes = "https";
  request.connect_timeout = DialTimeout;
  request.response_timeout = ResponseTimeout;
  request.read_timeout = ReadTimeout;
  if (offset > 0) {
    request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    if (!record.validator.empty()) request.headers.emplace_back("If-Range", record.validator);
    Logf("[Downloader] Requesting resume from byte {}", offset);
  }
  const bool ranged = offset > 0;
  const std::string record_path = RecordPath(output);

  auto on_status = [&](const HttpResponseHead& head, int64_t& at) -> Status {
    switch (head.status) {
      case 206: {
        auto start = ContentRangeStart(head.Header("content-range"));
        if (!ranged) {
          // Partial content nobody asked for is usable only from byte 0.
          if (!start || *start != 0) return Failf("server returned status {}: {}", head.status, head.status_text);
          break;
        }
        // Appending bytes that start anywhere else would leave a gap or an overlap in the file.
        if (!start || *start != at) {
          Logf("[Downloader] Server answered from another byte ({}) than asked ({}), starting from beginning",
               head.Header("content-range"), at);
          return Fail(ErrStartFresh);
        }
        Logf("[Downloader] Server supports resume, continuing from byte {}", at);
        // Returning here keeps the record as it is: the file still starts with bytes from the
        // answer whose validator it holds.
        return Ok();
      }
      case 200:
        if (at > 0) {
          Log("[Downloader] Server doesn't support resume, starting from beginning");
          RemoveQuietly(output);
          // This writes to the sink's offset_, which makes OnHead open the file from byte 0.
          at = 0;
        }
        break;
      case 416:
        // A complete partial file of 300000 bytes asks for "bytes=300000-", one past the last
        // byte, and can end up here.
        if (ranged) {
          Log("[Downloader] Range not satisfiable, starting fresh");
          return Fail(ErrStartFresh);
        }
        [[fallthrough]];
      default:
        return Failf("server returned status {}: {}", head.status, head.status_text);
    }
    // A fresh start: the partial file now belongs to this package and to
    // this answer's validator.
    std::string etag = head.Header("etag");
    // If-Range needs a strong validator, so a weak ETag, marked by W/, is passed over for
    // Last-Modified.
    record.validator = !etag.empty() && !etag.starts_with("W/") ? etag : head.Header("last-modified");
    if (auto st = WriteRecord(record_path, {record.url, record.version, record.sha256, record.validator, 0}); !st) {
      return WrapFail("failed to open output file", st.error());
    }
    return Ok();
  };

  FileSink sink(output, offset, expected, progress, on_status);
  auto failure = HttpGet(ctx, request, sink, DownloadBufferSize);
  sink.Close();
  AttemptResult r{sink.written(), sink.total(), std::nullopt};
  // This recurses once at most: ErrStartFresh comes only from a ranged request, and offset 0 sends
  // no range.
  if (failure && failure->kind == HttpFailure::kSink && failure->error.SameAs(ErrStartFresh)) {
    RemoveQuietly(output);
    RemoveQuietly(record_path);
    return downloadWithResume(ctx, url, output, 0, expected, progress, record);
  }
  if (failure && failure->kind == HttpFailure::kSink && failure->error.Is(ErrLargerThanPackage)) {
    Log("[Downloader] Answer larger than the package, removing partial file");
    RemoveQuietly(output);
    RemoveQuietly(record_path);
  }
  if (failure) {
    switch (failure->kind) {
      case HttpFailure::kContextEnded:
        r.error = failure->error;
        break;
      case HttpFailure::kReadTimeout:
        r.error = Error(fmt::format("read timeout: no data received for {}", FormatDuration(ReadTimeout)));
        break;
      case HttpFailure::kSink:
        r.error = failure->error;
        break;
      case HttpFailure::kBodyCut:
        r.error = Error::Wrap("failed to read response", failure->error);
        break;
      default:
        r.error = Error::Wrap(failure->after_head ? "failed to read response" : "connection failed", failure->error);
        break;
    }
    return r;
  }
  // The sink's offset is used instead of the argument, because a 200 answer resets it to 0.
  int64_t have = sink.offset() + sink.written();
  // A transfer can end without a failure and still be short. With no size from the server or the
  // manifest, total is 0 and the digest alone decides.
  if (sink.total() > 0 && have != sink.total()) {
    r.error = Error(fmt::format("incomplete download: got {} bytes, expected {}", have, sink.total()));
  }
  return r;
}

// A mismatch deletes the file and its record, but a file that cannot be read is reported and left
// alone.
Status Downloader::VerifyDownload(const std::string& path, const VersionManifest& manifest) {
  std::string expected = ToLowerAscii(manifest.*(platform_->sha256));
  if (expected.empty()) return Failf("{} SHA-256 in manifest is empty: the package cannot be verified", platform_->kind);
  auto actual = FileSHA256(path);
  if (!actual) return Fail(actual.error());
  if (*actual != expected) {
    RemoveQuietly(path);
    RemoveQuietly(RecordPath(path));
    return Failf("SHA256 mismatch: expected {}, got {}", expected, *actual);
  }
  return Ok();
}

Status Downloader::VerifyStoredPackage(const VersionManifest& trusted) {
  std::string path = GetDownloadedFilePath();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Failf("{} file not found: {}", platform_->kind, path);
  return VerifyDownload(path, trusted);
}

}  // namespace qv::service::updater
