// The arithmetic of a device listener's timeline, kept apart from its threads
// so that every rule can be checked with exact numbers.
#pragma once

#include <cstdint>

namespace qv::recorder::multi_record {

// Where a device's first packet lies on the session timeline.
struct FirstDataPlacement {
  double StartTime = 0;  // seconds from the session start; never negative
  int64_t StartPos = 0;  // frames at the device rate
};

// The first packet of `chunkFrames` frames was handed over `elapsedSec` after
// the session start: its first frame lies chunkFrames / rate earlier.
inline FirstDataPlacement PlaceFirstData(double elapsedSec, int64_t chunkFrames, int sampleRate) {
  double start = elapsedSec - static_cast<double>(chunkFrames) / static_cast<double>(sampleRate);
  if (start < 0) start = 0;
  return {start, static_cast<int64_t>(static_cast<double>(sampleRate) * start)};
}

// How the hardware position relates to the data.
enum class HwPosMode : int {
  Undecided = 0,
  Normal = 1,  // one position step per frame
  HFP = 3,     // the position counts a third of the data rate
  Append = -1  // positions are not usable: packets are appended
};

// The multiplier decision, taken once from the last packet seen before the
// first-data step finished (prevNumFrames) and the distance to the first
// packet after it (hwPosDelta). `quotient` is prevNumFrames / hwPosDelta
// (truncated) when hwPosDelta > 0, else 0.
struct MultiplierDecision {
  HwPosMode Mode = HwPosMode::Undecided;
  int64_t Quotient = 0;
};

inline MultiplierDecision DecideMultiplier(int64_t prevNumFrames, int64_t hwPosDelta) {
  if (hwPosDelta <= 0) return {HwPosMode::Append, 0};
  const int64_t q = prevNumFrames / hwPosDelta;
  if (q == 1) return {HwPosMode::Normal, q};
  if (q == 3) return {HwPosMode::HFP, q};
  return {HwPosMode::Append, q};
}

// What one processing step reads.
struct ReadPlan {
  bool Read = false;        // false: nothing to do in this step
  int64_t End = 0;          // the read covers [lastReadPos, End)
  int64_t SkipFrames = 0;   // silence inserted because the device fell behind the clock
};

// Decides the processing step's read. head: the ring's write position;
// t: seconds since the device's first frame; at most 0.3 s per step. When
// nothing new is buffered the reader waits until it is 170 ms behind the
// clock, then jumps to 150 ms behind it, reading silence for the stretch.
inline ReadPlan PlanRead(int64_t lastReadPos, int64_t head, double t, int sampleRate) {
  const double rate = static_cast<double>(sampleRate);
  ReadPlan plan;
  int64_t end = head;
  if (lastReadPos >= head) {
    const auto thresholdPos = static_cast<int64_t>((t - 0.17) * rate);
    if (lastReadPos >= thresholdPos) return plan;
    const auto targetPos = static_cast<int64_t>((t - 0.15) * rate);
    if (lastReadPos >= targetPos) return plan;
    plan.SkipFrames = targetPos - lastReadPos;
    end = targetPos;
  }
  const auto maxFrames = static_cast<int64_t>(0.3 * rate);
  plan.Read = true;
  plan.End = lastReadPos + maxFrames < end ? lastReadPos + maxFrames : end;
  return plan;
}

// Drift of the device clock against the wall clock, in milliseconds:
// positive when the device delivered more frames than the time passed.
inline double DriftMs(int64_t framesSinceRef, double secondsSinceRef, int sampleRate) {
  return (static_cast<double>(framesSinceRef) / static_cast<double>(sampleRate) - secondsSinceRef) * 1000.0;
}

}  // namespace qv::recorder::multi_record
