/*
 * Drives a real headless host over loopback sockets. The fixture starts a fresh host for each of
 * its tests, with a two-file page source and two operations; Get and Upgrade write raw HTTP so
 * that a test can send wrong tokens, Host headers and origins. The tests follow a page's path:
 * first load by token, assets by cookie, then bridge calls and events. Others crowd or stall the
 * server, run the UI loop, or check the token helpers directly. Two of them use no host: one
 * starts a bare LoopbackServer, one calls free functions.
 */
#include "app/host/headless/headless_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host/bridge.h"
#include "app/host/headless/loopback_server.h"
#include "app/host/headless/test_client.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app::host::headless {
namespace {

using namespace std::chrono_literals;

// TestPage hands out pointers into these two texts, so they need storage that lasts for the whole
// run.
constexpr std::string_view kIndex = R"(<html><head><script type="module" src="/assets/app.js"></script></head></html>)";
constexpr std::string_view kScript = "console.log(1)";

PageSource TestPage() {
  return EmbeddedPageSource([](std::string_view path) -> std::optional<PageFile> {
    if (path == "index.html") {
      return PageFile{"text/html", {reinterpret_cast<const unsigned char*>(kIndex.data()), kIndex.size()}};
    }
    if (path == "assets/app.js") {
      return PageFile{"text/javascript", {reinterpret_cast<const unsigned char*>(kScript.data()), kScript.size()}};
    }
    // An unknown path has no file, which the test of /missing.js below sees as a 404.
    return std::nullopt;
  });
}

using testing::Client;

// No port is set, so each host takes a free one and tests running at the same time do not collide.
class HeadlessHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.page_source = TestPage();
    options.operations = {
        {"GetVersionInfo", [](const Json&) -> Result<Json> { return Json{{"version", "1.2.3"}}; }},
        {"Fail", [](const Json&) -> Result<Json> { return Fail("no such thing"); }},
    };
    options.logger = [](std::string_view) {};
    auto host = NewHeadlessHost(std::move(options));
    // A failed ASSERT in SetUp skips the test body, so the tests can use host_ without a check of
    // their own.
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
  }

  // Every line in extra_headers must bring its own \r\n, because the blank line that ends the head
  // follows directly. The server answers one request per connection, hence a new Client each time.
  std::string Get(std::string_view target, std::string_view extra_headers = "",
                  std::string host_header = "") {
    Client c(host_->Port());
    if (host_header.empty()) host_header = fmt::format("127.0.0.1:{}", host_->Port());
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, host_header, extra_headers));
    return c.ReadAll();
  }

  // Connection lists two values, so the server has to find "Upgrade" within a list. The key is the
  // sample from the WebSocket standard, whose answer is known. Only the response head is read;
  // frames that follow are left for ReadText.
  std::string Upgrade(Client& c, std::string_view target, std::string_view origin) {
    c.Send(fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: {}\r\n\r\n",
        target, host_->Port(), origin));
    return c.ReadHead();
  }

  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", host_->Port()); }

  std::unique_ptr<HeadlessHost> host_;
};

