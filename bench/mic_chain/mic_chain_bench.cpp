// The microphone chain per 10 ms block of a 48 kHz stereo microphone.
//
//   MicChain/BareDetectors   what the chain cannot avoid: the microphone's
//                            streaming speech detector on the block, plus the
//                            indicator's two speech computers on the same
//                            amount of 16 kHz sound (windows cut ahead of time)
//   MicChain/Stages          the stages as the pipeline runs them: the
//                            microphone selector (which feeds the detector and
//                            passes its reports to automatic gain), automatic
//                            gain into a sink, and the speech indicator on the
//                            block taken as the merged stereo stream
//
//   MicChain/Interleaved     both, alternating in 1 s batches on one thread
//
// Counter device_s_per_cpu_s: seconds of microphone sound per CPU second. The
// summary prints the stages' cost over the bare detectors'.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "bench/common/report.h"
#include "recorder/autogain/auto_gain.h"
#include "recorder/vad/signal_checker.h"
#include "recorder/vad/vad_detector/vad_computers.h"
#include "recorder/vad/vad_detector/vad_detector.h"
#include "recorder/vad/vad_mic_selector.h"

namespace {

namespace vad = qv::recorder::vad;
namespace vd = qv::recorder::vad::vad_detector;
namespace mr = qv::recorder::multi_record;
namespace ag = qv::recorder::autogain;

constexpr int kRate = 48000;
constexpr int kFramesPerBlock = 480;  // 10 ms
constexpr int kBlocks = 1000;         // 10 s of sound, repeated

// A voice-like signal: a gliding harmonic tone under a syllable envelope with
// pauses, plus a little noise.
std::vector<float> VoiceLike(size_t n, int rate) {
  std::vector<float> out(n);
  double phase = 0;
  uint32_t noise = 1;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 130.0 + 60.0 * std::sin(2 * M_PI * 0.5 * t);
    phase += 2 * M_PI * f0 / rate;
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 2.5 * t));
    const double phrase = std::fmod(t, 4.0) < 3.0 ? 1.0 : 0.0;
    const double v = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase);
    noise = noise * 1664525u + 1013904223u;
    out[i] = static_cast<float>(0.25 * syllable * phrase * v + 0.003 * ((noise >> 8) / 8388608.0 - 1.0));
  }
  return out;
}

const std::vector<mr::AudioData>& Blocks() {
  static const std::vector<mr::AudioData> blocks = [] {
    const auto mono = VoiceLike(static_cast<size_t>(kBlocks) * kFramesPerBlock, kRate);
    std::vector<mr::AudioData> out;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<float> s(2 * kFramesPerBlock);
      for (int i = 0; i < kFramesPerBlock; ++i) {
        s[2 * i] = s[2 * i + 1] = mono[static_cast<size_t>(b * kFramesPerBlock + i)];
      }
      out.push_back({"mic", static_cast<int64_t>(b) * kFramesPerBlock, qv::recorder::common::MakeSampleBlock(s),
                     kRate, 2});
    }
    return out;
  }();
  return blocks;
}

// The same sound at 16 kHz for the bare computers.
const std::vector<float>& Mono16k() {
  static const std::vector<float> mono = VoiceLike(static_cast<size_t>(kBlocks) * 160, 16000);
  return mono;
}

class NullSink final : public mr::DeviceDataSubscriber {
 public:
  void OnAudioData(const mr::AudioData& data) override { benchmark::DoNotOptimize(data.Samples.get()); }
};

void SetRate(benchmark::State& state) {
  state.counters["device_s_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFramesPerBlock / kRate,
                         benchmark::Counter::kIsRate);
}

// The bare detectors, one block at a time.
class Bare {
 public:
  Bare()
      : detector_(vd::NewVADDetector("mic", kRate, 2, vd::DefaultVADParamsSilero())),
        silero_(vd::NewVADComputerSileroDefault(16000)),
        webrtc_(vd::NewVADComputer(16000, 2)) {}
  bool ok() const { return detector_ && silero_ && webrtc_; }

  void Block() {
    const auto& blocks = Blocks();
    const auto& mono = Mono16k();
    (*detector_)->OnAudioData(blocks[b_]);
    // 160 new 16 kHz samples per block for each computer.
    fed_ += 160;
    while (sileroPos_ + 512 <= fed_) {
      const size_t at = sileroPos_ % (mono.size() - 512);
      benchmark::DoNotOptimize((*silero_)->Process(std::span<const float>(mono.data() + at, 512)));
      sileroPos_ += 512;
    }
    while (webrtcPos_ + 320 <= fed_) {
      const size_t at = webrtcPos_ % (mono.size() - 320);
      benchmark::DoNotOptimize((*webrtc_)->Process(std::span<const float>(mono.data() + at, 320)));
      webrtcPos_ += 320;
    }
    b_ = (b_ + 1) % blocks.size();
  }

