// Once a second: the program's process tree with its processor and memory
// use, the system's processor and free memory; beside it, on a task of its
// own, the time to open a TCP connection to the recording server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "service/stall_detector/system_probe.h"

namespace qv::service::stall_detector {

inline constexpr std::chrono::seconds kMonitorInterval{1};
inline constexpr std::chrono::seconds kConnectionTestTimeout{2};

struct SystemData {
  WallTime Timestamp{};
  double ProcessCPU = 0;  // percent of one processor, all processes of the tree
  double SystemCPU = 0;   // 100 minus the busy share of all processors
  std::uint64_t ProcessRAM = 0;     // bytes, sum of the tree's working sets
  std::uint64_t SystemFreeRAM = 0;  // bytes available
  int ProcessCount = 0;
  std::int64_t GRPCPing = -1;  // ms; -1 = no fresh measurement
};

// Turns readings of the probe into samples. It keeps the previous processor
// readings, so consecutive samples give the shares in between.
class SampleCollector {
 public:
  SampleCollector(std::shared_ptr<SystemProbe> probe, std::shared_ptr<Clock> clock);
  SystemData Collect();

 private:
  std::vector<int> ProcessTree();
  double ProcessCPU(const std::vector<int>& tree);
  double SystemBusyShare();

  std::shared_ptr<SystemProbe> probe_;
  std::shared_ptr<Clock> clock_;
  bool have_process_reading_ = false;
  Duration last_reading_time_{};  // monotonic
  Duration last_user_{};
  Duration last_kernel_{};
  bool have_system_reading_ = false;
  SystemTimes last_system_{};
};

class SystemMonitor {
 public:
  // Opens a connection to host:port within the time-out, or fails.
  using Connector = std::function<Status(const std::string& host_port, Duration timeout, std::stop_token stop)>;

  SystemMonitor(std::string grpc_host, std::shared_ptr<SystemProbe> probe, std::shared_ptr<Clock> clock,
                Connector connector);
  ~SystemMonitor();  // stops

  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  // Always succeed; a second Start or Stop does nothing. Stop cancels a
  // running connection test and waits for both tasks.
  Status Start();
  Status Stop();

  // A copy of the latest sample (none before the first). Its GRPCPing is the
  // connection time measured since the previous call, consumed by this one,
  // or -1.
  std::optional<SystemData> GetData();

 private:
  void SampleLoop(std::stop_token stop, std::unique_ptr<Ticker> ticker);
  void ConnectionTestLoop(std::stop_token stop);

  const std::string grpc_host_;
  const std::shared_ptr<Clock> clock_;
  const Connector connector_;
  SampleCollector collector_;  // used only by the sampling task

  std::mutex lifecycle_mu_;  // serialises Start and Stop
  bool running_ = false;     // guarded by lifecycle_mu_
  std::jthread sampler_;
  std::jthread tester_;

  std::shared_mutex data_mu_;
  std::optional<SystemData> last_data_;

  std::mutex ping_mu_;
  std::condition_variable_any ping_cv_;
  bool ping_requested_ = false;              // the one-place request queue
  std::optional<std::int64_t> ping_result_;  // not yet reported
};

// The host:port that the connection test dials for a `grpc_url`: the URL's
// host with its port, else 443 for https and 80 for any other scheme. A URL
// that cannot be parsed, or names no host, gives the deployment's recording
// server with port 443.
std::string ConnectionTestAddress(std::string_view grpc_url);

// The real monitor: /proc, the system clock and a TCP connection test.
std::shared_ptr<SystemMonitor> NewSystemMonitor(std::string grpc_host, std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::service::stall_detector
