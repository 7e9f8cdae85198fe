#include "service/auth/auth_service.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"
#include "tools/recording_server/recording_server.h"

namespace qv::service::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::recording_server::RecordingServer;

// Contains "secret", the word TearDown looks for in the log. A new test key sent through the
// service needs that word too, or a leak of it would go unnoticed.
constexpr char kKey[] = "secret-key-4711";
constexpr char kSatellite[] = R"({"name":"desk","account":{"account_id":42}})";

// The third case shows the order of decoding: in "a%2Bb+c%21" the raw "+" becomes a blank while
// "%2B" becomes a "+" that is not decoded again, giving "a+b c!".
TEST(CallbackURLTest, KeyIsTheFirstQueryDecodedValue) {
  struct Case {
    const char* url;
    const char* key;  // nullptr: the error below
    const char* error;
  } cases[] = {
      {"quorvane://callback?key=abc", "abc", nullptr},
      {"quorvane://callback?key=first&key=second", "first", nullptr},
      {"quorvane://callback?x=1&key=a%2Bb+c%21", "a+b c!", nullptr},
      {"quorvane://callback?key=bad%zz&key=good", "good", nullptr},  // a malformed pair is skipped
      {"quorvane://callback?key=v#key=frag", "v", nullptr},
      {"quorvane://callback", nullptr, "missing 'key' parameter in URL"},
      {"quorvane://", nullptr, "missing 'key' parameter in URL"},
      {"quorvane://callback?key=", nullptr, "missing 'key' parameter in URL"},
      {"quorvane://callback?key=&key=late", nullptr, "missing 'key' parameter in URL"},
      {"quorvane://callback?Key=abc", nullptr, "missing 'key' parameter in URL"},
      {"quorvane://callback?key=se\ncret", nullptr, "failed to parse URL: net/url: invalid control character in URL"},
      {":callback?key=secret", nullptr, "failed to parse URL: missing protocol scheme"},
      {"quorvane://call%zzback?key=secret", nullptr, "failed to parse URL: invalid URL escape"},
  };
  for (const auto& c : cases) {
    // Names the link in a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.url);
    auto key = KeyFromCallbackURL(c.url);
    if (c.key) {
      ASSERT_TRUE(key) << key.error().Message();
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key);
      // Compares the whole message, so an error text that started to quote the link, and with it
      // the key, would fail here.
      EXPECT_EQ(key.error().Message(), c.error);
    }
  }
}

class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // The fixture registers just this key; the test of a refused key relies on "secret-refused"
    // being absent.
    server_.AcceptKey(kKey, kSatellite);
    settings_.app_url = "https://app.example.com";
    settings_.client_name = "Desk PC - 2026";
  }
  void TearDown() override {
    // Destroying the service runs Stop, so anything logged on the way down is part of the text
    // searched below.
    service_.reset();
    // No key anywhere in the log, whatever the test did.
    EXPECT_EQ(log_.Text().find("secret"), std::string::npos) << log_.Text();
  }

  std::shared_ptr<grpc::GrpcConnectionManager> Manager() {
    return std::make_shared<grpc::GrpcConnectionManager>(grpc::GrpcConfig{.GrpcURL = "http://" + server_.Address()});
  }

  // Replaces service_, which destroys the service made before when nobody else holds it. A
  // reference from an earlier call must not be used afterwards, and no Wait task may still be
  // running on the old service.
  AuthService& Service(std::shared_ptr<grpc::GrpcConnectionManager> manager) {
    AuthServiceOptions o;
    o.browser_opener = [this](const std::string& url) -> Status {
      // Recorded before the error check, so opened_ also counts attempts that fail.
      opened_.push_back(url);
      if (open_error_) return Fail(*open_error_);
      return Ok();
    };
    o.verifier = ManagerVerifier(std::move(manager));
    // Reads the members at each load, so a test can change settings_ or load_error_ after the
    // service was built.
    o.load_settings = [this]() -> Result<common::RecorderSettings> {
      if (load_error_) return Fail(*load_error_);
      return settings_;
    };
    // With the fake clock a wait ends by a key, by Stop or by Advance, not by real time passing.
    o.clock = clock_;
    service_ = NewAuthService(std::move(o));
    return *service_;
  }

  // HandleAuthCallback on a task of its own, as the page's call runs.
  std::future<Result<AuthService::Answer>> Wait() {
    return std::async(std::launch::async, [this] { return service_->HandleAuthCallback(kAuthCallbackTimeout); });
  }

  testing::LogCapture log_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  RecordingServer server_;
  common::RecorderSettings settings_;
  std::optional<std::string> load_error_;
  std::optional<std::string> open_error_;
  std::vector<std::string> opened_;
  std::shared_ptr<AuthService> service_;
};