TEST_F(HeadlessHostTest, PageNeedsTheTokenThenTheCookie) {
  const std::string token = host_->Token();
  // 32 random bytes written as two hexadecimal digits each.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(host_->PageURL("/?mode=main"), fmt::format("http://127.0.0.1:{}/?mode=main&token={}", host_->Port(), token));

  EXPECT_TRUE(Get("/?mode=main").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(Get("/?mode=main&token=wrong").starts_with("HTTP/1.1 403"));
  // The right token without its first character: 63 characters against 64.
  EXPECT_TRUE(Get("/assets/app.js?token=" + token.substr(1)).starts_with("HTTP/1.1 403"));
  // A renamed address (a page of another site resolving to 127.0.0.1).
  EXPECT_TRUE(Get("/?token=" + token, "", "evil.example:80").starts_with("HTTP/1.1 403"));

  std::string page = Get("/?mode=main&token=" + token);
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  // The cookie is set because this request brought the token in its query; its name holds the
  // port.
  EXPECT_NE(page.find(fmt::format("Set-Cookie: qv_token_{}={}; Path=/; HttpOnly; SameSite=Strict", host_->Port(), token)),
            std::string::npos);
  EXPECT_NE(page.find("Referrer-Policy: no-referrer"), std::string::npos);
  // The bridge script stands in front of the page's module script.
  size_t shim = page.find("window.qvHost");
  size_t module = page.find(R"(<script type="module")");
  ASSERT_NE(shim, std::string::npos);
  // The page's module calls window.qvHost, so the shim has to be defined earlier in the document.
  EXPECT_LT(shim, module);
  EXPECT_NE(page.find(fmt::format(R"(var token = "{}";)", token)), std::string::npos);

  // No token in the query this time. Another cookie stands first, so the lookup has to go past it
  // and trim the space after the semicolon.
  std::string script = Get("/assets/app.js", fmt::format("Cookie: other=1; qv_token_{}={}\r\n", host_->Port(), token));
  ASSERT_TRUE(script.starts_with("HTTP/1.1 200")) << script;
  EXPECT_TRUE(script.ends_with(kScript));
  // The shim holds the token and belongs in the index page alone.
  EXPECT_EQ(script.find("window.qvHost"), std::string::npos);
  EXPECT_TRUE(Get("/missing.js?token=" + token).starts_with("HTTP/1.1 404"));
}

TEST_F(HeadlessHostTest, BridgeRefusesWrongTokenOrOrigin) {
  const std::string token = host_->Token();
  // Each case breaks one condition and keeps the others right, so a 403 can be traced to that
  // condition: no token, a wrong one, a foreign origin, the neighbouring port, an empty origin,
  // another path.
  struct Case {
    std::string target, origin;
  } refused[] = {
      {"/__qv/ws", Origin()},
      {"/__qv/ws?token=nope", Origin()},
      {"/__qv/ws?token=" + token, "http://evil.example"},
      {"/__qv/ws?token=" + token, fmt::format("http://127.0.0.1:{}", host_->Port() + 1)},
      {"/__qv/ws?token=" + token, ""},
      {"/other?token=" + token, Origin()},
  };
  for (const auto& c : refused) {
    Client client(host_->Port());
    EXPECT_TRUE(Upgrade(client, c.target, c.origin).starts_with("HTTP/1.1 403")) << c.target << " " << c.origin;
  }
  // on_open comes after the checks, so a refused connection is not counted at any time.
  EXPECT_EQ(host_->ConnectedPages(), 0u);
}

TEST_F(HeadlessHostTest, BridgeCarriesCallsAndEvents) {
  Client c(host_->Port());
  std::string head = Upgrade(c, "/__qv/ws?token=" + host_->Token(), Origin());
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // The answer to the sample key, which shows that the key was hashed together with the protocol's
  // fixed text.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

  // The doubled braces are literal ones in the format string. seq comes back in the result, which
  // lets a page match replies to calls.
  c.SendText(fmt::format(R"({{"t":"call","seq":1,"id":{},"args":[]}})", OperationID("GetVersionInfo")));
  EXPECT_EQ(c.ReadText(), R"({"t":"result","seq":1,"ok":true,"result":{"version":"1.2.3"}})");
  c.SendText(fmt::format(R"({{"t":"call","seq":2,"id":{},"args":[]}})", OperationID("Fail")));
  EXPECT_EQ(c.ReadText(), R"({"t":"result","seq":2,"ok":false,"error":"no such thing"})");
  // A message longer than 125 bytes takes the 16-bit length form.
  std::string padding(300, 'x');
  c.SendText(fmt::format(R"({{"t":"call","seq":3,"id":{},"args":["{}"]}})", OperationID("GetVersionInfo"), padding));
  EXPECT_EQ(c.ReadText(), R"({"t":"result","seq":3,"ok":true,"result":{"version":"1.2.3"}})");

  // The count can be read without waiting: the replies above prove that on_open has run, as the
  // connection's thread calls it before it reads the first frame.
  ASSERT_EQ(host_->ConnectedPages(), 1u);
  host_->Emit("settings:updated", {Json{{"a", 1}}});
  EXPECT_EQ(c.ReadText(), R"({"t":"event","name":"settings:updated","data":[{"a":1}]})");
}

// The bridge is opened first and so is the oldest connection; it survives only because a
// connection past its head is not chosen for eviction.
TEST_F(HeadlessHostTest, SlowClientsCannotLockOutThePageOrItsBridge) {
  Client bridge(host_->Port());
  ASSERT_TRUE(Upgrade(bridge, "/__qv/ws?token=" + host_->Token(), Origin()).starts_with("HTTP/1.1 101"));
  // More connections than there are slots, each stuck in its request head
  // (as another local user without the token can make them).
  std::vector<std::unique_ptr<Client>> slow;
  // With the bridge in one slot, this many clients overfill the server, so it has to evict during
  // the loop as well as for the page request after it.
  for (size_t i = 0; i < kMaxConnections + 6; ++i) {
    slow.push_back(std::make_unique<Client>(host_->Port()));
    // A single byte cannot complete a request head, so each of these stays in the waiting state.
    slow.back()->Send("G");
  }
  // The page is still served: the longest-waiting head makes room.
  std::string page = Get("/?mode=main&token=" + host_->Token());
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 40);
  // And the bridge, past its checks, was never closed for room.
  bridge.SendText(fmt::format(R"({{"t":"call","seq":1,"id":{},"args":[]}})", OperationID("GetVersionInfo")));
  EXPECT_EQ(bridge.ReadText(), R"({"t":"result","seq":1,"ok":true,"result":{"version":"1.2.3"}})");
  EXPECT_EQ(host_->ConnectedPages(), 1u);
}

