#include "recorder/vad/silero/kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The order of every sum is fixed (see kernels.h): a fused multiply-add or a
// regrouped sum would change the network's output. The build compiles this
// file with -ffp-contract=off; the vector code below spells out a multiply
// followed by an add.

namespace qv::recorder::vad::silero::kernels {
namespace {

// Rows of block `b` that hold real outputs (the rest are padding).
int ValidRows(const PackedMatrix& w, int row0) { return std::clamp(w.rows - row0, 0, kLanes); }

// Most inputs whose terms are listed.
constexpr int kMaxListedDepth = 512;
// Terms a partial sum can have, with room for whole-register stores.
constexpr int kMaxChain = kMaxListedDepth / 4 + 4 + 16;

// The terms of the four partial sums s_j whose input is non-zero in some
// column, each in its sum's own order: term i of s_j reads the weights at
// offset[j][i] of a block (k * kLanes) and the inputs x[t][j][i]. Shorter lists
// are padded to `rows` terms whose inputs are zero (each adds an exact zero:
// the weights are finite).
struct TermLists {
  int rows = 0;
  // Inputs from `dense` on are taken as they are, after the listed ones: the
  // columns' inputs.
  int dense = 0;
  const float* xs[4] = {};
  alignas(64) int32_t offset[4][kMaxChain];
  alignas(64) float x[4][4][kMaxChain];
};

// Lists the terms of inputs k in [from, depth) one by one, without a branch
// on the input.
void ListTermsFrom(const float* const* xs, int cols, int from, int depth, int (&count)[4], TermLists& lists) {
  const int depth4 = depth / 4 * 4;
  auto put = [&](int j, int k) {
    bool any = false;
    for (int t = 0; t < cols; ++t) {
      const float v = xs[t][k];
      lists.x[t][j][count[j]] = v;
      any |= v != 0.0f;
    }
    lists.offset[j][count[j]] = k * kLanes;
    count[j] += any ? 1 : 0;
  };
  for (int k = from; k < depth4; ++k) put(k % 4, k);
  for (int k = std::max(from, depth4); k < depth; ++k) put(0, k);
}

void PadTerms(int cols, const int (&count)[4], TermLists& lists) {
  lists.rows = std::max({count[0], count[1], count[2], count[3]});
  for (int j = 0; j < 4; ++j) {
    for (int i = count[j]; i < lists.rows; ++i) {
      lists.offset[j][i] = 0;
      for (int t = 0; t < cols; ++t) lists.x[t][j][i] = 0.0f;
    }
  }
}

void ListTermsPortable(const float* x, int xStride, int cols, int depth, TermLists& lists) {
  const float* xs[4] = {x, x, x, x};
  for (int t = 1; t < cols; ++t) xs[t] = x + static_cast<size_t>(t) * xStride;
  std::copy_n(xs, 4, lists.xs);
  lists.dense = depth;
  int count[4] = {0, 0, 0, 0};
  ListTermsFrom(xs, cols, 0, depth, count, lists);
  PadTerms(cols, count, lists);
}

void MatMulColsPortable(const PackedMatrix& w, const float* x, int xStride, int cols, float* out,
                        int outStride, bool relu) {
  const int depth = w.depth;
  const bool mirrored = w.stored < depth;
  for (int b = 0; b < w.blocks; ++b) {
    const float* block = w.values.data() + static_cast<size_t>(b) * w.stored * kLanes;
    const uint32_t* flip = mirrored ? w.flip.data() + static_cast<size_t>(b) * kLanes : nullptr;
    const float* bias = w.bias.empty() ? nullptr : w.bias.data() + static_cast<size_t>(b) * kLanes;
    const int valid = ValidRows(w, b * kLanes);
    for (int t = 0; t < cols; ++t) {
      const float* col = x + static_cast<size_t>(t) * xStride;
      float s[4][kLanes] = {};
      // Adds input k's terms to partial sum j: a mirrored matrix's input
      // k > depth / 2 reads input depth - k's weights, flipped.
      auto add = [&](int j, int k) {
        const float xv = col[k];
        if (k < w.stored) {
          const float* wk = block + static_cast<size_t>(k) * kLanes;
          for (int l = 0; l < kLanes; ++l) s[j][l] += wk[l] * xv;
        } else {
          const float* wk = block + static_cast<size_t>(depth - k) * kLanes;
          for (int l = 0; l < kLanes; ++l) {
            s[j][l] += std::bit_cast<float>(std::bit_cast<uint32_t>(wk[l]) ^ flip[l]) * xv;
          }
        }
      };
      int k = 0;
      for (; k + 4 <= depth; k += 4) {
        for (int j = 0; j < 4; ++j) add(j, k + j);
      }
      for (; k < depth; ++k) add(0, k);
      float* o = out + static_cast<size_t>(t) * outStride + b * kLanes;
      for (int l = 0; l < valid; ++l) {
        const float v = (bias ? bias[l] : 0.0f) + ((s[0][l] + s[1][l]) + (s[2][l] + s[3][l]));
        o[l] = relu ? (v > 0.0f ? v : 0.0f) : v;
      }
    }
  }
}

#if defined(__x86_64__)

// g++ 12 takes the deliberately undefined operand inside its own AVX-512
// intrinsics (_mm512_max_ps, _mm512_sqrt_ps) for an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The weights of input k of a block of a mirrored matrix: its own column,
// or the mirror column's with the flipped rows negated.
__attribute__((target("avx512f"))) inline __m512 MirroredWeights512(const PackedMatrix& w, const float* block, int k,
                                                                    __m512i flip) {
  if (k < w.stored) return _mm512_load_ps(block + static_cast<size_t>(k) * kLanes);
  const __m512i v = _mm512_load_si512(block + static_cast<size_t>(w.depth - k) * kLanes);
  return _mm512_castsi512_ps(_mm512_xor_si512(v, flip));
}

template <int R, int C>
__attribute__((target("avx512f"))) inline void ZeroSums512(__m512 (&s)[R][4][C]) {
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
#pragma GCC unroll 4
      for (int t = 0; t < C; ++t) s[i][j][t] = _mm512_setzero_ps();
}

// Inputs from k on, four at a time while a whole four fits below `end`, each
// read from its own stored weights: input k + j goes into partial sum j.
// Returns the first input left.
template <int R, int C>
__attribute__((target("avx512f"))) inline int AddFours512(__m512 (&s)[R][4][C], const float* const* p,
                                                          const float* const* xs, int k, int end) {
  for (; k + 4 <= end; k += 4) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      __m512 xv[C];
#pragma GCC unroll 4
      for (int t = 0; t < C; ++t) xv[t] = _mm512_set1_ps(xs[t][k + j]);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) {
        const __m512 wv = _mm512_load_ps(p[i] + static_cast<size_t>(k + j) * kLanes);
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) s[i][j][t] = _mm512_add_ps(s[i][j][t], _mm512_mul_ps(wv, xv[t]));
      }
    }
  }
  return k;
}

