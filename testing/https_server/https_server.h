// A local HTTPS server for tests.
//
// It listens on 127.0.0.1 (a free port) with a certificate from a test CA
// made at start; clients trust it through CAFile(). Routes answer GET:
//  - ServeFile: a file whose answers follow a script, one Reply per request
//    (the last reply repeats): ranges honoured, ignored (200 with the whole
//    file), answered from the wrong byte or refused with 416; the body cut
//    (connection closed) or stalled (until ReleaseStalls) after some bytes;
//    no stated length; a fixed status; an overlong or endless body. The file's ETag changes with its body,
//    and an If-Range that no longer matches gets the whole file.
//  - ServeText: a fixed body with a fixed status (a manifest, a 500).
//  - Redirect: a 302 to any address.
// Every request is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

class HttpsServer {
 public:
  enum class RangeMode {
    kHonour,      // 206 from the asked byte
    kIgnore,      // 200 with the whole file
    kWrongStart,  // 206 that starts at byte 0 whatever was asked
    kRefuse,      // 416
  };

  struct Reply {
    RangeMode range = RangeMode::kHonour;
    std::optional<std::size_t> cut_after;    // body bytes sent before the connection is closed
    std::optional<std::size_t> stall_after;  // body bytes sent before the body stalls
    bool no_length = false;                  // no Content-Length: the body ends with the connection
    int status = 0;                          // non-zero: this status and an empty body
    bool honour_if_range = true;
    // Answer 206 from this byte even to a request without a range.
    std::optional<std::size_t> unasked_range_from;
    // Answer 200 with this Content-Length and the file repeated for as long
    // as the client reads (a server that lies about or has no end).
    std::optional<std::uint64_t> claimed_length;
    bool endless = false;  // no Content-Length, the file repeated without end
  };

  struct RequestRecord {
    std::string path;
    std::string range;     // the Range header, empty when absent
    std::string if_range;  // the If-Range header, empty when absent
  };

  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string BaseURL() const;
  std::string URL(const std::string& path) const { return BaseURL() + path; }
  // The test CA certificate (PEM file in a temporary folder).
  std::string CAFile() const;

  void ServeFile(const std::string& path, std::string body, std::vector<Reply> replies = {});
  // New content (and ETag) for a served file; the reply script continues.
  void SetFileBody(const std::string& path, std::string body);
  void SetReplies(const std::string& path, std::vector<Reply> replies);
  void ServeText(const std::string& path, std::string body, int status = 200,
                 std::string content_type = "application/json");
  void Redirect(const std::string& path, std::string location);

  // Lets every stalled body finish.
  void ReleaseStalls();

  std::vector<RequestRecord> Requests() const;
  int RequestCount(const std::string& path) const;
  // The ETag of a served file's current body.
  std::string ETag(const std::string& path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
