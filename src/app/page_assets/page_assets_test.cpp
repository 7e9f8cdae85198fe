/*
 * Checks the embedded page files as a set: the index must refer only to files that are present,
 * and each file must be found under its own path. Paths in the table have no leading slash, while
 * references in the HTML do.
 */
#include "app/page_assets/page_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace qv::app::page_assets {
namespace {

std::string Text(const Asset& a) {
  return std::string(reinterpret_cast<const char*>(a.data.data()), a.data.size());
}

TEST(PageAssets, IndexReferencesOnlyEmbeddedFilesByRootPath) {
  const Asset* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  const std::string html = Text(*index);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  // Every script and style sheet is referenced from the root, and is there.
  std::regex ref(R"re((src|href)="(/[^"]*)")re");
  int scripts = 0, styles = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    // Group 2 is the quoted path; dropping its slash turns "/assets/x.js" into the table's form
    // "assets/x.js".
    const std::string path = (*it)[2].str().substr(1);
    const Asset* a = Find(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_FALSE(a->data.empty()) << path;
    // Only the start is compared, so a charset suffix does not matter.
    if (a->mime.starts_with("text/javascript")) ++scripts;
    if (a->mime.starts_with("text/css")) ++styles;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(PageAssets, CarriesFontsAndLogoWithTheirTypes) {
  int fonts = 0, logos = 0;
  for (const Asset& a : All()) {
    EXPECT_FALSE(a.path.starts_with("/")) << a.path;
    ASSERT_FALSE(a.data.empty()) << a.path;
    if (a.mime == "font/woff2") {
      ++fonts;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data.data()), 4), "wOF2") << a.path;
    }
    if (a.mime == "image/svg+xml") {
      ++logos;
      EXPECT_NE(Text(a).find("<svg"), std::string::npos);
    }
    // Comparing addresses also rules out duplicate paths, since Find returns the first match.
    EXPECT_EQ(Find(a.path), &a);
  }
  EXPECT_GE(fonts, 3);
  EXPECT_EQ(logos, 1);
}

// Lookup is by exact text: nothing is normalised, so a leading slash or ".." never matches.
TEST(PageAssets, UnknownOrRootedPathsAreAbsent) {
  EXPECT_EQ(Find(""), nullptr);
  EXPECT_EQ(Find("/index.html"), nullptr);
  EXPECT_EQ(Find("assets/none.js"), nullptr);
  EXPECT_EQ(Find("../index.html"), nullptr);
}

}  // namespace
}  // namespace qv::app::page_assets