// The inputs from k to the end one at a time, all into partial sum 0.
template <int R, int C, bool Mirrored>
__attribute__((target("avx512f"))) inline void AddRest512(__m512 (&s)[R][4][C], const PackedMatrix& w,
                                                          const float* const* p, const __m512i* flip,
                                                          const float* const* xs, int k) {
  for (; k < w.depth; ++k) {
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      __m512 wv;
      if constexpr (Mirrored) {
        wv = MirroredWeights512(w, p[i], k, flip[i]);
      } else {
        wv = _mm512_load_ps(p[i] + static_cast<size_t>(k) * kLanes);
      }
#pragma GCC unroll 4
      for (int t = 0; t < C; ++t) s[i][0][t] = _mm512_add_ps(s[i][0][t], _mm512_mul_ps(wv, _mm512_set1_ps(xs[t][k])));
    }
  }
}

// Blocks b0 .. b0 + R - 1 of the output: each output's four partial sums
// added pairwise, then the bias, then the rectifier if asked; padding rows
// are not stored.
template <int R, int C>
__attribute__((target("avx512f"))) inline void StoreBlocks512(const PackedMatrix& w, int b0,
                                                              __m512 (&s)[R][4][C], float* out, int outStride,
                                                              bool relu) {
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const int row0 = (b0 + i) * kLanes;
    const __m512 bias = w.bias.empty() ? _mm512_setzero_ps() : _mm512_load_ps(w.bias.data() + row0);
    const int valid = ValidRows(w, row0);
    const __mmask16 mask = valid >= kLanes ? __mmask16(0xffff) : __mmask16((1u << valid) - 1);
#pragma GCC unroll 4
    for (int t = 0; t < C; ++t) {
      const __m512 sum = _mm512_add_ps(_mm512_add_ps(s[i][0][t], s[i][1][t]), _mm512_add_ps(s[i][2][t], s[i][3][t]));
      __m512 v = _mm512_add_ps(bias, sum);
      // max(v, 0) is (v > 0 ? v : 0): zero for -0 and NaN too.
      if (relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
      _mm512_mask_storeu_ps(out + static_cast<size_t>(t) * outStride + row0, mask, v);
    }
  }
}