 private:
  qv::Result<std::shared_ptr<vd::VADDetector>> detector_;
  qv::Result<std::unique_ptr<vd::VADComputerSilero>> silero_;
  qv::Result<std::unique_ptr<vd::VADComputer>> webrtc_;
  size_t b_ = 0, sileroPos_ = 0, webrtcPos_ = 0, fed_ = 0;
};

// The stages, one block at a time.
class Stages {
 public:
  Stages()
      : selector_(vad::NewVADMicSelector(vad::VADMicSelectorConfig{1000}, vd::DefaultVADParamsSilero())),
        gain_(ag::NewAutoGainAdjuster("mic", kRate, 2, nullptr)),
        checker_(vad::NewSignalChecker(nullptr, vad::SignalCheckerConfig{2, 200, 300})) {
    gain_->Subscribe(std::make_shared<NullSink>());
    selector_->SubscribeToVADEvents(gain_);
    registered_ = static_cast<bool>(selector_->RegisterMicrophone("mic", kRate, 2));
  }
  ~Stages() {
    selector_->Close();
    if (checker_) (*checker_)->Close();
  }
  bool ok() const { return registered_ && checker_; }

  void Block() {
    const auto& blocks = Blocks();
    selector_->ProcessAudio("mic", blocks[b_]);
    gain_->OnAudioData(blocks[b_]);
    (*checker_)->OnAudioData(blocks[b_]);
    b_ = (b_ + 1) % blocks.size();
  }

 private:
  std::shared_ptr<vad::VADMicSelector> selector_;
  std::shared_ptr<ag::AutoGainAdjuster> gain_;
  qv::Result<std::shared_ptr<vad::SignalChecker>> checker_;
  bool registered_ = false;
  size_t b_ = 0;
};

void BM_BareDetectors(benchmark::State& state) {
  Bare bare;
  if (!bare.ok()) {
    state.SkipWithError("cannot create the detectors");
    return;
  }
  for (auto _ : state) bare.Block();
  SetRate(state);
}

void BM_Stages(benchmark::State& state) {
  Stages stages;
  if (!stages.ok()) {
    state.SkipWithError("cannot create the stages");
    return;
  }
  for (auto _ : state) stages.Block();
  SetRate(state);
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both, alternating in batches of 100 blocks (1 s of sound) on one thread,
// each timed on the thread's CPU clock: on a busy machine both see the same
// conditions, so their ratio is steadier than that of two separate runs.
void BM_Interleaved(benchmark::State& state) {
  Bare bare;
  Stages stages;
  if (!bare.ok() || !stages.ok()) {
    state.SkipWithError("cannot create the detectors");
    return;
  }
  constexpr int kBatch = 100;
  double bareCpu = 0, stagesCpu = 0;
  for (auto _ : state) {
    double t0 = ThreadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) bare.Block();
    double t1 = ThreadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) stages.Block();
    double t2 = ThreadCpuSeconds();
    bareCpu += t1 - t0;
    stagesCpu += t2 - t1;
  }
  const double seconds = static_cast<double>(state.iterations()) * kBatch * kFramesPerBlock / kRate;
  state.counters["bare_device_s_per_cpu_s"] = seconds / bareCpu;
  state.counters["stages_device_s_per_cpu_s"] = seconds / stagesCpu;
  state.counters["stages_over_bare_pct"] = (stagesCpu / bareCpu - 1.0) * 100.0;
}

class Collector final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Keyed by the name without arguments such as "/min_time:3.000".
      const std::string base = run.run_name.function_name;
      for (const auto& [name, counter] : run.counters) rates[base + ":" + name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("MicChain/BareDetectors", BM_BareDetectors);
  benchmark::RegisterBenchmark("MicChain/Stages", BM_Stages);
  benchmark::RegisterBenchmark("MicChain/Interleaved", BM_Interleaved)->MinTime(3);
  benchmark::Initialize(&argc, argv);
  // The stages' log lines would only measure the terminal.
  qv::SetLogOutput(std::make_shared<qv::bench::NullLog>());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double bare = collector.rates["MicChain/BareDetectors:device_s_per_cpu_s"];
  const double stages = collector.rates["MicChain/Stages:device_s_per_cpu_s"];
  if (bare > 0 && stages > 0) {
    std::printf("\nSeparate runs, device-seconds per CPU-second: bare detectors %.1f, stages %.1f (+%.1f %%)\n", bare,
                stages, (bare / stages - 1.0) * 100.0);
  }
  const double ibare = collector.rates["MicChain/Interleaved:bare_device_s_per_cpu_s"];
  const double istages = collector.rates["MicChain/Interleaved:stages_device_s_per_cpu_s"];
  if (ibare > 0 && istages > 0) {
    std::printf("Interleaved, device-seconds per CPU-second: bare detectors %.1f, stages %.1f (+%.1f %%)\n", ibare,
                istages, (ibare / istages - 1.0) * 100.0);
  }
  return 0;
}
