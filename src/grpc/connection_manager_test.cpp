/*
 * Runs real GrpcConnectionManager objects against an in-process recording server over local
 * sockets and checks what the callers, the server, the log and the event subscribers see. The
 * fixture swaps in a capturing log, starts the server, and hands each manager a fake clock and a
 * shared event recorder. Two kinds of time are at work: call deadlines run in real time, while the
 * health check and the reconnect back-off move only when a test advances the fake clock. A test
 * must therefore wait until the manager's threads are parked on that clock before advancing it.
 * Log lines, events and server-side records arrive from other threads, so they are polled with a
 * bounded wait wherever no returned call already guarantees them.
 */
#include "grpc/connection_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/clock/fake_clock.h"
#include "tools/recording_server/ping_counting_proxy.h"
#include "tools/recording_server/recording_server.h"
#include "tools/recording_server/silent_listener.h"
#include "tools/recording_server/test_certs.h"

namespace qv::grpc {
namespace {

using namespace std::chrono_literals;
using qv::tools::recording_server::CallRecord;
using qv::tools::recording_server::RecordingServer;
using qv::tools::recording_server::ServerOptions;
using qv::tools::recording_server::UploadScript;

bool Contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Waits in real time, bounded, for a condition that another thread makes true.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the bound valid when the wall clock is adjusted during a run.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The time is checked after the condition, so the condition is tried at least once even with a
    // zero timeout. A condition that blocks, such as one that makes a whole call, can overrun the
    // limit by the length of that call.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Replaces the process's log output during a test. Lines can come from the test thread and from
// the manager's own threads at once, so both writing and reading take the lock.
class CapturedLog : public LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // The view is copied into an owned string, because the stored line has to outlive the call
    // that delivered it.
    lines_.emplace_back(line);
  }
  // Lines that contain `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    // A match adds 1 per line, however often the text occurs within it. The match is by substring,
    // so a short text also counts longer messages that contain it: "[gRPC] Connection restored"
    // would count "[gRPC] Connection restored successfully" too.
    for (const auto& line : lines_) n += Contains(line, text);
    return n;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records the events in order of delivery. Nothing clears the record, so the numbers in the tests
// are running totals since the start of the test, summed over all managers that share this
// subscriber.
class EventLog : public ConnectionEventSubscriber {
 public:
  void OnConnectionEvent(ConnectionEvent event, const std::optional<Error>& cause) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, cause});
  }
  int Count(ConnectionEvent event) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.first == event;
    return n;
  }
  std::optional<Error> LastCause(ConnectionEvent event) const {
    std::lock_guard lock(mu_);
    // Searches from the newest event back. An empty result means either that no such event came or
    // that the latest one carried no cause; a test that needs to tell these apart waits for the
    // event first.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == event) return it->second;
    }
    return std::nullopt;
  }
  // Satisfied by n events or more, so it proves that something happened but not that it happened
  // only n times. Tests that need an exact number compare Count afterwards.
  bool WaitFor(ConnectionEvent event, int n) const {
    return Eventually([&] { return Count(event) >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<ConnectionEvent, std::optional<Error>>> events_;
};

// A provider whose answer stays the same for its whole life. Built with an empty optional, it
// plays a provider that is present but has no key, which the manager treats differently from
// having no provider.
class FixedKey : public AuthKeyProvider {
 public:
  explicit FixedKey(std::optional<std::string> key) : key_(std::move(key)) {}
  std::optional<std::string> GetAuthKey() const override { return key_; }

 private:
  std::optional<std::string> key_;
};

// Gives a test a running server that knows one key, and collects the log and the events. Managers
// are locals of the test body, so their destructors, which wait for the managers' tasks, finish
// before TearDown restores the log and before the server goes away.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CapturedLog>();
    // The old output is saved before the first assertion. GoogleTest runs TearDown even when SetUp
    // fails, so the log is put back in that case as well.
    previous_ = SetLogOutput(log_);
    ASSERT_TRUE(server_.Start());
    server_.AcceptKey("good-key", R"({"device":"d1"})");
  }
  void TearDown() override { SetLogOutput(previous_); }

  std::string Url() const { return "http://" + server_.Address(); }

  // Fills in what the test left open: an empty URL becomes the fixture's server and a missing
  // clock becomes the fake one.
  std::unique_ptr<GrpcConnectionManager> NewManager(GrpcConfig config, ManagerOptions options = {}) {
    if (config.GrpcURL.empty()) config.GrpcURL = Url();
    if (!options.clock) options.clock = clock_;
    auto manager = std::make_unique<GrpcConnectionManager>(std::move(config), std::move(options));
    // Subscribing before the manager is handed out, while it is still idle, ensures that the
    // events of its very first connection attempt are recorded.
    manager->Subscribe(events_);
    return manager;
  }

  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<LogOutput> previous_;
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  RecordingServer server_;
};

// The process-wide manager; the only test that touches it.
TEST(ManagerSingletonTest, CreatedOnceAndNeverDials) {
  // This holds only while nothing else in the process has called InitManager, since the
  // fixture-based tests build their managers directly and the header offers no way to reset the
  // shared one.
  EXPECT_FALSE(IsManagerInitialized());
  try {
    GetManager();
    ADD_FAILURE() << "GetManager before InitManager must fail";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "GrpcConnectionManager not initialized. Call InitManager first.");
  }
  // Nothing has to listen on port 1: building the shared manager does not dial, which the
  // disconnected state at the end confirms.
  auto first = InitManager(GrpcConfig{.GrpcURL = "http://127.0.0.1:1"});
  auto second = InitManager(GrpcConfig{.GrpcURL = "https://other.example.com"});
  EXPECT_EQ(first, second);
  EXPECT_EQ(GetManager(), first);
  EXPECT_TRUE(IsManagerInitialized());
  EXPECT_EQ(first->GetState(), ConnectionState::StateDisconnected);
}