// R blocks of 16 rows times C columns: R * 4 * C accumulators (the four
// partial sums of every output) stay in registers, every loaded weight vector
// serves C columns and every broadcast input serves R blocks. One block at a
// time (R = 1) measures fastest: the weights then stream through the cache
// in one sequential run, where blocks side by side read several runs 16 KB
// apart. A mirrored matrix reads its second half backwards, flipped.
template <int R, int C, bool Mirrored>
__attribute__((target("avx512f"))) inline void Blocks512(const PackedMatrix& w, int b0, const float* x, int xStride,
                                                         float* out, int outStride, bool relu) {
  const int depth = w.depth;
  const float* p[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) p[i] = w.values.data() + static_cast<size_t>(b0 + i) * w.stored * kLanes;
  __m512i flip[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    flip[i] = Mirrored ? _mm512_load_si512(w.flip.data() + (b0 + i) * kLanes) : _mm512_setzero_si512();
  }
  const float* xs[C];
#pragma GCC unroll 4
  for (int t = 0; t < C; ++t) xs[t] = x + static_cast<size_t>(t) * xStride;
  __m512 s[R][4][C];
  ZeroSums512<R, C>(s);
  // Inputs below `direct` read their own stored weights.
  const int direct = Mirrored ? w.stored : depth;
  int k = AddFours512<R, C>(s, p, xs, 0, direct);
  if constexpr (Mirrored) {
    // The four that straddles the middle, then fours wholly in the mirrored
    // half: input k reads stored input depth - k, flipped.
    for (; k + 4 <= depth && k < w.stored; k += 4) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        __m512 xv[C];
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) xv[t] = _mm512_set1_ps(xs[t][k + j]);
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
          const __m512 wv = MirroredWeights512(w, p[i], k + j, flip[i]);
#pragma GCC unroll 4
          for (int t = 0; t < C; ++t) s[i][j][t] = _mm512_add_ps(s[i][j][t], _mm512_mul_ps(wv, xv[t]));
        }
      }
    }
    for (; k + 4 <= depth; k += 4) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        __m512 xv[C];
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) xv[t] = _mm512_set1_ps(xs[t][k + j]);
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
          const __m512i v = _mm512_load_si512(p[i] + static_cast<size_t>(depth - k - j) * kLanes);
          const __m512 wv = _mm512_castsi512_ps(_mm512_xor_si512(v, flip[i]));
#pragma GCC unroll 4
          for (int t = 0; t < C; ++t) s[i][j][t] = _mm512_add_ps(s[i][j][t], _mm512_mul_ps(wv, xv[t]));
        }
      }
    }
  }
  AddRest512<R, C, Mirrored>(s, w, p, flip, xs, k);
  StoreBlocks512<R, C>(w, b0, s, out, outStride, relu);
}

// The same sums over listed terms (TermLists), then over the inputs taken as
// they are, R blocks side by side: each term's offset and inputs are read
// once for R blocks.
template <int R, int C>
__attribute__((target("avx512f"))) inline void TermsBlocks512(const PackedMatrix& w, int b0, const TermLists& lists,
                                                              float* out, int outStride, bool relu) {
  const size_t blockSize = static_cast<size_t>(w.stored) * kLanes;
  const float* p[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) p[i] = w.values.data() + (b0 + i) * blockSize;
  __m512 s[R][4][C];
  ZeroSums512<R, C>(s);
  for (int r = 0; r < lists.rows; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const int32_t offset = lists.offset[j][r];
      __m512 xv[C];
#pragma GCC unroll 4
      for (int t = 0; t < C; ++t) xv[t] = _mm512_set1_ps(lists.x[t][j][r]);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) {
        const __m512 wv = _mm512_load_ps(p[i] + offset);
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) s[i][j][t] = _mm512_add_ps(s[i][j][t], _mm512_mul_ps(wv, xv[t]));
      }
    }
  }
  // The listed inputs end at a multiple of four.
  const int k = AddFours512<R, C>(s, p, lists.xs, lists.dense, w.depth);
  AddRest512<R, C, false>(s, w, p, nullptr, lists.xs, k);
  StoreBlocks512<R, C>(w, b0, s, out, outStride, relu);
}

