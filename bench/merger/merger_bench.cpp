// Throughput of the merged stream's hot paths, as audio-seconds per
// CPU-second, in one run.
//
// Merger: the tick path for 2 microphones and 1 system-sound source (48 kHz
// mono rings, 960-frame blocks): each step writes 20 ms into every source's
// ring and produces the next stereo block.
//  - TickPath: the rings and the LeftRightMerger alone, as the merger's task
//    runs them under its lock;
//  - Merger: the whole timeline merger with its own tick and delivery tasks on
//    a hand-stepped clock, to a counting subscriber (process CPU time, so both
//    tasks count);
//  - RawLimit: the same copies with nothing else (3 writes, 2 reads, one
//    interleave into a fresh stereo block).
// Converters: Converter48 on 44.1 kHz stereo and Converter48Mono on 16 kHz
// mono and on 44.1 kHz stereo, in 10 ms blocks, beside the bare
// StreamResampler on the same mono rates. The goal for a converter is the
// resampler's figure divided by the channel count.
//
// On a busy machine run with --benchmark_repetitions=5: the summary then uses
// each benchmark's median.
#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "bench/common/report.h"
#include "bench/multi_record/step_clock.h"
#include "recorder/common/resampler.h"
#include "recorder/common/ring_buffer.h"
#include "recorder/merger/converter.h"
#include "recorder/merger/left_right_merger.h"
#include "recorder/merger/merger.h"

namespace {

using namespace std::chrono_literals;
using qv::recorder::common::MakeSampleBlock;
using qv::recorder::common::SampleBlock;
using qv::recorder::merger::AudioData;

constexpr int64_t kBlock = 960;

std::vector<float> Tone(double freq, int rate, int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  return v;
}

std::shared_ptr<qv::recorder::common::AudioRingBuffer> Ring(const char* name) {
  return std::move(*qv::recorder::common::NewAudioRingBuffer(48000, 5, 0, {.Channels = 1, .Name = name}));
}

void BM_MergerTickPath(benchmark::State& state) {
  auto mic1 = Ring("mic1"), mic2 = Ring("mic2"), mon = Ring("mon");
  qv::recorder::merger::LeftRightMerger lr;
  lr.SetLeft(mic1);
  lr.SetRight(mon);
  const auto block = Tone(440, 48000, kBlock);
  qv::Duration now{};
  // Prime: start the stream and fill the 100 ms look-back.
  for (int i = 0; i < 6; ++i) {
    for (auto* r : {&mic1, &mic2, &mon}) (*r)->Write(block);
    benchmark::DoNotOptimize(lr.ProcessTick(now));
    now += 20ms;
  }
  int64_t frames = 0;
  for (auto _ : state) {
    for (auto* r : {&mic1, &mic2, &mon}) (*r)->Write(block);
    auto out = lr.ProcessTick(now);
    now += 20ms;
    frames += static_cast<int64_t>(out.Samples->size() / 2);
    benchmark::DoNotOptimize(out.Samples->data());
  }
  state.SetItemsProcessed(frames);
}

void BM_MergerRawLimit(benchmark::State& state) {
  std::vector<float> rings[3];
  for (auto& r : rings) r.resize(240000);
  const auto block = Tone(440, 48000, kBlock);
  size_t slot = 0;
  for (auto _ : state) {
    for (auto& r : rings) std::memcpy(r.data() + slot, block.data(), kBlock * sizeof(float));
    std::vector<float> left(kBlock), right(kBlock);
    std::memcpy(left.data(), rings[0].data() + slot, kBlock * sizeof(float));
    std::memcpy(right.data(), rings[2].data() + slot, kBlock * sizeof(float));
    std::vector<float> stereo(2 * kBlock);
    for (int64_t i = 0; i < kBlock; ++i) {
      stereo[static_cast<size_t>(2 * i)] = left[static_cast<size_t>(i)];
      stereo[static_cast<size_t>(2 * i + 1)] = right[static_cast<size_t>(i)];
    }
    auto shared = MakeSampleBlock(std::move(stereo));
    benchmark::DoNotOptimize(shared->data());
    slot = (slot + kBlock) % 240000;
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}

// Counts frames and lets the stepping thread wait for each block.
class Counter final : public qv::recorder::multi_record::DeviceDataSubscriber {
 public:
  void OnAudioData(const AudioData& data) override {
    std::lock_guard lock(mu_);
    frames_ += static_cast<int64_t>(data.Samples->size() / 2);
    cv_.notify_all();
  }
  void WaitFor(int64_t frames) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return frames_ >= frames; });
  }
  int64_t Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t frames_ = 0;
};

