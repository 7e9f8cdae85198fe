/*
 * Splits a server URL with libcurl's URL parser into the parts needed for dialing, and decides
 * from the host text alone whether the server is this machine. ParseServerAddress reads scheme,
 * host and port through GetPart, where a missing port is an expected error that selects a default.
 * IsLoopbackHost resolves no names, so its answer needs no network.
 */
#include "grpc/address.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "base/format.h"

namespace qv::grpc {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

Result<std::string> GetPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(url, part, &raw, 0);
  // Ownership is taken before the result check, so the string libcurl allocated is freed on either
  // return; on success the copy is made first.
  CurlString owned(raw);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return std::string(raw);
}

bool IsLoopbackHost(const std::string& host) {
  if (ToLowerAscii(host) == "localhost") return true;
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Result<ServerAddress> ParseServerAddress(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return Fail("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failf("parse \"{}\": {}", text, curl_url_strerror(rc));

  ServerAddress out;
  auto scheme = GetPart(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return WrapFail(fmt::format("parse \"{}\"", text), scheme.error());
  out.scheme = ToLowerAscii(*scheme);
  auto host = GetPart(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Failf("parse \"{}\": no host", text);
  out.host = *host;
  out.tls = out.scheme == "https";
  auto port = GetPart(handle.get(), CURLUPART_PORT);
  out.port = port ? *port : (out.tls ? "443" : "80");
  out.loopback = IsLoopbackHost(out.host);
  return out;
}

}  // namespace qv::grpc
