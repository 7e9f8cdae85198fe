/*
 * Turns queued input blocks into output at another rate by summing precomputed filter taps around
 * each output's position in the input. PutData appends to a buffer, DueCount works out how many
 * outputs that buffer supports, and Produce computes them, advances the output position and drops
 * spent input. Input and output positions are absolute indices counted from the start of the
 * stream, and bufferPos_ links them to buffer_. The sums run through a vector kernel where a whole
 * group fits in the buffer and through scalar loops elsewhere. Equal rates bypass all of this and
 * only hand queued blocks on.
 */
#include "recorder/common/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include "recorder/common/resampler_kernels.h"
#include "recorder/common/sample_ops.h"

namespace qv::recorder::common {

namespace {

using resampler_kernels::Variant;

// Above this many floats of group taps (4 MiB) a converter keeps to the plain
// loop: only rates with tens of thousands of phases get there.
constexpr size_t kMaxGroupTaps = size_t{1} << 20;

// A float is infinite or NaN exactly when all its exponent bits are set. Testing the bits keeps
// the answer right even under compiler options that assume such values never occur.
bool IsFinite(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7f800000u) != 0x7f800000u;
}

}  // namespace

StreamResampler NewStreamResampler(int sourceSampleRate, int targetSampleRate) {
  return StreamResampler(sourceSampleRate, targetSampleRate);
}

// The order matters: BuildKernels needs the reduced rates, and choosing a variant needs the
// finished kernels, because BuildGroupTaps rearranges them. For 48000 to 16000 the divisor is
// 16000, so the rates reduce to 3 and 1: one phase, advancing three input samples per output.
StreamResampler::StreamResampler(int sourceRate, int targetRate)
    : sourceRate_(sourceRate), targetRate_(targetRate) {
  gcd_ = std::gcd(std::abs(sourceRate), std::abs(targetRate));
  if (gcd_ == 0) gcd_ = 1;
  srcRateReduced_ = sourceRate / gcd_;
  tgtRateReduced_ = targetRate / gcd_;
  ratio_ = static_cast<double>(targetRate) / static_cast<double>(sourceRate);
  BuildKernels();
  if (sourceRate_ != targetRate_) UseKernelVariant(resampler_kernels::PreferredVariant().name);
  buffer_.reserve(static_cast<size_t>((2 * kernelWidth_ + srcRateReduced_ + 1) * 4));
}

void StreamResampler::BuildKernels() {
  const double baseFreq = std::min(sourceRate_, targetRate_) * rolloff_;
  // The filter stretches when the rate goes down, since its cut-off follows the lower rate. 48000
  // to 16000 gives ceil(6 * 48000 / 15840) = 19, so 39 taps; 44100 to 48000 gives ceil(6 / 0.99) =
  // 7, so 15 taps.
  kernelWidth_ = static_cast<int>(std::ceil(static_cast<double>(lowpassFilterWidth_) * sourceRate_ / baseFreq));
  const int taps = 2 * kernelWidth_ + 1;
  const double pi = std::numbers::pi;
  kernels_.assign(static_cast<size_t>(tgtRateReduced_), std::vector<float>(static_cast<size_t>(taps)));
  kernelFirstIndex_.assign(static_cast<size_t>(tgtRateReduced_), 0);
  for (int p = 0; p < tgtRateReduced_; ++p) {
    // Position of output p in input samples, within one cycle. For 44100 to 48000 (147 and 160
    // reduced), phase 1 lies at 147 / 160 = 0.91875, so its centre is 0 and its first tap index is
    // -7.
    const double tOut = static_cast<double>(p) * srcRateReduced_ / tgtRateReduced_;
    const auto centre = static_cast<int64_t>(std::floor(tOut));
    kernelFirstIndex_[static_cast<size_t>(p)] = centre - kernelWidth_;
    std::vector<float>& kernel = kernels_[static_cast<size_t>(p)];
    double sum = 0;
    for (int i = 0; i < taps; ++i) {
      const int64_t n = centre - kernelWidth_ + i;
      // Distance from the output position, measured in zero crossings of the sinc. The window
      // falls to zero at lowpassFilterWidth_ crossings, and taps beyond that stay zero.
      const double x = (static_cast<double>(n) - tOut) * baseFreq / sourceRate_;
      const double sinc = std::abs(x) < 1e-10 ? 1.0 : std::sin(pi * x) / (pi * x);
      double window = 0;
      if (std::abs(x) <= lowpassFilterWidth_) {
        const double c = std::cos(pi * x / lowpassFilterWidth_ * 0.5);
        window = c * c;
      }
      kernel[static_cast<size_t>(i)] = static_cast<float>(sinc * window);
      sum += kernel[static_cast<size_t>(i)];
    }
    // Scales the taps to add up to 1 apart from float rounding, so a constant input keeps its
    // level in every phase. The sum is taken over the taps as already rounded to float.
    if (sum != 0) {
      for (float& tap : kernel) tap = static_cast<float>(tap / sum);
    }
  }
}

