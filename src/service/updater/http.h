// One HTTP/1.1 GET through libcurl, for the manifest check and the package
// download.
//
// The caller's Context ends the transfer (looked at between reads, at least
// once a second while the connection is silent); so do the response and
// read limits, measured on the context's clock. Redirects are followed (at
// most 10) only to the schemes allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/updater/context.h"

namespace qv::service::updater {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Proxies named by the environment (http_proxy, https_proxy, no_proxy);
  // otherwise connections go direct.
  bool use_environment_proxy = true;
  // Trust store file (PEM); empty for the system's.
  std::string ca_file;
  // Schemes the address and every redirect may use, curl's notation.
  std::string allowed_schemes = "https";
  Duration connect_timeout = std::chrono::seconds(30);
  // Whole request (connection, headers and body).
  std::optional<Duration> overall_timeout;
  // From the request to the response headers.
  std::optional<Duration> response_timeout;
  // Longest silence while the body is read.
  std::optional<Duration> read_timeout;
};

struct HttpResponseHead {
  long status = 0;
  std::string status_text;  // "404 Not Found"
  // Content-Length of the final response; -1 when none was stated.
  int64_t content_length = -1;
  // Header names in lower case; the last value of a repeated header.
  std::map<std::string, std::string> headers;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// What went wrong with a transfer.
enum class HttpFailure {
  kTransport,        // no connection, TLS, redirect refused, connection lost
  kContextEnded,     // the caller's context ended (cause: its error)
  kOverallTimeout,   // overall_timeout passed
  kResponseTimeout,  // no response headers within response_timeout
  kReadTimeout,      // read_timeout passed without data
  kSink,             // the head or data handler refused (cause: its error)
  kBodyCut,          // the connection ended before the stated length
};

struct HttpError {
  HttpFailure kind;
  Error error;
  // Whether the final response's head had arrived.
  bool after_head = false;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // The final response's head, once, before any body bytes.
  virtual Status OnHead(const HttpResponseHead& head) = 0;
  virtual Status OnData(std::span<const char> data) = 0;
};

// Runs the request; the body goes to `handler`. Buffer reads of up to
// `buffer_size` bytes.
std::optional<HttpError> HttpGet(const Context& ctx, const HttpRequest& request, HttpHandler& handler,
                                 std::size_t buffer_size = 65536);

}  // namespace qv::service::updater
