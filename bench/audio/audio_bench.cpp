// Throughput of the audio primitives beside peer libraries, in one run.
//
// Resampler: 48 -> 16 kHz and 44.1 -> 48 kHz, fed in 10 ms blocks of the same
// signal, for StreamResampler (as the program runs it, then its plain loop and
// each vector variant this processor has), libsoxr (low and high quality) and
// libsamplerate's fastest sinc converter. After the timings a table gives
// each converter's input samples per second, our speed over theirs, and its
// attenuation of an out-of-band tone (48 -> 16 kHz: the alias of a 9 kHz and
// a 12 kHz tone; 44.1 -> 48 kHz: the image of a 20 kHz tone, which lands at
// 24.1 kHz and folds to 23.9 kHz).
//
// Ring buffer: Write of 10 ms then Read of the same frames, in frames per
// second, beside the raw limit of the same copies (memcpy in, allocate and
// memcpy out).
//
// On a busy machine run with --benchmark_repetitions=5 (the summary then uses
// each benchmark's median) and --benchmark_enable_random_interleaving=true,
// pinned to one processor (taskset -c N), so that a ratio's two sides share
// the machine's changing load.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bench/common/report.h"
#include "recorder/common/resampler.h"
#include "recorder/common/ring_buffer.h"

namespace {

using qv::recorder::common::MakeSampleBlock;
using qv::recorder::common::NewStreamResampler;
using qv::recorder::common::SampleBlock;
using qv::recorder::common::StreamResampler;

// One streaming converter: Process appends the output of one input block.
class Converter {
 public:
  virtual ~Converter() = default;
  virtual void Process(const SampleBlock& block, std::vector<float>& out) = 0;
};

class OurConverter final : public Converter {
 public:
  OurConverter(int from, int to, const char* variant = nullptr) : r_(NewStreamResampler(from, to)) {
    if (variant != nullptr) r_.UseKernelVariant(variant);
  }
  void Process(const SampleBlock& block, std::vector<float>& out) override {
    r_.PutData(block);
    auto got = r_.GetData(false);
    out.insert(out.end(), got->begin(), got->end());
  }

 private:
  StreamResampler r_;
};

class SoxrConverter final : public Converter {
 public:
  SoxrConverter(int from, int to, unsigned long recipe) : ratio_(double(to) / from) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    s_ = soxr_create(from, to, 1, &err, &io, &q, nullptr);
    if (err != nullptr) std::fprintf(stderr, "soxr_create: %s\n", err);
  }
  ~SoxrConverter() override { soxr_delete(s_); }
  void Process(const SampleBlock& block, std::vector<float>& out) override {
    buf_.resize(static_cast<size_t>(block->size() * ratio_) + 64);
    size_t idone = 0, odone = 0;
    soxr_process(s_, block->data(), block->size(), &idone, buf_.data(), buf_.size(), &odone);
    out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<long>(odone));
  }

 private:
  double ratio_;
  soxr_t s_ = nullptr;
  std::vector<float> buf_;
};

class SrcConverter final : public Converter {
 public:
  SrcConverter(int from, int to) : ratio_(double(to) / from) {
    int err = 0;
    s_ = src_new(SRC_SINC_FASTEST, 1, &err);
  }
  ~SrcConverter() override { src_delete(s_); }
  void Process(const SampleBlock& block, std::vector<float>& out) override {
    buf_.resize(static_cast<size_t>(block->size() * ratio_) + 64);
    SRC_DATA d{};
    d.data_in = block->data();
    d.input_frames = static_cast<long>(block->size());
    while (d.input_frames > 0) {
      d.data_out = buf_.data();
      d.output_frames = static_cast<long>(buf_.size());
      d.end_of_input = 0;
      d.src_ratio = ratio_;
      if (src_process(s_, &d) != 0) return;
      out.insert(out.end(), buf_.begin(), buf_.begin() + d.output_frames_gen);
      d.data_in += d.input_frames_used;
      d.input_frames -= d.input_frames_used;
      if (d.input_frames_used == 0 && d.output_frames_gen == 0) return;
    }
  }

