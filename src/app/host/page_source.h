// Where the page's files come from: the copy built into the program, or, in
// development, a page server on loopback that requests are forwarded to.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::app::host {

struct PageRequest {
  std::string method = "GET";
  std::string target;  // path with query, e.g. "/?mode=main" or "/assets/a.js"
};

struct PageResponse {
  int status = 200;
  std::string mime;
  std::string body;
};

using PageSource = std::function<PageResponse(const PageRequest&)>;

// One built-in file.
struct PageFile {
  std::string_view mime;
  std::span<const unsigned char> data;
};
// Looks a file up by its path without leading slash ("index.html",
// "assets/x.js"); none when absent.
using PageFileFinder = std::function<std::optional<PageFile>(std::string_view path)>;

// The path of a request target as a file name: no query or fragment, no
// leading slash, percent-escapes decoded; "/" is "index.html". None for a
// target that is not a plain absolute path or that names a parent folder.
std::optional<std::string> FilePathOf(std::string_view target);

// Serves the built-in files; anything else is 404.
PageSource EmbeddedPageSource(PageFileFinder finder);

// A reverse proxy to the development page server at `base_url`
// ("http://127.0.0.1:9245"): each request goes to that server with the
// server's base path joined in front of the request's path.
PageSource DevServerPageSource(std::string base_url);

}  // namespace qv::app::host