TEST(ConnectionTextsTest, StateAndEventNames) {
  EXPECT_EQ(String(ConnectionState::StateConnecting), "connecting");
  // A value with no enumerator, here 7 above the range and -1 below it for events, must give
  // "unknown" rather than index past the names.
  EXPECT_EQ(String(static_cast<ConnectionState>(7)), "unknown");
  EXPECT_EQ(String(ConnectionEvent::EventAuthFailed), "auth_failed");
  EXPECT_EQ(String(static_cast<ConnectionEvent>(-1)), "unknown");
  EXPECT_EQ(NoActiveConnection().Message(), "no active gRPC connection");
}

TEST_F(ManagerTest, CheckAcceptsAndRefusesKeysAndLogsRestoredOnce) {
  auto manager = NewManager({.ClientName = "Desk", .OSVersion = "Linux 6.1", .BuildNumber = "1.2.3"});
  EXPECT_EQ(manager->GetState(), ConnectionState::StateDisconnected);
  EXPECT_EQ(server_.CallCount("ping"), 0u);  // nothing dials before the first call

  auto ok = manager->Check("good-key");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->satellite_data_json, R"({"device":"d1"})");
  // A refused key is an answer, not a failure: the call itself succeeds, so the result has a value
  // whose ok is false. Callers have to look at both levels.
  auto refused = manager->Check("other-key");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);

  EXPECT_TRUE(manager->IsConnected());
  EXPECT_EQ(server_.CallCount("ping"), 1u);  // one validation ping for the new channel
  // The check error flag starts set, so the first successful call logs the recovery and clears it.
  // The second call also succeeds, although its key is refused, and finds the flag already clear.
  EXPECT_EQ(log_->Count("[gRPC] Connection restored"), 1);
  EXPECT_EQ(log_->Count("[gRPC] Connection established to " + server_.Address()), 1);
  // The connection attempt and the first successful check each raise one.
  EXPECT_TRUE(events_->WaitFor(ConnectionEvent::EventConnected, 2));

  auto request = server_.Calls("check").at(0).Request<qv_recorder::ClientInfoProto>();
  EXPECT_EQ(request.instance_name(), "Desk");
  EXPECT_EQ(request.version().os(), "Linux 6.1");
  EXPECT_EQ(request.version().build_number(), "1.2.3");
}

TEST_F(ManagerTest, AuthMetadataPrecedence) {
  // No provider: the config's key; Check always sends its candidate.
  {
    auto manager = NewManager({.AuthKey = "config-key"});
    ASSERT_TRUE(manager->Check("candidate"));
    ASSERT_TRUE(manager->RecordingStarted(qv_recorder::RecordingStartedProto()));
    // The server's records pile up over all the blocks of this test, so back() picks the latest
    // call. The ping that proved the channel was triggered by Check, yet it carries the stored key
    // and not the candidate.
    EXPECT_EQ(server_.Calls("ping").back().auth, "config-key");
    EXPECT_EQ(server_.Calls("check").back().auth, "candidate");
    EXPECT_EQ(server_.Calls("recordingStarted").back().auth, "config-key");
    // No client name and empty build strings: the request still carries its
    // version (field 3), empty.
    EXPECT_EQ(server_.Calls("check").back().requests.at(0), std::string("\x1a\x00", 2));
  }
  // A provider wins over the config, read at each call.
  {
    auto manager = NewManager({.AuthKey = "config-key"});
    manager->SetAuthKeyProvider(std::make_shared<FixedKey>("provider-key"));
    ASSERT_TRUE(manager->Progress(qv_recorder::ProgressProto()));
    EXPECT_EQ(server_.Calls("ping").back().auth, "provider-key");
    EXPECT_EQ(server_.Calls("progress").back().auth, "provider-key");
    EXPECT_EQ(log_->Count("[gRPC] AuthKeyProvider set - will always use current auth key from settings"), 1);
  }
  // A provider without a key: the empty string, also on the validation ping
  // of a Check that carries a candidate.
  {
    auto manager = NewManager({.AuthKey = "config-key"});
    // The provider's missing key must not make the manager fall back to "config-key"; a user who
    // has removed the key would otherwise still be sending the old one.
    manager->SetAuthKeyProvider(std::make_shared<FixedKey>(std::nullopt));
    ASSERT_TRUE(manager->Check("candidate"));
    EXPECT_EQ(server_.Calls("ping").back().auth, "");
    EXPECT_EQ(server_.Calls("check").back().auth, "candidate");
  }
  // No provider and no config key.
  {
    auto manager = NewManager({});
    ASSERT_TRUE(manager->UploadingComplete(qv_recorder::UploadingCompleteProto()));
    EXPECT_EQ(server_.Calls("uploadingComplete").back().auth, "");
  }
}