// Works in two passes: the first sizes each phase's table and gives up before allocating if the
// total is too large, the second fills them. The members are replaced only at the end, so a false
// return leaves the old tables in place.
bool StreamResampler::BuildGroupTaps(int lanes) {
  const int64_t phases = tgtRateReduced_;
  const int64_t taps = 2 * kernelWidth_ + 1;
  std::vector<int64_t> at(static_cast<size_t>(phases));
  std::vector<int32_t> window(static_cast<size_t>(phases));
  std::vector<int64_t> offset(static_cast<size_t>(lanes));
  size_t total = 0;
  // Lane j of a group starting at phase p computes output phase (p + j) mod
  // phases, whose taps start `offset[j]` samples after lane 0's.
  const auto laneOffsets = [&](int64_t p) {
    int64_t longest = 0;
    for (int64_t j = 0; j < lanes; ++j) {
      const int64_t q = p + j;
      // A lane that wraps past the last phase moves on by a whole cycle of input. With one phase,
      // a step of 3 and 4 lanes, the offsets are 0, 3, 6 and 9; with 39 taps the window is then 9
      // + 39 = 48 rows.
      offset[static_cast<size_t>(j)] = kernelFirstIndex_[static_cast<size_t>(q % phases)] +
                                       (q / phases) * srcRateReduced_ - kernelFirstIndex_[static_cast<size_t>(p)];
      longest = std::max(longest, offset[static_cast<size_t>(j)] + taps);
    }
    return longest;
  };
  for (int64_t p = 0; p < phases; ++p) {
    const int64_t longest = laneOffsets(p);
    at[static_cast<size_t>(p)] = static_cast<int64_t>(total);
    window[static_cast<size_t>(p)] = static_cast<int32_t>(longest);
    total += static_cast<size_t>(longest * lanes);
    if (total > kMaxGroupTaps) return false;
  }
  std::vector<float> table(total, 0.0f);
  for (int64_t p = 0; p < phases; ++p) {
    laneOffsets(p);
    float* group = table.data() + at[static_cast<size_t>(p)];
    for (int64_t j = 0; j < lanes; ++j) {
      const std::vector<float>& kernel = kernels_[static_cast<size_t>((p + j) % phases)];
      for (int64_t t = 0; t < taps; ++t) {
        // Each row holds one tap per lane for the same input sample. With 4 lanes and an offset of
        // 6, the first tap of lane 2 goes to 6 * 4 + 2 = 26; places never written keep the zero
        // they were created with.
        group[(offset[static_cast<size_t>(j)] + t) * lanes + j] = kernel[static_cast<size_t>(t)];
      }
    }
  }
  groupTaps_ = std::move(table);
  groupTapsAt_ = std::move(at);
  groupWindow_ = std::move(window);
  return true;
}

std::string_view StreamResampler::KernelVariant() const {
  return variant_ != nullptr ? variant_->name : std::string_view("plain");
}