TEST_F(AuthServiceTest, OpensTheSignInPageWithEscapedCallbackAndClientName) {
  auto& service = Service(Manager());
  auto url = service.StartBrowserAuth();
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "quorvane://callback");
  EXPECT_TRUE(service.Pending());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0],
            "https://app.example.com/app/recorder-auth?callback=quorvane%3A%2F%2Fcallback&client_name=Desk+PC+-+2026");
  EXPECT_TRUE(log_.Contains("[Auth] Opening browser with URL: " + opened_[0]));
  EXPECT_TRUE(log_.Contains("[Auth] Callback URL: quorvane://callback"));

  // No client name, and an address with a trailing slash kept as stored.
  settings_.client_name.reset();
  settings_.app_url = "http://127.0.0.1:8080/";
  // Starts again while the first sign-in is still pending; the new one simply takes its place.
  ASSERT_TRUE(service.StartBrowserAuth());
  EXPECT_EQ(opened_[1],
            "http://127.0.0.1:8080//app/recorder-auth?callback=quorvane%3A%2F%2Fcallback&client_name=unknown-client");
}

TEST_F(AuthServiceTest, AFailedStartLeavesNoSignInPending) {
  auto& service = Service(Manager());
  struct Case {
    std::optional<std::string> load_error, open_error;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "no handler for https", "failed to open browser: no handler for https"},
      {"disk gone", std::nullopt, "failed to get app URL: disk gone"},
  };
  for (const auto& c : cases) {
    load_error_ = c.load_error;
    open_error_ = c.open_error;
    auto r = service.StartBrowserAuth();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(service.Pending());
    // A link that arrives later, unasked, signs nobody in.
    EXPECT_EQ(service.HandleURLCallback(std::string("quorvane://callback?key=") + kKey).error().Message(),
              "callback not initialized");
    // Returns at once on this thread: with nothing pending the method fails before it gets to the
    // clock.
    EXPECT_EQ(service.HandleAuthCallback(kAuthCallbackTimeout).error().Message(), "callback server not started");
  }
  EXPECT_TRUE(log_.Contains("[Auth] Failed to open browser: no handler for https"));
  // One attempt for two failures: the load error in the second case ends the start before the
  // opener is called.
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(server_.CallCount("check"), 0u);
}

TEST_F(AuthServiceTest, CallbackKeyEndsTheWaitAndIsVerified) {
  auto& service = Service(Manager());
  ASSERT_TRUE(service.StartBrowserAuth());
  auto answer = Wait();
  // Without this the links below could arrive before the task sleeps, and the test would cover the
  // early-key path instead of the wake-up.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  // A link without a key changes nothing: the sign-in keeps waiting.
  auto missing = service.HandleURLCallback("quorvane://callback?other=1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing 'key' parameter in URL");
  // The link itself parses, because "%01" is three printable characters; the decoded byte 1 then
  // fails the key check. That happens before received_ is set, so the good key below is still
  // accepted.
  auto unprintable = service.HandleURLCallback("quorvane://callback?key=secret%01");
  ASSERT_FALSE(unprintable);
  EXPECT_EQ(unprintable.error().Message(), "invalid 'key' parameter in URL: invalid account key: not printable ASCII");

  ASSERT_TRUE(service.HandleURLCallback(std::string("quorvane://callback?key=") + kKey));
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->key, kKey);
  EXPECT_EQ(r->satellite_data, kSatellite);
  EXPECT_FALSE(service.Pending());
  EXPECT_TRUE(log_.Contains("[AuthCallback] Received auth key via URL scheme"));
  EXPECT_TRUE(log_.Contains("[AuthCallback] Key sent to channel successfully"));
  // A single call: the two refused links never reached the server.
  ASSERT_EQ(server_.Calls("check").size(), 1u);
  EXPECT_EQ(server_.Calls("check")[0].auth, kKey);

  // The sign-in is over: a later link finds none pending.
  auto late = service.HandleURLCallback("quorvane://callback?key=secret-other");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "callback not initialized");
}