template <int R, int C>
__attribute__((target("avx512f"))) void TermsRows512(const PackedMatrix& w, const TermLists& lists, float* out,
                                                     int outStride, bool relu) {
  int b = 0;
  for (; b + R <= w.blocks; b += R) TermsBlocks512<R, C>(w, b, lists, out, outStride, relu);
  for (; b < w.blocks; ++b) TermsBlocks512<1, C>(w, b, lists, out, outStride, relu);
}

__attribute__((target("avx512f"))) void MatMulTermsAvx512(const PackedMatrix& w, const TermLists& lists, int cols,
                                                          float* out, int outStride, bool relu) {
  switch (cols) {
    case 1: return TermsRows512<4, 1>(w, lists, out, outStride, relu);
    case 2: return TermsRows512<2, 2>(w, lists, out, outStride, relu);
    case 3: return TermsRows512<1, 3>(w, lists, out, outStride, relu);
    default: return TermsRows512<1, 4>(w, lists, out, outStride, relu);
  }
}

// ListTermsPortable, 16 inputs at a time: the inputs of each partial sum are
// gathered into one quarter of a register, and its non-zero ones packed to
// the front and stored after the sum's earlier terms.
__attribute__((target("avx512f"))) void ListTermsAvx512(const float* x, int xStride, int cols, int depth,
                                                        TermLists& lists) {
  const float* xs[4] = {x, x, x, x};
  for (int t = 1; t < cols; ++t) xs[t] = x + static_cast<size_t>(t) * xStride;
  std::copy_n(xs, 4, lists.xs);
  lists.dense = depth;
  // Lane 4j + i holds input 4i + j of the group: s_j's four inputs in order.
  const __m512i byChain = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i offsets = _mm512_mullo_epi32(byChain, _mm512_set1_epi32(kLanes));
  int count[4] = {0, 0, 0, 0};
  int k = 0;
  for (; k + 16 <= depth; k += 16) {
    __m512 v[4];
    __mmask16 nonzero = 0;
    for (int t = 0; t < cols; ++t) {
      v[t] = _mm512_permutexvar_ps(byChain, _mm512_loadu_ps(xs[t] + k));
      nonzero |= _mm512_cmp_ps_mask(v[t], _mm512_setzero_ps(), _CMP_NEQ_UQ);
    }
    const __m512i off = _mm512_add_epi32(offsets, _mm512_set1_epi32(k * kLanes));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const __mmask16 m = nonzero & __mmask16(0xfu << (4 * j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&lists.offset[j][count[j]]),
                       _mm512_castsi512_si128(_mm512_maskz_compress_epi32(m, off)));
      for (int t = 0; t < cols; ++t) {
        _mm_storeu_ps(&lists.x[t][j][count[j]], _mm512_castps512_ps128(_mm512_maskz_compress_ps(m, v[t])));
      }
      count[j] += __builtin_popcount(m);
    }
  }
  ListTermsFrom(xs, cols, k, depth, count, lists);
  PadTerms(cols, count, lists);
}

template <int R, int C>
__attribute__((target("avx512f"))) void Rows512(const PackedMatrix& w, const float* x, int xStride, float* out,
                                                int outStride, bool relu) {
  if (w.stored < w.depth) {
    for (int b = 0; b < w.blocks; ++b) Blocks512<1, C, true>(w, b, x, xStride, out, outStride, relu);
    return;
  }
  int b = 0;
  for (; b + R <= w.blocks; b += R) Blocks512<R, C, false>(w, b, x, xStride, out, outStride, relu);
  for (; b < w.blocks; ++b) Blocks512<1, C, false>(w, b, x, xStride, out, outStride, relu);
}

