// The resampler's inner loop in variants for the processor's vector units.
//
// A group is `lanes` consecutive outputs. Each lane adds its products in
// exactly the order of the plain loop (one sum per output, taps in order,
// separate multiply and add), so every variant gives the same output bit for
// bit; the lanes only run side by side. To load the input once for all lanes,
// each lane's taps are placed in a window common to the group, zero outside
// the lane's own taps: adding a product with a zero tap leaves a finite sum
// unchanged, so the caller uses the variants only while no buffered input
// sample is infinite or NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::recorder::common::resampler_kernels {

struct GroupJob {
  const float* input;       // buffered input
  int64_t inputSize;        // samples in `input`
  const float* taps;        // per phase: window x lanes taps, lane fastest
  const int64_t* tapsAt;    // per phase: offset of its taps in `taps`
  const int32_t* window;    // per phase: window length of a group starting there
  const int64_t* firstTap;  // per phase: first tap relative to the phase's base
  int64_t phases;           // output phases
  int64_t step;             // input samples per cycle of phases
  int64_t phase;            // phase of the first output
  int64_t base;             // input index (relative to `input`) of its cycle
  float* out;
  size_t count;             // outputs wanted
};

// Computes whole groups from the first output on, as long as a group's window
// lies inside the input and a whole group is wanted; returns the outputs done.
using GroupKernel = size_t (*)(const GroupJob& job);

struct Variant {
  std::string_view name;  // "sse2", "avx2", "avx512"
  int lanes;
  GroupKernel run;
};

// The variants this processor runs, widest first; the last is the baseline
// x86-64 one ("sse2"), which every x86-64 processor runs.
const std::vector<Variant>& SupportedVariants();

// The variant chosen for new converters: the first supported one.
const Variant& PreferredVariant();

}  // namespace qv::recorder::common::resampler_kernels
