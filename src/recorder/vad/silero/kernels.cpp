#include "recorder/vad/silero/kernels.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv::recorder::vad::silero::kernels {
namespace {

void MatMulColsPortable(const float* w, int rows, int depth, const float* x, int xStride,
                        int cols, const float* bias, float* out) {
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<long>(r) * depth;
    for (int t = 0; t < cols; ++t) {
      const float* col = x + static_cast<long>(t) * xStride;
      // Four partial sums: shorter dependency chains, and the same grouping
      // on every compiler.
      float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      int k = 0;
      for (; k + 4 <= depth; k += 4) {
        s0 += row[k] * col[k];
        s1 += row[k + 1] * col[k + 1];
        s2 += row[k + 2] * col[k + 2];
        s3 += row[k + 3] * col[k + 3];
      }
      for (; k < depth; ++k) s0 += row[k] * col[k];
      out[r * cols + t] = (bias ? bias[r] : 0.0f) + ((s0 + s1) + (s2 + s3));
    }
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2,fma"))) inline float HorizontalSum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

// R rows times C columns at once: R * C independent accumulators hide the
// latency of the fused multiply-adds, and every loaded weight serves C
// columns.
template <int R, int C>
__attribute__((target("avx2,fma"))) inline void Block(const float* w, int depth, const float* x,
                                                      int xStride, int cols, const float* bias,
                                                      int row0, float* out) {
  // The small loops over rows and columns are unrolled so that the
  // accumulators live in registers.
  __m256 acc[R][C];
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) acc[i][j] = _mm256_setzero_ps();
  int k = 0;
  for (; k + 8 <= depth; k += 8) {
    __m256 xv[C];
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) xv[j] = _mm256_loadu_ps(x + static_cast<long>(j) * xStride + k);
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
      const __m256 wv = _mm256_loadu_ps(w + static_cast<long>(row0 + i) * depth + k);
#pragma GCC unroll 4
      for (int j = 0; j < C; ++j) acc[i][j] = _mm256_fmadd_ps(wv, xv[j], acc[i][j]);
    }
  }
  for (int i = 0; i < R; ++i) {
    const float* row = w + static_cast<long>(row0 + i) * depth;
    for (int j = 0; j < C; ++j) {
      const float* col = x + static_cast<long>(j) * xStride;
      float s = HorizontalSum(acc[i][j]);
      for (int kk = k; kk < depth; ++kk) s += row[kk] * col[kk];
      out[(row0 + i) * cols + j] = (bias ? bias[row0 + i] : 0.0f) + s;
    }
  }
}

template <int R, int C>
__attribute__((target("avx2,fma"))) void Rows(const float* w, int rows, int depth, const float* x,
                                              int xStride, int cols, const float* bias,
                                              float* out) {
  int r = 0;
  for (; r + R <= rows; r += R) Block<R, C>(w, depth, x, xStride, cols, bias, r, out);
  for (; r < rows; ++r) Block<1, C>(w, depth, x, xStride, cols, bias, r, out);
}

__attribute__((target("avx2,fma"))) void MatMulColsAvx2(const float* w, int rows, int depth,
                                                        const float* x, int xStride, int cols,
                                                        const float* bias, float* out) {
  switch (cols) {
    case 1: return Rows<8, 1>(w, rows, depth, x, xStride, cols, bias, out);
    case 2: return Rows<4, 2>(w, rows, depth, x, xStride, cols, bias, out);
    case 3: return Rows<2, 3>(w, rows, depth, x, xStride, cols, bias, out);
    case 4: return Rows<2, 4>(w, rows, depth, x, xStride, cols, bias, out);
    default: return MatMulColsPortable(w, rows, depth, x, xStride, cols, bias, out);
  }
}

bool HaveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#else

bool HaveAvx2() { return false; }

#endif

std::atomic<Kind>& Active() {
  static std::atomic<Kind> active{HaveAvx2() ? Kind::Avx2 : Kind::Portable};
  return active;
}

}  // namespace

void MatMulCols(const float* w, int rows, int depth, const float* x, int xStride, int cols,
                const float* bias, float* out) {
#if defined(__x86_64__)
  if (Active().load(std::memory_order_relaxed) == Kind::Avx2) {
    MatMulColsAvx2(w, rows, depth, x, xStride, cols, bias, out);
    return;
  }
#endif
  MatMulColsPortable(w, rows, depth, x, xStride, cols, bias, out);
}

Kind ActiveKind() { return Active().load(); }

Kind SetKindForTesting(Kind kind) {
  if (kind == Kind::Avx2 && !HaveAvx2()) kind = Kind::Portable;
  Active().store(kind);
  return kind;
}

}  // namespace qv::recorder::vad::silero::kernels
