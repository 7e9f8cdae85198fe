/*
 * Tests the checker's choice of session and its logging with a scripted source in place of a sound
 * server, so each poll sees exactly the endpoints set just before it. One checker is kept through
 * a test because its remembered name decides what is logged next. LogCapture's Take is compared
 * after each phase, which shows both the lines written and the lines left out. The last test
 * covers the URL handler registration.
 */
#include "common/system/mic_activity.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log.h"
#include "common/system/url_handler.h"
#include "testing/log_capture/log_capture.h"

namespace qv::common::system {
namespace {

// Returns whatever the test has put into its public fields. throw_ is looked at before fail_, so
// an exception wins if both are set; a process id missing from names stands for an unreadable
// name.
class FakeSource : public CaptureSessionSource {
 public:
  Result<std::vector<CaptureEndpoint>> ListCaptureEndpoints() override {
    if (throw_) throw std::runtime_error("boom");
    if (fail_) return Fail("failed to connect to sound server: refused");
    return endpoints;
  }
  std::optional<std::string> ProcessName(uint32_t pid) override {
    auto it = names.find(pid);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  std::vector<CaptureEndpoint> endpoints;
  std::map<uint32_t, std::string> names;
  bool fail_ = false, throw_ = false;
};

class MicActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = std::make_unique<qv::testing::LogCapture>(); }
  void TearDown() override { log_.reset(); }
  std::unique_ptr<qv::testing::LogCapture> log_;
};

TEST_F(MicActivityTest, LogsEachNewProcessOnceAndTheEndOnce) {
  constexpr uint32_t kOwn = 100;
  FakeSource src;
  src.names = {{200, "zoom"}, {300, "teams"}};
  MicActivityChecker checker(src, kOwn);

  // Own process, unknown owner and expired sessions never count.
  src.endpoints = {{"mic1", {{kOwn, false}, {0, false}, {200, true}}}};
  EXPECT_EQ(*checker.Check(), false);
  EXPECT_TRUE(log_->Take().empty());

  // A paused (not expired) session of another process counts; first hit wins
  // in endpoint order.
  src.endpoints = {{"mic1", {{kOwn, false}}}, {"mic2", {{200, false}, {300, false}}}};
  // Process 200 on mic2 is found first, so "zoom" is reported and 300 behind it is not looked at.
  // The repeated check must stay silent.
  EXPECT_EQ(*checker.Check(), true);
  EXPECT_EQ(*checker.Check(), true);
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[MicActivity] External mic activity detected: zoom"});
  EXPECT_EQ(checker.LastDetected(), "zoom");

  // Another process: logged again.
  src.endpoints = {{"mic1", {{300, false}}}};
  // The name changes from "zoom" to "teams" with no idle poll between, so a new detection is
  // logged but no stop line.
  EXPECT_EQ(*checker.Check(), true);
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[MicActivity] External mic activity detected: teams"});

  src.endpoints = {{"mic1", {}}};
  EXPECT_EQ(*checker.Check(), false);
  // The first idle check cleared the name, so this one has nothing left to report as stopped.
  EXPECT_EQ(*checker.Check(), false);
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[MicActivity] External mic activity stopped (was: teams)"});
  EXPECT_EQ(checker.LastDetected(), "");
}

TEST_F(MicActivityTest, UnreadableNameIsPidTextAndErrorsComeWithFalse) {
  FakeSource src;
  MicActivityChecker checker(src, 1);
  src.endpoints = {{"mic", {{4242, false}}}};
  // Process 4242 has no entry in names, which forces the fallback text.
  EXPECT_EQ(*checker.Check(), true);
  EXPECT_EQ(checker.LastDetected(), "PID:4242");
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[MicActivity] External mic activity detected: PID:4242"});

  src.fail_ = true;
  auto r = checker.Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to connect to sound server: refused");
  EXPECT_EQ(checker.LastDetected(), "PID:4242");  // a failed check forgets nothing

  src.fail_ = false;
  src.throw_ = true;
  r = checker.Check();
  // The exception must arrive as an error result and not leave Check.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "panic in CheckMicActivity: boom");
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[MicActivity] PANIC in CheckMicActivity: boom"});
}

TEST_F(MicActivityTest, URLHandlerIsStoredAndLogged) {
  std::string got;
  RegisterURLHandler([&](const std::string& url) { got = url; });
  RegisterURLHandlerUnsupported();
  auto handler = GetURLHandler();
  // The handler registered first is still there after the call for the unsupported platform, which
  // here only adds its log line.
  ASSERT_TRUE(handler);
  handler("quorvane://callback?key=x");
  EXPECT_EQ(got, "quorvane://callback?key=x");
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{"[URLHandler] Windows URL handler registered",
                                                    "[URLHandler] URL handler not supported on this platform"}));
  // The stored handler refers to the local variable got, so it is replaced before that variable
  // goes away.
  RegisterURLHandler(nullptr);
}

}  // namespace
}  // namespace qv::common::system