__attribute__((target("avx512f"))) void MatMulColsAvx512(const PackedMatrix& w, const float* x, int xStride, int cols,
                                                         float* out, int outStride, bool relu) {
  switch (cols) {
    case 1: return Rows512<1, 1>(w, x, xStride, out, outStride, relu);
    case 2: return Rows512<1, 2>(w, x, xStride, out, outStride, relu);
    case 3: return Rows512<1, 3>(w, x, xStride, out, outStride, relu);
    case 4: return Rows512<1, 4>(w, x, xStride, out, outStride, relu);
    default: return MatMulColsPortable(w, x, xStride, cols, out, outStride, relu);
  }
}

__attribute__((target("avx512f"))) void MagnitudesAvx512(const float* re, const float* im, int n, float* out) {
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 r = _mm512_loadu_ps(re + i);
    const __m512 m = _mm512_loadu_ps(im + i);
    _mm512_storeu_ps(out + i, _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(r, r), _mm512_mul_ps(m, m))));
  }
  for (; i < n; ++i) out[i] = __builtin_sqrtf(re[i] * re[i] + im[i] * im[i]);
}

// MirroredWeights512 for a unit of 8 rows.
__attribute__((target("avx2"))) inline __m256 MirroredWeights256(const PackedMatrix& w, const float* unit, int k,
                                                                 __m256i flip) {
  if (k < w.stored) return _mm256_load_ps(unit + static_cast<size_t>(k) * kLanes);
  const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(unit + static_cast<size_t>(w.depth - k) * kLanes));
  return _mm256_castsi256_ps(_mm256_xor_si256(v, flip));
}

template <int R, int C>
__attribute__((target("avx2"))) inline void ZeroSums256(__m256 (&s)[R][4][C]) {
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
#pragma GCC unroll 4
      for (int t = 0; t < C; ++t) s[i][j][t] = _mm256_setzero_ps();
}

// AddFours512 for units.
template <int R, int C>
__attribute__((target("avx2"))) inline int AddFours256(__m256 (&s)[R][4][C], const float* const* p,
                                                       const float* const* xs, int k, int end) {
  for (; k + 4 <= end; k += 4) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      __m256 xv[C];
#pragma GCC unroll 4
      for (int t = 0; t < C; ++t) xv[t] = _mm256_broadcast_ss(xs[t] + k + j);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) {
        const __m256 wv = _mm256_load_ps(p[i] + static_cast<size_t>(k + j) * kLanes);
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) s[i][j][t] = _mm256_add_ps(s[i][j][t], _mm256_mul_ps(wv, xv[t]));
      }
    }
  }
  return k;
}

// AddRest512 for units.
template <int R, int C, bool Mirrored>
__attribute__((target("avx2"))) inline void AddRest256(__m256 (&s)[R][4][C], const PackedMatrix& w,
                                                       const float* const* p, const __m256i* flip,
                                                       const float* const* xs, int k) {
  for (; k < w.depth; ++k) {
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      __m256 wv;
      if constexpr (Mirrored) {
        wv = MirroredWeights256(w, p[i], k, flip[i]);
      } else {
        wv = _mm256_load_ps(p[i] + static_cast<size_t>(k) * kLanes);
      }
#pragma GCC unroll 4
      for (int t = 0; t < C; ++t) s[i][0][t] = _mm256_add_ps(s[i][0][t], _mm256_mul_ps(wv, _mm256_broadcast_ss(xs[t] + k)));
    }
  }
}

// StoreBlocks512 for units u0 .. u0 + R - 1.
template <int R, int C>
__attribute__((target("avx2"))) inline void StoreUnits256(const PackedMatrix& w, int u0, __m256 (&s)[R][4][C],
                                                          float* out, int outStride, bool relu) {
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const int row0 = (u0 + i) * 8;
    const __m256 bias = w.bias.empty() ? _mm256_setzero_ps() : _mm256_load_ps(w.bias.data() + row0);
    const int valid = std::clamp(w.rows - row0, 0, 8);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lanes);
#pragma GCC unroll 4
    for (int t = 0; t < C; ++t) {
      const __m256 sum = _mm256_add_ps(_mm256_add_ps(s[i][0][t], s[i][1][t]), _mm256_add_ps(s[i][2][t], s[i][3][t]));
      __m256 v = _mm256_add_ps(bias, sum);
      if (relu) v = _mm256_max_ps(v, _mm256_setzero_ps());
      _mm256_maskstore_ps(out + static_cast<size_t>(t) * outStride + row0, mask, v);
    }
  }
}

