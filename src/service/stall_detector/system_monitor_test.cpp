#include "service/stall_detector/system_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/stall_detector/fake_probe_test_util.h"
#include "service/stall_detector/tcp_connect.h"
#include "testing/clock/fake_clock.h"
#include "testing/hanging_dns/hanging_dns.h"

extern char** environ;

namespace qv::service::stall_detector {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(ProcessTreeTest, WalksDepthFirstInSnapshotOrder) {
  struct Case {
    const char* what;
    std::vector<ProcessEntry> snapshot;
    std::vector<int> tree;
  };
  const std::vector<Case> cases = {
      {"alone", {{1, 0}, {10, 1}, {11, 1}}, {10}},
      {"children then grandchildren",
       {{10, 1}, {20, 10}, {30, 10}, {21, 20}, {31, 30}, {99, 1}},
       {10, 20, 21, 30, 31}},
      {"parent 0 is nobody's parent", {{10, 1}, {0, 0}, {5, 0}}, {10}},
      // pid 5 was the parent of 10 and is now reused by a child of 20.
      {"reused pid closes a cycle", {{5, 20}, {10, 5}, {20, 10}, {30, 10}, {40, 20}}, {10, 20, 5, 40, 30}},
      {"listed twice", {{10, 1}, {20, 10}, {20, 10}}, {10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(BuildProcessTree(10, c.snapshot), ElementsAreArray(c.tree));
  }
}

class SampleCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_->self = 10;
    probe_->snapshot = std::vector<ProcessEntry>{{10, 1}, {20, 10}};
    probe_->times = {{10, {1s, 1s}}, {20, {2s, 0s}}};
    probe_->working_sets = {{10, 1000}, {20, 500}};
    probe_->system = SystemTimes{10s, 20s, 10s};
    probe_->available = 4096;
  }
  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  SampleCollector collector_{probe_, clock_};
};

TEST_F(SampleCollectorTest, FirstSampleHasNoSharesYet) {
  SystemData d = collector_.Collect();
  EXPECT_EQ(d.Timestamp, clock_->Now());
  EXPECT_EQ(d.ProcessCount, 2);
  EXPECT_EQ(d.ProcessCPU, 0.0);
  EXPECT_EQ(d.SystemCPU, 100.0);
  EXPECT_EQ(d.ProcessRAM, 1500u);
  EXPECT_EQ(d.SystemFreeRAM, 4096u);
  EXPECT_EQ(d.GRPCPing, -1);
}

TEST_F(SampleCollectorTest, SharesBetweenSamples) {
  collector_.Collect();
  clock_->Advance(2s);
  // The tree used 1.5 s of user and 0.5 s of kernel time in 2 s; the system
  // 4 s of its 10 s busy.
  probe_->times = {{10, {2s, 1500ms}}, {20, {2500ms, 0s}}};
  probe_->system = SystemTimes{16s, 26s, 14s};
  SystemData d = collector_.Collect();
  EXPECT_DOUBLE_EQ(d.ProcessCPU, 100.0);
  EXPECT_DOUBLE_EQ(d.SystemCPU, 60.0);

  // The child ended and took its 2.5 s with it: the user sum falls, and the
  // fall counts as nothing rather than as a negative share.
  clock_->Advance(1s);
  probe_->snapshot = std::vector<ProcessEntry>{{10, 1}};
  probe_->times = {{10, {2500ms, 1500ms}}};
  probe_->system = SystemTimes{16s, 26s, 14s};  // no time passed: no busy share
  d = collector_.Collect();
  EXPECT_EQ(d.ProcessCPU, 0.0);
  EXPECT_EQ(d.SystemCPU, 100.0);
  EXPECT_EQ(d.ProcessCount, 1);
  EXPECT_EQ(d.ProcessRAM, 1000u);
}

TEST_F(SampleCollectorTest, FailedReadingsCountZero) {
  probe_->snapshot.reset();  // the process alone
  probe_->times.clear();
  probe_->working_sets.clear();
  probe_->system.reset();
  probe_->available.reset();
  collector_.Collect();
  clock_->Advance(1s);
  SystemData d = collector_.Collect();
  EXPECT_EQ(d.ProcessCount, 1);
  EXPECT_EQ(d.ProcessCPU, 0.0);
  EXPECT_EQ(d.SystemCPU, 100.0);
  EXPECT_EQ(d.ProcessRAM, 0u);
  EXPECT_EQ(d.SystemFreeRAM, 0u);
}

TEST(ProcProbeTest, ReadsThisProcessAndItsChild) {
  pid_t child = 0;
  std::string sleep_path = "/bin/sleep", seconds = "30";
  char* argv[] = {sleep_path.data(), seconds.data(), nullptr};
  ASSERT_EQ(posix_spawn(&child, sleep_path.c_str(), nullptr, nullptr, argv, environ), 0);

  auto probe = NewProcProbe();
  auto snapshot = probe->ProcessSnapshot();
  ASSERT_TRUE(snapshot.has_value());
  std::vector<int> tree = BuildProcessTree(probe->CurrentProcessId(), *snapshot);
  EXPECT_EQ(tree.front(), getpid());
  EXPECT_THAT(tree, Contains(child));

  // Burn a little processor time so that the reading cannot be zero.
  volatile double sink = 0;
  for (int i = 0; i < 50'000'000; ++i) sink = sink + i;
  auto times = probe->GetProcessTimes(getpid());
  ASSERT_TRUE(times.has_value());
  EXPECT_GT(times->User + times->Kernel, Duration::zero());
  EXPECT_GT(probe->GetWorkingSet(getpid()).value_or(0), 1024u * 1024u);
  auto system = probe->GetSystemTimes();
  ASSERT_TRUE(system.has_value());
  EXPECT_GE(system->Kernel, system->Idle);
  EXPECT_GT(system->User, Duration::zero());
  EXPECT_GT(probe->GetAvailablePhysicalMemory().value_or(0), 0u);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(probe->GetProcessTimes(child).has_value());  // gone
}

// A loopback listener (never accepts; the kernel completes the handshake).
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TcpConnectTest, ReachableClosedAndMalformed) {
  Listener open;
  EXPECT_TRUE(TcpConnect(open.HostPort(), 2s, {}));
  Listener closed;
  const std::string closed_address = closed.HostPort();
  closed.Close();
  auto refused = TcpConnect(closed_address, 2s, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("dial tcp " + closed_address + ": "));
  for (std::string bad : {"", "127.0.0.1:", "user@127.0.0.1:80", "127.0.0.1:80/x", "host port:1"}) {
    EXPECT_FALSE(TcpConnect(bad, 2s, {})) << bad;
  }
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(TcpConnect(open.HostPort(), 2s, stopped.get_token()));
}