bool StreamResampler::UseKernelVariant(std::string_view name) {
  if (name == "plain") {
    variant_ = nullptr;
    return true;
  }
  for (const Variant& v : resampler_kernels::SupportedVariants()) {
    if (v.name != name) continue;
    // The tables depend on the lane count, so they are rebuilt at each switch. If they are too
    // large the call still returns true but the plain loop is used, which KernelVariant then
    // reports. Keeping the pointer is valid because the list of variants is a static object.
    variant_ = BuildGroupTaps(v.lanes) ? &v : nullptr;
    return true;
  }
  return false;
}

// Splits k into a phase and whole cycles. With 147 and 160 as reduced rates, k = 161 is phase 1 of
// the second cycle: base 147, first tap at absolute input 147 - 7 = 140, less bufferPos_ to index
// the buffer.
float StreamResampler::InterpolateSample(int64_t k) const {
  const int64_t p = k % tgtRateReduced_;
  const int64_t base = (k / tgtRateReduced_) * srcRateReduced_;
  const std::vector<float>& kernel = kernels_[static_cast<size_t>(p)];
  const auto taps = static_cast<int64_t>(kernel.size());
  const int64_t first = kernelFirstIndex_[static_cast<size_t>(p)] + base - bufferPos_;
  const auto size = static_cast<int64_t>(buffer_.size());
  // Taps outside the buffered input count as zero (no renormalising).
  const int64_t lo = std::max<int64_t>(0, -first);
  const int64_t hi = std::min<int64_t>(taps, size - first);
  float acc = 0.0f;
  // No tap overlaps the buffer, so the output is silence; returning here also avoids forming a
  // pointer outside the buffer.
  if (hi <= lo) return acc;
  const float* in = buffer_.data() + (first + lo);
  const float* tap = kernel.data() + lo;
  for (int64_t i = 0; i < hi - lo; ++i) acc += in[i] * tap[i];
  return acc;
}

void StreamResampler::InterpolateRange(int64_t first, std::span<float> out) const {
  // A zero padding tap times an infinite or NaN sample gives NaN, which would spread to lanes
  // whose own kernels never touch that sample. The vector path resumes once bufferPos_ has moved
  // past the sample.
  if (variant_ == nullptr || lastNonFinite_ >= bufferPos_) {
    InterpolateRangePlain(first, out);
    return;
  }
  const Variant& variant = *variant_;
  resampler_kernels::GroupJob job{};
  job.input = buffer_.data();
  job.inputSize = static_cast<int64_t>(buffer_.size());
  job.taps = groupTaps_.data();
  job.tapsAt = groupTapsAt_.data();
  job.window = groupWindow_.data();
  job.firstTap = kernelFirstIndex_.data();
  job.phases = tgtRateReduced_;
  job.step = srcRateReduced_;
  size_t i = 0;
  while (i < out.size()) {
    const int64_t k = first + static_cast<int64_t>(i);
    job.phase = k % tgtRateReduced_;
    // Made relative to the buffer, since the kernel knows nothing of absolute positions. Phase and
    // base are worked out afresh on each pass because run reports only how many outputs it
    // finished.
    job.base = (k / tgtRateReduced_) * srcRateReduced_ - bufferPos_;
    job.out = out.data() + i;
    job.count = out.size() - i;
    i += variant.run(job);
    if (i >= out.size()) break;
    // The group at i reaches past an end of the input, or is not whole.
    const int64_t next = first + static_cast<int64_t>(i);
    // Start of the first kernel in the group that was refused, which tells the two ends apart. At
    // 48000 to 16000 output 0 starts at -19, before the stream, while output 7 starts at 21 - 19 =
    // 2.
    const int64_t start = kernelFirstIndex_[static_cast<size_t>(next % tgtRateReduced_)] +
                          (next / tgtRateReduced_) * srcRateReduced_ - bufferPos_;
    if (start >= 0) {
      // Past the end: so is every later group.
      InterpolateRangePlain(next, out.subspan(i));
      return;
    }
    // Before the start of the stream: this group one output at a time.
    const size_t n = std::min(static_cast<size_t>(variant.lanes), out.size() - i);
    // InterpolateSample clips the missing taps. Only one group is done this way before the vector
    // kernel is tried again, so the slow path ends soon after the start of the stream.
    for (size_t j = 0; j < n; ++j) out[i + j] = InterpolateSample(next + static_cast<int64_t>(j));
    i += n;
  }
}