// Makes every kind of call once and then compares the time limit that the server read from each
// request. Unary calls are bounded, while the two streams carry no limit because they may stay
// open for as long as the work takes.
TEST_F(ManagerTest, EachCallCarriesItsDeadline) {
  auto manager = NewManager({});
  ASSERT_TRUE(manager->Check("good-key"));
  ASSERT_TRUE(manager->RecordingStarted(qv_recorder::RecordingStartedProto()));
  ASSERT_TRUE(manager->RecordingComplete(qv_recorder::RecordingCompleteProto()));
  ASSERT_TRUE(manager->Progress(qv_recorder::ProgressProto()));
  ASSERT_TRUE(manager->UploadingComplete(qv_recorder::UploadingCompleteProto()));
  ASSERT_TRUE(manager->Ping());
  // The explicit element type selects the overload that takes wire records; the vector holds one
  // default record.
  ASSERT_TRUE(manager->SendLogs(std::vector<qv_recorder::LogMessageProto>(1)));
  auto upload = manager->Upload();
  ASSERT_TRUE(upload);
  ASSERT_TRUE((*upload)->Send(qv_recorder::UploadStreamProto()));
  auto results = manager->Results();
  ASSERT_TRUE(results);
  // An open stream has no reply yet to show that the server has seen it, so both records are
  // awaited before they are read.
  ASSERT_TRUE(server_.WaitForCalls("upload", 1));
  ASSERT_TRUE(server_.WaitForCalls("results", 1));

  const std::pair<const char*, std::optional<std::chrono::seconds>> want[] = {
      {"ping", 10s},          {"check", 60s},    {"recordingStarted", 60s}, {"recordingComplete", 60s},
      {"progress", 60s},      {"uploadingComplete", 60s}, {"sendLogs", 10s}, {"upload", std::nullopt},
      {"results", std::nullopt},
  };
  for (const auto& [method, deadline] : want) {
    SCOPED_TRACE(method);
    auto calls = server_.Calls(method);
    ASSERT_FALSE(calls.empty());
    // Ping was recorded twice, first as the validation of the new channel and then as the explicit
    // call; the last one is examined.
    const auto& got = calls.back().deadline;
    if (!deadline) {
      EXPECT_FALSE(got) << got->count() << " ms";
      continue;
    }
    // The server sees the time that was left on arrival, hence a window instead of equality. A 10
    // s limit passes from just above 5 s up to 11 s, and a 60 s limit from just above 55 s up to
    // 61 s, so the two cannot be confused.
    ASSERT_TRUE(got);
    // The wire form of a timeout rounds it up a little.
    EXPECT_LE(*got, *deadline + 1s);
    EXPECT_GT(*got, *deadline - 5s);
  }
  (*upload)->Cancel();
  (*results)->Cancel();
}

TEST_F(ManagerTest, KeysThatCannotTravelAsMetadataAreRefused) {
  auto manager = NewManager({});
  // One key for each rule: a control character, bytes outside ASCII, and 2000 characters against
  // the limit of 1024.
  for (std::string bad : {std::string("key\nwith-newline"), std::string("caf\xc3\xa9"), std::string(2000, 'k')}) {
    auto r = manager->Check(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Contains(r.error().Message(), "invalid account key")) << r.error().Message();
    // Errors end up in logs and messages, so the text must not repeat the key even when the key is
    // malformed.
    EXPECT_FALSE(Contains(r.error().Message(), bad));
  }
  EXPECT_EQ(server_.CallCount("check"), 0u);

  // The same rule applies to a key that comes from the provider. It is checked when a call is
  // built, and the refusal is wrapped like any failure of that call, although nothing was sent.
  manager->SetAuthKeyProvider(std::make_shared<FixedKey>("bad\tkey"));
  auto started = manager->RecordingStarted(qv_recorder::RecordingStartedProto());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "recordingStarted call failed: invalid account key: not printable ASCII");
  EXPECT_EQ(server_.CallCount("recordingStarted"), 0u);
  // Pings do not need the key: the channel still connects, with an empty one.
  EXPECT_TRUE(manager->IsConnected());
  EXPECT_EQ(server_.Calls("ping").back().auth, "");
}

TEST_F(ManagerTest, PlaintextToAnotherHostCarriesNoKeyAndWarnsAtEachConnect) {
  // 0.0.0.0 is no loopback literal, yet Linux delivers a connection to it on
  // this machine's loopback interface, where the test server listens.
  auto manager =
      NewManager({.GrpcURL = fmt::format("http://0.0.0.0:{}", server_.Port()), .AuthKey = "good-key"});
  // The key is a valid one, so a refusal here can only come from its absence on the wire. Leaving
  // it out is not an error for the caller.
  auto r = manager->Check("good-key");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->ok);  // the server saw no key
  ASSERT_TRUE(manager->Progress(qv_recorder::ProgressProto()));
  // Without a method name Calls returns the records of every method, so the validation ping is
  // covered along with check and progress.
  for (const auto& call : server_.Calls()) {
    SCOPED_TRACE(call.method);
    EXPECT_EQ(call.auth, "");
  }
  const std::string warning = fmt::format("[gRPC] WARNING: 0.0.0.0:{} is not an https address", server_.Port());
  EXPECT_EQ(log_->Count(warning), 1);
  // The warning belongs to the act of connecting, not to single calls: two calls on one channel
  // gave one line. Closing forces a new channel, and with it the second line.
  ASSERT_TRUE(manager->Close());
  ASSERT_TRUE(manager->EnsureConnected());
  EXPECT_EQ(log_->Count(warning), 2);
  // A loopback address carries the key and says nothing.
  auto local = NewManager({.AuthKey = "good-key"});
  ASSERT_TRUE(local->EnsureConnected());
  EXPECT_EQ(server_.Calls("ping").back().auth, "good-key");
  EXPECT_EQ(log_->Count("WARNING"), 2);
}

