/*
 * Performs one blocking HTTP GET with a libcurl easy handle and passes the response to the
 * caller's handler. HttpGet keeps the state of the request in a Transfer on its stack, and curl
 * hands that object to three callbacks: header lines build the head, body chunks deliver the head
 * once and then the data, and progress calls enforce the context and the time limits. A callback
 * that stops the transfer records its reason in the Transfer first, because curl's own result code
 * would only say that a callback aborted.
 */
#include "service/updater/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"

namespace qv::service::updater {
namespace {

void InitCurlOnce() {
  // Global initialisation is not thread-safe in every libcurl build, so concurrent first requests
  // have to be serialised here.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips line endings only at the back, since curl passes each header line with its terminator: "
// close\r\n" becomes "close".
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

struct Transfer {
  const Context* ctx = nullptr;
  const HttpRequest* request = nullptr;
  HttpHandler* handler = nullptr;
  CURL* curl = nullptr;

  // Set once before the transfer, so overall_timeout and response_timeout also count the time
  // spent on redirects.
  Duration start{};
  // Moved forward when a header block ends and on each body chunk; read_timeout is measured from
  // here.
  Duration last_activity{};
  bool headers_done = false;  // the current response's header block has ended
  bool head_delivered = false;
  HttpResponseHead head;
  std::optional<HttpError> failure;

  Duration Now() const { return ctx->clock().Monotonic(); }

  // Sets head_delivered before calling the handler, so a head that the handler refuses still
  // counts as delivered and is not offered again. The length stays -1 when curl knows none.
  Status DeliverHead() {
    head_delivered = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    head.content_length = length;
    return handler->OnHead(head);
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (the first, or one after a redirect).
    t->head = HttpResponseHead{};
    t->headers_done = false;
    std::string status_line = Trim(line);
    // "HTTP/1.1 404 Not Found" gives the text "404 Not Found", and atol stops at the space, giving
    // 404. A line without a space gives an empty text and status 0.
    auto space = status_line.find(' ');
    t->head.status_text = space == std::string::npos ? std::string() : Trim(status_line.substr(space + 1));
    t->head.status = std::atol(t->head.status_text.c_str());
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
    t->last_activity = t->Now();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    t->head.headers[name] = Trim(line.substr(colon + 1));
  }
  return size * count;
}

size_t OnWrite(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  // The head waits for the first body bytes because a finished header block may belong to a
  // redirect, whose body curl discards when following it.
  if (!t->head_delivered) {
    if (auto st = t->DeliverHead(); !st) {
      t->failure = HttpError{HttpFailure::kSink, st.error(), true};
      return CURL_WRITEFUNC_ERROR;
    }
  }
  t->last_activity = t->Now();
  if (auto st = t->handler->OnData(std::span<const char>(data, n)); !st) {
    t->failure = HttpError{HttpFailure::kSink, st.error(), true};
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Curl calls this often during a transfer and about once a second when idle, so a limit may be
// noticed slightly late. A nonzero return aborts. If several limits have passed, the first check
// below decides the reported failure.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  const HttpRequest& r = *t->request;
  if (auto err = t->ctx->Err()) {
    t->failure = HttpError{HttpFailure::kContextEnded, *err, t->head_delivered};
    return 1;
  }
  Duration now = t->Now();
  if (r.overall_timeout && now - t->start >= *r.overall_timeout) {
    t->failure = HttpError{HttpFailure::kOverallTimeout,
                           Error(fmt::format("request timed out after {}", FormatDuration(*r.overall_timeout))),
                           t->head_delivered};
    return 1;
  }
  if (!t->headers_done && r.response_timeout && now - t->start >= *r.response_timeout) {
    t->failure = HttpError{HttpFailure::kResponseTimeout, Error("timeout awaiting response headers"), false};
    return 1;
  }
  if (t->headers_done && r.read_timeout && now - t->last_activity >= *r.read_timeout) {
    t->failure = HttpError{HttpFailure::kReadTimeout,
                           Error(fmt::format("no data received for {}", FormatDuration(*r.read_timeout))), true};
    return 1;
  }
  return 0;
}

}  // namespace

// An HTTP error status such as 404 is not a failure here: the result is empty and the handler must
// look at head.status.
std::optional<HttpError> HttpGet(const Context& ctx, const HttpRequest& request, HttpHandler& handler,
                                 std::size_t buffer_size) {
  if (auto err = ctx.Err()) return HttpError{HttpFailure::kContextEnded, *err, false};
  InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return HttpError{HttpFailure::kTransport, Error("cannot create HTTP client"), false};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }

  Transfer t;
  t.ctx = &ctx;
  t.request = &request;
  t.handler = &handler;
  t.curl = curl;
  // Now() reads the clock through ctx, so ctx must be assigned before this.
  t.start = t.Now();
  t.last_activity = t.start;

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The second list covers redirects: with "https", a redirect to plain http makes curl fail,
  // which is reported as kTransport.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allowed_schemes.c_str());
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.allowed_schemes.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Curl enforces this limit itself, so its expiry comes back as kTransport with curl's message,
  // not as one of the timeout kinds.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.connect_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(buffer_size));
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  // An empty proxy also turns off the environment's proxy variables.
  if (!request.use_environment_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Without this curl never calls OnProgress, and neither the context nor the three optional
  // timeouts could end the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(curl);
  std::optional<HttpError> result;
  if (t.failure) {
    result = std::move(t.failure);
  } else if (rc == CURLE_OK) {
    // A response without a body, such as 204, never reaches OnWrite, so its head is delivered
    // here.
    if (!t.head_delivered) {
      if (auto st = t.DeliverHead(); !st) result = HttpError{HttpFailure::kSink, st.error(), true};
    }
  } else {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // If 1000 bytes were stated and the connection closed after 400, curl reports a partial file.
    HttpFailure kind = rc == CURLE_PARTIAL_FILE ? HttpFailure::kBodyCut : HttpFailure::kTransport;
    result = HttpError{kind, Error(why), t.head_delivered};
  }
  // Curl refers to this list without copying it, so it must live until the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace qv::service::updater
