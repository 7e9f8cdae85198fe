// Capture path cost, in device-seconds processed per CPU-second of the whole
// process (every thread: the benchmark's, which queues the simulated
// devices' packets, capture threads, listeners' processing, the detector).
//
// BM_CapturePath/N: N simulated devices (half microphones, half system-sound
// sources; 48 kHz stereo float) on a hand-stepped clock advanced 10 ms at a time as
// fast as the threads keep up, delivered through device listeners and the
// facade to a subscriber that counts frames.
// BM_BackendOnly/N: the same devices opened straight on the backend with a
// counting callback: what the simulated devices and capture threads cost by
// themselves.
// BM_ListenerPath/N: our part alone. N devices of a backend with no engine and
// no capture threads: the benchmark's thread hands each device's 10 ms packet
// (a fresh 480-frame stereo array, as a backend does) straight into the
// listener's packet entry, then steps the clock, which runs every listener's
// processing step and the detector's poll; the facade delivers to a counting
// subscriber. Every CPU-second of the process is the listeners', the
// detector's and the facade's, or the benchmark thread's stepping of the
// clock: device_s_per_cpu_s counts the whole process, ours_per_cpu_s leaves
// out the benchmark thread's time outside the packet entry (in the program
// the kernel's timer wakes the processing thread; here the benchmark thread
// does, and waits until it is done).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "recorder/multi_record/multi_audio_recorder.h"
#include "bench/multi_record/sim_rig.h"
#include "bench/multi_record/step_clock.h"
#include "testing/sim_audio/sim_engine.h"

namespace {

using namespace std::chrono_literals;
using qv::bench::ProcessCpuSeconds;
using qv::bench::SettleDevices;
using qv::bench::StartCounting;
using qv::recorder::multi_record::CaptureDeps;
namespace platform = qv::recorder::platform;

constexpr int kRate = qv::bench::SimRig::kRate;
constexpr int kChannels = qv::bench::SimRig::kChannels;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the timed steps and reports the device-seconds delivered per CPU-second.
template <typename Step>
void MeasureDeviceSeconds(benchmark::State& state, const std::atomic<int64_t>& frames, Step step) {
  const int64_t frames0 = frames.load();
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) step();
  const double cpu = ProcessCpuSeconds() - cpu0;
  const double deviceSeconds = static_cast<double>(frames.load() - frames0) / kRate;
  state.counters["device_s"] = deviceSeconds;
  state.counters["device_s_per_cpu_s"] = deviceSeconds / cpu;
}

// Drops the log, counting the lines that show the capture path misbehaving
// (a benchmark that measured restarts would mislead).
class QuietLog : public qv::LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    for (std::string_view bad : {"STALLED", "Compensation", "Buffer read error", "TIMEOUT"}) {
      if (line.find(bad) != std::string_view::npos) problems.fetch_add(1);
    }
  }
  std::atomic<int64_t> problems{0};
};

// N devices, half microphones, half system-sound sources, each a steady
// quarter-scale signal.
struct Rig : qv::bench::SimRig {
  explicit Rig(int devices) {
    for (int i = 0; i < devices; ++i) {
      const bool loop = i % 2 == 1;
      AddDevice(std::string(loop ? "{0.0.0.00000000}.out-" : "{0.0.1.00000000}.mic-") + std::to_string(i), loop,
                [](int64_t, int, std::span<float> out) { std::fill(out.begin(), out.end(), 0.25f); });
    }
  }
};

void BM_CapturePath(benchmark::State& state) {
  auto quiet = std::make_shared<QuietLog>();
  auto previous = qv::SetLogOutput(quiet);
  const int n = static_cast<int>(state.range(0));
  Rig rig(n);
  auto counter = std::make_shared<qv::bench::FrameCounter>(kChannels);
  auto facade = StartCounting(state, rig.Capture(), counter);
  if (!facade) return;
  rig.Settle(*facade);
  MeasureDeviceSeconds(state, counter->frames, [&] { rig.Step(10ms, rig.CaptureWaiters()); });
  state.counters["problems"] = static_cast<double>(quiet->problems.load());
  (void)facade->Stop();
  qv::SetLogOutput(previous);
}
BENCHMARK(BM_CapturePath)->Arg(2)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackendOnly(benchmark::State& state) {
  auto previous = qv::SetLogOutput(std::make_shared<QuietLog>());
  const int n = static_cast<int>(state.range(0));
  Rig rig(n);
  auto backend = platform::NewAudioBackendWithEngine(rig.engine, rig.clock).value();
  std::atomic<int64_t> frames{0};
  std::vector<std::shared_ptr<platform::PlatformDevice>> devices;
  for (const auto& id : rig.ids) {
    auto dev = backend->OpenDevice(id, kRate, kChannels);
    if (!dev) {
      state.SkipWithError("open failed");
      return;
    }
    (void)(*dev)->Start([&](std::span<const float> s, qv::WallTime, int64_t) {
      frames.fetch_add(static_cast<int64_t>(s.size()) / kChannels, std::memory_order_relaxed);
    });
    devices.push_back(*dev);
  }
  for (int i = 0; i < 5; ++i) rig.Step(10ms, 0);
  MeasureDeviceSeconds(state, frames, [&] { rig.Step(10ms, 0); });
  for (auto& d : devices) (void)d->Close();
  qv::SetLogOutput(previous);
}
BENCHMARK(BM_BackendOnly)->Arg(2)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// A device of the direct backend: Start keeps the callback, the benchmark
// calls it.
class DirectDevice final : public platform::PlatformDevice {
 public:
  explicit DirectDevice(platform::DeviceInfo info) : info_(std::move(info)) {}
  qv::Status Close() override {
    std::lock_guard lock(mu_);
    callback_ = nullptr;
    return qv::Ok();
  }
  platform::DeviceInfo GetInfo() override { return info_; }
  qv::Status Start(platform::AudioCallback cb, platform::CaptureEndCallback) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(cb);
    return qv::Ok();
  }
  qv::Status Stop() override { return Close(); }
  // One packet of `frames` frames at device position `pos`.
  bool Feed(int64_t frames, qv::WallTime ts, int64_t pos) {
    std::lock_guard lock(mu_);
    if (!callback_) return false;
    callback_(std::vector<float>(static_cast<size_t>(frames * kChannels), 0.25f), ts, pos);
    return true;
  }

 private:
  std::mutex mu_;
  platform::DeviceInfo info_;
  platform::AudioCallback callback_;
};