TEST_F(ManagerTest, CallsLogAndWrapTheirErrors) {
  auto manager = NewManager({});
  qv_recorder::RecordingStartedProto started;
  started.set_on_device_start_time_ms(1700000000123);
  auto info = manager->RecordingStarted(started);
  ASSERT_TRUE(info);
  EXPECT_EQ(log_->Count("[gRPC] -> RecordingStarted(onDeviceStartTimeMs=1700000000123)"), 1);
  EXPECT_EQ(log_->Count(fmt::format("[gRPC] <- RecordingStarted() success: recordingId={}", info->recording_id())), 1);

  // The server's message is kept verbatim, whatever its code.
  struct Case {
    // The method to fail, the status the server answers with, and the complete text the caller
    // should receive.
    const char* method;
    ::grpc::StatusCode code;
    const char* message;
    std::string want;
  };
  const Case cases[] = {
      {"recordingStarted", ::grpc::StatusCode::NOT_FOUND, "Recording Not Found for account",
       "recordingStarted call failed: rpc error: code = NotFound desc = Recording Not Found for account"},
      {"uploadingComplete", ::grpc::StatusCode::UNAVAILABLE, "try later",
       "uploadingComplete call failed: rpc error: code = Unavailable desc = try later"},
      {"recordingComplete", ::grpc::StatusCode::FAILED_PRECONDITION, "cannot complete uploading from status X",
       "recordingComplete call failed: rpc error: code = FailedPrecondition desc = cannot complete uploading from "
       "status X"},
      {"progress", ::grpc::StatusCode::INTERNAL, "boom",
       "progress call failed: rpc error: code = Internal desc = boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The last argument limits the error to one call, so the cases do not affect each other.
    server_.SetError(c.method, c.code, c.message, 1);
    Status st;
    std::string method = c.method;
    if (method == "recordingStarted") {
      // This call returns a value on success, so only its error is carried over into the Status
      // that the other calls give directly.
      auto r = manager->RecordingStarted(started);
      if (!r) st = Fail(r.error());
    }
    if (method == "uploadingComplete") st = manager->UploadingComplete(qv_recorder::UploadingCompleteProto());
    if (method == "recordingComplete") st = manager->RecordingComplete(qv_recorder::RecordingCompleteProto());
    if (method == "progress") st = manager->Progress(qv_recorder::ProgressProto());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The log holds the bare cause, without the "recordingStarted call failed: " prefix that the
  // caller gets.
  EXPECT_EQ(log_->Count("[gRPC] <- RecordingStarted() error: rpc error: code = NotFound desc = Recording Not Found "
                        "for account"),
            1);
  // Progress is one of the calls that leave no log line, neither when sent nor when it fails.
  EXPECT_EQ(log_->Count("[gRPC] <- Progress"), 0);
  EXPECT_EQ(log_->Count("[gRPC] -> Progress"), 0);
  // A failed call leaves the channel up.
  EXPECT_TRUE(manager->IsConnected());
}

TEST_F(ManagerTest, UnparsableUrlFailsEveryDiallingCallWithoutEvents) {
  // The bracket that opens the IPv6 address is never closed, so parsing fails before there is any
  // address to dial. That is why the state stays disconnected and no event is raised.
  auto manager = NewManager({.GrpcURL = "http://[::1"});
  auto check = manager->Check("good-key");
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().Message().starts_with("failed to parse gRPC URL: ")) << check.error().Message();
  auto upload = manager->Upload();
  ASSERT_FALSE(upload);
  EXPECT_TRUE(upload.error().Message().starts_with("failed to parse gRPC URL: "));
  EXPECT_EQ(manager->GetState(), ConnectionState::StateDisconnected);
  EXPECT_EQ(events_->Count(ConnectionEvent::EventDisconnected), 0);
}

TEST_F(ManagerTest, RefusedPortFailsThePingWithAConnectionErrorAndLogsOnce) {
  auto port = qv::tools::recording_server::RefusedPort();
  ASSERT_TRUE(port);
  auto manager = NewManager({.GrpcURL = fmt::format("http://127.0.0.1:{}", *port)});
  // The second round shows that a failed attempt leaves the manager ready to dial again, with the
  // same error, instead of stuck in a connecting state.
  for (int i = 0; i < 2; ++i) {
    auto r = manager->Check("good-key");
    ASSERT_FALSE(r);
    const std::string& text = r.error().Message();
    EXPECT_TRUE(text.starts_with("failed to ping gRPC server: rpc error: code = Unavailable desc = connection error"))
        << text;
  }
  EXPECT_EQ(manager->GetState(), ConnectionState::StateDisconnected);
  // The error flag starts set: failures before any success log nothing.
  EXPECT_EQ(log_->Count("[gRPC] Connection error"), 0);
  // Each of the two failed attempts raises one event. Delivery happens on another thread, so the
  // cause may be read only after both have arrived.
  ASSERT_TRUE(events_->WaitFor(ConnectionEvent::EventDisconnected, 2));
  auto cause = events_->LastCause(ConnectionEvent::EventDisconnected);
  ASSERT_TRUE(cause);
  EXPECT_TRUE(Contains(cause->Message(), "code = Unavailable"));
}

TEST_F(ManagerTest, CheckFailuresLogOnceUntilTheNextSuccess) {
  auto manager = NewManager({});
  ASSERT_TRUE(manager->Check("good-key"));
  // Exactly the next two checks fail. The first finds the error flag clear, logs and sets it; the
  // second finds it set and stays silent; the success that follows clears it again.
  server_.SetError("check", ::grpc::StatusCode::UNAVAILABLE, "maintenance", 2);
  for (int i = 0; i < 2; ++i) {
    auto r = manager->Check("good-key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "check call failed: rpc error: code = Unavailable desc = maintenance");
  }
  EXPECT_EQ(log_->Count("[gRPC] Connection error: check call failed: rpc error: code = Unavailable desc = "
                        "maintenance"),
            1);
  ASSERT_TRUE(manager->Check("good-key"));
  EXPECT_EQ(log_->Count("[gRPC] Connection restored"), 2);
  // Three in total: one for the connection, one for the first successful check and one for the
  // recovery after the two failures.
  EXPECT_TRUE(events_->WaitFor(ConnectionEvent::EventConnected, 3));
}

TEST_F(ManagerTest, SilentServerFailsTheValidationPingAtItsDeadline) {
  qv::tools::recording_server::SilentListener silent;
  ASSERT_TRUE(silent.Start());
  // The ping limit is measured in real time, so the fake clock is left alone and a short limit
  // keeps the test quick.
  auto manager = NewManager({.GrpcURL = fmt::format("http://127.0.0.1:{}", silent.Port())},
                            {.ping_timeout = 300ms});
  auto r = manager->EnsureConnected();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to ping gRPC server: rpc error: code = DeadlineExceeded "
                                              "desc = timeout"))
      << r.error().Message();
}

