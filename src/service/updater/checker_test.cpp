/*
 * Tests manifest decoding, package number parsing and the update check built on them. The
 * ManifestTest cases work on text alone, while the CheckerTest cases put a manifest on a test
 * HTTPS server and run a real Checker against it. Many expectations compare error and log texts,
 * so a change of wording or of the wrapping order in the checker shows up here.
 */
#include "service/updater/checker.h"

#include "base/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/clock/fake_clock.h"
#include "testing/https_server/https_server.h"
#include "testing/log_capture/log_capture.h"

namespace qv::service::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The package number is what the checker compares; the version text is carried along and has no
// say in the result.
common::VersionInfo Running(int64_t package_version, std::string version = "1.2.3") {
  common::VersionInfo info;
  info.version = std::move(version);
  info.msi_version = package_version;
  info.package_version = package_version;
  return info;
}

// Fills the Windows and Linux fields of one manifest with different values, so that a row reading
// the other's field would be noticed. The key "Unknown" must not make decoding fail.
TEST(ManifestTest, DecodesBothPlatformRows) {
  auto m = DecodeManifest(R"({"version":"2.0.0","build_date":"2026-12-01","changeset":"abc",
    "msi_version":"20000","msi_url":"https://h/q.msi","msi_size":10,"msi_sha256":"AA",
    "dmg_version":7,"deb_version":20001,"deb_url":"https://h/q.deb","deb_size":11,"deb_sha256":"bb",
    "Unknown":1})");
  ASSERT_TRUE(m) << m.error().Message();
  const PackagePlatform& win = WindowsPackage();
  const PackagePlatform& deb = LinuxPackage();
  // The Windows number arrives as the text "20000" and is parsed by RemoteVersion, while the Linux
  // one is a JSON number.
  EXPECT_EQ(*win.RemoteVersion(*m), 20000);
  // The platform row holds pointers to manifest members: win.url is looked up first, then .*
  // applies it to the manifest.
  EXPECT_EQ((*m).*win.url, "https://h/q.msi");
  EXPECT_EQ((*m).*win.size, 10);
  EXPECT_EQ((*m).*win.sha256, "AA");
  EXPECT_EQ(*deb.RemoteVersion(*m), 20001);
  EXPECT_EQ((*m).*deb.url, "https://h/q.deb");
  EXPECT_EQ((*m).*deb.size, 11);
  EXPECT_EQ((*m).*deb.sha256, "bb");
  EXPECT_EQ(m->DmgVersion, 7);
  // Compares addresses, so the tests expect a Linux build, with one shared row object per
  // platform.
  EXPECT_EQ(&NativePackage(), &LinuxPackage());
  // A host given with or without a trailing slash must yield a single slash before the path.
  EXPECT_EQ(ManifestURL("https://u.example/", deb), "https://u.example/builds/quorvane/linux/version.json");
  EXPECT_EQ(ManifestURL("https://u.example", win), "https://u.example/builds/quorvane/windows/version.json");
}

// msi_version must be a JSON string and deb_version a JSON number; either one given as the other
// kind fails the whole decoding.
TEST(ManifestTest, KeepsTheVersionKindsApart) {
  auto msi_number = DecodeManifest(R"({"version":"2","msi_version":20000})");
  ASSERT_FALSE(msi_number);
  EXPECT_EQ(msi_number.error().Message(),
            "json: cannot unmarshal number into Go struct field VersionManifest.msi_version of type string");
  auto deb_text = DecodeManifest(R"({"version":"2","deb_version":"20000"})");
  ASSERT_FALSE(deb_text);
  EXPECT_THAT(deb_text.error().Message(), HasSubstr("cannot unmarshal string"));
  // Keys match without regard to case; what follows the first value is not read.
  auto m = DecodeManifest(R"({"VERSION":"3","Deb_Version":5} trailing garbage)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "3");
  EXPECT_EQ(m->DebVersion, 5);
}

TEST(ManifestTest, BoundsNestingAndSize) {
  // 300 nested arrays go past the limit of 256 levels. The same text is used inside the object,
  // where it must fail, and after it, where it must not matter.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string body;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"version":"3","extra":)" + deep + "}", "json: nesting deeper than 256 levels"},
      {R"({"version":"3"} )" + deep, ""},  // after the first value: unread
      {R"({"version":")" + std::string(kJsonMaxBytes, 'x') + "\"}", "json: 16777230 bytes is more than the limit of 16777216"},
  };
  // The oversized body has kJsonMaxBytes letters plus 12 characters before and 2 after them:
  // 16777216 + 14 = 16777230, the number in the expected message.
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.body);
    if (*c.error == '\0') {
      EXPECT_TRUE(m) << m.error().Message();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.error);
    }
  }
}