// AVX2 works on half blocks of 8 rows ("units"; unit u is half u % 2 of
// block u / 2, whose weights for one k are 16 floats apart), R units times C
// columns at once.
template <int R, int C, bool Mirrored>
__attribute__((target("avx2"))) inline void Units256(const PackedMatrix& w, int u0, const float* x, int xStride,
                                                     float* out, int outStride, bool relu) {
  const int depth = w.depth;
  const float* p[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const int u = u0 + i;
    p[i] = w.values.data() + static_cast<size_t>(u / 2) * w.stored * kLanes + (u % 2) * 8;
  }
  __m256i flip[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const int u = u0 + i;
    flip[i] = Mirrored ? _mm256_load_si256(reinterpret_cast<const __m256i*>(w.flip.data() + (u / 2) * kLanes + (u % 2) * 8))
                       : _mm256_setzero_si256();
  }
  const float* xs[C];
#pragma GCC unroll 4
  for (int t = 0; t < C; ++t) xs[t] = x + static_cast<size_t>(t) * xStride;
  __m256 s[R][4][C];
  ZeroSums256<R, C>(s);
  const int direct = Mirrored ? w.stored : depth;
  int k = AddFours256<R, C>(s, p, xs, 0, direct);
  if constexpr (Mirrored) {
    // As in Blocks512: the straddling four, then the mirrored half.
    for (; k + 4 <= depth && k < w.stored; k += 4) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        __m256 xv[C];
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) xv[t] = _mm256_broadcast_ss(xs[t] + k + j);
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
          const __m256 wv = MirroredWeights256(w, p[i], k + j, flip[i]);
#pragma GCC unroll 4
          for (int t = 0; t < C; ++t) s[i][j][t] = _mm256_add_ps(s[i][j][t], _mm256_mul_ps(wv, xv[t]));
        }
      }
    }
    for (; k + 4 <= depth; k += 4) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        __m256 xv[C];
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) xv[t] = _mm256_broadcast_ss(xs[t] + k + j);
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
          const __m256i v =
              _mm256_load_si256(reinterpret_cast<const __m256i*>(p[i] + static_cast<size_t>(depth - k - j) * kLanes));
          const __m256 wv = _mm256_castsi256_ps(_mm256_xor_si256(v, flip[i]));
#pragma GCC unroll 4
          for (int t = 0; t < C; ++t) s[i][j][t] = _mm256_add_ps(s[i][j][t], _mm256_mul_ps(wv, xv[t]));
        }
      }
    }
  }
  AddRest256<R, C, Mirrored>(s, w, p, flip, xs, k);
  StoreUnits256<R, C>(w, u0, s, out, outStride, relu);
}

// The same sums over listed terms (TermLists), R units times C columns.
template <int R, int C>
__attribute__((target("avx2"))) inline void TermsUnits256(const PackedMatrix& w, int u0, const TermLists& lists,
                                                          float* out, int outStride, bool relu) {
  const float* p[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const int u = u0 + i;
    p[i] = w.values.data() + static_cast<size_t>(u / 2) * w.stored * kLanes + (u % 2) * 8;
  }
  __m256 s[R][4][C];
  ZeroSums256<R, C>(s);
  for (int r = 0; r < lists.rows; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const int32_t offset = lists.offset[j][r];
      __m256 xv[C];
#pragma GCC unroll 4
      for (int t = 0; t < C; ++t) xv[t] = _mm256_broadcast_ss(&lists.x[t][j][r]);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) {
        const __m256 wv = _mm256_load_ps(p[i] + offset);
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) s[i][j][t] = _mm256_add_ps(s[i][j][t], _mm256_mul_ps(wv, xv[t]));
      }
    }
  }
  // The listed inputs end at a multiple of four.
  const int k = AddFours256<R, C>(s, p, lists.xs, lists.dense, w.depth);
  AddRest256<R, C, false>(s, w, p, nullptr, lists.xs, k);
  StoreUnits256<R, C>(w, u0, s, out, outStride, relu);
}

