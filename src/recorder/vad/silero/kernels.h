// The dense products of the speech network.
//
// Both the front end and every layer reduce to one shape: a weight matrix
// times a few input columns. Each output is summed in single precision in one
// fixed order, the same in every implementation:
//
//   s_j = sum of w[r][k] * x[k] over k = j, j + 4, j + 8, ... below depth
//         rounded down to a multiple of 4 (j = 0..3), in rising k,
//   then the remaining k (depth % 4 of them) added to s_0 in rising k,
//   out = (bias ? bias[r] : 0) + ((s_0 + s_1) + (s_2 + s_3)),
//
// each product rounded before it is added (no fused multiply-add). The fast
// implementations gain their speed by computing many outputs side by side (the
// weights are stored pre-transposed in blocks of kLanes rows), never by
// regrouping a sum, so every implementation gives the same bits.
//
// Inputs that come out of a rectifier are mostly exact zeros. With finite
// weights a zero input adds an exact zero to each partial sum, which leaves it
// unchanged (a partial sum starts at +0 and a sum in round-to-nearest is -0
// only when both terms are), so the fast implementations may skip such terms
// altogether: they then neither read those weights nor multiply them. The one used
// is chosen once, at first use, by what the processor offers: AVX-512, else
// AVX2, else the portable one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace qv::recorder::vad::silero::kernels {

// Rows per stored block: one AVX-512 register, two AVX2 registers.
inline constexpr int kLanes = 16;

// Heap memory aligned for whole-register loads.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const AlignedAllocator<U>&) const {
    return true;
  }
};
using AlignedFloats = std::vector<float, AlignedAllocator<float>>;

// A rows x depth row-major matrix (and an optional bias of rows values)
// re-laid in blocks of kLanes rows, each block stored column by column:
// values[(block * stored + k) * kLanes + lane] = w[(block * kLanes + lane) * depth + k].
// The last block is padded with zero rows.
struct PackedMatrix {
  int rows = 0;
  int depth = 0;
  int blocks = 0;
  AlignedFloats values;
  AlignedFloats bias;  // blocks * kLanes values, empty without a bias
  bool finite = true;  // every weight is finite (zero inputs may be skipped)
  // Inputs stored per block: depth, or depth / 2 + 1 for a mirrored matrix,
  // whose input k > depth / 2 reads the weights stored for input depth - k,
  // negated in the rows whose flip is 0x80000000 (a sign-bit flip: exact).
  int stored = 0;
  std::vector<uint32_t, AlignedAllocator<uint32_t>> flip;  // blocks * kLanes, mirrored only
};

// With mirror, a matrix whose rows are each symmetric or antisymmetric about
// input depth / 2 (a Fourier basis) is stored mirrored: half the bytes for
// the kernels to read. Any other matrix is stored whole.
PackedMatrix Pack(const float* w, int rows, int depth, const float* bias, bool mirror = false);

// out[t * outStride + r] = (bias ? bias[r] : 0) + sum over k < depth of
// w[r][k] * x[t * xStride + k], in the order above, for r < rows and
// t < cols (1 <= cols <= 4; outStride >= rows). With relu, each output v
// becomes (v > 0 ? v : 0). The first sparseInputs inputs of each column are
// often exactly zero (all of them when sparseInputs >= depth; otherwise a
// multiple of 4 counts): the fast implementations skip every such k whose
// input is zero in all cols columns, and take the inputs after them as they
// are. The result is the same bits either way.
void MatMulCols(const PackedMatrix& w, const float* x, int xStride, int cols, float* out, int outStride,
                bool relu = false, int sparseInputs = 0);

// out[i] = sqrt(re[i] * re[i] + im[i] * im[i]) for i < n (each operation
// rounded on its own, as in scalar code).
void Magnitudes(const float* re, const float* im, int n, float* out);

// Which implementation MatMulCols uses.
enum class Kind { Portable, Avx2, Avx512 };
Kind ActiveKind();
// The kinds this processor can run, portable first.
std::vector<Kind> AvailableKinds();
// Forces an implementation (tests compare them); a kind the processor lacks
// falls back to the best one below it. Returns the kind now active.
Kind SetKindForTesting(Kind kind);
const char* KindName(Kind kind);

}  // namespace qv::recorder::vad::silero::kernels