 private:
  double ratio_;
  SRC_STATE* s_ = nullptr;
  std::vector<float> buf_;
};

struct Kind {
  std::string name;
  std::function<std::unique_ptr<Converter>(int, int)> make;
};

// The first is the resampler as the program uses it (the processor's widest
// variant); the plain loop (the converter before its vector variants) and
// each variant this processor has follow.
std::vector<Kind> MakeKinds() {
  std::vector<Kind> kinds = {
      {"StreamResampler", [](int f, int t) { return std::unique_ptr<Converter>(new OurConverter(f, t)); }},
      {"soxr_LQ", [](int f, int t) { return std::unique_ptr<Converter>(new SoxrConverter(f, t, SOXR_LQ)); }},
      {"soxr_HQ", [](int f, int t) { return std::unique_ptr<Converter>(new SoxrConverter(f, t, SOXR_HQ)); }},
      {"src_sinc_fastest", [](int f, int t) { return std::unique_ptr<Converter>(new SrcConverter(f, t)); }},
  };
  for (const char* variant : {"plain", "sse2", "avx2", "avx512"}) {
    if (!NewStreamResampler(44100, 48000).UseKernelVariant(variant)) continue;
    kinds.push_back({std::string("ours_") + variant, [variant](int f, int t) { return std::unique_ptr<Converter>(new OurConverter(f, t, variant)); }});
  }
  return kinds;
}

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = MakeKinds();
  return kinds;
}

// 10 ms blocks of `seconds` of a signal.
std::vector<SampleBlock> Blocks(const std::vector<float>& signal, int rate) {
  std::vector<SampleBlock> blocks;
  const size_t n = static_cast<size_t>(rate / 100);
  for (size_t pos = 0; pos < signal.size(); pos += n) {
    const size_t len = std::min(n, signal.size() - pos);
    blocks.push_back(MakeSampleBlock(std::vector<float>(signal.begin() + pos, signal.begin() + pos + len)));
  }
  return blocks;
}

std::vector<float> Tone(double freq, int rate, double seconds, double amplitude) {
  std::vector<float> v(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  }
  return v;
}

// The benchmark signal: speech-band tones plus noise, 1 s.
std::vector<float> TestSignal(int rate) {
  auto a = Tone(440, rate, 1.0, 0.3);
  auto b = Tone(3100, rate, 1.0, 0.2);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i] + noise(rng);
  return a;
}

void BM_Resample(benchmark::State& state, size_t kind, int from, int to) {
  const auto blocks = Blocks(TestSignal(from), from);
  auto conv = Kinds()[kind].make(from, to);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(to) + 1024);
  for (auto _ : state) {
    out.clear();
    for (const auto& b : blocks) conv->Process(b, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * from);  // input samples
}

// Amplitude of `freq` in 1 s of `out` starting at 0.5 s (whole cycles, so a
// plain DFT bin has no leakage).
double Amplitude(const std::vector<float>& out, int rate, double freq) {
  const size_t start = static_cast<size_t>(rate / 2);
  std::complex<double> acc = 0;
  for (int n = 0; n < rate; ++n) {
    const double w = 2 * std::numbers::pi * freq * n / rate;
    acc += double(out[start + static_cast<size_t>(n)]) * std::complex<double>(std::cos(w), -std::sin(w));
  }
  return 2.0 * std::abs(acc) / rate;
}

// Level in dB of `measureAt` in the output of a tone at `tone` (amplitude 0.5).
double ToneLevelDb(size_t kind, int from, int to, double tone, double measureAt) {
  auto conv = Kinds()[kind].make(from, to);
  std::vector<float> out;
  for (const auto& b : Blocks(Tone(tone, from, 2.0, 0.5), from)) conv->Process(b, out);
  return 20 * std::log10(std::max(Amplitude(out, to, measureAt), 1e-12) / 0.5);
}

