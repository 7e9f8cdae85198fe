#include "app/host/page_source.h"

#include <map>

#include <gtest/gtest.h>

namespace qv::app::host {
namespace {

TEST(PageSourceTest, FilePathOfRequestTargets) {
  struct Case {
    const char* target;
    std::optional<std::string> path;
  } cases[] = {
      {"/", "index.html"},
      {"/?mode=main&token=x", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets/a%20b.css#x", "assets/a b.css"},
      {"//assets/x.js", "assets/x.js"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/%2e%2e/x", std::nullopt},
      {"/a/%00", std::nullopt},
      {"/a%2", std::nullopt},
      {"relative", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FilePathOf(c.target), c.path) << c.target;
}

TEST(PageSourceTest, EmbeddedSourceServesOnlyBuiltInFiles) {
  static const unsigned char kIndex[] = {'<', 'p', '>'};
  PageSource source = EmbeddedPageSource([](std::string_view path) -> std::optional<PageFile> {
    if (path == "index.html") return PageFile{"text/html; charset=utf-8", kIndex};
    return std::nullopt;
  });
  PageResponse index = source({"GET", "/?mode=panel"});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.mime, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<p>");
  EXPECT_EQ(source({"GET", "/missing.js"}).status, 404);
  EXPECT_EQ(source({"GET", "/../index.html"}).status, 404);
  EXPECT_EQ(source({"POST", "/"}).status, 405);
}

}  // namespace
}  // namespace qv::app::host