// A name lookup that never answers must not hold the connection test past its
// limit, nor Stop: the lookup is abandoned (it still waits afterwards).
TEST(TcpConnectTest, HangingLookupIsAbandonedAtTheLimit) {
  testing::HangingDns dns;
  const std::string address = std::string(testing::kHangingHost) + ":443";
  auto st = TcpConnect(address, 200ms, {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("dial tcp " + address + ": "));
  EXPECT_EQ(dns.Waiting(), 1);

  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return TcpConnect(address, 60s, stop.get_token()); });
  ASSERT_TRUE(dns.WaitUntilWaiting(2));
  stop.request_stop();
  auto cancelled = run.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "dial tcp " + address + ": operation was canceled");
  EXPECT_EQ(dns.Waiting(), 2);
}

TEST(SystemMonitorStopTest, StopDoesNotWaitForAHangingLookup) {
  testing::HangingDns dns;
  auto clock = std::make_shared<testing::FakeClock>();
  SystemMonitor monitor(std::string(testing::kHangingHost) + ":443", std::make_shared<FakeProbe>(), clock, TcpConnect);
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(dns.WaitUntilWaiting(1));
  ASSERT_TRUE(monitor.Stop());
  EXPECT_EQ(dns.Waiting(), 1);  // Stop returned while the lookup still hangs
}

