#include "service/stall_detector/tcp_connect.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv::service::stall_detector {
namespace {

// Only what a host (name, IPv4 or bracketed IPv6 literal) and a port can
// contain, so that the text can only ever name an address.
bool PlausibleHostPort(const std::string& host_port) {
  if (host_port.empty() || host_port.front() == ':' || host_port.back() == ':') return false;
  return std::all_of(host_port.begin(), host_port.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
  });
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

Status TcpConnect(const std::string& host_port, Duration timeout, std::stop_token stop) {
  if (!PlausibleHostPort(host_port)) return Failf("dial tcp {}: invalid address", host_port);
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail("dial tcp: cannot initialise the connection");

  const std::string url = "http://" + host_port + "/";
  const long timeout_ms = static_cast<long>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
  // A name lookup runs on a resolver thread that cannot be interrupted; on a
  // dead DNS server it takes glibc's own 10-30 s. Cleaning up the handle
  // would wait for it, past the limit and past Stop, so the thread is left
  // to finish on its own instead.
  curl_easy_setopt(easy.get(), CURLOPT_QUICK_EXIT, 1L);
  curl_multi_add_handle(multi.get(), easy.get());

  CURLcode result = CURLE_OK;
  bool done = false;
  bool cancelled = false;
  {
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    while (!done) {
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), easy.get());
  if (cancelled) return Failf("dial tcp {}: operation was canceled", host_port);
  if (!done) return Failf("dial tcp {}: connection did not complete", host_port);
  if (result != CURLE_OK) return Failf("dial tcp {}: {}", host_port, curl_easy_strerror(result));
  return Ok();
}

}  // namespace qv::service::stall_detector
