/*
 * Tests the page side of the host with no window and no real page: JSON text goes in through
 * HandleMessage, and the replies and log lines that come out are compared. The fixture binds small
 * operations that succeed, refuse or throw, so the ways a call can end are all reached from the
 * page's own wire form. Replies come from a worker thread, which is why the fixture waits for them
 * on a future. The remaining tests need no bridge and check the operation ids, the event text and
 * the script put into the page.
 */
#include "app/host/bridge.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/log_capture/log_capture.h"

namespace qv::app::host {
namespace {

// The ids are pinned as numbers because a page calls by number: a changed hash or name prefix
// would turn its calls into unknown operations. Empty text mixes in no byte, so it gives the
// FNV-1a start value.
TEST(OperationIDTest, IsFnv1aOfTheQualifiedName) {
  EXPECT_EQ(FNV1a32(""), 0x811C9DC5u);
  EXPECT_EQ(FNV1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(OperationID("StartRecording"), 0x07D07497u);
  EXPECT_EQ(OperationID("StartRecording"), FNV1a32("qv-desk/backend/app.App.StartRecording"));
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : bridge_(
            {
                {"Echo", [](const Json& args) -> Result<Json> { return args; }},
                {"Nothing", [](const Json&) -> Result<Json> { return Json(); }},
                {"Refuse", [](const Json&) -> Result<Json> { return Fail("recording already active"); }},
                {"Crash", [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); }},
            },
            4, [this](std::string_view line) {
              // The tests read host_lines_ under this same lock.
              std::lock_guard lock(mu_);
              host_lines_.emplace_back(line);
            }) {}

  // Sends one message and waits for its one reply.
  Json Call(const std::string& text) {
    // The reply runs on a worker, so it is handed over through a promise. No drag handler is
    // needed, as only call messages are sent this way.
    std::promise<std::string> reply;
    auto future = reply.get_future();
    bridge_.HandleMessage(text, [&](std::string r) { reply.set_value(std::move(r)); }, nullptr);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return Json::parse(future.get());
  }

  // Declared before bridge_, so that both exist before the logger can be called and are destroyed
  // only after the bridge has shut down.
  std::mutex mu_;
  std::vector<std::string> host_lines_;
  Bridge bridge_;
};

TEST_F(BridgeTest, AnswersCallsWithResultsAndErrors) {
  qv::testing::LogCapture log;
  Json echo = Call(fmt::format(R"({{"t":"call","seq":7,"id":{},"args":[1,"x",{{"k":true}}]}})", OperationID("Echo")));
  EXPECT_EQ(echo.dump(), R"({"t":"result","seq":7,"ok":true,"result":[1,"x",{"k":true}]})");

  // A call may leave out "args", and an empty Json comes back as null.
  Json nothing = Call(fmt::format(R"({{"t":"call","seq":8,"id":{}}})", OperationID("Nothing")));
  EXPECT_EQ(nothing.dump(), R"({"t":"result","seq":8,"ok":true,"result":null})");

  Json refused = Call(fmt::format(R"({{"t":"call","seq":9,"id":{},"args":[]}})", OperationID("Refuse")));
  EXPECT_EQ(refused.dump(), R"({"t":"result","seq":9,"ok":false,"error":"recording already active"})");

  // The page is told only which operation threw; the exception's own text goes to the log.
  Json crashed = Call(fmt::format(R"({{"t":"call","seq":10,"id":{},"args":[]}})", OperationID("Crash")));
  EXPECT_EQ(crashed["error"], "panic in Crash");
  EXPECT_TRUE(log.Contains("[PANIC] Bound call Crash panic: boom"));

  // 12345 is 0x3039, padded to eight digits in the answer.
  Json unknown = Call(R"({"t":"call","seq":11,"id":12345,"args":[]})");
  EXPECT_EQ(unknown["error"], "unknown operation 0x00003039");

  // Arguments that are an object instead of a list still get an answer, since the message has a
  // usable "seq".
  Json bad_args = Call(fmt::format(R"({{"t":"call","seq":12,"id":{},"args":{{}}}})", OperationID("Echo")));
  EXPECT_EQ(bad_args["ok"], false);
}

TEST_F(BridgeTest, DropsMalformedMessagesAndPassesDragRequests) {
  int replies = 0;
  int drags = 0;
  // Not JSON, not an object, a "t" that is no string, a call without "seq", and an unknown "t":
  // each is expected to leave exactly one log line.
  for (const char* text : {"not json", "[1,2]", R"({"t":5})", R"({"t":"call","id":1})", R"({"t":"other"})"}) {
    bridge_.HandleMessage(text, [&](std::string) { ++replies; }, [&] { ++drags; });
  }
  bridge_.HandleMessage(R"({"t":"drag"})", [&](std::string) { ++replies; }, [&] { ++drags; });
  // Waits for the workers, so a call started by mistake would have been counted before the checks.
  // The drag handler ran on this thread already.
  bridge_.Shutdown();
  EXPECT_EQ(replies, 0);
  EXPECT_EQ(drags, 1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(host_lines_.size(), 5u);
}

TEST_F(BridgeTest, RefusesDeepAndOversizedMessagesAndKeepsServing) {
  // Pastes `args` in as raw JSON, so a test controls the nesting and the length.
  auto call_with_args = [](const std::string& args) {
    return fmt::format(R"({{"t":"call","seq":1,"id":{},"args":{}}})", OperationID("Echo"), args);
  };
  struct Case {
    std::string text;
    std::string line;
  };
  // The filler alone is as long as the limit, so the text around it pushes the message over. The
  // nested case is about 200,000 bytes, well below the limit, so only its depth can get it
  // dropped.
  const std::string big = call_with_args("[\"" + std::string(Bridge::kMaxMessageBytes, 'x') + "\"]");
  const Case cases[] = {
      {call_with_args(std::string(100000, '[') + std::string(100000, ']')),
       "[Host] Dropped a page message nested too deeply"},
      {big, fmt::format("[Host] Dropped a page message of {} bytes (limit 4194304)", big.size())},
  };
  for (const auto& c : cases) {
    int replies = 0;
    bridge_.HandleMessage(c.text, [&](std::string) { ++replies; }, nullptr);
    EXPECT_EQ(replies, 0);
    std::lock_guard lock(mu_);
    ASSERT_FALSE(host_lines_.empty());
    EXPECT_EQ(host_lines_.back(), c.line);
  }
  // Nesting up to the limit (the message object, the list of arguments and
  // 254 more) still reaches the operation.
  const std::string deep = std::string(254, '[') + std::string(254, ']');
  // 1 object + 1 list + 254 lists = 256 levels. The answer also shows that the bridge still works
  // after the two drops.
  Json echo = Call(call_with_args("[" + deep + "]"));
  EXPECT_EQ(echo["result"].dump(), "[" + deep + "]");
}

// Keys keep the order in which they were set, "b" before "a", and an event without values still
// carries an empty list.
TEST(BridgeMessagesTest, EventMessageCarriesTheValues) {
  Json map = Json::object();
  map["b"] = 1;
  map["a"] = "x";
  EXPECT_EQ(Bridge::EventMessage("recording:started", {map}),
            R"({"t":"event","name":"recording:started","data":[{"b":1,"a":"x"}]})");
  EXPECT_EQ(Bridge::EventMessage("auth:required", {}), R"({"t":"event","name":"auth:required","data":[]})");
}

TEST(ShimTest, WebSocketShimCarriesTheTokenAndDefinesTheHostObject) {
  std::string shim = ShimScript(ShimTransport::kWebSocket, "abc123");
  EXPECT_NE(shim.find(R"(var token = "abc123";)"), std::string::npos);
  EXPECT_NE(shim.find("/__qv/ws?token="), std::string::npos);
  EXPECT_NE(shim.find("window.qvHost = Object.freeze"), std::string::npos);
  // The placeholder must have been replaced by the code of the chosen transport.
  EXPECT_EQ(shim.find("/*TRANSPORT*/"), std::string::npos);
  std::string webkit = ShimScript(ShimTransport::kWebKit);
  EXPECT_NE(webkit.find("window.webkit.messageHandlers.qv.postMessage"), std::string::npos);
  EXPECT_EQ(webkit.find("WebSocket"), std::string::npos);
}

// Tag names match in any case, and only the first script tag gets the insertion. The other two
// cases cover a page with just a head and one with neither.
TEST(ShimTest, InjectsInFrontOfThePagesFirstScript) {
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<html><head><SCRIPT type=module src=a.js></SCRIPT><script></script></head>",
       "<html><head><script>S</script><SCRIPT type=module src=a.js></SCRIPT><script></script></head>"},
      {"<html><head><title>t</title></head><body></body>",
       "<html><head><title>t</title><script>S</script></head><body></body>"},
      {"plain", "<script>S</script>plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(InjectScript(c.html, "S"), c.expected);
}

}  // namespace
}  // namespace qv::app::host
