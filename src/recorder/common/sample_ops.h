// Per-sample loops shared by the audio stages, written four samples at a
// time with the baseline x86-64 vector instructions (SSE2) where that pays.
//
// Each function gives exactly the result of the plain loop described beside
// it, bit for bit: the same operations in the same precision, each element on
// its own (no sum is reordered), so a stage that moves to one of them keeps
// its output unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::recorder::common {

// The largest magnitude among the samples, an infinite or NaN sample counting
// as 0; 0 for no samples. Plain form: peak = max(peak, isfinite(s) ? |s| : 0).
float FinitePeak(std::span<const float> samples);

// How many samples have a magnitude of at least `level` (NaN never does).
// Plain form: count of |s| >= level.
size_t CountAtLeast(std::span<const float> samples, float level);

// True when every sample is finite.
bool AllFinite(std::span<const float> samples);

// out[i] = the sample times `gain` in double precision, rounded to single
// precision and clamped to -1..1; an infinite or NaN sample, or a product
// that overflows single precision, becomes 0. `out` holds in.size() samples
// and may be `in` itself.
void ScaleClamped(std::span<const float> in, double gain, float* out);

// Splits interleaved stereo into its channels: left[f] = in[2f],
// right[f] = in[2f + 1] for every whole frame f.
void SplitStereo(std::span<const float> in, float* left, float* right);

// The first channel of interleaved stereo: out[f] = in[2f] for every whole
// frame f.
void LeftOfStereo(std::span<const float> in, float* out);

// Non-zero samples of each channel of interleaved stereo, over whole frames
// (NaN counts as non-zero, -0 as zero): plain form s != 0.
void CountNonZeroStereo(std::span<const float> in, int64_t& left, int64_t& right);

// The mean of each stereo frame as the multi-channel down-mix forms it:
// out[f] = ((0 + in[2f]) + in[2f + 1]) / 2 in single precision.
void MixStereo(std::span<const float> in, float* out);

}  // namespace qv::recorder::common
