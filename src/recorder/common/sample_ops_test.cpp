/*
 * Checks the sample loops against plain reference loops written out in the test, over generated
 * inputs that mix ordinary values with infinities, NaN, signed zeros and denormals. Inputs
 * supplies the blocks, and Bits turns results into integers so that comparison is exact. Output
 * buffers are prefilled with 42 to reveal samples that were left unwritten or written by mistake.
 * A second test pins a few results to literal values, so they do not depend on the reference
 * loops.
 */
#include "recorder/common/sample_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qv::recorder::common {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kDenormal = std::numeric_limits<float>::denorm_min();

// Float comparison would be too loose and too strict at once: 0.0f == -0.0f holds although the
// sign bits differ, and a NaN never equals itself. The bit patterns settle both cases.
uint32_t Bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Inputs of every length up to 19 (whole vectors, tails and both), each
// drawn from values at the edges of what the stages test for, and long
// random blocks with edge values sprinkled in.
std::vector<std::vector<float>> Inputs() {
  const std::vector<float> edges = {0.0f,  -0.0f, 1.0f,      -1.0f,      0.9999f, -0.9999f, 0.99989998f,
                                    0.5f,  -0.5f, 1.0000001f, -1.0000001f, kInf,   -kInf,    kNaN,
                                    -kNaN, kMax,  -kMax,     kDenormal,  -kDenormal, 0.3f,  -0.7f};
  std::vector<std::vector<float>> inputs;
  // The fixed seed repeats the same engine sequence on each run. The standard leaves the
  // distributions' algorithms open, so another standard library may draw other values.
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, edges.size() - 1);
  // Length 19 is four vectors and a tail of three samples, or for the stereo loops two vectors of
  // four frames, one tail frame and an unpaired sample.
  for (size_t n = 0; n <= 19; ++n) {
    for (int rep = 0; rep < 8; ++rep) {
      std::vector<float> v(n);
      for (float& x : v) x = edges[pick(rng)];
      inputs.push_back(std::move(v));
    }
  }
  std::uniform_real_distribution<float> wide(-1.5f, 1.5f);
  // 960 divides evenly into vectors, while 1921 leaves one sample over, which is also half a
  // frame.
  for (size_t n : {960u, 1921u}) {
    for (int rep = 0; rep < 4; ++rep) {
      std::vector<float> v(n);
      for (float& x : v) x = wide(rng);
      // The first block of each length stays free of planted edge values; the others get up to
      // six, as the same position can be drawn twice.
      if (rep > 0) {
        for (int k = 0; k < 6; ++k) v[rng() % n] = edges[pick(rng)];
      }
      inputs.push_back(std::move(v));
    }
  }
  return inputs;
}

TEST(SampleOpsTest, EveryFunctionMatchesThePlainLoopBitForBit) {
  for (const auto& in : Inputs()) {
    SCOPED_TRACE(::testing::Message() << "length " << in.size());

    float peak = 0.0f;
    for (float s : in) {
      if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    }
    EXPECT_EQ(Bits(FinitePeak(in)), Bits(peak));

    for (float level : {0.9999f, 0.5f, 0.0f}) {
      size_t count = 0;
      for (float s : in) count += std::fabs(s) >= level;
      EXPECT_EQ(CountAtLeast(in, level), count) << "level " << level;
    }

    EXPECT_EQ(AllFinite(in), std::all_of(in.begin(), in.end(), [](float s) { return std::isfinite(s); }));

    for (double gain : {1.0, 0.03, 0.3 * 1.7, 10.0, 3.0}) {
      // 42 lies outside -1..1, so a sample that was never written cannot pass for a clamped
      // result.
      std::vector<float> out(in.size(), 42.0f);
      ScaleClamped(in, gain, out.data());
      // Runs the same scaling with input and output in one buffer, which fails if a store reaches
      // samples that are still to be read.
      std::vector<float> inPlace = in;
      ScaleClamped(inPlace, gain, inPlace.data());
      for (size_t i = 0; i < in.size(); ++i) {
        const float v = static_cast<float>(static_cast<double>(in[i]) * gain);
        const float want = std::isfinite(in[i]) && std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
        ASSERT_EQ(Bits(out[i]), Bits(want)) << "gain " << gain << " sample " << in[i];
        ASSERT_EQ(Bits(inPlace[i]), Bits(want));
      }
    }

    const size_t frames = in.size() / 2;
    // The extra element past the last whole frame is a guard that must still hold 42 at the end.
    std::vector<float> left(frames + 1, 42.0f), right(frames + 1, 42.0f), mixed(frames + 1, 42.0f);
    std::vector<float> first(frames + 1, 42.0f);
    LeftOfStereo(in, first.data());
    // Starting from -1 shows that the function sets both counts itself, even for an empty block.
    int64_t nonZeroLeft = -1, nonZeroRight = -1;
    CountNonZeroStereo(in, nonZeroLeft, nonZeroRight);
    int64_t wantLeft = 0, wantRight = 0;
    for (size_t f = 0; f < frames; ++f) {
      ASSERT_EQ(Bits(first[f]), Bits(in[2 * f]));
      wantLeft += in[2 * f] != 0.0f;
      wantRight += in[2 * f + 1] != 0.0f;
    }
    EXPECT_EQ(first[frames], 42.0f);
    EXPECT_EQ(nonZeroLeft, wantLeft);
    EXPECT_EQ(nonZeroRight, wantRight);
    SplitStereo(in, left.data(), right.data());
    MixStereo(in, mixed.data());
    for (size_t f = 0; f < frames; ++f) {
      ASSERT_EQ(Bits(left[f]), Bits(in[2 * f]));
      ASSERT_EQ(Bits(right[f]), Bits(in[2 * f + 1]));
      float sum = 0.0f;
      sum += in[2 * f];
      sum += in[2 * f + 1];
      const float want = sum / 2.0f;
      // NaN is checked only as NaN: when two NaNs are added, the sign and payload of the result
      // can depend on operand order.
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(mixed[f]));
      } else {
        ASSERT_EQ(Bits(mixed[f]), Bits(want)) << in[2 * f] << " + " << in[2 * f + 1];
      }
    }
    // Nothing is written past the last whole frame.
    EXPECT_EQ(left[frames], 42.0f);
    EXPECT_EQ(right[frames], 42.0f);
    EXPECT_EQ(mixed[frames], 42.0f);
  }
}

TEST(SampleOpsTest, EdgeResults) {
  // A down-mix of two negative zeros is +0, as a sum from 0 gives it.
  float mixed = 1.0f;
  const std::vector<float> zeros = {-0.0f, -0.0f};
  MixStereo(zeros, &mixed);
  EXPECT_EQ(Bits(mixed), Bits(0.0f));
  // A product beyond single precision is silence, not full scale.
  const std::vector<float> big = {kMax, -kMax, kMax, 0.5f};
  std::vector<float> out(4);
  // Twice kMax still fits a double and becomes infinite only when rounded to float, while 0.5
  // lands exactly on the upper limit.
  ScaleClamped(big, 2.0, out.data());
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f}));
  // Five samples put the last infinity in the tail, so both loops must skip non-finite values.
  EXPECT_EQ(FinitePeak(std::vector<float>{kNaN, -kInf, -0.25f, 0.125f, kInf}), 0.25f);
  EXPECT_EQ(FinitePeak({}), 0.0f);
}

}  // namespace
}  // namespace qv::recorder::common