// Frames per second through Write + Read of the same stretch.
void BM_RingWriteRead(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  auto ring = std::move(*qv::recorder::common::NewAudioRingBuffer(48000, 2.0, 0, {.Channels = channels}));
  const std::vector<float> block(480 * static_cast<size_t>(channels), 0.25f);
  int64_t pos = 0;
  for (auto _ : state) {
    ring->Write(block);
    auto r = ring->Read(pos, pos + 480);
    benchmark::DoNotOptimize(r->data());
    pos += 480;
  }
  state.SetItemsProcessed(state.iterations() * 480);
}

// The raw limit: the same copies in and out, with one allocation per read.
void BM_RawCopyWriteRead(benchmark::State& state) {
  const size_t channels = static_cast<size_t>(state.range(0));
  std::vector<float> ring(96000 * channels);
  const std::vector<float> block(480 * channels, 0.25f);
  size_t slot = 0;
  for (auto _ : state) {
    std::memcpy(ring.data() + slot * channels, block.data(), block.size() * sizeof(float));
    std::vector<float> out(block.size());
    std::memcpy(out.data(), ring.data() + slot * channels, out.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    slot = (slot + 480) % 96000;
  }
  state.SetItemsProcessed(state.iterations() * 480);
}

struct Direction {
  const char* label;
  int from, to;
};

const Direction kDirections[] = {{"48k_to_16k", 48000, 16000}, {"44k1_to_48k", 44100, 48000}};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& dir : kDirections) {
    for (size_t k = 0; k < Kinds().size(); ++k) {
      benchmark::RegisterBenchmark((std::string("Resample/") + dir.label + "/" + Kinds()[k].name).c_str(),
                                   BM_Resample, k, dir.from, dir.to);
    }
  }
  benchmark::RegisterBenchmark("RingBuffer/WriteRead", BM_RingWriteRead)->Arg(1)->Arg(2);
  benchmark::RegisterBenchmark("RingBuffer/RawCopyLimit", BM_RawCopyWriteRead)->Arg(1)->Arg(2);

  benchmark::Initialize(&argc, argv);
  qv::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\nResampler: input samples per second, StreamResampler's speed over each, tone levels\n");
  for (const auto& dir : kDirections) {
    const double ours = collector.rates[std::string("Resample/") + dir.label + "/StreamResampler"];
    std::printf("\n%s\n", dir.label);
    if (dir.from > dir.to) {
      std::printf("  %-18s %12s %8s %22s %22s\n", "converter", "Msamples/s", "ours/x", "9 kHz alias (7 kHz)",
                  "12 kHz alias (4 kHz)");
    } else {
      std::printf("  %-18s %12s %8s %22s %22s\n", "converter", "Msamples/s", "ours/x", "20 kHz tone", "its image (23.9 kHz)");
    }
    for (size_t k = 0; k < Kinds().size(); ++k) {
      const double rate = collector.rates[std::string("Resample/") + dir.label + "/" + Kinds()[k].name];
      double a, b;
      if (dir.from > dir.to) {
        a = ToneLevelDb(k, dir.from, dir.to, 9000, 7000);
        b = ToneLevelDb(k, dir.from, dir.to, 12000, 4000);
      } else {
        a = ToneLevelDb(k, dir.from, dir.to, 20000, 20000);
        b = ToneLevelDb(k, dir.from, dir.to, 20000, 23900);
      }
      std::printf("  %-18s %12.2f %8.2f %19.1f dB %19.1f dB\n", Kinds()[k].name.c_str(), rate / 1e6,
                  rate > 0 ? ours / rate : 0.0, a, b);
    }
  }
  std::printf("\nRing buffer: frames per second through Write + Read of 480 frames\n");
  for (int ch : {1, 2}) {
    const double ring = collector.rates["RingBuffer/WriteRead/" + std::to_string(ch)];
    const double raw = collector.rates["RingBuffer/RawCopyLimit/" + std::to_string(ch)];
    std::printf("  %d channel(s): %.1f Mframes/s (raw copy limit %.1f Mframes/s, %.2f of it)\n", ch, ring / 1e6,
                raw / 1e6, raw > 0 ? ring / raw : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