TEST_F(ManagerTest, DeadlineRunningOutOnAServerThatHoldsTheCallReadsAsATimeout) {
  // The connection is up, but the server never answers: the library ends the
  // call at its deadline.
  server_.SetStall("ping");
  // Both limits are short, but only the validation ping can expire here, because no other call is
  // made before it has succeeded.
  auto manager = NewManager({}, {.ping_timeout = 300ms, .call_timeout = 300ms});
  auto ping = manager->EnsureConnected();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Message(),
            "failed to ping gRPC server: rpc error: code = DeadlineExceeded desc = timeout: Deadline Exceeded");

  // A fresh manager with a generous validation ping, so that only the stalled
  // call itself can run out of time, however loaded the machine is.
  server_.SetStall("ping", false);
  server_.SetStall("check");
  manager = NewManager({}, {.ping_timeout = 10s, .call_timeout = 300ms});
  auto check = manager->Check("good-key");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(),
            "check call failed: rpc error: code = DeadlineExceeded desc = timeout: Deadline Exceeded");

  // A server's own DeadlineExceeded, well before the call's deadline, keeps
  // its message.
  manager = NewManager({}, {.ping_timeout = 10s, .call_timeout = 10s});
  server_.SetError("progress", ::grpc::StatusCode::DEADLINE_EXCEEDED, "upstream took too long", 1);
  auto progress = manager->Progress(qv_recorder::ProgressProto());
  ASSERT_FALSE(progress);
  // The status code is the same as above, but the "timeout: " prefix is absent: it marks only a
  // limit that ran out on the client's side.
  EXPECT_EQ(progress.error().Message(),
            "progress call failed: rpc error: code = DeadlineExceeded desc = upstream took too long");
}

TEST_F(ManagerTest, ServerRestartIsFoundByTheNextCall) {
  auto manager = NewManager({});
  ASSERT_TRUE(manager->Check("good-key"));
  // The manager's URL was fixed when it was built, so the server has to come back at the same
  // address for this to work. Calls may fail until the channel has recovered, hence the repeated
  // attempts that follow.
  ASSERT_TRUE(server_.Restart());
  // The channel reconnects by itself; the call succeeds on the same manager.
  EXPECT_TRUE(Eventually([&] { return manager->Progress(qv_recorder::ProgressProto()).has_value(); }));
  EXPECT_TRUE(manager->IsConnected());
}

TEST_F(ManagerTest, SendLogsNeverDialsAndMapsRecords) {
  auto manager = NewManager({});
  common::LogMessage message{.timestamp = "2026-12-17T04:05:06.789+03:00",
                             .level = common::LogLevel::LOG_LEVEL_WARNING,
                             .facility = "Uploader",
                             .text = "[Uploader] Warning: slow",
                             .recording_id = 42};
  // The element type selects the overload that converts log records. The log shipper must not
  // cause a connection by itself, so without one the batch is refused at once.
  auto r = manager->SendLogs(std::vector<common::LogMessage>{message});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(NoActiveConnection()));
  EXPECT_EQ(r.error().Message(), "no active gRPC connection");
  EXPECT_EQ(server_.Calls().size(), 0u);
  // Ping follows the same rule: it tests an existing channel and does not create one.
  EXPECT_FALSE(manager->Ping());
  EXPECT_TRUE(manager->Ping().error().Is(NoActiveConnection()));

  ASSERT_TRUE(manager->EnsureConnected());
  // Level and recording id are left out on purpose, to see that the record's defaults arrive as
  // level INFO and as an absent id.
  common::LogMessage plain{.timestamp = "t", .facility = "app", .text = "hello"};
  ASSERT_TRUE(manager->SendLogs(std::vector<common::LogMessage>{message, plain}));
  auto sent = server_.Calls("sendLogs").at(0).Request<qv_recorder::SendLogsRequestProto>();
  ASSERT_EQ(sent.logs_size(), 2);
  EXPECT_EQ(sent.logs(0).timestamp(), message.timestamp);
  EXPECT_EQ(sent.logs(0).level(), qv_recorder::LOG_LEVEL_WARNING);
  EXPECT_EQ(sent.logs(0).facility(), "Uploader");
  EXPECT_EQ(sent.logs(0).text(), message.text);
  // Presence is checked apart from the value, since a reader of the wire record must be able to
  // tell "no recording" from id 0.
  EXPECT_TRUE(sent.logs(0).has_recording_id());
  EXPECT_EQ(sent.logs(0).recording_id(), 42);
  EXPECT_FALSE(sent.logs(0).has_recording_file_id());
  EXPECT_FALSE(sent.logs(1).has_recording_id());
  EXPECT_EQ(sent.logs(1).level(), qv_recorder::LOG_LEVEL_INFO);
}

