/*
 * Uploads a zipped report to the app server as a multipart POST through libcurl, and sends
 * automatic crash reports over the same path. SendAutoCrashReport asks the crash hooks for new
 * dumps, gathers a report, hands it to SendFeedbackReport and marks the dumps as sent only once
 * the upload has succeeded. SendFeedbackReport loads the settings on each call to find the
 * address, and holds mu_ from there until the server has answered. Failures come back wrapped with
 * the name of the step that failed.
 */
#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "common/report/report.h"

namespace qv::common::report {
namespace {

namespace fs = std::filesystem;

// libcurl's global setup belongs before the first handle is made. call_once makes threads that
// arrive together wait until the one that runs it has finished.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver the answer in several pieces, none of them zero-terminated, so each is
// appended by length. Returning any other number than size * count would make libcurl abort the
// transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
// numbers below 0x20. "ab\n" gives true at 0x0a, and an empty string gives false.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Owns the libcurl objects of one request, so every early return frees what was built so far;
// members not yet set are null, which the free calls accept. It must not be copied, since both
// copies would free the same pointers.
struct CurlHandles {
  CURL* curl = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    curl_slist_free_all(headers);
    curl_mime_free(mime);
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

// Drops one trailing slash, so "host" and "host/" both give "host/api/v0/feedback".
std::string FeedbackURL(std::string_view app_url) {
  std::string base(app_url);
  if (base.ends_with('/')) base.pop_back();
  return base + "/api/v0/feedback";
}

// The lock is held during the transfer too, so a second caller waits for the first one's answer or
// timeout.
Status FeedbackReporter::SendFeedbackReport(const FeedbackReport& report, std::string_view account_key) {
  std::lock_guard lock(mu_);

  // 1-2. The address.
  auto settings = options_.load_settings();
  if (!settings) return WrapFail("failed to get settings", settings.error());
  std::string url = FeedbackURL(settings->app_url);

  // 3. The archive, whole, in memory.
  auto bytes = ReadFile(report.ZipPath);
  if (!bytes) return WrapFail("failed to open zip file", bytes.error());

  // The key becomes a header line: a line break in it must not add headers.
  if (HasControl(account_key)) return WrapFail("failed to create request", Error("account key holds a control character"));

  // 4-5. The request with its one-file form.
  InitCurlOnce();
  CurlHandles h;
  h.curl = curl_easy_init();
  if (h.curl == nullptr) return WrapFail("failed to create request", Error("cannot create HTTP client"));
  h.mime = curl_mime_init(h.curl);
  curl_mimepart* part = h.mime ? curl_mime_addpart(h.mime) : nullptr;
  // Only the last path component is sent: "/tmp/x/report.zip" goes out as "report.zip", without
  // the local folder.
  std::string filename = fs::path(report.ZipPath).filename().string();
  if (part == nullptr || curl_mime_name(part, "file") != CURLE_OK || curl_mime_filename(part, filename.c_str()) != CURLE_OK ||
      curl_mime_type(part, "application/octet-stream") != CURLE_OK) {
    return WrapFail("failed to create form file", Error("cannot build multipart form"));
  }
  // The explicit length keeps zero bytes in the archive from ending it early. libcurl copies the
  // data, so the archive is in memory twice during the upload.
  if (curl_mime_data(part, bytes->data(), bytes->size()) != CURLE_OK) {
    return WrapFail("failed to write file to form", Error("cannot copy archive into form"));
  }
  // With an empty key the request goes out with no Authorization header at all. curl_slist_append
  // copies the line, so the formatted temporary may end here.
  if (!account_key.empty()) {
    h.headers = curl_slist_append(h.headers, fmt::format("Authorization: Bearer {}", account_key).c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  h.headers = curl_slist_append(h.headers, "Expect:");

  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  // The address comes from the settings, so other schemes, such as file, are ruled out here.
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.curl, CURLOPT_MIMEPOST, h.mime);
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
  // curl_easy_setopt is variadic and reads a long for this option, hence the cast. The limit
  // covers the whole transfer, connecting included, and 0 would mean no limit.
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.send_timeout.count()));
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  // A hanging name lookup is abandoned at the limit rather than waited for
  // when the handle is cleaned up.
  curl_easy_setopt(h.curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, errbuf);

  // 6. Send.
  CURLcode rc = curl_easy_perform(h.curl);
  if (rc != CURLE_OK) {
    // errbuf starts zeroed, so an empty first byte means libcurl left no detailed message and the
    // general text for the code is used.
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return WrapFail("failed to send request", Error(fmt::format("Post {:?}: {}", url, why)));
  }

  // 7. The answer.
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error such as 500 still gives CURLE_OK above, so the status decides here. Redirects
  // are not followed, so a 302 is a failure as well, reported with the server's own text.
  if (status == 200 || status == 201 || status == 202) return Ok();
  return Failf("server returned status {}: {}", status, body);
}

namespace {

// Hooks that never have anything to report: SendAutoCrashReport then returns false at its first
// check.
class NoDumps : public CrashReportHooks {
 public:
  Result<bool> HasNewCrashReports() override { return false; }
  Result<std::vector<std::string>> GetNewCrashReportFiles() override { return std::vector<std::string>{}; }
  Status MarkCrashReportsAsSent() override { return Ok(); }
};

}  // namespace

std::shared_ptr<CrashReportHooks> NoCrashReports() { return std::make_shared<NoDumps>(); }

// True means a report was sent, false that there was nothing to send. crash_hooks must be set, as
// it is dereferenced untested.
Result<bool> FeedbackReporter::SendAutoCrashReport(int64_t account_id, std::string_view account_key) {
  auto& hooks = *options_.crash_hooks;
  auto has = hooks.HasNewCrashReports();
  if (!has) return WrapFail("failed to check for new crash reports", has.error());
  if (!*has) {
    Log("[CrashReporter] No new crash reports found");
    return false;
  }
  auto files = hooks.GetNewCrashReportFiles();
  if (!files) return WrapFail("failed to get new crash report files", files.error());
  Logf("[CrashReporter] Found {} new crash report(s), sending automatic report", files->size());

  auto report = GatherFeedbackReport(
      account_id, fmt::format("Automatic crash report (detected {} new crash dump(s) on startup)", files->size()));
  if (!report) return WrapFail("failed to gather crash report", report.error());
  Logf("[CrashReporter] Crash report gathered: {} (size: {} bytes)", report->ZipPath, report->ZipSize);

  if (auto st = SendFeedbackReport(*report, account_key); !st) return WrapFail("failed to send crash report", st.error());
  Log("[CrashReporter] Crash report sent successfully");

  // The report has already reached the server, so a failure to mark it is only logged and the call
  // still returns true.
  if (auto st = hooks.MarkCrashReportsAsSent(); !st) {
    Logf("[CrashReporter] Warning: failed to mark crash reports as sent: {}", st.error().Message());
  }
  return true;
}

}  // namespace qv::common::report
