#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "bench/multi_record/step_clock.h"
#include "recorder/writer/audio_writer.h"
#include "recorder/writer/encoder/encoder.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::recorder::writer;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockFrames = 960;  // 20 ms
constexpr int kSeconds = 60;

const char* kCodecs[] = {"aac", "opus", "flac"};

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string templ = (fs::temp_directory_path() / "qv-wbench-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// 20 ms of a 440 Hz tone with some noise, block after block.
std::vector<std::vector<float>> ToneBlocks(int seconds) {
  std::vector<std::vector<float>> blocks;
  uint32_t seed = 1;
  int64_t frame = 0;
  for (int b = 0; b < seconds * 50; ++b) {
    std::vector<float> s(kBlockFrames * kChannels);
    for (int i = 0; i < kBlockFrames; ++i, ++frame) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = static_cast<float>(seed >> 8) / 16777216.0f * 0.02f - 0.01f;
      const float v = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(frame) / kRate));
      s[static_cast<size_t>(2 * i)] = v + noise;
      s[static_cast<size_t>(2 * i + 1)] = 0.5f * v - noise;
    }
    blocks.push_back(std::move(s));
  }
  return blocks;
}

const std::vector<std::vector<float>>& Blocks() {
  static const auto blocks = ToneBlocks(kSeconds);
  return blocks;
}

// The whole pipe: encoder start, every block written, close (ffmpeg done).
void BM_EncoderThroughput(benchmark::State& state) {
  const std::string codec = kCodecs[state.range(0)];
  BenchDir dir;
  for (auto _ : state) {
    auto enc = encoder::NewEncoder(codec, kChannels, kRate, dir.path / ("out." + codec));
    for (const auto& b : Blocks()) {
      if (!enc->Encode(b)) state.SkipWithError("encode failed");
    }
    if (!enc->Close()) state.SkipWithError("close failed");
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetLabel(codec);
}
BENCHMARK(BM_EncoderThroughput)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The raw limit: the same ffmpeg command reading the same samples from a file.
void BM_FFmpegFromFile(benchmark::State& state) {
  const std::string codec = kCodecs[state.range(0)];
  BenchDir dir;
  const fs::path raw = dir.path / "in.f32";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const auto& b : Blocks()) out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size() * 4));
  }
  auto args = encoder::FFmpegArgs(codec, kChannels, kRate, dir.path / ("out." + codec));
  for (auto& a : args) {
    if (a == "pipe:0") a = raw.string();
  }
  auto program = encoder::FindFFmpeg();
  for (auto _ : state) {
    auto p = qv::Process::Start(*program, args);
    if (!p) {
      state.SkipWithError("start failed");
      break;
    }
    auto exit = (*p)->WaitFor(*qv::SystemClock(), 120s);
    if (!exit || !exit->Success()) state.SkipWithError("ffmpeg failed");
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetLabel(codec);
}
BENCHMARK(BM_FFmpegFromFile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

qv::Result<fs::path> Sink() { return fs::path(QV_SOURCE_DIR) / "testing" / "fake_ffmpeg" / "writes_nothing"; }

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one 20 ms block costs, into a process that only drains the pipe
// (range 0) or into a real Opus ffmpeg (range 1): the thread that hands it
// over (the merger's or a device's task; the CPU column) and the whole
// process, the writer's ticker and threads included, and so is the stepping
// of the clock (process_us_per_block).
// The writer's clock is stepped by 100 ms after every five blocks and the
// ticker's tick is waited for, at most 20 times real time on the wall clock
// so that ffmpeg keeps up: blocks flow as in a recording rather than piling up
// against the queue's limit. dropped_s shows audio that did not keep up.
void BM_WriterBlockCost(benchmark::State& state) {
  constexpr int kBlocksPerTick = 5;
  constexpr auto kTickWall = 5ms;
  BenchDir dir;
  auto clock = std::make_shared<qv::bench::StepClock>();
  WriterEnv env;
  env.clock = clock;
  if (state.range(0) == 0) env.encoder.find_ffmpeg = Sink;
  FileInfo fi{.FilePath = (dir.path / "merged.ogg").string(), .FileName = "merged.ogg", .DeviceID = "merged",
              .SampleRate = kRate, .Channels = kChannels};
  auto w = NewAudioWriter(fi, "opus", nullptr, 0, nullptr, env);
  std::vector<qv::recorder::multi_record::AudioData> blocks;
  for (const auto& b : Blocks()) blocks.push_back({"merged", 0, qv::recorder::multi_record::MakeSampleBlock(b)});
  const auto tick = [&] {
    clock->Advance(qv::recorder::writer::AudioWriter::kBatchAudio);
    if (!clock->BlockUntilIdle(8)) state.SkipWithError("the writer's ticker did not come back to its wait");
  };
  // The start (ffmpeg launched, the first batch) is not per-block work.
  for (int i = 0; i < kBlocksPerTick; ++i) w->OnAudioData(blocks[static_cast<size_t>(i)]);
  tick();
  size_t i = kBlocksPerTick;
  int64_t handed = 0;
  auto nextTick = std::chrono::steady_clock::now();
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    w->OnAudioData(blocks[i]);
    if (++i == blocks.size()) i = 0;
    if (++handed % kBlocksPerTick == 0) {
      state.PauseTiming();
      nextTick += kTickWall;
      std::this_thread::sleep_until(nextTick);
      tick();
      state.ResumeTiming();
    }
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  w->CloseWithTimeout(5s);
  if (w->EncodeErrors() > 0) state.SkipWithError("encode errors");
  state.counters["process_us_per_block"] = cpu * 1e6 / static_cast<double>(std::max<int64_t>(handed, 1));
  state.counters["dropped_s"] = static_cast<double>(w->DroppedSamples()) / (kRate * kChannels);
  state.SetLabel(state.range(0) == 0 ? "drain-only sink" : "real ffmpeg opus");
}
// A minute of audio.
BENCHMARK(BM_WriterBlockCost)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(kSeconds * 50);

}  // namespace

BENCHMARK_MAIN();