void BM_MergerWhole(benchmark::State& state) {
  auto clock = std::make_shared<qv::bench::StepClock>();
  auto merger = qv::recorder::merger::NewMerger(clock);
  auto counter = std::make_shared<Counter>();
  merger->Subscribe(counter);
  merger->Start({clock->Now(), clock->Monotonic()});
  clock->BlockUntilWaiters(1);
  auto mic1 = merger->AddSource("mic1", false);
  auto mic2 = merger->AddSource("mic2", false);
  auto mon = merger->AddSource("mon", true);
  merger->OnActiveMicrophoneChanged("mic1", "initial");
  merger->OnActiveMonitorChanged("mon", "initial");
  const AudioData block{.DeviceID = "x", .Samples = MakeSampleBlock(Tone(440, 48000, kBlock)), .SampleRate = 48000,
                        .Channels = 1};
  auto step = [&] {
    for (auto* s : {&mic1, &mic2, &mon}) (*s)->OnAudioData(block);
    clock->Advance(20ms);
    clock->BlockUntilWaiters(1);
  };
  for (int i = 0; i < 7; ++i) step();  // the stream has started and fills its look-back
  counter->WaitFor(kBlock - 1);
  int64_t expected = kBlock;
  for (auto _ : state) {
    step();
    expected += kBlock;
    // The clock's frame count is truncated, so a block may end one frame short.
    counter->WaitFor(expected - 1);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  merger->Stop();
}

// --- Converters ----------------------------------------------------------------

std::vector<AudioData> Blocks(int rate, int channels, double seconds) {
  const auto mono = Tone(440, rate, static_cast<int64_t>(rate * seconds));
  std::vector<AudioData> blocks;
  const size_t n = static_cast<size_t>(rate / 100);
  for (size_t pos = 0; pos < mono.size(); pos += n) {
    std::vector<float> b;
    for (size_t i = pos; i < std::min(mono.size(), pos + n); ++i) {
      for (int c = 0; c < channels; ++c) b.push_back(mono[i] * (c == 0 ? 1.0f : 0.5f));
    }
    blocks.push_back(AudioData{.DeviceID = "dev", .Samples = MakeSampleBlock(std::move(b)), .SampleRate = rate,
                               .Channels = channels});
  }
  return blocks;
}

class Sinkhole final : public qv::recorder::multi_record::DeviceDataSubscriber {
 public:
  void OnAudioData(const AudioData& data) override { benchmark::DoNotOptimize(data.Samples->data()); }
};

template <typename Make>
void RunConverter(benchmark::State& state, int rate, int channels, Make make) {
  const auto blocks = Blocks(rate, channels, 1.0);
  auto conv = make();
  conv->Subscribe(std::make_shared<Sinkhole>());
  for (auto _ : state) {
    for (const auto& b : blocks) conv->OnAudioData(b);
  }
  state.SetItemsProcessed(state.iterations() * rate);  // input frames: 1 s per iteration
}

void BM_Converter48Stereo44k1(benchmark::State& state) {
  RunConverter(state, 44100, 2, [] { return qv::recorder::merger::NewConverter48("dev", 44100, 2); });
}
void BM_Converter48MonoFrom16k(benchmark::State& state) {
  RunConverter(state, 16000, 1, [] { return qv::recorder::merger::NewConverter48Mono("dev", 16000, 1); });
}
void BM_Converter48MonoFromStereo44k1(benchmark::State& state) {
  RunConverter(state, 44100, 2, [] { return qv::recorder::merger::NewConverter48Mono("dev", 44100, 2); });
}

void BM_Resampler(benchmark::State& state, int rate) {
  const auto blocks = Blocks(rate, 1, 1.0);
  auto r = qv::recorder::common::NewStreamResampler(rate, 48000);
  for (auto _ : state) {
    for (const auto& b : blocks) {
      r.PutData(b.Samples);
      auto out = r.GetData(false);
      benchmark::DoNotOptimize(out->data());
    }
  }
  state.SetItemsProcessed(state.iterations() * rate);
}

}  // namespace

