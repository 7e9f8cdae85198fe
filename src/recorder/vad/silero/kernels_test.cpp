#include "recorder/vad/silero/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qv::recorder::vad::silero::kernels {
namespace {

// The documented order of one output, written out on the row-major matrix.
float Reference(const float* row, const float* col, int depth, float bias) {
  float s[4] = {0, 0, 0, 0};
  int k = 0;
  for (; k + 4 <= depth; k += 4) {
    for (int j = 0; j < 4; ++j) s[j] += row[k + j] * col[k + j];
  }
  for (; k < depth; ++k) s[0] += row[k] * col[k];
  return bias + ((s[0] + s[1]) + (s[2] + s[3]));
}

struct Shape {
  int rows, depth, cols;
  bool bias, relu;
};

// Reference results for every column, laid out as the kernels write them:
// column t at t * outStride; the rows past the last keep `fill`.
std::vector<float> ReferenceProduct(const std::vector<float>& w, const std::vector<float>& bias,
                                    const std::vector<float>& x, const Shape& shape, int depth, int xStride,
                                    int outStride, float fill) {
  std::vector<float> expected(static_cast<size_t>(shape.cols) * outStride, fill);
  for (int t = 0; t < shape.cols; ++t) {
    for (int r = 0; r < shape.rows; ++r) {
      float v = Reference(w.data() + static_cast<size_t>(r) * depth, x.data() + static_cast<size_t>(t) * xStride,
                          depth, shape.bias ? bias[r] : 0.0f);
      if (shape.relu) v = v > 0.0f ? v : 0.0f;
      expected[static_cast<size_t>(t) * outStride + r] = v;
    }
  }
  return expected;
}

// Shapes of the network's own products and awkward ones: rows that leave a
// block part-filled (including a single row), every remainder of the depth,
// one to four columns. Each variant must give exactly the reference's bits,
// write every output and nothing past the last row of a column.
TEST(SileroKernels, EveryVariantSumsInTheDocumentedOrder) {
  const Shape shapes[] = {
      {258, 256, 4, false, false}, {128, 387, 4, true, true}, {64, 384, 2, true, true},
      {64, 192, 1, true, true},    {512, 256, 1, true, false}, {1, 5, 3, true, false},
      {17, 6, 2, false, true},     {33, 7, 4, true, false},    {8, 1, 1, false, false},
      {24, 130, 3, true, true},
  };
  const Kind previous = ActiveKind();
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Shape& shape : shapes) {
    std::vector<float> w(static_cast<size_t>(shape.rows) * shape.depth);
    std::vector<float> bias(shape.rows);
    const int xStride = shape.depth + 3;
    std::vector<float> x(static_cast<size_t>(shape.cols) * xStride);
    for (float& v : w) v = normal(rng);
    for (float& v : bias) v = normal(rng);
    for (float& v : x) v = normal(rng);
    const PackedMatrix packed = Pack(w.data(), shape.rows, shape.depth, shape.bias ? bias.data() : nullptr);
    const int outStride = shape.rows + 5;
    const std::vector<float> expected = ReferenceProduct(w, bias, x, shape, shape.depth, xStride, outStride, -7.0f);
    for (Kind kind : AvailableKinds()) {
      SCOPED_TRACE(::testing::Message() << KindName(SetKindForTesting(kind)) << " " << shape.rows << "x"
                                        << shape.depth << "x" << shape.cols);
      std::vector<float> out(expected.size(), -7.0f);
      MatMulCols(packed, x.data(), xStride, shape.cols, out.data(), outStride, shape.relu);
      EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0);
    }
  }
  SetKindForTesting(previous);
}

// A matrix whose rows are each symmetric or antisymmetric about the middle
// input (some all zero, some with zero pairs of mixed signs) is stored
// mirrored, half its inputs, and every variant still gives the reference's
// bits; a matrix that is not mirrored is stored whole.
TEST(SileroKernels, MirroredMatricesKeepEveryBit) {
  struct Case {
    Shape shape;
    bool mirrored;
  };
  const Case cases[] = {
      {{258, 256, 4, false, false}, true}, {{20, 6, 1, true, false}, true}, {{33, 130, 2, false, true}, true},
      {{16, 64, 3, true, false}, true},    {{18, 64, 2, false, false}, false},
  };
  const Kind previous = ActiveKind();
  std::mt19937 rng(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Case& c : cases) {
    const Shape& shape = c.shape;
    const int depth = shape.depth;
    std::vector<float> w(static_cast<size_t>(shape.rows) * depth);
    for (float& v : w) v = normal(rng);
    for (int r = 0; r < shape.rows; ++r) {
      float* row = w.data() + static_cast<size_t>(r) * depth;
      if (r % 7 == 3) std::fill(row, row + depth, 0.0f);
      row[1] = r % 2 ? -0.0f : 0.0f;  // its mirror partner keeps the other sign
      for (int k = depth / 2 + 1; k < depth; ++k) row[k] = r % 2 ? -row[depth - k] : row[depth - k];
      row[depth - 1] = -0.0f;
    }
    if (!c.mirrored) w[static_cast<size_t>(depth) * 5 + depth - 2] += 1.0f;
    std::vector<float> bias(shape.rows);
    for (float& v : bias) v = normal(rng);
    const int xStride = depth;
    std::vector<float> x(static_cast<size_t>(shape.cols) * xStride);
    for (float& v : x) v = normal(rng);
    const PackedMatrix packed =
        Pack(w.data(), shape.rows, depth, shape.bias ? bias.data() : nullptr, /*mirror=*/true);
    EXPECT_EQ(packed.stored, c.mirrored ? depth / 2 + 1 : depth);
    const int outStride = shape.rows;
    const std::vector<float> expected = ReferenceProduct(w, bias, x, shape, depth, xStride, outStride, 0.0f);
    for (Kind kind : AvailableKinds()) {
      SCOPED_TRACE(::testing::Message() << KindName(SetKindForTesting(kind)) << " " << shape.rows << "x" << depth
                                        << "x" << shape.cols);
      std::vector<float> out(expected.size(), -7.0f);
      MatMulCols(packed, x.data(), xStride, shape.cols, out.data(), outStride, shape.relu);
      EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0);
      // A sparse-input request on a mirrored matrix takes the same route.
      std::vector<float> sparse(expected.size(), -7.0f);
      MatMulCols(packed, x.data(), xStride, shape.cols, sparse.data(), outStride, shape.relu, depth);
      EXPECT_EQ(std::memcmp(sparse.data(), expected.data(), sparse.size() * sizeof(float)), 0);
    }
  }
  SetKindForTesting(previous);
}

