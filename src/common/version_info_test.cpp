/*
 * Checks record decoding from both ends: the record built into the program must yield real values,
 * and literal records show what happens to bad or partial text.
 */
#include "common/version_info.h"

#include <regex>

#include <gtest/gtest.h>

namespace qv::common {
namespace {

TEST(VersionInfo, BuiltInRecordDecodes) {
  std::string_view record = BuiltInVersionRecord();
  ASSERT_TRUE(record.ends_with("}\r\n"));
  VersionInfo v = GetVersionInfo();
  EXPECT_EQ(v.component, "quorvane");
  EXPECT_FALSE(v.version.empty());
  EXPECT_TRUE(std::regex_match(v.changeset, std::regex("[0-9a-f]{40}"))) << v.changeset;
  EXPECT_TRUE(std::regex_match(v.build_date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << v.build_date;
  EXPECT_EQ(v.package_version, v.msi_version);
  EXPECT_GT(v.msi_version, 0);
  EXPECT_EQ(v.dmg_version, 0);
}

TEST(VersionInfo, UndecodableRecordGivesNone) {
  VersionInfo none{"none", "quorvane", "none", "none", 0, 0, 0, 0};
  // One field of the wrong JSON type spoils the whole record: the number 5 as version gives the
  // same fallback as text that is not JSON.
  EXPECT_EQ(ParseVersionInfo("{\"version\": 5}"), none);
  EXPECT_EQ(ParseVersionInfo("not json"), none);
  VersionInfo ok = ParseVersionInfo(
      "{\"build_date\":\"2026-01-02T03:04:05\",\"changeset\":\"abc\",\"component\":\"quorvane\","
      "\"version\":\"main\",\"msi_version\":102}\r\n");
  // The record has no dmg or deb number, so both stay 0, while package_version takes 102 from
  // msi_version.
  EXPECT_EQ(ok, (VersionInfo{"main", "quorvane", "2026-01-02T03:04:05", "abc", 102, 0, 0, 102}));
}

}  // namespace
}  // namespace qv::common
