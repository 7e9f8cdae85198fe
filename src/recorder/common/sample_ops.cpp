/*
 * Runs the sample loops as a vector part that takes four samples or four frames at a time, then a
 * plain loop that finishes the tail. Both parts share one index, so with 7 samples one vector
 * covers 0 to 3 and the plain loop 4 to 6. Without SSE2 the index stays 0 and the plain loop does
 * the whole job, so both parts must agree on NaN, infinity and signed zero. Samples are loaded and
 * stored unaligned, so buffers need no 16-byte alignment. The functions keep no state between
 * calls.
 */
#include "recorder/common/sample_ops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::recorder::common {

#if defined(__SSE2__)
namespace {

// |x| for four samples (the sign bit cleared).
inline __m128 Abs(__m128 x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }

// All ones where the magnitude is finite: false for infinities and NaN.
inline __m128 FiniteMask(__m128 magnitude) { return _mm_cmple_ps(magnitude, _mm_set1_ps(FLT_MAX)); }

// Folds the upper pair onto the lower, then lane 1 onto lane 0: (1, 5, 3, 2) becomes 3 and 5 in
// the low lanes, then 5.
inline float HorizontalMax(__m128 v) {
  v = _mm_max_ps(v, _mm_movehl_ps(v, v));
  v = _mm_max_ps(v, _mm_shuffle_ps(v, v, 1));
  return _mm_cvtss_f32(v);
}

}  // namespace
#endif

float FinitePeak(std::span<const float> samples) {
  const float* s = samples.data();
  const size_t n = samples.size();
  size_t i = 0;
  float peak = 0.0f;
#if defined(__SSE2__)
  __m128 acc = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    const __m128 magnitude = Abs(_mm_loadu_ps(s + i));
    // The mask turns a non-finite magnitude into 0 before the max, so no NaN or infinity reaches
    // the accumulator, where it would upset later comparisons.
    acc = _mm_max_ps(acc, _mm_and_ps(magnitude, FiniteMask(magnitude)));
  }
  peak = HorizontalMax(acc);
#endif
  for (; i < n; ++i) {
    if (std::isfinite(s[i])) peak = std::max(peak, std::fabs(s[i]));
  }
  return peak;
}

size_t CountAtLeast(std::span<const float> samples, float level) {
  const float* s = samples.data();
  const size_t n = samples.size();
  size_t i = 0;
  size_t count = 0;
#if defined(__SSE2__)
  const __m128 threshold = _mm_set1_ps(level);
  // Each lane counts down by one per hit (a true comparison is -1); a lane
  // of 32 bits holds a quarter of any block a stage sees.
  __m128i hits = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128 at = _mm_cmpge_ps(Abs(_mm_loadu_ps(s + i)), threshold);
    hits = _mm_sub_epi32(hits, _mm_castps_si128(at));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), hits);
  // Widening the first lane makes the whole sum run in size_t, so adding four 32-bit counts does
  // not wrap at 32 bits.
  count = size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#endif
  for (; i < n; ++i) count += std::fabs(s[i]) >= level;
  return count;
}

bool AllFinite(std::span<const float> samples) {
  const float* s = samples.data();
  const size_t n = samples.size();
  size_t i = 0;
#if defined(__SSE2__)
  __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; i + 4 <= n; i += 4) all = _mm_and_ps(all, FiniteMask(Abs(_mm_loadu_ps(s + i))));
  // One zero lane anywhere clears its bit for good, so a single test after the loop is enough.
  // With fewer than four samples the mask is still all ones and the tail decides; no samples give
  // true.
  if (_mm_movemask_ps(all) != 0xF) return false;
#endif
  for (; i < n; ++i) {
    if (!std::isfinite(s[i])) return false;
  }
  return true;
}