TEST(ManifestTest, ParsesPackageVersionsStrictly) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // The rows include the largest int64_t and the number one above it, which must fail instead of
  // wrapping. A sign is accepted before digits but not alone, and blanks are refused on either
  // side.
  for (const Case& c : std::vector<Case>{{"20000", 20000},
                                         {"+42", 42},
                                         {"-3", -3},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"1 ", std::nullopt},
                                         {"1.0", std::nullopt},
                                         {"+", std::nullopt}}) {
    auto v = ParseInt64(c.text);
    EXPECT_EQ(v.has_value(), c.want.has_value()) << c.text;
    // Both are checked so that a mismatch already reported above does not lead to reading an empty
    // value.
    if (v && c.want) {
      EXPECT_EQ(*v, *c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseInt64(" 1").error().Message(), "strconv.ParseInt: parsing \" 1\": invalid syntax");
}

TEST(ManifestTest, WritesEmptyOptionalFieldsOut) {
  VersionManifest m;
  m.Version = "2.0.0";
  m.DebVersion = 20000;
  m.DebURL = "https://h/q.deb";
  // Version, build date and changeset are written even when empty, while the unset package fields,
  // such as deb_size, are left out. Comparing the dumped text fixes the key order too.
  EXPECT_EQ(ManifestToJson(m).dump(),
            R"({"version":"2.0.0","build_date":"","changeset":"","deb_version":20000,"deb_url":"https://h/q.deb"})");
}

class CheckerTest : public ::testing::Test {
 protected:
  // Serves `body` at one fixed path, replacing what an earlier call put there, and checks it with
  // a new Checker that trusts the test server's CA. `local` stands for the running build's package
  // number.
  Result<CheckResult> Check(const std::string& body, int64_t local, const PackagePlatform& platform = NativePackage(),
                            int status = 200) {
    server_.ServeText("/m.json", body, status);
    Checker checker({.manifest_url = server_.URL("/m.json"), .ca_file = server_.CAFile(),
                     .version = Running(local), .platform = &platform});
    return checker.CheckForUpdate(Context(clock_));
  }

  testing::FakeClock clock_;
  testing::HttpsServer server_;
  testing::LogCapture log_;
};

TEST_F(CheckerTest, ComparesOnlyThePackageVersions) {
  struct Case {
    std::string body;
    int64_t local;
    const PackagePlatform* platform;
    bool available;
  };
  const PackagePlatform* deb = &LinuxPackage();
  const PackagePlatform* win = &WindowsPackage();
  // Each row gives the manifest, the running number, the platform and whether an update is
  // expected. In the last one "+10203" parses to 10203, which equals the running number and so is
  // no update.
  for (const Case& c : std::vector<Case>{
           {R"({"version":"2.0.0","deb_version":20000})", 10203, deb, true},
           {R"({"version":"1.2.3","deb_version":10203})", 10203, deb, false},
           {R"({"version":"1.0.0","deb_version":10000})", 10203, deb, false},
           // A higher version text does not count, only the package number.
           {R"({"version":"9.9.9","deb_version":10203})", 10203, deb, false},
           // A build whose version record could not be read carries 0.
           {R"({"version":"0.0.1","deb_version":1})", 0, deb, true},
           {R"({"version":"2.0.0","msi_version":"20000"})", 10203, win, true},
           {R"({"version":"2.0.0","msi_version":"+10203"})", 10203, win, false},
       }) {
    auto r = Check(c.body, c.local, *c.platform);
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
    EXPECT_EQ(r->available, c.available) << c.body;
    // The manifest comes back in the rows without an update as well.
    EXPECT_EQ(r->manifest.Version, DecodeManifest(c.body)->Version);
  }
  // The log capture covers the whole loop, so these lines may come from any of its rows.
  EXPECT_TRUE(log_.Contains("[Updater/Checker] Fetching manifest from " + server_.URL("/m.json")));
  EXPECT_TRUE(log_.Contains("[Updater/Checker] Version comparison: local=10203, remote=20000"));
}

TEST_F(CheckerTest, ReportsBadManifestsAndStatuses) {
  struct Case {
    std::string body;
    const PackagePlatform* platform;
    int status;
    std::string error;
  };
  const PackagePlatform* deb = &LinuxPackage();
  const PackagePlatform* win = &WindowsPackage();
  // The prefixes show where a check stopped. A number for msi_version fails in decoding and is
  // wrapped twice, but the text " 20000" decodes and fails later in RemoteVersion, so it lacks the
  // fetch prefix. The rows with 304, 204 and 500 must name the status, although the last carries a
  // manifest that would otherwise be an update.
  for (const Case& c : std::vector<Case>{
           {R"({"version":"2.0.0","msi_url":"https://h/x"})", win, 200,
            "invalid msi_version in manifest: strconv.ParseInt: parsing \"\": invalid syntax"},
           {R"({"version":"2.0.0","msi_version":" 20000"})", win, 200,
            "invalid msi_version in manifest: strconv.ParseInt: parsing \" 20000\": invalid syntax"},
           {R"({"version":"2.0.0","msi_version":20000})", win, 200,
            "failed to fetch manifest: failed to decode manifest: json: cannot unmarshal number into Go struct "
            "field VersionManifest.msi_version of type string"},
           {R"({"version":"2.0.0"})", deb, 200, "invalid deb_version in manifest: "},
           {R"({})", deb, 304, "failed to fetch manifest: server returned status 304"},
           {R"()", deb, 204, "failed to fetch manifest: server returned status 204"},
           {R"({"version":"2.0.0","deb_version":20000})", deb, 500,
            "failed to fetch manifest: server returned status 500"},
       }) {
    auto r = Check(c.body, 10203, *c.platform, c.status);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().Message(), StartsWith(c.error)) << c.body;
  }
  // The two blanks are one from the log format and one from the manifest value, which is logged as
  // received.
  EXPECT_TRUE(log_.Contains("[Updater/Checker] Invalid msi_version in manifest:  20000"));
  EXPECT_TRUE(log_.Contains("[Updater/Checker] Failed to fetch manifest: server returned status 500"));
}

// Follows a redirect within HTTPS, then expects failure for a redirect to plain HTTP, for an
// unknown CA and for a cancelled context. The running number is 1 throughout, so a manifest that
// did get through would count as an update.
TEST_F(CheckerTest, FetchesOnlyOverTrustedHttps) {
  server_.ServeText("/m.json", R"({"version":"2.0.0","deb_version":20000})");
  server_.Redirect("/moved", server_.URL("/m.json"));
  server_.Redirect("/to-http", "http://127.0.0.1:9/m.json");

  Checker moved({.manifest_url = server_.URL("/moved"), .ca_file = server_.CAFile(), .version = Running(1)});
  auto r = moved.CheckForUpdate(Context(clock_));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->available);

  Checker downgraded({.manifest_url = server_.URL("/to-http"), .ca_file = server_.CAFile(), .version = Running(1)});
  auto d = downgraded.CheckForUpdate(Context(clock_));
  ASSERT_FALSE(d);
  // Just the two wrapping prefixes are compared; the rest of the text comes from the transfer.
  EXPECT_THAT(d.error().Message(), StartsWith("failed to fetch manifest: failed to fetch manifest: "));

  // Without the test CA the server is not trusted.
  Checker untrusted({.manifest_url = server_.URL("/m.json"), .version = Running(1)});
  auto u = untrusted.CheckForUpdate(Context(clock_));
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().Message(), StartsWith("failed to fetch manifest: failed to fetch manifest: "));

  std::stop_source cancelled;
  // The stop is requested before the context is made, so the context has already ended when the
  // check starts.
  cancelled.request_stop();
  Checker checker({.manifest_url = server_.URL("/m.json"), .ca_file = server_.CAFile(), .version = Running(1)});
  auto c = checker.CheckForUpdate(Context(clock_, cancelled.get_token()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to fetch manifest: failed to fetch manifest: context canceled");
  // The cause must still be recognisable below both layers of wrapping, not just readable in the
  // message.
  EXPECT_TRUE(c.error().Is(ErrContextCanceled));
}

// Builds a checker from default options and looks at what it holds; no manifest is fetched.
TEST(CheckerDefaultsTest, UsesTheConfiguredHostAndTheBuiltInVersion) {
  auto checker = NewChecker();
  ASSERT_TRUE(checker);
  EXPECT_EQ((*checker)->ManifestAddress(), ManifestURL(DefaultUpdateHost(), LinuxPackage()));
  EXPECT_THAT((*checker)->ManifestAddress(), StartsWith("https://"));
  EXPECT_EQ((*checker)->GetCurrentVersion(), common::GetVersionInfo().version);
  EXPECT_EQ((*checker)->GetCurrentPackageVersion(), common::GetVersionInfo().package_version);
}

}  // namespace
}  // namespace qv::service::updater