TEST_F(ManagerTest, ResultsStreamNeverDials) {
  auto manager = NewManager({});
  auto none = manager->Results();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(NoActiveConnection()));
  EXPECT_EQ(server_.Calls().size(), 0u);

  server_.SetResults({"first", "second"});
  ASSERT_TRUE(manager->EnsureConnected());
  auto stream = manager->Results();
  ASSERT_TRUE(stream);
  std::vector<std::string> texts;
  for (;;) {
    // Recv has three outcomes: an error, a message, or success with an empty optional, which is
    // the normal end of the stream. Only the last one ends the loop.
    auto next = (*stream)->Recv();
    ASSERT_TRUE(next) << next.error().Message();
    if (!*next) break;
    texts.push_back((*next)->source_text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ManagerTest, UploadStreamRoundTripAndClosingMarkerBytes) {
  auto manager = NewManager({.AuthKey = "config-key"});
  // Sends one small file through the full exchange. A failed ASSERT inside the lambda leaves only
  // the lambda and the test goes on, which is why the number of recorded calls is checked before
  // they are indexed.
  auto upload_file = [&](const std::string& name, std::optional<int32_t> frame_count) {
    auto stream = manager->Upload();
    ASSERT_TRUE(stream) << stream.error().Message();
    qv_recorder::UploadStreamProto initial;
    initial.mutable_initial()->set_recording_id(1001);
    initial.mutable_initial()->set_filename(name);
    ASSERT_TRUE((*stream)->Send(initial));
    auto first = (*stream)->Recv();
    ASSERT_TRUE(first && *first);
    // The server answers the opening message with the position to send from, 0 for a file it has
    // nothing of yet.
    EXPECT_EQ((*first)->confirmed_position(), 0);
    qv_recorder::UploadStreamProto data;
    data.set_data("hello");
    data.set_position(0);
    data.set_send_timestamp_ms(1);
    ASSERT_TRUE((*stream)->Send(data));
    auto confirmed = (*stream)->Recv();
    ASSERT_TRUE(confirmed && *confirmed);
    // Position 0 plus the five bytes of "hello".
    EXPECT_EQ((*confirmed)->confirmed_position(), 5);
    qv_recorder::UploadStreamProto marker;
    marker.set_complete(true);
    // An absent count and a count of 0 are different messages, so the field is set only when the
    // caller gave a value.
    if (frame_count) marker.set_frame_count(*frame_count);
    ASSERT_TRUE((*stream)->Send(marker));
    // The sending side is closed after the marker, and only then does the server end the stream;
    // reading on delivers that end.
    ASSERT_TRUE((*stream)->CloseSend());
    auto end = (*stream)->Recv();
    ASSERT_TRUE(end) << end.error().Message();
    EXPECT_FALSE(*end);  // the server's normal end of the stream
  };
  upload_file("merged.ogg", std::nullopt);
  upload_file("mic.flac", 0);

  auto calls = server_.Calls("upload");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].auth, "config-key");
  EXPECT_TRUE(calls[0].half_closed);
  // Protobuf puts field number times 8 plus the wire type in front of each value: 0x28 is field 5
  // as a varint, here 1 for true. In the second marker 0x30 is field 6 with the value 0, which
  // proves that an explicit zero is sent. The lengths are passed because the text contains a zero
  // byte.
  EXPECT_EQ(calls[0].requests.back(), std::string("\x28\x01", 2));
  EXPECT_EQ(calls[1].requests.back(), std::string("\x28\x01\x30\x00", 4));
  auto stored = server_.File(1001, "merged.ogg");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "hello");
  EXPECT_TRUE(stored->complete);
  // The upload flag is separate from the check flag. It starts set as well, so the first stream
  // logs the recovery and the second says nothing.
  EXPECT_EQ(log_->Count("[gRPC] Upload connection restored"), 1);
}

TEST_F(ManagerTest, UploadErrorsLogOnceUntilAStreamOpens) {
  auto port = qv::tools::recording_server::RefusedPort();
  ASSERT_TRUE(port);
  auto manager = NewManager({.GrpcURL = fmt::format("http://127.0.0.1:{}", *port)});
  EXPECT_FALSE(manager->Upload());
  EXPECT_FALSE(manager->Upload());
  // Flags start set: a failure right after start logs nothing.
  EXPECT_EQ(log_->Count("[gRPC] Upload connection error"), 0);

  auto good = NewManager({});
  ASSERT_TRUE(good->Upload());
  EXPECT_EQ(log_->Count("[gRPC] Upload connection restored"), 1);
  server_.Stop();
  // Closing drops the existing channel, so the next upload has to dial and fails at the validation
  // ping. The expected log text depends on that.
  good->Close();
  EXPECT_FALSE(good->Upload());
  EXPECT_FALSE(good->Upload());
  EXPECT_EQ(log_->Count("[gRPC] Upload connection error: failed to ping gRPC server"), 1);
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(Eventually([&] { return good->Upload().has_value(); }));
  // The failures set the flag again, so the first stream that opens afterwards logs the second
  // recovery.
  EXPECT_EQ(log_->Count("[gRPC] Upload connection restored"), 2);
}

TEST_F(ManagerTest, CloseCancelsOpenStreams) {
  UploadScript never_end;
  // Keeps the server from ending the stream after the client's half-close. A later Recv then has
  // nothing to return until the call is cancelled.
  never_end.never_end = true;
  server_.SetUploadScript(never_end);
  auto manager = NewManager({});
  auto stream = manager->Upload();
  ASSERT_TRUE(stream);
  qv_recorder::UploadStreamProto initial;
  initial.mutable_initial()->set_filename("a.ogg");
  ASSERT_TRUE((*stream)->Send(initial));
  ASSERT_TRUE((*stream)->Recv());
  ASSERT_TRUE((*stream)->CloseSend());
  // Waits until the server has seen the half-close, so that a normal end of the stream has been
  // ruled out before the manager is closed.
  ASSERT_TRUE(Eventually([&] { return server_.Calls("upload").at(0).half_closed; }));

  // The outer optional shows that the reader returned, the Result holds the error, and the inner
  // optional would be the end of the stream.
  std::optional<Result<std::optional<qv_recorder::UploadResponseProto>>> outcome;
  // Nothing orders this Recv against Close, so the expected error must hold whether the reader is
  // already blocked or just starting. The join makes its result visible to the test thread.
  std::thread reader([&] { outcome = (*stream)->Recv(); });
  ASSERT_TRUE(manager->Close());
  reader.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().Message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_EQ(manager->GetState(), ConnectionState::StateDisconnected);
  EXPECT_EQ(log_->Count("[gRPC] Connection manager closed"), 1);
  // The server learns of the cancellation through the connection, a little after Close has
  // returned.
  EXPECT_TRUE(Eventually([&] { return server_.OpenUploads() == 0; }));
}