TEST(ConnectionTestAddressTest, HostAndPortOfTheServerURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://rec.example.com", "rec.example.com:443"},
      {"http://rec.example.com", "rec.example.com:80"},
      {"https://rec.example.com:8443/some/path?x=1", "rec.example.com:8443"},
      {"HTTPS://Rec.Example.com", "Rec.Example.com:443"},
      {"grpc://10.0.0.5", "10.0.0.5:80"},
      {"http://[::1]:50051", "[::1]:50051"},
      {"https://user:secret@rec.example.com:444", "rec.example.com:444"},
      {"", "rec.quorvane.app:443"},
      {"not a url", "rec.quorvane.app:443"},
      {"https://rec.example.com:99999", "rec.quorvane.app:443"},
  };
  for (const auto& [url, address] : cases) {
    EXPECT_EQ(ConnectionTestAddress(url), address) << url;
  }
}

class SystemMonitorTest : public ::testing::Test {
 protected:
  SystemMonitor::Connector Connector() {
    return [this](const std::string& host_port, Duration timeout, std::stop_token) -> Status {
      ++calls_;
      EXPECT_EQ(host_port, "rec.example:443");
      EXPECT_EQ(timeout, 2s);
      clock_->Advance(37ms);  // the connection takes 37 ms
      if (fail_) return Fail("refused");
      return Ok();
    };
  }
  // Waits for the connection test that the last sample requested.
  std::optional<SystemData> DataWithPing() {
    for (int i = 0; i < 1000; ++i) {
      auto d = monitor_->GetData();
      if (d && d->GRPCPing != -1) return d;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::atomic<int> calls_{0};
  std::atomic<bool> fail_{false};
  std::unique_ptr<SystemMonitor> monitor_ =
      std::make_unique<SystemMonitor>("rec.example:443", probe_, clock_, Connector());
};

TEST_F(SystemMonitorTest, FreshConnectionTimeIsReportedOnce) {
  ASSERT_TRUE(monitor_->Start());
  ASSERT_TRUE(monitor_->Start());
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  EXPECT_FALSE(monitor_->GetData().has_value());  // no sample yet

  clock_->Advance(1s);
  auto d = DataWithPing();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->GRPCPing, 37);
  EXPECT_EQ(d->ProcessCount, 1);
  EXPECT_EQ(monitor_->GetData()->GRPCPing, -1);  // consumed

  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  EXPECT_EQ(calls_.load(), 1);
  ASSERT_TRUE(monitor_->Stop());
  ASSERT_TRUE(monitor_->Stop());
}

TEST_F(SystemMonitorTest, FailedConnectionLeavesNoMeasurement) {
  fail_ = true;
  ASSERT_TRUE(monitor_->Start());
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  for (int i = 0; i < 1000 && calls_ == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(monitor_->Stop());  // waits for the test to store its result
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(monitor_->GetData()->GRPCPing, -1);
}

TEST(SystemMonitorStopTest, StopEndsAConnectionTestUnderWay) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  SystemMonitor monitor("rec.example:443", std::make_shared<FakeProbe>(), clock,
                        [&](const std::string&, Duration, std::stop_token stop) -> Status {
                          entered.set_value();
                          std::mutex m;
                          std::condition_variable_any cv;
                          std::unique_lock lock(m);
                          cv.wait(lock, stop, [] { return false; });
                          cancelled = stop.stop_requested();
                          return Fail("canceled");
                        });
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  clock->Advance(1s);
  entered.get_future().wait();
  ASSERT_TRUE(monitor.Stop());
  EXPECT_TRUE(cancelled.load());
}

TEST(SystemMonitorStopTest, EmptyHostIsNeverDialled) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::atomic<int> calls{0};
  SystemMonitor monitor("", std::make_shared<FakeProbe>(), clock,
                        [&](const std::string&, Duration, std::stop_token) -> Status {
                          ++calls;
                          return Ok();
                        });
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  ASSERT_TRUE(monitor.Stop());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(monitor.GetData()->GRPCPing, -1);
}

}  // namespace
}  // namespace qv::service::stall_detector