template <int R, int C>
__attribute__((target("avx2"))) void TermsRows256(const PackedMatrix& w, const TermLists& lists, float* out,
                                                  int outStride, bool relu) {
  const int units = (w.rows + 7) / 8;
  int u = 0;
  for (; u + R <= units; u += R) TermsUnits256<R, C>(w, u, lists, out, outStride, relu);
  for (; u < units; ++u) TermsUnits256<1, C>(w, u, lists, out, outStride, relu);
}

// One or two columns (the shapes the dense form takes two columns at a time
// in); wider products take the dense form.
__attribute__((target("avx2"))) void MatMulTermsAvx2(const PackedMatrix& w, const TermLists& lists, int cols,
                                                     float* out, int outStride, bool relu) {
  if (cols == 1) return TermsRows256<2, 1>(w, lists, out, outStride, relu);
  TermsRows256<1, 2>(w, lists, out, outStride, relu);
}

template <int R, int C>
__attribute__((target("avx2"))) void Rows256(const PackedMatrix& w, const float* x, int xStride, float* out,
                                             int outStride, bool relu) {
  // Units wholly of padding rows are skipped.
  const int units = (w.rows + 7) / 8;
  if (w.stored < w.depth) {
    for (int u = 0; u < units; ++u) Units256<1, C, true>(w, u, x, xStride, out, outStride, relu);
    return;
  }
  int u = 0;
  for (; u + R <= units; u += R) Units256<R, C, false>(w, u, x, xStride, out, outStride, relu);
  for (; u < units; ++u) Units256<1, C, false>(w, u, x, xStride, out, outStride, relu);
}

__attribute__((target("avx2"))) void MatMulColsAvx2(const PackedMatrix& w, const float* x, int xStride, int cols,
                                                    float* out, int outStride, bool relu) {
  if (cols < 1 || cols > 4) return MatMulColsPortable(w, x, xStride, cols, out, outStride, relu);
  // Two columns at a time keep the accumulators within the 16 registers.
  int t = 0;
  for (; t + 2 <= cols; t += 2) {
    Rows256<1, 2>(w, x + static_cast<size_t>(t) * xStride, xStride, out + static_cast<size_t>(t) * outStride,
                  outStride, relu);
  }
  if (t < cols) {
    Rows256<2, 1>(w, x + static_cast<size_t>(t) * xStride, xStride, out + static_cast<size_t>(t) * outStride,
                  outStride, relu);
  }
}

__attribute__((target("avx2"))) void MagnitudesAvx2(const float* re, const float* im, int n, float* out) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 r = _mm256_loadu_ps(re + i);
    const __m256 m = _mm256_loadu_ps(im + i);
    _mm256_storeu_ps(out + i, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(r, r), _mm256_mul_ps(m, m))));
  }
  for (; i < n; ++i) out[i] = __builtin_sqrtf(re[i] * re[i] + im[i] * im[i]);
}

#pragma GCC diagnostic pop

bool HaveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool HaveAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

#else

bool HaveAvx2() { return false; }
bool HaveAvx512() { return false; }

#endif

bool Have(Kind kind) {
  switch (kind) {
    case Kind::Portable: return true;
    case Kind::Avx2: return HaveAvx2();
    case Kind::Avx512: return HaveAvx512();
  }
  return false;
}

Kind Best() { return HaveAvx512() ? Kind::Avx512 : HaveAvx2() ? Kind::Avx2 : Kind::Portable; }

std::atomic<Kind>& Active() {
  static std::atomic<Kind> active{Best()};
  return active;
}

// Whether every row of w is mirrored (w[r][k] is w[r][depth - k] or its
// negation for k > depth / 2, the same choice along the row; a pair of zeros
// of either sign counts as both, since a zero weight adds an exact zero
// whatever its sign). Fills each row's sign flip.
bool MirrorFlips(const float* w, int rows, int depth, std::vector<uint32_t>* flips) {
  if (depth < 4 || depth % 2 != 0) return false;
  flips->assign(rows, 0u);
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<size_t>(r) * depth;
    bool same = true;
    bool negated = true;
    for (int k = depth / 2 + 1; k < depth && (same || negated); ++k) {
      const uint32_t a = std::bit_cast<uint32_t>(row[k]);
      const uint32_t b = std::bit_cast<uint32_t>(row[depth - k]);
      if (((a | b) & 0x7fffffffu) == 0) continue;
      same = same && a == b;
      negated = negated && a == (b ^ 0x80000000u);
    }
    if (!same && !negated) return false;
    (*flips)[r] = same ? 0u : 0x80000000u;
  }
  return true;
}

}  // namespace