void StreamResampler::InterpolateRangePlain(int64_t first, std::span<float> out) const {
  // Outputs are taken four at a time: when all four kernels lie wholly inside
  // the buffer the four sums are independent, so their additions overlap,
  // while each one still adds its taps in order (the same result bit for bit
  // as InterpolateSample). The phase and its base position advance by steps
  // instead of a division per output.
  const auto taps = static_cast<int64_t>(2 * kernelWidth_ + 1);
  const auto size = static_cast<int64_t>(buffer_.size());
  int64_t phase = first % tgtRateReduced_;
  int64_t base = (first / tgtRateReduced_) * srcRateReduced_ - bufferPos_;
  const float* in[4];
  const float* kernel[4];
  size_t i = 0;
  while (i < out.size()) {
    const size_t group = std::min<size_t>(4, out.size() - i);
    bool inside = group == 4;
    int64_t p = phase;
    int64_t b = base;
    for (size_t j = 0; j < group; ++j) {
      const int64_t start = kernelFirstIndex_[static_cast<size_t>(p)] + b;
      inside = inside && start >= 0 && start + taps <= size;
      // Once one kernel falls outside, the group goes to InterpolateSample and these pointers are
      // not read; the buffer's start stands in so that no out-of-range pointer is formed.
      in[j] = buffer_.data() + (inside ? start : 0);
      kernel[j] = kernels_[static_cast<size_t>(p)].data();
      // Phase and base must advance even for a group that is not computed here, because the next
      // group continues from p and b.
      if (++p == tgtRateReduced_) {
        p = 0;
        b += srcRateReduced_;
      }
    }
    if (inside) {
      float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
      for (int64_t t = 0; t < taps; ++t) {
        a0 += in[0][t] * kernel[0][t];
        a1 += in[1][t] * kernel[1][t];
        a2 += in[2][t] * kernel[2][t];
        a3 += in[3][t] * kernel[3][t];
      }
      out[i] = a0;
      out[i + 1] = a1;
      out[i + 2] = a2;
      out[i + 3] = a3;
    } else {
      for (size_t j = 0; j < group; ++j) out[i + j] = InterpolateSample(first + static_cast<int64_t>(i + j));
    }
    i += group;
    phase = p;
    base = b;
  }
}

void StreamResampler::PutData(const SampleBlock& samples) {
  if (!samples || samples->empty()) return;
  if (sourceRate_ == targetRate_) {
    passthroughChunks_.push_back(samples);
    return;
  }
  // Non-finite samples are rare: look for any first, then for the last one.
  const float* data = samples->data();
  const size_t n = samples->size();
  if (!AllFinite(*samples)) {
    // Has no lower bound: it relies on AllFinite having reported at least one bad sample in the
    // block.
    size_t last = n - 1;
    while (IsFinite(data[last])) --last;
    // Must run before the insert below, while buffer_.size() is still the offset at which this
    // block will begin. Later blocks have higher indices, so overwriting the old value keeps the
    // latest one.
    lastNonFinite_ = bufferPos_ + static_cast<int64_t>(buffer_.size() + last);
  }
  buffer_.insert(buffer_.end(), samples->begin(), samples->end());
}

