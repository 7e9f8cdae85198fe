#include "recorder/common/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <utility>

namespace qv::recorder::common {
namespace {

SampleBlock Block(std::vector<float> v) { return MakeSampleBlock(std::move(v)); }

std::vector<float> Sine(double freq, int rate, int64_t count, double amplitude = 0.5) {
  std::vector<float> v(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    v[static_cast<size_t>(i)] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return v;
}

// Feeds `input` cut at `cuts` (block lengths, repeated), collecting every
// GetData(false) and a final GetData(true).
std::vector<float> Convert(StreamResampler& r, const std::vector<float>& input, const std::vector<size_t>& cuts) {
  std::vector<float> out;
  size_t pos = 0;
  for (size_t i = 0; pos < input.size(); ++i) {
    const size_t n = std::min(cuts[i % cuts.size()], input.size() - pos);
    r.PutData(Block(std::vector<float>(input.begin() + pos, input.begin() + pos + n)));
    pos += n;
    auto got = r.GetData(false);
    out.insert(out.end(), got->begin(), got->end());
  }
  auto rest = r.GetData(true);
  out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

double Rms(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

TEST(StreamResamplerTest, KernelSizesFollowTheRates) {
  struct Case {
    int from, to, kernelWidth, phases;
  };
  for (const Case& c : {Case{44100, 48000, 7, 160}, Case{48000, 16000, 19, 1}, Case{16000, 48000, 7, 3},
                        Case{44100, 16000, 17, 160}, Case{48000, 48000, 7, 1}}) {
    auto r = NewStreamResampler(c.from, c.to);
    EXPECT_EQ(r.KernelWidth(), c.kernelWidth) << c.from << "->" << c.to;
    EXPECT_EQ(r.Phases(), c.phases) << c.from << "->" << c.to;
  }
}

TEST(StreamResamplerTest, OutputCountsPerCall) {
  auto up = NewStreamResampler(16000, 48000);
  up.PutData(Block(std::vector<float>(160, 0.1f)));
  EXPECT_EQ(up.GetData(false)->size(), 457u);
  EXPECT_EQ(up.BufferPos(), 144);
  EXPECT_EQ(up.Buffered(), 16);
  up.PutData(Block(std::vector<float>(160, 0.1f)));
  EXPECT_EQ(up.GetData(false)->size(), 480u);
  EXPECT_EQ(up.OutputPos(), 937);
  for (int i = 0; i < 5; ++i) {  // steady state
    up.PutData(Block(std::vector<float>(160, 0.1f)));
    EXPECT_EQ(up.GetData(false)->size(), 480u);
  }

  auto down = NewStreamResampler(48000, 16000);
  down.PutData(Block(std::vector<float>(480, 0.1f)));
  EXPECT_EQ(down.GetData(false)->size(), 154u);
  for (int i = 0; i < 5; ++i) {
    down.PutData(Block(std::vector<float>(480, 0.1f)));
    EXPECT_EQ(down.GetData(false)->size(), 160u);
  }
}

TEST(StreamResamplerTest, ShortInputAndFinalFlush) {
  // Fewer than kernelWidth + 1 samples: nothing without final; with final
  // every output up to the last input (4 x 3 = 12, so 13 samples).
  auto r = NewStreamResampler(16000, 48000);
  r.PutData(Block({0.5f, 0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_TRUE(r.GetData(false)->empty());
  EXPECT_EQ(r.Buffered(), 5);
  EXPECT_EQ(r.GetData(true)->size(), 13u);
  EXPECT_EQ(r.Buffered(), 0);
  EXPECT_EQ(r.BufferPos(), 5);
  EXPECT_TRUE(r.GetData(true)->empty());  // nothing buffered

  // A final call with no output due returns nothing and keeps the input.
  auto d = NewStreamResampler(48000, 16000);
  d.PutData(Block({0.5f, 0.5f}));
  EXPECT_EQ(d.GetData(true)->size(), 1u);  // output 0
  d.PutData(Block({0.5f}));                // input 2 only reaches output 0 again
  EXPECT_TRUE(d.GetData(true)->empty());
  EXPECT_EQ(d.Buffered(), 1);
  EXPECT_EQ(d.BufferPos(), 2);
  // Fed again after a final call, positions continue.
  d.PutData(Block(std::vector<float>(100, 0.5f)));
  EXPECT_EQ(d.GetData(true)->size(), 34u);  // last input 102: outputs 1..34
}

TEST(StreamResamplerTest, BlockCutsDoNotChangeTheOutput) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-1, 1);
  std::vector<float> input(20000);
  for (float& x : input) x = noise(rng);
  for (auto [from, to] : {std::pair{48000, 16000}, {44100, 48000}, {16000, 48000}, {44100, 16000}, {22050, 16000}}) {
    auto whole = NewStreamResampler(from, to);
    const auto reference = Convert(whole, input, {input.size()});
    EXPECT_EQ(reference.size(), static_cast<size_t>(std::trunc((input.size() - 1) * (double(to) / from))) + 1);
    for (const std::vector<size_t>& cuts :
         {std::vector<size_t>{1}, {7, 1, 30}, {441}, {480, 160, 3, 1000}, {19, 20, 21}}) {
      auto cut = NewStreamResampler(from, to);
      const auto got = Convert(cut, input, cuts);
      ASSERT_EQ(got.size(), reference.size()) << from << "->" << to;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], reference[i]) << from << "->" << to << " sample " << i << " cut " << cuts[0];
      }
    }
  }
}

// Noise from a fixed integer generator (no library's distribution), with
// quiet stretches, full-scale peaks and tiny (subnormal-range) values.
std::vector<float> TestNoise(size_t count, uint32_t seed) {
  std::vector<float> v(count);
  uint32_t x = seed;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    const float unit = static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f;
    switch ((i / 997) % 4) {
      case 0: v[i] = unit; break;
      case 1: v[i] = unit * 0.001f; break;
      case 2: v[i] = unit * 1e-39f; break;
      default: v[i] = i % 5 == 0 ? 1.0f : unit; break;
    }
  }
  return v;
}

uint64_t BitsHash(const std::vector<float>& v) {
  uint64_t h = 1469598103934665603ull;
  for (float f : v) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int b = 0; b < 4; ++b) {
      h ^= (bits >> (8 * b)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

std::vector<std::string> AllVariants() {
  std::vector<std::string> names = {"plain"};
  for (const char* name : {"sse2", "avx2", "avx512"}) {
    if (NewStreamResampler(44100, 48000).UseKernelVariant(name)) names.push_back(name);
  }
  return names;
}

// The output of every rate pair is pinned bit for bit: the plain loop's sums
// on a baseline x86-64 build, which every vector variant must reproduce
// whatever the processor and however the input is cut.
TEST(StreamResamplerTest, EveryVariantGivesThePinnedOutputBitForBit) {
  struct Case {
    int from, to;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {48000, 16000, 0x846e7e606d248d60}, {44100, 48000, 0x01a9ba35db2a1315},
      {16000, 48000, 0xa6c6bb64eb208b0f}, {44100, 16000, 0x7c8529b301d9c032},
      {22050, 48000, 0x567f59a7b5aa37e2}, {96000, 48000, 0x67d8c3b115e7e2cf},
      {8000, 48000, 0xa3a45d955a1e3a93},  {48000, 44100, 0x863ddd68efb66b41},
      {32000, 48000, 0xd48aa47c7fc5d516}, {88200, 48000, 0x4daab5bff2865952},
      {44100, 48001, 0xb8edc48dc88d3044},  // too many phases for the vector tables
  };
  const auto input = TestNoise(9000, 3);
  const auto variants = AllVariants();
  EXPECT_GE(variants.size(), 2u);  // the plain loop and at least baseline x86-64
  for (const Case& c : cases) {
    for (const std::string& variant : variants) {
      for (const std::vector<size_t>& cuts : {std::vector<size_t>{input.size()}, {480}, {1, 7, 300}, {441, 2}}) {
        auto r = NewStreamResampler(c.from, c.to);
        ASSERT_TRUE(r.UseKernelVariant(variant));
        const auto out = Convert(r, input, cuts);
        EXPECT_EQ(BitsHash(out), c.hash) << std::hex << c.from << "->" << c.to << " " << variant << " cut "
                                         << cuts[0] << " got 0x" << BitsHash(out);
      }
    }
  }
}

// Taps with an infinite or NaN input are not padded with zeros (0 * inf is
// NaN): while such a sample is buffered the plain loop runs, and afterwards
// the output is again the vector variant's, equal to the plain loop's.
TEST(StreamResamplerTest, NonFiniteInputGivesThePlainLoopsOutput) {
  auto input = TestNoise(6000, 9);
  input[1000] = std::numeric_limits<float>::infinity();
  input[1001] = -std::numeric_limits<float>::infinity();
  input[3000] = std::numeric_limits<float>::quiet_NaN();
  for (auto [from, to] : {std::pair{48000, 16000}, {44100, 48000}}) {
    auto plain = NewStreamResampler(from, to);
    ASSERT_TRUE(plain.UseKernelVariant("plain"));
    const auto expected = Convert(plain, input, {480});
    for (const std::string& variant : AllVariants()) {
      auto r = NewStreamResampler(from, to);
      ASSERT_TRUE(r.UseKernelVariant(variant));
      const auto got = Convert(r, input, {480});
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
          << from << "->" << to << " " << variant;
      // Outputs near the bad samples are not finite, those far away are.
      EXPECT_FALSE(std::isfinite(got[static_cast<size_t>(1000.0 * to / from)]));
      EXPECT_TRUE(std::isfinite(got[static_cast<size_t>(2000.0 * to / from)]));
    }
  }
}

TEST(StreamResamplerTest, DcGainIsOneOnceTheKernelIsInside) {
  for (auto [from, to] : {std::pair{48000, 16000}, {44100, 48000}, {16000, 48000}, {44100, 16000}}) {
    auto r = NewStreamResampler(from, to);
    r.PutData(Block(std::vector<float>(static_cast<size_t>(from / 10), 1.0f)));
    auto out = r.GetData(false);
    ASSERT_GT(out->size(), 100u);
    // The first output has taps before input 0, which count as zero.
    EXPECT_LT((*out)[0], 0.999f) << from << "->" << to;
    const size_t settled = static_cast<size_t>(std::ceil((r.KernelWidth() + 1) * double(to) / from));
    for (size_t i = settled; i < out->size(); ++i) {
      ASSERT_NEAR((*out)[i], 1.0f, 2e-6f) << from << "->" << to << " sample " << i;
    }
  }
}

TEST(StreamResamplerTest, KeepsInBandTonesAndRejectsTonesAboveTheNewNyquist) {
  struct Case {
    int from, to;
    double tone;
    bool inBand;
  };
  for (const Case& c : {Case{48000, 16000, 1000, true}, Case{48000, 16000, 6000, true},
                        Case{44100, 48000, 1000, true}, Case{44100, 48000, 15000, true},
                        Case{44100, 16000, 3000, true}, Case{48000, 16000, 12000, false},
                        Case{48000, 16000, 10000, false}, Case{44100, 16000, 12000, false}}) {
    auto r = NewStreamResampler(c.from, c.to);
    const auto input = Sine(c.tone, c.from, c.from);  // 1 s
    const auto out = Convert(r, input, {480});
    // Skip the start and end where the kernel reaches past the input.
    const std::span<const float> steady(out.data() + c.to / 10, out.size() - c.to / 5);
    const double gainDb = 20 * std::log10(Rms(steady) / Rms(input));
    if (c.inBand) {
      EXPECT_NEAR(gainDb, 0.0, 0.25) << c.from << "->" << c.to << " tone " << c.tone;
      // The tone itself, in phase: output k lies at input time k * from / to.
      const auto expected = Sine(c.tone, c.to, static_cast<int64_t>(out.size()));
      for (size_t i = c.to / 10; i < out.size() - c.to / 10; ++i) {
        ASSERT_NEAR(out[i], expected[i], 0.01) << c.from << "->" << c.to << " tone " << c.tone << " at " << i;
      }
    } else {
      EXPECT_LT(gainDb, -40.0) << c.from << "->" << c.to << " tone " << c.tone;
    }
  }
}

TEST(StreamResamplerTest, EqualRatesPassBlocksThrough) {
  auto r = NewStreamResampler(48000, 48000);
  EXPECT_TRUE(r.GetData(false)->empty());
  auto one = Block(std::vector<float>(100, 0.25f));
  r.PutData(one);
  EXPECT_EQ(r.GetData(false), one);  // the very block, not a copy
  EXPECT_TRUE(r.GetData(true)->empty());

  std::vector<float> a(100, 1.0f), b(50, 2.0f);
  r.PutData(Block(a));
  r.PutData(Block({}));  // ignored
  r.PutData(Block(b));
  auto joined = r.GetData(true);
  ASSERT_EQ(joined->size(), 150u);
  EXPECT_EQ((*joined)[99], 1.0f);
  EXPECT_EQ((*joined)[100], 2.0f);
  EXPECT_TRUE(r.GetData(false)->empty());
}

TEST(StreamResamplerTest, ResetStartsTheSameStreamAgain) {
  const auto input = Sine(440, 44100, 5000);
  auto r = NewStreamResampler(44100, 48000);
  const auto first = Convert(r, input, {441});
  r.PutData(Block(std::vector<float>(300, 0.7f)));  // leftovers that Reset drops
  r.GetData(false);
  r.Reset();
  EXPECT_EQ(r.OutputPos(), 0);
  EXPECT_EQ(r.BufferPos(), 0);
  EXPECT_EQ(Convert(r, input, {441}), first);
}

// GetDataView gives GetData's samples, call for call, and leaves the
// converter in the same state.
TEST(StreamResamplerTest, GetDataViewMatchesGetData) {
  for (const auto& [from, to] : {std::pair{48000, 16000}, std::pair{16000, 48000}, std::pair{44100, 48000},
                                 std::pair{48000, 48000}}) {
    SCOPED_TRACE(::testing::Message() << from << " -> " << to);
    const auto input = Sine(440, from, 5000);
    StreamResampler a = NewStreamResampler(from, to);
    StreamResampler b = NewStreamResampler(from, to);
    size_t pos = 0;
    // Short and long blocks, so that the view's buffer is reused after it
    // has grown, and equal rates see one and several queued blocks.
    const std::vector<size_t> cuts = {3, 480, 1, 1000, 17};
    for (size_t i = 0; pos < input.size(); ++i) {
      for (int queued = 0; queued < 1 + static_cast<int>(i % 2) && pos < input.size(); ++queued) {
        const size_t n = std::min(cuts[i % cuts.size()], input.size() - pos);
        const auto block = Block(std::vector<float>(input.begin() + pos, input.begin() + pos + n));
        pos += n;
        a.PutData(block);
        b.PutData(block);
      }
      const auto got = a.GetData(false);
      const auto view = b.GetDataView(false);
      ASSERT_TRUE(std::equal(got->begin(), got->end(), view.begin(), view.end()));
      ASSERT_EQ(a.BufferPos(), b.BufferPos());
      ASSERT_EQ(a.Buffered(), b.Buffered());
      ASSERT_EQ(a.OutputPos(), b.OutputPos());
    }
    const auto rest = a.GetData(true);
    const auto view = b.GetDataView(true);
    EXPECT_TRUE(std::equal(rest->begin(), rest->end(), view.begin(), view.end()));
    EXPECT_TRUE(b.GetDataView(true).empty());
  }
}

}  // namespace
}  // namespace qv::recorder::common
