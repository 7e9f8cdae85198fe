// The screen recorder's per-picture work on one 1920x1080 display, in
// pictures per second: the RGBA -> RGB24 conversion beside a plain memcpy of
// the same RGBA bytes (the bandwidth limit), and the whole capture path
// (an X11 capture through MIT-SHM, or plain XGetImage, of a private Xvfb
// display, then the conversion). Run it pinned to one core, e.g.
// `taskset -c 3 build/ci/bench/screen/bench_screen`; the summary gives the
// conversion's share of memcpy's bandwidth and the capture path's rate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recorder/screen_recorder/capture/capture.h"
#include "recorder/screen_recorder/screen_recorder.h"
#include "recorder/screen_recorder/x11/x11_capture.h"
#include "testing/xvfb/xvfb.h"

namespace {

using namespace qv::recorder::screen_recorder;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kRgbaBytes = size_t{kWidth} * kHeight * 4;

std::vector<uint8_t> TestPicture() {
  std::vector<uint8_t> rgba(kRgbaBytes);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  return rgba;
}

void BM_ConvertRGBAToRGB24(benchmark::State& state) {
  const std::vector<uint8_t> rgba = TestPicture();
  std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
  for (auto _ : state) {
    convertRGBAToRGB24(rgba, rgb, kWidth, kHeight);
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRgbaBytes));
}

void BM_MemcpyLimit(benchmark::State& state) {
  const std::vector<uint8_t> rgba = TestPicture();
  std::vector<uint8_t> copy(kRgbaBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), rgba.data(), kRgbaBytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRgbaBytes));
}

// Capture + conversion, as the capture task does it.
void BM_CapturePath(benchmark::State& state, bool shm) {
  auto x = qv::testing::Xvfb::Start({.width = kWidth, .height = kHeight});
  if (!x) {
    state.SkipWithError(("Xvfb: " + x.error().Message()).c_str());
    return;
  }
  auto capture = x11::NewX11ScreenCapture({.use_shm = shm});
  capture::Picture picture;
  std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
  for (auto _ : state) {
    if (!capture->Capture(0, picture, {})) {
      state.SkipWithError("capture failed");
      break;
    }
    convertRGBAToRGB24(picture.rgba, rgb, picture.width, picture.height);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetItemsProcessed(state.iterations());
}

class Collector final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Screen/ConvertRGBAToRGB24", BM_ConvertRGBAToRGB24);
  benchmark::RegisterBenchmark("Screen/MemcpyLimit", BM_MemcpyLimit);
  benchmark::RegisterBenchmark("Screen/CapturePath/shm", BM_CapturePath, true)->UseRealTime();
  benchmark::RegisterBenchmark("Screen/CapturePath/xgetimage", BM_CapturePath, false)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double convert = collector.rates["Screen/ConvertRGBAToRGB24"];
  const double copy = collector.rates["Screen/MemcpyLimit"];
  std::printf("\n1920x1080 pictures per second\n");
  std::printf("  RGBA -> RGB24 conversion %8.1f  (memcpy of the RGBA bytes %8.1f; %.2f of its bandwidth)\n", convert,
              copy, copy > 0 ? convert / copy : 0.0);
  std::printf("  capture path, MIT-SHM    %8.1f\n", collector.rates["Screen/CapturePath/shm/real_time"]);
  std::printf("  capture path, XGetImage  %8.1f\n", collector.rates["Screen/CapturePath/xgetimage/real_time"]);
  benchmark::Shutdown();
  return 0;
}
