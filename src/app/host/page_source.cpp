#include "app/host/page_source.h"

#include <httplib.h>

#include <fmt/format.h>

#include "base/log.h"

namespace qv::app::host {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> FilePathOf(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  size_t end = target.find_first_of("?#");
  std::string_view raw = target.substr(0, end);
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return std::nullopt;
      path.push_back(c);
      i += 2;
    } else {
      path.push_back(raw[i]);
    }
  }
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) return std::string("index.html");
  // No parent-folder steps, whatever the lookup behind it does with them.
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                               : slash - start);
    if (part == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

PageSource EmbeddedPageSource(PageFileFinder finder) {
  return [finder = std::move(finder)](const PageRequest& request) {
    PageResponse response;
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
      response.mime = "text/plain; charset=utf-8";
      response.body = "method not allowed";
      return response;
    }
    auto path = FilePathOf(request.target);
    std::optional<PageFile> file;
    if (path && finder) file = finder(*path);
    if (!file) {
      response.status = 404;
      response.mime = "text/plain; charset=utf-8";
      response.body = "not found";
      return response;
    }
    response.mime = std::string(file->mime);
    response.body.assign(reinterpret_cast<const char*>(file->data.data()), file->data.size());
    return response;
  };
}

PageSource DevServerPageSource(std::string base_url) {
  // "http://host:port/base" -> client of host:port, base path "/base".
  std::string scheme_host = base_url;
  std::string base_path;
  if (size_t scheme = base_url.find("://"); scheme != std::string::npos) {
    size_t slash = base_url.find('/', scheme + 3);
    if (slash != std::string::npos) {
      scheme_host = base_url.substr(0, slash);
      base_path = base_url.substr(slash);
    }
  }
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  return [scheme_host, base_path](const PageRequest& request) {
    PageResponse response;
    httplib::Client client(scheme_host);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(30, 0);
    std::string target = base_path + request.target;
    auto result = client.Get(target.c_str());
    if (!result) {
      response.status = 502;
      response.mime = "text/plain; charset=utf-8";
      response.body = fmt::format("development page server unreachable: {}", httplib::to_string(result.error()));
      return response;
    }
    response.status = result->status;
    response.mime = result->get_header_value("Content-Type");
    response.body = result->body;
    return response;
  };
}

}  // namespace qv::app::host
