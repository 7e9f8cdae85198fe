#include "app/host/navigation.h"

#include <gtest/gtest.h>

namespace qv::app::host {
namespace {

TEST(NavigationTest, OnlyTheOwnPageStaysAndWebAddressesGoToTheBrowser) {
  constexpr std::string_view kPage = "qv://app";
  constexpr std::string_view kDev = "http://127.0.0.1:9245";
  struct Case {
    std::string_view uri;
    std::string_view dev;
    Navigation want;
  };
  const Case cases[] = {
      {"qv://app/?mode=main", "", Navigation::kAllow},
      {"qv://app", "", Navigation::kAllow},
      {"QV://APP/assets/x.js", "", Navigation::kAllow},
      {"qv://app#top", "", Navigation::kAllow},
      {"qv://app.evil/", "", Navigation::kRefuse},           // another authority of the scheme
      {"qv://other/", "", Navigation::kRefuse},
      {"http://127.0.0.1:9245/?mode=main", kDev, Navigation::kAllow},
      {"http://127.0.0.1:9245/?mode=main", "", Navigation::kOpenInBrowser},  // no dev server in use
      {"http://127.0.0.1:92450/", kDev, Navigation::kOpenInBrowser},
      {"http://127.0.0.1:9245@evil.example/", kDev, Navigation::kOpenInBrowser},
      {"https://app.quorvane.app/app/recorder-auth", "", Navigation::kOpenInBrowser},
      {"HTTP://example.com", "", Navigation::kOpenInBrowser},
      {"mailto:support@quorvane.app", "", Navigation::kOpenInBrowser},
      {"file:///etc/passwd", "", Navigation::kRefuse},
      {"javascript:alert(1)", "", Navigation::kRefuse},
      {"data:text/html,<script>1</script>", "", Navigation::kRefuse},
      {"about:blank", "", Navigation::kRefuse},
      {"quorvane://callback?key=x", "", Navigation::kRefuse},
      {"/usr/bin/xterm", "", Navigation::kRefuse},
      {"", "", Navigation::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideNavigation(c.uri, kPage, c.dev), c.want) << c.uri << " dev=" << c.dev;
  }
  EXPECT_TRUE(IsOwnPage("qv://app/?mode=panel", kPage));
  EXPECT_FALSE(IsOwnPage("https://evil.example/", kPage, kDev));
}

}  // namespace
}  // namespace qv::app::host