void ScaleClamped(std::span<const float> in, double gain, float* out) {
  const float* s = in.data();
  const size_t n = in.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128d g = _mm_set1_pd(gain);
  const __m128 lo = _mm_set1_ps(-1.0f);
  const __m128 hi = _mm_set1_ps(1.0f);
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(s + i);
    const __m128d x01 = _mm_cvtps_pd(x);
    // The conversion to double reads only the two low lanes, so the upper pair is moved down
    // first.
    const __m128d x23 = _mm_cvtps_pd(_mm_movehl_ps(x, x));
    const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(x01, g)), _mm_cvtpd_ps(_mm_mul_pd(x23, g)));
    // The product needs its own test because the clamp hides overflow: infinity would come out as
    // 1, and a NaN as -1, since max returns its second operand for NaN. The mask makes both 0.
    const __m128 finite = _mm_and_ps(FiniteMask(Abs(x)), FiniteMask(Abs(v)));
    // max then min is clamp's order: below -1 gives -1, above 1 gives 1.
    const __m128 clamped = _mm_min_ps(_mm_max_ps(v, lo), hi);
    _mm_storeu_ps(out + i, _mm_and_ps(clamped, finite));
  }
#endif
  for (; i < n; ++i) {
    const float sample = s[i];
    const float v = static_cast<float>(static_cast<double>(sample) * gain);
    out[i] = std::isfinite(sample) && std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
  }
}

void SplitStereo(std::span<const float> in, float* left, float* right) {
  const float* s = in.data();
  const size_t frames = in.size() / 2;
  size_t f = 0;
#if defined(__SSE2__)
  for (; f + 4 <= frames; f += 4) {
    const __m128 a = _mm_loadu_ps(s + 2 * f);
    const __m128 b = _mm_loadu_ps(s + 2 * f + 4);
    // With a = L0 R0 L1 R1 and b = L2 R2 L3 R3, this picks lanes 0 and 2 of both, giving L0 L1 L2
    // L3; the next shuffle picks the odd lanes for the right channel.
    _mm_storeu_ps(left + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
#endif
  for (; f < frames; ++f) {
    left[f] = s[2 * f];
    right[f] = s[2 * f + 1];
  }
}

void LeftOfStereo(std::span<const float> in, float* out) {
  const float* s = in.data();
  const size_t frames = in.size() / 2;
  size_t f = 0;
#if defined(__SSE2__)
  for (; f + 4 <= frames; f += 4) {
    const __m128 a = _mm_loadu_ps(s + 2 * f);
    const __m128 b = _mm_loadu_ps(s + 2 * f + 4);
    _mm_storeu_ps(out + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  }
#endif
  for (; f < frames; ++f) out[f] = s[2 * f];
}

void CountNonZeroStereo(std::span<const float> in, int64_t& left, int64_t& right) {
  const float* s = in.data();
  // Drops an unpaired last sample: 5 samples give n = 4. With n even and steps of 4, the tail
  // starts on a left sample and s[i + 1] stays in range.
  const size_t n = in.size() / 2 * 2;
  size_t i = 0;
  left = 0;
  right = 0;
#if defined(__SSE2__)
  // Lanes 0 and 2 count the left channel, 1 and 3 the right (down by one
  // per non-zero sample).
  __m128i hits = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    hits = _mm_sub_epi32(hits, _mm_castps_si128(_mm_cmpneq_ps(_mm_loadu_ps(s + i), _mm_setzero_ps())));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), hits);
  left = int64_t{lanes[0]} + lanes[2];
  right = int64_t{lanes[1]} + lanes[3];
#endif
  for (; i < n; i += 2) {
    left += s[i] != 0.0f;
    right += s[i + 1] != 0.0f;
  }
}

void MixStereo(std::span<const float> in, float* out) {
  const float* s = in.data();
  const size_t frames = in.size() / 2;
  size_t f = 0;
#if defined(__SSE2__)
  const __m128 two = _mm_set1_ps(2.0f);
  for (; f + 4 <= frames; f += 4) {
    const __m128 a = _mm_loadu_ps(s + 2 * f);
    const __m128 b = _mm_loadu_ps(s + 2 * f + 4);
    const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    // 0 + left first, as a running sum from 0 has it (it turns -0 into +0).
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_setzero_ps(), left), right);
    _mm_storeu_ps(out + f, _mm_div_ps(sum, two));
  }
#endif
  for (; f < frames; ++f) {
    float sum = 0.0f;
    sum += s[2 * f];
    sum += s[2 * f + 1];
    out[f] = sum / 2.0f;
  }
}

}  // namespace qv::recorder::common