TEST(LoopbackServerTest, ARequestHeadMustArriveWithinItsDeadline) {
  // A bare server with a short deadline of 300 ms; no host is needed, as the limit belongs to the
  // server.
  LoopbackServer server({.on_http = [](const HttpRequest&) { return HttpResponse{.body = "ok"}; }},
                        {.head_timeout = 300ms});
  ASSERT_TRUE(server.Start());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // One byte every 50 ms: no single read ever waits long, yet the head never
  // ends. The server closes the connection once the head's time is up; 10 s
  // leaves room for a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 10s) {
    // Sending to a closed connection fails here instead of raising SIGPIPE, which would end the
    // test program.
    if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms wait both paces the bytes and watches for the close: recv then gives 0 for an
    // orderly end or -1 for a reset.
    if (::poll(&p, 1, 50) > 0) {
      char c;
      closed = ::recv(fd, &c, 1, 0) <= 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  // A prompt client is still answered.
  Client ok(server.Port());
  // A slow client must not have harmed the server, so a complete request on a new connection gets
  // its body.
  ok.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.ReadAll().ends_with("ok"));
  server.Stop();
}

TEST_F(HeadlessHostTest, LoopRunsUITasksAndWindowEvents) {
  WindowOptions main_options;
  main_options.title = "Quorvane";
  main_options.url = "/?mode=main";
  // One window starts hidden and one does not, so the test sees both ways Run can treat a window
  // at the start.
  main_options.hidden = true;
  WindowOptions panel_options;
  panel_options.title = "Quorvane Panel";
  panel_options.url = "/?mode=panel";
  auto main_window = host_->NewWindow(main_options);
  auto panel = host_->NewWindow(panel_options);
  ASSERT_TRUE(main_window && panel);
  std::promise<std::thread::id> shown_on;
  (*panel)->On(WindowEvent::kShown, [&] { shown_on.set_value(std::this_thread::get_id()); });

  std::thread::id loop_thread = std::this_thread::get_id();
  std::promise<void> started;
  // Run keeps this thread as the UI thread, while the callback runs on another one; without its
  // Quit the call would not return.
  Status result = host_->Run([&] {
    std::thread::id ui;
    host_->RunOnUIThreadAndWait([&] { ui = std::this_thread::get_id(); });
    // The function was carried from the start-up thread to the one inside Run.
    EXPECT_EQ(ui, loop_thread);
    (*panel)->Hide();
    // Hide waits for the loop, so the new state can be read at once.
    EXPECT_FALSE((*panel)->IsShown());
    host_->Quit();
  });
  EXPECT_TRUE(result);
  auto f = shown_on.get_future();
  // Zero wait is enough: the kShown listener was queued before the start-up task began, and Run
  // empties its queue before it returns.
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), loop_thread);
  // Run left the window alone because it was created hidden.
  EXPECT_FALSE((*main_window)->IsShown());
}

TEST(TokenTest, RandomTokensAndComparison) {
  std::string a = RandomToken(), b = RandomToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(ConstantTimeEquals(a, a));
  EXPECT_FALSE(ConstantTimeEquals(a, b));
  // A text that is only a shorter part of the token must not pass.
  EXPECT_FALSE(ConstantTimeEquals(a, a.substr(1)));
  EXPECT_FALSE(ConstantTimeEquals("", a));
  // The same sample pair as in the handshake test, here without a connection.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace qv::app::host::headless
