// The speech network per 32 ms window, single thread.
//
//   BM_SileroWindow            our network with the kernels the processor
//                              gets by default (AVX-512, else AVX2)
//   BM_SileroWindowAvx2        our network with the AVX2 kernels
//   BM_SileroWindowPortable    our network with the portable kernels
//   BM_SileroThreeDetectors    three detectors (a recording's two
//                              microphones and the speech indicator) taking
//                              turns on one thread, per window of each
//   BM_OnnxRuntimeNode         ONNX Runtime (node + onnxruntime-node, one
//                              intra-op thread) on the same windows; its
//                              counters give both figures and the ratio
//
// Counters: x_realtime = 32 ms / time per window; cpu_per_rec_s = CPU time
// per second of recorded sound (for the three detectors all three together:
// what a recording with two microphones spends on speech networks);
// speedup_vs_ort = ONNX Runtime's time per window / ours.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "recorder/vad/silero/kernels.h"
#include "recorder/vad/silero/silero_vad.h"
#include "recorder/vad/silero/test_util.h"
#include "recorder/vad/silero/weights_data.h"

namespace silero = qv::recorder::vad::silero;
namespace testutil = qv::recorder::vad::testutil;

namespace {

constexpr int kWindows = 256;  // 8.2 s of sound
constexpr double kWindowSeconds = 512.0 / 16000.0;

const std::vector<float>& Signal() {
  static const std::vector<float> signal = testutil::SyntheticSignal(512 * kWindows);
  return signal;
}

silero::SileroVad* LoadedVad() {
  silero::SileroVad* vad = silero::vad_create(16000);
  if (silero::vad_load_weights_mem(vad, silero::weightsData, silero::weightsDataSize) != 0) {
    std::abort();
  }
  return vad;
}

// One iteration is one window (32 ms of sound) of every detector the
// benchmark runs.
void SetRealTimeCounters(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kWindowSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpu_per_rec_s"] = benchmark::Counter(
      kWindowSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void RunOurs(benchmark::State& state, silero::kernels::Kind kind) {
  const auto previous = silero::kernels::ActiveKind();
  silero::kernels::SetKindForTesting(kind);
  silero::SileroVad* vad = LoadedVad();
  const auto& signal = Signal();
  size_t w = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(silero::vad_process(vad, signal.data() + 512 * w));
    if (++w == kWindows) w = 0;
  }
  SetRealTimeCounters(state);
  silero::vad_destroy(vad);
  silero::kernels::SetKindForTesting(previous);
}

void BM_SileroWindow(benchmark::State& state) { RunOurs(state, silero::kernels::ActiveKind()); }
BENCHMARK(BM_SileroWindow);

void BM_SileroWindowAvx2(benchmark::State& state) { RunOurs(state, silero::kernels::Kind::Avx2); }
BENCHMARK(BM_SileroWindowAvx2);

void BM_SileroWindowPortable(benchmark::State& state) {
  RunOurs(state, silero::kernels::Kind::Portable);
}
BENCHMARK(BM_SileroWindowPortable);

void BM_SileroThreeDetectors(benchmark::State& state) {
  silero::SileroVad* vads[3] = {LoadedVad(), LoadedVad(), LoadedVad()};
  const auto& signal = Signal();
  size_t w = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      benchmark::DoNotOptimize(silero::vad_process(vads[i], signal.data() + 512 * ((w + 37 * i) % kWindows)));
    }
    if (++w == kWindows) w = 0;
  }
  SetRealTimeCounters(state);
  for (auto* vad : vads) silero::vad_destroy(vad);
}
BENCHMARK(BM_SileroThreeDetectors);

// Our network over the whole signal `passes` times from a fresh state:
// seconds per window.
double OursPerWindow(int passes) {
  silero::SileroVad* vad = LoadedVad();
  const auto& signal = Signal();
  float sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p) {
    silero::vad_reset(vad);
    for (int w = 0; w < kWindows; ++w) sink += silero::vad_process(vad, signal.data() + 512 * w);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(sink);
  silero::vad_destroy(vad);
  return took.count() / (passes * kWindows);
}

void BM_OnnxRuntimeNode(benchmark::State& state) {
  ::setenv("QV_SOURCE_DIR", QV_SOURCE_DIR, 0);
  const auto tools = testutil::FindOrtTools();
  if (!tools) {
    state.SkipWithError("node, onnxruntime-node or the published model is missing (run scripts/setup)");
    for (auto _ : state) {
    }
    return;
  }
  constexpr int kPasses = 20;
  const auto dir = testutil::FreshTempDir("bench");
  const auto in = dir / "in.f32";
  testutil::WriteFloats(in, Signal());
  const std::string cmd = "node '" + tools->script.string() + "' --ort '" + tools->module.string() +
                          "' --model '" + tools->model.string() + "' --in '" + in.string() +
                          "' --repeat " + std::to_string(kPasses);
  double ortPerWindow = 0;
  for (auto _ : state) {
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    char line[256] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe);
    const int rc = pipe ? ::pclose(pipe) : -1;
    // The script prints {"windows":N,"us_per_window":T}.
    const std::string text(line);
    const auto key = text.find("\"us_per_window\":");
    double us = 0;
    if (!read || rc != 0 || key == std::string::npos ||
        std::sscanf(text.c_str() + key + 16, "%lf", &us) != 1 || us <= 0) {
      state.SkipWithError("the ONNX Runtime run failed");
      break;
    }
    ortPerWindow = us / 1e6;
    state.SetIterationTime(ortPerWindow);
  }
  std::filesystem::remove_all(dir);
  if (ortPerWindow <= 0) return;
  const double ours = OursPerWindow(kPasses);
  state.counters["ort_us_per_window"] = ortPerWindow * 1e6;
  state.counters["ours_us_per_window"] = ours * 1e6;
  state.counters["ort_x_realtime"] = kWindowSeconds / ortPerWindow;
  state.counters["ours_x_realtime"] = kWindowSeconds / ours;
  state.counters["speedup_vs_ort"] = ortPerWindow / ours;
}
BENCHMARK(BM_OnnxRuntimeNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
