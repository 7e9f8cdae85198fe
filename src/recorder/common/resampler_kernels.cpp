#include "recorder/common/resampler_kernels.h"

namespace qv::recorder::common::resampler_kernels {

namespace {

// One body for every width; inlined into each variant below, which is
// compiled for its own instruction set. Only plain code here: no call into a
// shared inline function may end up compiled for a wider instruction set.
template <int kLanes>
[[gnu::always_inline]] inline size_t RunGroups(const GroupJob& job) {
  typedef float Vec __attribute__((vector_size(kLanes * sizeof(float))));
  int64_t phase = job.phase;
  int64_t base = job.base;
  size_t done = 0;
  while (job.count - done >= static_cast<size_t>(kLanes)) {
    const int64_t start = job.firstTap[phase] + base;
    const int32_t window = job.window[phase];
    if (start < 0 || start + window > job.inputSize) break;
    const float* in = job.input + start;
    const float* taps = job.taps + job.tapsAt[phase];
    Vec acc = {};
    for (int32_t n = 0; n < window; ++n) {
      Vec tap;
      __builtin_memcpy(&tap, taps + static_cast<int64_t>(n) * kLanes, sizeof(Vec));
      const Vec product = in[n] * tap;
      acc = acc + product;
    }
    __builtin_memcpy(job.out + done, &acc, sizeof(Vec));
    done += kLanes;
    phase += kLanes;
    while (phase >= job.phases) {
      phase -= job.phases;
      base += job.step;
    }
  }
  return done;
}

size_t RunSse2(const GroupJob& job) { return RunGroups<4>(job); }

__attribute__((target("avx2"))) size_t RunAvx2(const GroupJob& job) { return RunGroups<8>(job); }

__attribute__((target("avx512f"))) size_t RunAvx512(const GroupJob& job) {
  return RunGroups<16>(job);
}

std::vector<Variant> Detect() {
  std::vector<Variant> variants;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) variants.push_back({"avx512", 16, RunAvx512});
  if (__builtin_cpu_supports("avx2")) variants.push_back({"avx2", 8, RunAvx2});
  variants.push_back({"sse2", 4, RunSse2});
  return variants;
}

}  // namespace

const std::vector<Variant>& SupportedVariants() {
  static const std::vector<Variant> variants = Detect();
  return variants;
}

const Variant& PreferredVariant() { return SupportedVariants().front(); }

}  // namespace qv::recorder::common::resampler_kernels
