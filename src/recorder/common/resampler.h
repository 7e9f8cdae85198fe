// Streaming sample-rate conversion of one mono stream.
//
// A windowed-sinc filter (6 zero crossings each side, cut-off at 0.99 of the
// lower rate, cos^2 window) whose taps are computed once per output phase when
// the converter is made. Each GetData(false) returns every output sample whose
// whole kernel lies inside the input so far and keeps just the input the next
// output needs, so the way the stream is cut into blocks does not change the
// output. GetData(true) flushes the rest (taps past the end count as zero).
// Equal rates pass the blocks through without copying.
//
// The sums run several outputs at a time on the processor's vector unit (the
// widest variant it has, chosen at run time); every variant gives the plain
// loop's output bit for bit, so the output never depends on the processor.
//
// Not safe for concurrent use: a converter belongs to one pipeline stage.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "recorder/common/sample_block.h"

namespace qv::recorder::common {

namespace resampler_kernels {
struct Variant;
}

class StreamResampler {
 public:
  // Appends a block of input. An empty block is ignored. With equal rates the
  // block itself is queued (no copy).
  void PutData(const SampleBlock& samples);
  // Every output sample the input so far allows; an empty block when none is
  // due. With `final` the buffered input is used up to its last sample. With
  // equal rates a single queued block comes back as that very block.
  SampleBlock GetData(bool final);
  // The same output in a buffer of the converter's own, valid until its next
  // call (for a caller that copies it at once); empty when none is due.
  std::span<const float> GetDataView(bool final);
  // Starts a new stream with the same rates.
  void Reset();

  int SourceRate() const { return sourceRate_; }
  int TargetRate() const { return targetRate_; }
  // Taps on each side of a kernel's centre tap.
  int KernelWidth() const { return kernelWidth_; }
  // Number of output phases (the target rate over the rates' common divisor).
  int Phases() const { return tgtRateReduced_; }
  // Absolute input index of the first buffered sample, and buffered samples.
  int64_t BufferPos() const { return bufferPos_; }
  int64_t Buffered() const { return static_cast<int64_t>(buffer_.size()); }
  // Absolute index of the next output sample.
  int64_t OutputPos() const { return outputPos_; }

  // The vector variant in use ("avx512", "avx2", "sse2"), or "plain" for the
  // one-output-at-a-time loop (used when the variant's tables would be too
  // large for the rates).
  std::string_view KernelVariant() const;
  // Uses the named variant, or the plain loop for "plain"; false (nothing
  // changed) when this processor lacks it. For tests and benchmarks.
  bool UseKernelVariant(std::string_view name);

 private:
  friend StreamResampler NewStreamResampler(int sourceSampleRate, int targetSampleRate);
  StreamResampler(int sourceRate, int targetRate);

  void BuildKernels();
  // How many output samples GetData(final) would give now (0: none due, and
  // nothing may change).
  int64_t DueCount(bool final) const;
  // Computes the next out.size() (the due count) output samples into `out`
  // and drops the input no later output needs.
  void Produce(bool final, std::span<float> out);
  // The vector variant's tap tables for `lanes` outputs per group; false when
  // they would be too large.
  bool BuildGroupTaps(int lanes);
  // One output sample from its absolute index.
  float InterpolateSample(int64_t k) const;
  // Output samples first, first + 1, ... into `out`.
  void InterpolateRange(int64_t first, std::span<float> out) const;
  // The same without the vector variant.
  void InterpolateRangePlain(int64_t first, std::span<float> out) const;

  int sourceRate_;
  int targetRate_;
  int srcRateReduced_;
  int tgtRateReduced_;
  int gcd_;
  double ratio_;
  int lowpassFilterWidth_ = 6;
  double rolloff_ = 0.99;
  // One kernel of 2 * kernelWidth + 1 taps per output phase, and for each the
  // input index of its first tap relative to the phase's base input position
  // (the taps' indices are consecutive).
  std::vector<std::vector<float>> kernels_;
  int kernelWidth_ = 0;
  std::vector<int64_t> kernelFirstIndex_;
  // The vector variant (none: the plain loop) and its tables: per phase, the
  // taps of a group of outputs starting at that phase (see
  // resampler_kernels.h), where they begin, and their window length.
  const resampler_kernels::Variant* variant_ = nullptr;
  std::vector<float> groupTaps_;
  std::vector<int64_t> groupTapsAt_;
  std::vector<int32_t> groupWindow_;
  // Absolute input index of the last infinite or NaN input sample (-1: none);
  // while one is buffered the plain loop runs.
  int64_t lastNonFinite_ = -1;
  std::vector<float> buffer_;
  int64_t bufferPos_ = 0;
  int64_t outputPos_ = 0;
  std::vector<SampleBlock> passthroughChunks_;
  // Where GetDataView puts its output.
  std::vector<float> view_;
};

// A converter from sourceSampleRate to targetSampleRate (both positive, Hz).
StreamResampler NewStreamResampler(int sourceSampleRate, int targetSampleRate);

}  // namespace qv::recorder::common
