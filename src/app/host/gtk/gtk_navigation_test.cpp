// A page in a real WebKit view under Xvfb tries to leave: a web address goes
// to the browser, another scheme's address nowhere, and the view keeps the program's
// page, whose bridge still answers.
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/host/gtk/gtk_host.h"
#include "testing/xvfb/xvfb.h"

namespace qv::app::host::gtk {
namespace {

using namespace std::chrono_literals;

// The order of the timers carries the test: the two attempts to leave come at 10 and 150 ms, the
// report of location.href at 600 ms, so the reported address shows where the view stands after
// both.
TEST(GtkNavigationTest, OnlyTheProgramsPageStaysInTheWindow) {
  auto x = qv::testing::Xvfb::Start();
  ASSERT_TRUE(x) << x.error().Message();

  std::mutex mu;
  std::vector<std::string> opened, lines;
  std::promise<std::string> where;
  auto where_future = where.get_future();

  HostOptions options;
  // This text is a format string, so doubled braces stand for single ones in the script, and the
  // one plain {} takes the number of the "Where" operation.
  const std::string page = fmt::format(R"(<html><body><script>
setTimeout(function () {{ location.href = 'https://example.invalid/next'; }}, 10);
setTimeout(function () {{ location.href = 'quorvane://callback?key=x'; }}, 150);
setTimeout(function () {{ window.qvHost.call({}, [location.href]); }}, 600);
</script></body></html>)",
                                       OperationID("Where"));
  options.page_source = [page](const PageRequest&) {
    return PageResponse{200, "text/html; charset=utf-8", page};
  };
  options.operations = {{"Where", [&](const Json& args) -> Result<Json> {
                           where.set_value(args.at(0).get<std::string>());
                           return Json();
                         }}};
  // mu guards opened and lines, since these callbacks need not run on the thread that checks the
  // results.
  options.open_in_browser = [&](const std::string& url) -> Status {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return Ok();
  };
  options.logger = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto host = NewGtkHost(std::move(options));
  ASSERT_TRUE(host) << host.error().Message();
  WindowOptions main_options;
  main_options.title = "Quorvane";
  main_options.url = "/?mode=main";
  ASSERT_TRUE((*host)->NewWindow(main_options));

  Host* h = host->get();
  std::string shown;
  // Quit is called on a timeout too, so a page that stays silent leaves shown empty and fails the
  // comparison below instead of hanging the test.
  Status loop = h->Run([&] {
    // Generous: the web process starts cold on a loaded machine.
    if (where_future.wait_for(60s) == std::future_status::ready) shown = where_future.get();
    h->Quit();
  });
  ASSERT_TRUE(loop) << loop.error().Message();

  EXPECT_EQ(shown, "qv://app/?mode=main");
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/next"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Host] Refused to open an address of the page (25 characters)"),
            lines.end())
      << fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace
}  // namespace qv::app::host::gtk