TEST_F(ManagerTest, TlsAgainstTheTestAuthority) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-grpc-tls-{}", getpid());
  auto certs = qv::tools::recording_server::GenerateTestCertificates(dir);
  // The certificates are used as PEM text in memory, so the directory can go at once. Removing it
  // before the assertion leaves nothing behind when generation fails.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(certs) << certs.error().Message();
  RecordingServer tls_server(ServerOptions{.tls_cert_chain = certs->server_cert_pem,
                                           .tls_private_key = certs->server_key_pem});
  ASSERT_TRUE(tls_server.Start());
  tls_server.AcceptKey("tls-key", "{}");
  // The path plays no part in reaching the server; only scheme, host and port decide where and how
  // the manager connects.
  const std::string url = fmt::format("https://localhost:{}/ignored/path", tls_server.Port());

  auto trusted = NewManager({.GrpcURL = url}, {.ping_timeout = 30s, .tls_root_certificates = certs->ca_pem});
  auto r = trusted->Check("tls-key");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(tls_server.Calls("check").at(0).auth, "tls-key");

  // With the system trust store alone (no test authority) the handshake fails.
  auto untrusted = NewManager({.GrpcURL = url}, {.ping_timeout = 2s});
  auto bad = untrusted->Check("tls-key");
  EXPECT_FALSE(bad);
  // A plaintext client sees no gRPC server there either.
  auto plain = NewManager({.GrpcURL = fmt::format("http://127.0.0.1:{}", tls_server.Port())}, {.ping_timeout = 2s});
  EXPECT_FALSE(plain->Check("tls-key"));
  // Only the trusted client's call arrived. The other two failed while proving the channel, so
  // their key was not sent in a check.
  EXPECT_EQ(tls_server.CallCount("check"), 1u);
}

TEST_F(ManagerTest, KeepAlivePingsGoOnWhileTheChannelIsIdle) {
  qv::tools::recording_server::PingCountingProxy proxy(server_.Port());
  ASSERT_TRUE(proxy.Start());
  // The keep-alive interval is shortened; the product's is 30 s.
  auto manager = NewManager({.GrpcURL = fmt::format("http://127.0.0.1:{}", proxy.Port())},
                            {.keepalive_time = 50ms, .keepalive_timeout = 5s});
  ASSERT_TRUE(manager->EnsureConnected());
  // Taken once the channel is up, so pings from the connection phase do not count. Three more are
  // required because two would still fit the transport's default limit.
  const int base = proxy.ClientPings();
  // With the transport's default limit the client would stop after two pings
  // without data (about one a second at most); the server must not refuse them.
  EXPECT_TRUE(Eventually([&] { return proxy.ClientPings() >= base + 3; }, 6s));
  ASSERT_TRUE(manager->Ping());
  // One connection throughout shows that the pings kept the original channel alive instead of
  // being answered with a disconnect and a new dial.
  EXPECT_EQ(proxy.Connections(), 1);
}

TEST_F(ManagerTest, SetOnConnectionRestoredAddsOneSubscriptionPerCall) {
  auto manager = NewManager({});
  std::atomic<int> calls{0};
  for (int i = 0; i < 3; ++i) manager->SetOnConnectionRestored([&] { calls++; });
  // An empty function adds no subscription, so the totals stay multiples of three.
  manager->SetOnConnectionRestored(nullptr);
  ASSERT_TRUE(manager->EnsureConnected());  // one EventConnected
  EXPECT_TRUE(Eventually([&] { return calls.load() == 3; }));
  // Removing one subscriber leaves the callbacks in place: the second event brings the total from
  // 3 to 6.
  manager->Unsubscribe(events_);
  ASSERT_TRUE(manager->Check("good-key"));  // restored: a second EventConnected
  // The callbacks refer to the local counter, which is destroyed before the manager. Waiting for
  // all six calls means that none is outstanding at the end.
  EXPECT_TRUE(Eventually([&] { return calls.load() == 6; }));
}

TEST_F(ManagerTest, HealthCheckPingsOnlyAnIdleConnectedChannel) {
  auto manager = NewManager({});
  manager->StartHealthCheck();
  manager->StartHealthCheck();  // already running: nothing more
  EXPECT_EQ(log_->Count("[gRPC] Health check started (interval: 30s)"), 1);
  // The health thread must be waiting on the fake clock before time moves; otherwise the advance
  // could pass before its timer exists and the tick would not come.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));

  // Never connected: a tick does nothing, and nothing dials.
  clock_->Advance(30s);
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  EXPECT_EQ(server_.Calls().size(), 0u);

  ASSERT_TRUE(manager->EnsureConnected());
  ASSERT_EQ(server_.CallCount("ping"), 1u);
  // Ticks fall due at 30 s and 60 s after the start. The clock stands at 30 s here, so 29 s more
  // reach 59 s without a ping and the next second brings it.
  clock_->Advance(29s);
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  EXPECT_EQ(server_.CallCount("ping"), 1u);
  clock_->Advance(1s);
  // The first ping validated the channel; the second is the health check's.
  EXPECT_TRUE(server_.WaitForCalls("ping", 2));

  // While an upload stream is open the health check stays silent.
  auto stream = manager->Upload();
  ASSERT_TRUE(stream);
  manager->RegisterActiveUploader();
  EXPECT_TRUE(manager->HasActiveStreams());
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  // A full interval passes, from 60 s to 90 s, so a tick does fall due and the unchanged count
  // means that it was skipped.
  clock_->Advance(30s);
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  EXPECT_EQ(server_.CallCount("ping"), 2u);
  manager->UnregisterActiveUploader();
  manager->UnregisterActiveUploader();  // never below zero
  EXPECT_FALSE(manager->HasActiveStreams());
  // Shows that the surplus call did no harm: had the count dropped to -1, this registration would
  // only bring it back to 0 and the upload would go unnoticed.
  manager->RegisterActiveUploader();
  EXPECT_TRUE(manager->HasActiveStreams());
  manager->UnregisterActiveUploader();

  ASSERT_TRUE(manager->Close());
  // Close asks the thread to stop without waiting for it, so its last log line may come later.
  EXPECT_TRUE(Eventually([&] { return log_->Count("[gRPC] Health check stopped") == 1; }));
}