TEST_F(AuthServiceTest, OnlyTheFirstKeyOfASignInIsTaken) {
  auto& service = Service(Manager());
  ASSERT_TRUE(service.StartBrowserAuth());
  // Arrives before the wait begins: stays in the slot.
  ASSERT_TRUE(service.HandleURLCallback(std::string("quorvane://callback?key=") + kKey));
  // The first key is still in the slot here, but received_ alone would refuse this one even after
  // the slot was emptied.
  auto second = service.HandleURLCallback("quorvane://callback?key=secret-intruder");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "sign-in callback already received");
  EXPECT_TRUE(log_.Contains("[AuthCallback] Channel full, key not sent"));
  // Runs on the test's own thread, which works because WaitForCallback looks into the slot before
  // it sleeps. If that first look were dropped, the stop request already made would be all that
  // ends the wait.
  auto r = service.HandleAuthCallback(kAuthCallbackTimeout);  // no clock movement needed
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->key, kKey);
}

TEST_F(AuthServiceTest, WaitEndsAfterThreeHundredSeconds) {
  auto& service = Service(Manager());
  auto none = service.HandleAuthCallback(kAuthCallbackTimeout);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "callback server not started");

  ASSERT_TRUE(service.StartBrowserAuth());
  auto answer = Wait();
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(299s);
  // At 299 of 300 seconds the task must still be asleep; the zero-length wait_for below only polls
  // the future and costs no time.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  // 299 + 1 reaches the limit of 300 seconds exactly, which is enough to end the wait.
  clock_->Advance(1s);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timeout waiting for auth callback");
  EXPECT_FALSE(service.Pending());
  EXPECT_EQ(service.HandleURLCallback("quorvane://callback?key=secret-late").error().Message(),
            "callback not initialized");
  EXPECT_EQ(server_.CallCount("check"), 0u);
}

// Three ways to fail after a key was received: the server answers no, the call itself fails, and
// there is no manager to ask. In each block the link comes before HandleAuthCallback, so no second
// thread is needed.
TEST_F(AuthServiceTest, RefusedKeyDownServerAndNoConnection) {
  {
    auto& service = Service(Manager());
    ASSERT_TRUE(service.StartBrowserAuth());
    ASSERT_TRUE(service.HandleURLCallback("quorvane://callback?key=secret-refused"));
    auto r = service.HandleAuthCallback(kAuthCallbackTimeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid auth code");
  }
  {
    auto& service = Service(Manager());
    // The server stays down for the rest of the test. The last block does not need it, since Ready
    // is false there and Check is not called.
    server_.Stop();
    ASSERT_TRUE(service.StartBrowserAuth());
    ASSERT_TRUE(service.HandleURLCallback(std::string("quorvane://callback?key=") + kKey));
    auto r = service.HandleAuthCallback(kAuthCallbackTimeout);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("failed to verify auth code: "));
  }
  {
    auto& service = Service(nullptr);
    ASSERT_TRUE(service.StartBrowserAuth());
    ASSERT_TRUE(service.HandleURLCallback(std::string("quorvane://callback?key=") + kKey));
    auto r = service.HandleAuthCallback(kAuthCallbackTimeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "gRPC manager not initialized");
  }
}

TEST_F(AuthServiceTest, StopEndsAWaitingSignIn) {
  auto& service = Service(Manager());
  ASSERT_TRUE(service.StartBrowserAuth());
  auto answer = Wait();
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  // Wakes the task through the stop token, with no clock movement; stopped_ is what turns the
  // empty slot into "sign-in cancelled" rather than a time-out.
  service.Stop();
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sign-in cancelled");
  // Stop is final for a service, so the second half needs a new one.
  EXPECT_FALSE(service.StartBrowserAuth());

  // Stopped with a sign-in started but nobody waiting yet: nothing stays pending.
  auto& other = Service(Manager());
  ASSERT_TRUE(other.StartBrowserAuth());
  other.Stop();
  EXPECT_FALSE(other.Pending());
  EXPECT_FALSE(other.HandleURLCallback(std::string("quorvane://callback?key=") + kKey));
}

}  // namespace
}  // namespace qv::service::auth
