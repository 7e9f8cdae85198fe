#include "service/stall_detector/system_monitor.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "common/settings.h"
#include "service/stall_detector/tcp_connect.h"

namespace qv::service::stall_detector {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<std::string> HostPort(std::string_view url_text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(url_text);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto host = UrlPart(url.get(), CURLUPART_HOST);
  auto scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  if (!host || host->empty() || !scheme) return std::nullopt;
  auto port = UrlPart(url.get(), CURLUPART_PORT);  // only when the URL names one
  if (!port) port = *scheme == "https" ? "443" : "80";
  return *host + ":" + *port;
}

}  // namespace

std::string ConnectionTestAddress(std::string_view grpc_url) {
  if (auto address = HostPort(grpc_url)) return *address;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  curl_url_set(url.get(), CURLUPART_URL, common::DefaultGrpcURL, 0);
  return UrlPart(url.get(), CURLUPART_HOST).value_or("rec.quorvane.app") + ":443";
}

SampleCollector::SampleCollector(std::shared_ptr<SystemProbe> probe, std::shared_ptr<Clock> clock)
    : probe_(std::move(probe)), clock_(std::move(clock)) {}

std::vector<int> SampleCollector::ProcessTree() {
  const int self = probe_->CurrentProcessId();
  auto snapshot = probe_->ProcessSnapshot();
  if (!snapshot) return {self};
  return BuildProcessTree(self, *snapshot);
}

double SampleCollector::ProcessCPU(const std::vector<int>& tree) {
  Duration user{}, kernel{};
  for (int pid : tree) {
    if (auto t = probe_->GetProcessTimes(pid)) {
      user += t->User;
      kernel += t->Kernel;
    }
  }
  const Duration now = clock_->Monotonic();
  if (!have_process_reading_) {
    have_process_reading_ = true;
    last_reading_time_ = now;
    last_user_ = user;
    last_kernel_ = kernel;
    return 0;
  }
  const Duration elapsed = now - last_reading_time_;
  if (elapsed <= Duration::zero()) return 0;
  // A process that ended since the last reading takes its time with it; the
  // difference never counts below zero.
  const Duration used = std::max(Duration::zero(), user - last_user_) + std::max(Duration::zero(), kernel - last_kernel_);
  last_reading_time_ = now;
  last_user_ = user;
  last_kernel_ = kernel;
  return std::chrono::duration<double>(used).count() / std::chrono::duration<double>(elapsed).count() * 100.0;
}

double SampleCollector::SystemBusyShare() {
  auto times = probe_->GetSystemTimes();
  if (!times) return 0;
  if (!have_system_reading_) {
    have_system_reading_ = true;
    last_system_ = *times;
    return 0;
  }
  const Duration total = (times->Kernel - last_system_.Kernel) + (times->User - last_system_.User);
  if (total == Duration::zero()) return 0;
  const Duration idle = times->Idle - last_system_.Idle;
  last_system_ = *times;
  return std::chrono::duration<double>(total - idle).count() / std::chrono::duration<double>(total).count() * 100.0;
}

SystemData SampleCollector::Collect() {
  SystemData data;
  data.Timestamp = clock_->Now();
  const std::vector<int> tree = ProcessTree();
  data.ProcessCount = static_cast<int>(tree.size());
  data.ProcessCPU = ProcessCPU(tree);
  data.SystemCPU = 100.0 - SystemBusyShare();
  for (int pid : ProcessTree()) {  // a second snapshot: processes may have come or gone
    data.ProcessRAM += probe_->GetWorkingSet(pid).value_or(0);
  }
  data.SystemFreeRAM = probe_->GetAvailablePhysicalMemory().value_or(0);
  return data;
}

SystemMonitor::SystemMonitor(std::string grpc_host, std::shared_ptr<SystemProbe> probe, std::shared_ptr<Clock> clock,
                             Connector connector)
    : grpc_host_(std::move(grpc_host)),
      clock_(std::move(clock)),
      connector_(std::move(connector)),
      collector_(std::move(probe), clock_) {}

SystemMonitor::~SystemMonitor() { Stop(); }

std::shared_ptr<SystemMonitor> NewSystemMonitor(std::string grpc_host, std::shared_ptr<Clock> clock) {
  return std::make_shared<SystemMonitor>(std::move(grpc_host), NewProcProbe(), std::move(clock), TcpConnect);
}

Status SystemMonitor::Start() {
  std::lock_guard life(lifecycle_mu_);
  if (running_) return Ok();
  running_ = true;
  sampler_ = std::jthread([this, ticker = clock_->NewTicker(kMonitorInterval)](std::stop_token stop) mutable {
    SampleLoop(stop, std::move(ticker));
  });
  tester_ = std::jthread([this](std::stop_token stop) { ConnectionTestLoop(stop); });
  return Ok();
}

Status SystemMonitor::Stop() {
  std::lock_guard life(lifecycle_mu_);
  if (!running_) return Ok();
  running_ = false;
  tester_.request_stop();  // also ends a connection test under way
  sampler_.request_stop();
  tester_.join();
  sampler_.join();
  return Ok();
}

std::optional<SystemData> SystemMonitor::GetData() {
  std::optional<SystemData> data;
  {
    std::shared_lock lock(data_mu_);
    data = last_data_;
  }
  if (!data) return std::nullopt;
  std::lock_guard lock(ping_mu_);
  data->GRPCPing = ping_result_.value_or(-1);
  ping_result_.reset();
  return data;
}

void SystemMonitor::SampleLoop(std::stop_token stop, std::unique_ptr<Ticker> ticker) {
  while (ticker->Wait(stop)) {
    SystemData sample = collector_.Collect();
    {
      std::unique_lock lock(data_mu_);
      last_data_ = sample;
    }
    {
      std::lock_guard lock(ping_mu_);
      ping_requested_ = true;  // a request that finds one waiting is dropped
    }
    ping_cv_.notify_one();
  }
}

void SystemMonitor::ConnectionTestLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(ping_mu_);
      if (!ping_cv_.wait(lock, stop, [&] { return ping_requested_; })) return;
      ping_requested_ = false;
    }
    std::int64_t result = -1;
    if (!grpc_host_.empty()) {
      const Duration start = clock_->Monotonic();
      if (connector_(grpc_host_, kConnectionTestTimeout, stop)) {
        result = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - start).count();
      }
    }
    if (stop.stop_requested()) return;
    std::lock_guard lock(ping_mu_);
    ping_result_ = result;
  }
}

}  // namespace qv::service::stall_detector