PackedMatrix Pack(const float* w, int rows, int depth, const float* bias, bool mirror) {
  PackedMatrix m;
  m.rows = rows;
  m.depth = depth;
  m.blocks = (rows + kLanes - 1) / kLanes;
  m.stored = depth;
  if (mirror) {
    std::vector<uint32_t> flips;
    if (MirrorFlips(w, rows, depth, &flips)) {
      m.stored = depth / 2 + 1;
      m.flip.assign(static_cast<size_t>(m.blocks) * kLanes, 0u);
      std::copy(flips.begin(), flips.end(), m.flip.begin());
    }
  }
  m.values.assign(static_cast<size_t>(m.blocks) * m.stored * kLanes, 0.0f);
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<size_t>(r) * depth;
    float* block = m.values.data() + static_cast<size_t>(r / kLanes) * m.stored * kLanes + r % kLanes;
    for (int k = 0; k < m.stored; ++k) block[static_cast<size_t>(k) * kLanes] = row[k];
  }
  m.finite = std::all_of(w, w + static_cast<size_t>(rows) * depth, [](float v) { return std::isfinite(v); });
  if (bias) {
    m.bias.assign(static_cast<size_t>(m.blocks) * kLanes, 0.0f);
    std::copy_n(bias, rows, m.bias.begin());
  }
  return m;
}

void MatMulCols(const PackedMatrix& w, const float* x, int xStride, int cols, float* out, int outStride, bool relu,
                int sparseInputs) {
#if defined(__x86_64__)
  const Kind kind = Active().load(std::memory_order_relaxed);
  // The leading inputs that are listed: all of them, or a whole number of
  // fours followed by inputs taken as they are.
  const int listedDepth = sparseInputs >= w.depth ? w.depth : std::max(sparseInputs, 0) / 4 * 4;
  const bool listed = listedDepth > 0 && w.finite && w.stored == w.depth && kind != Kind::Portable && cols >= 1 &&
                      cols <= (kind == Kind::Avx2 ? 2 : 4) && listedDepth <= kMaxListedDepth;
  if (listed) {
    TermLists lists;
    if (kind == Kind::Avx512) {
      ListTermsAvx512(x, xStride, cols, listedDepth, lists);
      return MatMulTermsAvx512(w, lists, cols, out, outStride, relu);
    }
    ListTermsPortable(x, xStride, cols, listedDepth, lists);
    return MatMulTermsAvx2(w, lists, cols, out, outStride, relu);
  }
  switch (kind) {
    case Kind::Avx512: return MatMulColsAvx512(w, x, xStride, cols, out, outStride, relu);
    case Kind::Avx2: return MatMulColsAvx2(w, x, xStride, cols, out, outStride, relu);
    case Kind::Portable: break;
  }
#endif
  MatMulColsPortable(w, x, xStride, cols, out, outStride, relu);
}

void Magnitudes(const float* re, const float* im, int n, float* out) {
#if defined(__x86_64__)
  switch (Active().load(std::memory_order_relaxed)) {
    case Kind::Avx512: return MagnitudesAvx512(re, im, n, out);
    case Kind::Avx2: return MagnitudesAvx2(re, im, n, out);
    case Kind::Portable: break;
  }
#endif
  for (int i = 0; i < n; ++i) out[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
}

Kind ActiveKind() { return Active().load(); }

std::vector<Kind> AvailableKinds() {
  std::vector<Kind> kinds;
  for (Kind kind : {Kind::Portable, Kind::Avx2, Kind::Avx512}) {
    if (Have(kind)) kinds.push_back(kind);
  }
  return kinds;
}

Kind SetKindForTesting(Kind kind) {
  if (kind == Kind::Avx512 && !Have(kind)) kind = Kind::Avx2;
  if (kind == Kind::Avx2 && !Have(kind)) kind = Kind::Portable;
  Active().store(kind);
  return kind;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Portable: return "portable";
    case Kind::Avx2: return "avx2";
    case Kind::Avx512: return "avx512";
  }
  return "?";
}

}  // namespace qv::recorder::vad::silero::kernels