int main(int argc, char** argv) {
  // The components' log lines would swamp the report.
  qv::SetLogOutput(std::make_shared<qv::bench::NullLog>());
  benchmark::RegisterBenchmark("Merger/TickPath", BM_MergerTickPath);
  benchmark::RegisterBenchmark("Merger/RawLimit", BM_MergerRawLimit);
  // Process CPU time, so both tasks count; a fixed count, since the CPU time
  // of one step is far below its wall time (the hand-offs wait).
  benchmark::RegisterBenchmark("Merger/Whole", BM_MergerWhole)->MeasureProcessCPUTime()->Iterations(20000);
  benchmark::RegisterBenchmark("Converter48/stereo_44k1", BM_Converter48Stereo44k1);
  benchmark::RegisterBenchmark("Converter48Mono/mono_16k", BM_Converter48MonoFrom16k);
  benchmark::RegisterBenchmark("Converter48Mono/stereo_44k1", BM_Converter48MonoFromStereo44k1);
  benchmark::RegisterBenchmark("StreamResampler/44k1", BM_Resampler, 44100);
  benchmark::RegisterBenchmark("StreamResampler/16k", BM_Resampler, 16000);

  benchmark::Initialize(&argc, argv);
  qv::bench::RateCollector c;
  benchmark::RunSpecifiedBenchmarks(&c);

  // Audio-seconds per CPU-second: input frames per second over the rate.
  auto realTime = [&](const std::string& name, int rate) { return c.Rate(name) / rate; };
  std::printf("\nAudio-seconds per CPU-second (x real time)\n");
  const double tick = realTime("Merger/TickPath", 48000);
  const double raw = realTime("Merger/RawLimit", 48000);
  const double whole = realTime("Merger/Whole", 48000);
  std::printf("  merger tick path (3 sources)   %10.0fx   goal >= 5000x: %s; %.2f of the raw copy limit (%.0fx)\n", tick,
              tick >= 5000 ? "met" : "NOT met", raw > 0 ? tick / raw : 0.0, raw);
  std::printf("  whole merger with its tasks    %10.0fx   (includes two thread hand-offs per 20 ms block)\n", whole);
  const double r44 = realTime("StreamResampler/44k1", 44100);
  const double r16 = realTime("StreamResampler/16k", 16000);
  struct Row {
    const char* name;
    int rate;
    int channels;
    double resampler;
  };
  for (const Row& row : {Row{"Converter48/stereo_44k1", 44100, 2, r44}, Row{"Converter48Mono/mono_16k", 16000, 1, r16},
                         Row{"Converter48Mono/stereo_44k1", 44100, 2, r44}}) {
    const double x = realTime(row.name, row.rate);
    const double goal = row.resampler / row.channels;
    std::printf("  %-30s %10.0fx   goal >= resampler/%d = %.0fx: %s (%.2f of the goal)\n", row.name, x, row.channels,
                goal, x >= goal ? "met" : "NOT met", goal > 0 ? x / goal : 0.0);
  }
  std::printf("  StreamResampler 44.1k->48k     %10.0fx\n  StreamResampler 16k->48k       %10.0fx\n", r44, r16);
  benchmark::Shutdown();
  return 0;
}
