// The default sender: one libcurl easy handle per request.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "rest/runtime.h"

namespace qv::rest {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  std::shared_ptr<HttpResponse> rsp = std::make_shared<HttpResponse>();
  std::string body;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue): start over.
    t->rsp = std::make_shared<HttpResponse>();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      t->rsp->Status = std::string(rest);
      t->rsp->StatusCode = std::atoi(std::string(rest.substr(0, 3)).c_str());
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->rsp->Headers.Add(line.substr(0, colon), std::string(value));
  }
  return size * n;
}

std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (dltotal > 0 && static_cast<std::uint64_t>(dltotal) > t->max_body) {
    t->too_large = true;
    return 1;
  }
  return t->ctx->Err() ? 0 : 1;
}

class CurlDoer : public HttpRequestDoer {
 public:
  explicit CurlDoer(CurlDoerOptions options) : options_(std::move(options)) { GlobalInit(); }

  Result<std::shared_ptr<HttpResponse>> Do(HttpRequest& req) override {
    if (auto st = req.Ctx.Err(); !st) return WrapFail(fmt::format("{} \"{}\"", Verb(req), RedactURL(req.URL)), st.error());
    auto url = ParseURL(req.URL);
    if (!url) return Fail(url.error());
    if (url->Scheme != "http" && url->Scheme != "https") {
      return Failf("{} \"{}\": unsupported protocol scheme \"{}\"", Verb(req), RedactURL(req.URL), url->Scheme);
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Fail("curl: cannot create a handle");
    Transfer t;
    t.ctx = &req.Ctx;
    t.max_body = options_.max_body_bytes;
    curl_slist* headers = nullptr;
    bool has_content_type = false;
    for (const auto& [k, v] : req.Headers.Fields()) {
      if (k.size() == 12 && std::equal(k.begin(), k.end(), "content-type", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          })) {
        has_content_type = true;
      }
      // "Name;" sends a header with an empty value.
      const std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
    // curl adds its own defaults unless told not to.
    headers = curl_slist_append(headers, "Expect:");
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (req.Method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (req.Body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body->data());
    } else if (req.Method != "GET" && req.Method != "HEAD") {
      // A method without a body sends no body and no Content-Type.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    if (auto deadline = req.Ctx.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    const std::string where = fmt::format("{} \"{}\"", Verb(req), RedactURL(req.URL));
    if (t.too_large) {
      return Failf("{}: http: response body larger than {} bytes", where, options_.max_body_bytes);
    }
    if (rc != CURLE_OK) {
      if (auto st = req.Ctx.Err(); !st) return WrapFail(where, st.error());
      if (rc == CURLE_OPERATION_TIMEDOUT && req.Ctx.Deadline()) {
        return WrapFail(where, Context::DeadlineExceeded());
      }
      return Failf("{}: {}", where, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }
    t.rsp->SetBody(std::move(t.body));
    return t.rsp;
  }

 private:
  static std::string Verb(const HttpRequest& req) {
    std::string v = req.Method.empty() ? "Get" : req.Method.substr(0, 1);
    for (std::size_t i = 1; i < req.Method.size(); ++i) {
      v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(req.Method[i]))));
    }
    return v;
  }

  CurlDoerOptions options_;
};

}  // namespace

std::shared_ptr<HttpRequestDoer> NewCurlDoer(CurlDoerOptions options) {
  return std::make_shared<CurlDoer>(std::move(options));
}

}  // namespace qv::rest
