// A local REST server for tests: plain HTTP or HTTPS (a test CA made at
// start) on 127.0.0.1, canned answers per method and path, and a record of
// every request as it arrived (method, target with query, headers, body).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

class RestServer {
 public:
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";  // empty: no Content-Type
    std::string body = "{}";
    // Extra header fields, in order (a second Content-Type among them).
    std::vector<std::pair<std::string, std::string>> headers;
    // Announce the whole body but close the connection after this many bytes.
    std::optional<std::size_t> cut_after;
  };

  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // decoded path
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A multipart form's parts (name, content), in order; its body stays
    // empty.
    std::vector<std::pair<std::string, std::string>> form;

    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
  };

  explicit RestServer(bool tls = false);
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
  std::string BaseURL() const;
  int Port() const;
  // The test CA (PEM file); empty for plain HTTP.
  std::string CAFile() const;

  // The answer to `method` on the raw target path (without query); others
  // get the default reply.
  void SetReply(const std::string& method, const std::string& path, Reply reply);
  // The answer to `method` on every raw target path that matches the regular
  // expression `path_pattern` whole, when no exact path answers; the first
  // pattern set that matches wins.
  void SetPatternReply(const std::string& method, const std::string& path_pattern, Reply reply);
  void SetDefaultReply(Reply reply);

  std::vector<Request> Requests() const;
  void ClearRequests();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