TEST_F(ManagerTest, FailedHealthPingReconnectsWithBackoff) {
  auto manager = NewManager({});
  ASSERT_TRUE(manager->EnsureConnected());
  manager->StartHealthCheck();
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  server_.Stop();

  clock_->Advance(30s);  // the health ping fails: disconnect, then the loop's first attempt
  ASSERT_TRUE(events_->WaitFor(ConnectionEvent::EventDisconnected, 2));  // health failure + failed attempt
  ASSERT_TRUE(events_->WaitFor(ConnectionEvent::EventReconnecting, 1));
  EXPECT_EQ(manager->GetState(), ConnectionState::StateDisconnected);

  // The wait doubles after each failed attempt, from 1 s to 32 s. The next step would be 64 s,
  // which is capped at 60 s and stays there.
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // The loop makes its first attempt without waiting, so one has already been made.
  int attempts = 1;
  for (auto wait : waits) {
    SCOPED_TRACE(wait.count());
    // Health ticker and the loop's back-off wait.
    ASSERT_TRUE(clock_->BlockUntilWaiters(2));
    // One disconnect comes from the failed health ping and one from each failed attempt, hence
    // attempts + 1.
    ASSERT_TRUE(events_->WaitFor(ConnectionEvent::EventDisconnected, attempts + 1));
    // Stopping 1 ms short proves that the attempt does not come early; the last millisecond then
    // releases it. Together the two steps pin down the exact length of the wait.
    clock_->Advance(wait - 1ms);
    ASSERT_TRUE(clock_->BlockUntilWaiters(2));
    EXPECT_EQ(events_->Count(ConnectionEvent::EventReconnecting), attempts);
    clock_->Advance(1ms);
    ++attempts;
    ASSERT_TRUE(events_->WaitFor(ConnectionEvent::EventReconnecting, attempts));
  }
  ASSERT_TRUE(events_->WaitFor(ConnectionEvent::EventDisconnected, attempts + 1));
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));  // the loop logged and waits again
  // Printed from the 8 s wait on; the attempt after the last 60 s wait has
  // failed too and waits 60 s again.
  EXPECT_EQ(log_->Count("[gRPC] Connection unavailable, retrying in"), 6);
  // The six lines are for waits of 8, 16, 32, 60, 60 and 60 s; the waits of 1, 2 and 4 s print
  // nothing. The third line of 60 s is for the wait that has only just begun.
  EXPECT_EQ(log_->Count("retrying in 8s"), 1);
  EXPECT_EQ(log_->Count("retrying in 4s"), 0);
  EXPECT_EQ(log_->Count("retrying in 1m0s"), 3);

  // The server comes back on the same port: the next attempt restores the link.
  ASSERT_TRUE(server_.Start());
  // The loop is still in its 60 s wait and does not notice the server's return by itself; the
  // attempt comes when the clock moves.
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));
  clock_->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return log_->Count("[gRPC] Connection restored successfully") == 1; }));
  EXPECT_TRUE(manager->IsConnected());
  // The first event was for the original connection, the second is for the restored one.
  EXPECT_TRUE(events_->WaitFor(ConnectionEvent::EventConnected, 2));
  ASSERT_TRUE(manager->Progress(qv_recorder::ProgressProto()));
}

TEST_F(ManagerTest, CloseEndsTheHealthCheckAndAWaitingReconnectLoop) {
  auto manager = NewManager({});
  ASSERT_TRUE(manager->EnsureConnected());
  manager->StartHealthCheck();
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  server_.Stop();
  clock_->Advance(30s);  // the health ping fails; the loop's first attempt fails too
  ASSERT_TRUE(events_->WaitFor(ConnectionEvent::EventDisconnected, 2));
  // Both threads must be parked, so that Close is tested against a loop that is waiting and not
  // one in the middle of an attempt.
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));  // health ticker and the loop's 1 s wait
  // Events reach their subscribers on the manager's own delivery thread.
  ASSERT_TRUE(events_->WaitFor(ConnectionEvent::EventReconnecting, 1));

  ASSERT_TRUE(manager->Close());
  // The clock has not moved since Close, so it is the stop request that ends both waits, not an
  // expired timer.
  EXPECT_TRUE(Eventually([&] { return clock_->Waiters() == 0; }));
  EXPECT_TRUE(Eventually([&] { return log_->Count("[gRPC] Health check stopped") == 1; }));
  // An hour would cover many health ticks and back-off waits. No further reconnect event may
  // follow, which shows that the loop has ended and is not just delayed.
  clock_->Advance(1h);
  EXPECT_EQ(events_->Count(ConnectionEvent::EventReconnecting), 1);
  EXPECT_EQ(manager->GetState(), ConnectionState::StateDisconnected);
}

}  // namespace
}  // namespace qv::grpc