// Rectified inputs: mostly exact zeros (both signs), some non-finite. Every
// variant, told that all or the leading part of its input is sparse, skips
// the zero terms there and must still give the reference's bits; that includes sums that meet infinities, a
// column that is zero throughout, and weights that are not finite, where a
// zero input must still turn an infinite weight into NaN.
TEST(SileroKernels, SkippingZeroInputsKeepsEveryBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Shape shape;
    float zeroShare;
    bool oddInputs;       // some inputs infinite or NaN
    bool infiniteWeight;  // one weight infinite, its input zero
    int sparseInputs;     // leading inputs the kernels may skip
  };
  const Case cases[] = {
      {{512, 256, 1, true, false}, 0.4f, false, false, 128}, {{512, 256, 1, true, false}, 0.4f, true, false, 256},
      {{64, 384, 2, true, true}, 0.6f, false, false, 384},   {{128, 192, 1, true, true}, 0.85f, true, false, 999},
      {{64, 192, 1, true, true}, 1.0f, false, false, 192},   {{33, 7, 3, true, false}, 0.5f, true, false, 7},
      {{33, 7, 3, true, false}, 0.5f, true, false, 5},       {{17, 130, 4, false, true}, 0.7f, false, false, 64},
      {{24, 13, 2, true, false}, 0.5f, false, true, 13},     {{40, 64, 1, true, false}, 0.5f, true, true, 32},
      {{40, 66, 2, true, false}, 0.5f, true, false, 0},
  };
  const Kind previous = ActiveKind();
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const Case& c : cases) {
    const Shape& shape = c.shape;
    std::vector<float> w(static_cast<size_t>(shape.rows) * shape.depth);
    std::vector<float> bias(shape.rows);
    const int xStride = shape.depth + 1;
    std::vector<float> x(static_cast<size_t>(shape.cols) * xStride);
    for (float& v : w) v = normal(rng);
    for (float& v : bias) v = normal(rng);
    for (float& v : x) v = unit(rng) < c.zeroShare ? (unit(rng) < 0.5f ? 0.0f : -0.0f) : normal(rng);
    if (c.oddInputs) {
      x[3] = inf;
      x[x.size() / 2] = -inf;
      x[x.size() - 2] = nan;
    }
    if (c.infiniteWeight) {
      w[5] = inf;  // row 0, k 5
      for (int t = 0; t < shape.cols; ++t) x[static_cast<size_t>(t) * xStride + 5] = 0.0f;
    }
    const PackedMatrix packed = Pack(w.data(), shape.rows, shape.depth, shape.bias ? bias.data() : nullptr);
    EXPECT_EQ(packed.finite, !c.infiniteWeight);
    const int outStride = shape.rows + 2;
    const std::vector<float> expected = ReferenceProduct(w, bias, x, shape, shape.depth, xStride, outStride, -7.0f);
    if (c.infiniteWeight && !shape.relu) {
      EXPECT_TRUE(std::isnan(expected[0]));
    }
    for (Kind kind : AvailableKinds()) {
      SCOPED_TRACE(::testing::Message() << KindName(SetKindForTesting(kind)) << " " << shape.rows << "x"
                                        << shape.depth << "x" << shape.cols);
      std::vector<float> out(expected.size(), -7.0f);
      MatMulCols(packed, x.data(), xStride, shape.cols, out.data(), outStride, shape.relu, c.sparseInputs);
      // The same bits, except that a NaN's sign and payload are not fixed.
      for (size_t i = 0; i < out.size(); ++i) {
        if (std::isnan(expected[i])) {
          EXPECT_TRUE(std::isnan(out[i])) << i;
        } else {
          EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(expected[i])) << i;
        }
      }
    }
  }
  SetKindForTesting(previous);
}

TEST(SileroKernels, MagnitudesAreRoundedLikeScalarCode) {
  const Kind previous = ActiveKind();
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 100.0f);
  std::vector<float> re(129), im(129), expected(129);
  for (int i = 0; i < 129; ++i) {
    re[i] = normal(rng);
    im[i] = normal(rng);
  }
  re[3] = 3e30f;  // squares that overflow
  im[5] = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 129; ++i) expected[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
  for (Kind kind : AvailableKinds()) {
    SCOPED_TRACE(KindName(SetKindForTesting(kind)));
    std::vector<float> out(129, -1.0f);
    Magnitudes(re.data(), im.data(), 129, out.data());
    for (int i = 0; i < 129; ++i) {
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(out[i])) << i;
      } else {
        EXPECT_EQ(out[i], expected[i]) << i;
      }
    }
  }
  SetKindForTesting(previous);
}

}  // namespace
}  // namespace qv::recorder::vad::silero::kernels