class DirectBackend final : public platform::AudioBackend {
 public:
  explicit DirectBackend(int n) {
    for (int i = 0; i < n; ++i) {
      const bool loop = i % 2 == 1;
      const std::string id = std::string(loop ? "{0.0.0.00000000}.out-" : "{0.0.1.00000000}.mic-") + std::to_string(i);
      infos_.push_back({id, id, loop, kChannels, kRate});
    }
  }
  qv::Result<platform::MuteState> CheckMuteAll() override { return std::string(platform::kMuteStateAllUnmuted); }
  qv::Status Close() override { return qv::Ok(); }
  qv::Result<std::vector<platform::DeviceInfo>> EnumerateDevices() override { return infos_; }
  bool HasExternalActiveSession(std::string_view) override { return false; }
  qv::Result<std::shared_ptr<platform::PlatformDevice>> OpenDevice(std::string_view id, int, int) override {
    for (const auto& info : infos_) {
      if (info.ID != id) continue;
      auto dev = std::make_shared<DirectDevice>(info);
      std::lock_guard lock(mu_);
      devices_.push_back(dev);
      return std::shared_ptr<platform::PlatformDevice>(dev);
    }
    return qv::Fail("device not found");
  }
  qv::Status SetMuteAll(bool) override { return qv::Ok(); }

  // Hands one 10 ms packet to every started device; the number fed.
  int FeedAll(qv::WallTime ts, int64_t pos) {
    std::vector<std::shared_ptr<DirectDevice>> devices;
    {
      std::lock_guard lock(mu_);
      devices = devices_;
    }
    int fed = 0;
    for (auto& d : devices) fed += d->Feed(480, ts, pos);
    return fed;
  }

 private:
  std::vector<platform::DeviceInfo> infos_;
  std::mutex mu_;
  std::vector<std::shared_ptr<DirectDevice>> devices_;
};

void BM_ListenerPath(benchmark::State& state) {
  auto quiet = std::make_shared<QuietLog>();
  auto previous = qv::SetLogOutput(quiet);
  const int n = static_cast<int>(state.range(0));
  auto clock = std::make_shared<qv::bench::StepClock>();
  auto backend = std::make_shared<DirectBackend>(n);
  CaptureDeps deps;
  deps.clock = clock;
  deps.newAudioBackend = [&]() -> qv::Result<std::shared_ptr<platform::AudioBackend>> { return backend; };
  auto counter = std::make_shared<qv::bench::FrameCounter>(kChannels);
  auto facade = StartCounting(state, deps, counter);
  if (!facade) return;
  int64_t pos = 0;
  // CPU time of the benchmark thread spent in the listeners' packet entry.
  double feedCpu = 0;
  bool timeFeed = false;
  auto step = [&](int waiters) {
    const double t0 = timeFeed ? ThreadCpuSeconds() : 0;
    backend->FeedAll(clock->Now(), pos);
    if (timeFeed) feedCpu += ThreadCpuSeconds() - t0;
    pos += 480;
    clock->Advance(10ms);
    clock->BlockUntilWaiters(waiters);
  };
  SettleDevices(*facade, n, [&] { step(0); });
  // The poll, the processing lane that steps every listener and, with more
  // than one listener, the lane's watchdog.
  const int waiters = n > 1 ? 3 : 2;
  timeFeed = true;
  const double main0 = ThreadCpuSeconds();
  const double proc0 = ProcessCpuSeconds();
  MeasureDeviceSeconds(state, counter->frames, [&] { step(waiters); });
  // Our part without the stepping of the clock: every thread but the
  // benchmark's, plus the benchmark thread's packet entry.
  const double ours = ProcessCpuSeconds() - proc0 - (ThreadCpuSeconds() - main0) + feedCpu;
  state.counters["ours_per_cpu_s"] = state.counters["device_s"] / ours;
  state.counters["problems"] = static_cast<double>(quiet->problems.load());
  (void)facade->Stop();
  qv::SetLogOutput(previous);
}
BENCHMARK(BM_ListenerPath)->Arg(2)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
