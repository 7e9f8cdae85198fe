#pragma once

// The page's files (index.html, the script bundle, the style sheet, the fonts
// and the logo), built from frontend/ and embedded into the program at build
// time. The program never reads them from disk or network at run time.

#include <span>
#include <string_view>

namespace qv::app::page_assets {

struct Asset {
  std::string_view path;  // relative to the page's root: "index.html", "assets/x.js"
  std::string_view mime;  // Content-Type to serve it with
  std::span<const unsigned char> data;
};

// The file at `path` ("index.html", "assets/x.js"; no leading slash), or
// nullptr when the page has no such file.
const Asset* Find(std::string_view path);

// Every file of the page.
std::span<const Asset> All();

}  // namespace qv::app::page_assets
