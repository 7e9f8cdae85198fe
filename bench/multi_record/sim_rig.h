// What the capture and pipeline benchmarks share: the process's CPU time,
// simulated 48 kHz stereo float devices on a hand-stepped clock, and a capture
// facade whose devices deliver to a frame counter.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/multi_record/step_clock.h"
#include "recorder/multi_record/multi_audio_recorder.h"
#include "testing/sim_audio/sim_engine.h"

namespace qv::bench {

// CPU time of every thread of the process.
inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Steps with `step` (and a short pause for devices still opening) until the
// facade lists `devices` devices, all active, 50 steps in a row: the restarts
// of their kind have settled.
template <typename StepFn>
void SettleDevices(recorder::multi_record::MultiAudioRecorder& facade, int devices, StepFn step) {
  using namespace std::chrono_literals;
  for (int settled = 0; settled < 50;) {
    step();
    std::this_thread::sleep_for(2ms);
    auto listed = facade.GetDevices();
    bool all = static_cast<int>(listed.size()) == devices;
    for (auto& d : listed) all = all && d.State == recorder::multi_record::DeviceState::Active;
    settled = all ? settled + 1 : 0;
  }
}

// Simulated devices (48 kHz stereo float, 480-frame packets) on a
// hand-stepped clock. The engine is stepped: the benchmark's own thread
// queues each step's packets, so no producer thread per device wakes on the
// clock and what is measured is the capture path.
struct SimRig {
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;

  using Fill = std::function<void(int64_t first_frame, int channels, std::span<float> out)>;

  SimRig() { engine->SetStepped(true); }

  // A system-sound source when `loopback`, else a microphone, delivering
  // what `fill` writes (full scale 1.0).
  void AddDevice(const std::string& id, bool loopback, Fill fill) {
    namespace platform = recorder::platform;
    testing::SimStreamScript script;
    script.packet_frames = 480;
    script.fill = std::move(fill);
    engine->AddEndpoint({.id = id,
                         .name = id,
                         .flow = loopback ? platform::DataFlow::kRender : platform::DataFlow::kCapture,
                         .format = platform::MixFormat::Make(platform::kWaveFormatIeeeFloat, 32, kChannels, kRate)});
    engine->SetStreamScript(id, script);
    ids.push_back(id);
  }

  // The capture layer's dependencies: this clock and a backend on this engine.
  recorder::multi_record::CaptureDeps Capture() {
    recorder::multi_record::CaptureDeps deps;
    deps.clock = clock;
    deps.newAudioBackend = [engine = engine, clock = clock] {
      return recorder::platform::NewAudioBackendWithEngine(engine, clock);
    };
    return deps;
  }

  // Clock waits of a running capture facade on this rig: the device poll
  // and the processing lane that reads and steps every listener, with its
  // watchdog (the lane holds the backend's reads and at least one listener).
  int CaptureWaiters() const { return 3; }

  // Queues the packets that fell due while the clock stood, advances `step`
  // (the processing lane reads them first in its pass), and waits until
  // `waiters` waits are back on the clock and every packet was taken.
  void Step(Duration step, int waiters) {
    engine->ProduceDue();
    clock->Advance(step);
    clock->BlockUntilWaiters(waiters);
    engine->WaitTaken();
  }

  // Steps 10 ms at a time until every device of the facade is active and
  // settled.
  void Settle(recorder::multi_record::MultiAudioRecorder& facade) {
    using namespace std::chrono_literals;
    SettleDevices(facade, static_cast<int>(ids.size()), [&] { Step(10ms, 0); });  // opening devices do not wait yet
  }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<testing::SimAudioEngine> engine = std::make_shared<testing::SimAudioEngine>(clock);
  std::vector<std::string> ids;
};

// Counts the frames delivered to it.
struct FrameCounter : recorder::multi_record::DeviceDataSubscriber {
  explicit FrameCounter(int channels) : channels(channels) {}
  void OnAudioData(const recorder::multi_record::AudioData& data) override {
    frames.fetch_add(static_cast<int64_t>(recorder::multi_record::SamplesOf(data.Samples).size()) / channels,
                     std::memory_order_relaxed);
    if (waiting.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  // Waits (real time, bounded) until at least `n` frames were counted; false
  // on the time-out.
  bool WaitFor(int64_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    if (frames.load() >= n) return true;
    std::unique_lock lock(mu);
    waiting.store(true);
    const bool ok = cv.wait_for(lock, timeout, [&] { return frames.load() >= n; });
    waiting.store(false);
    return ok;
  }
  const int channels;
  std::atomic<int64_t> frames{0};
  std::atomic<bool> waiting{false};
  std::mutex mu;
  std::condition_variable cv;
};

// The capture facade over `deps`, started, with every device it announces
// delivering to `counter`. Null (and the benchmark marked failed) when it
// does not start.
inline std::shared_ptr<recorder::multi_record::MultiAudioRecorder> StartCounting(
    benchmark::State& state, const recorder::multi_record::CaptureDeps& deps,
    const std::shared_ptr<FrameCounter>& counter) {
  namespace mr = recorder::multi_record;
  struct Attacher : mr::DeviceEventsSubscriber {
    Attacher(mr::MultiAudioRecorder* f, std::shared_ptr<FrameCounter> c) : facade(f), counter(std::move(c)) {}
    void OnDeviceAdded(const mr::DeviceInfo& d) override { (void)facade->SubscribeToData(d.DeviceID, counter); }
    void OnDeviceError(const mr::DeviceError&) override {}
    void OnDeviceRemoved(const std::string&) override {}
    mr::MultiAudioRecorder* facade;
    std::shared_ptr<FrameCounter> counter;
  };
  auto facade = mr::NewMultiAudioRecorder(deps);
  facade->SubscribeToDevice(std::make_shared<Attacher>(facade.get(), counter));
  if (!facade->Start({})) {
    state.SkipWithError("facade did not start");
    return nullptr;
  }
  return facade;
}

}  // namespace qv::bench