SampleBlock StreamResampler::GetData(bool final) {
  // Equal rates ignore `final`: whatever is queued goes out at once. PutData queues no null or
  // empty block, so the chunks can be dereferenced without a check.
  if (sourceRate_ == targetRate_) {
    if (passthroughChunks_.empty()) return EmptySampleBlock();
    if (passthroughChunks_.size() == 1) {
      SampleBlock only = std::move(passthroughChunks_.front());
      passthroughChunks_.clear();
      return only;
    }
    std::vector<float> joined;
    size_t total = 0;
    for (const auto& chunk : passthroughChunks_) total += chunk->size();
    joined.reserve(total);
    for (const auto& chunk : passthroughChunks_) joined.insert(joined.end(), chunk->begin(), chunk->end());
    passthroughChunks_.clear();
    return MakeSampleBlock(std::move(joined));
  }

  const int64_t due = DueCount(final);
  if (due == 0) return EmptySampleBlock();
  std::vector<float> out(static_cast<size_t>(due));
  Produce(final, out);
  return MakeSampleBlock(std::move(out));
}

std::span<const float> StreamResampler::GetDataView(bool final) {
  if (sourceRate_ == targetRate_) {
    view_.clear();
    for (const auto& chunk : passthroughChunks_) view_.insert(view_.end(), chunk->begin(), chunk->end());
    passthroughChunks_.clear();
    return view_;
  }
  const int64_t due = DueCount(final);
  if (due == 0) return {};
  // The view's buffer only grows, so a call fills it without clearing it.
  if (view_.size() < static_cast<size_t>(due)) view_.resize(static_cast<size_t>(due));
  // view_ may be longer than this call's output and hold older samples past it, so the span is cut
  // to the due count.
  const std::span<float> out(view_.data(), static_cast<size_t>(due));
  Produce(final, out);
  return out;
}

int64_t StreamResampler::DueCount(bool final) const {
  if (buffer_.empty()) return 0;
  const auto length = static_cast<int64_t>(buffer_.size());
  int64_t lastInput;
  if (final) {
    lastInput = bufferPos_ + length - 1;
  } else {
    // The last input position with kernelWidth_ samples after it. With 480 samples buffered from 0
    // and a width of 19 it is 460; at 48000 to 16000 that allows outputs 0 to 153, so 154 are due.
    // With `final` it is 479, and 160 are due.
    lastInput = bufferPos_ + length - kernelWidth_ - 1;
    if (lastInput < bufferPos_) return 0;
  }
  const auto lastOutputPos = static_cast<int64_t>(static_cast<double>(lastInput) * ratio_);
  if (lastOutputPos < outputPos_) return 0;
  return lastOutputPos - outputPos_ + 1;
}

void StreamResampler::Produce(bool final, std::span<float> out) {
  const auto length = static_cast<int64_t>(buffer_.size());
  InterpolateRange(outputPos_, out);
  const int64_t lastOutputPos = outputPos_ + static_cast<int64_t>(out.size()) - 1;
  // Must follow InterpolateRange and precede the trimming of the buffer: the sums still need the
  // old input, and the next call continues from here.
  outputPos_ = lastOutputPos + 1;

  if (final) {
    // The absolute positions keep counting after a flush; only Reset takes them back to zero.
    bufferPos_ += length;
    buffer_.clear();
  } else {
    // Keeps input from one sample before the next output's first tap, which leaves room for
    // rounding in the division. After 154 outputs at 48000 to 16000 the next centre is 462, so
    // input from 462 - 19 - 1 = 442 stays and 38 of the 480 samples remain.
    const int64_t minKeep = std::max(
        bufferPos_, static_cast<int64_t>(static_cast<double>(lastOutputPos + 1) / ratio_) - kernelWidth_ - 1);
    const int64_t drop = minKeep - bufferPos_;
    if (drop > 0 && drop < length) {
      std::copy(buffer_.begin() + drop, buffer_.end(), buffer_.begin());
      buffer_.resize(static_cast<size_t>(length - drop));
      bufferPos_ = minKeep;
    }
  }
}

// Kernels, variant and tables depend only on the rates and are kept. lastNonFinite_ has to be
// cleared along with bufferPos_, or an index from the old stream would hold the new one on the
// plain loop.
void StreamResampler::Reset() {
  buffer_.clear();
  passthroughChunks_.clear();
  bufferPos_ = 0;
  outputPos_ = 0;
  lastNonFinite_ = -1;
}

}  // namespace qv::recorder::common
