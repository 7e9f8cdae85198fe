// The arithmetic of a device listener's timeline, kept apart from its threads
// so that every rule can be checked with exact numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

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
// `latenessFrames` moves both marks further back: how late this device's
// packets are known to arrive (a source that delivers in bursts, a capture
// thread held up by a loaded machine), so that audio still on its way is not
// replaced by silence.
inline ReadPlan PlanRead(int64_t lastReadPos, int64_t head, double t, int sampleRate, int64_t latenessFrames = 0) {
  const double rate = static_cast<double>(sampleRate);
  ReadPlan plan;
  int64_t end = head;
  if (lastReadPos >= head) {
    const auto thresholdPos = static_cast<int64_t>((t - 0.17) * rate) - latenessFrames;
    if (lastReadPos >= thresholdPos) return plan;
    const auto targetPos = static_cast<int64_t>((t - 0.15) * rate) - latenessFrames;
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

// The device clock against the wall clock, robust to late delivery.
//
// A packet can only arrive after its last frame was captured, never before:
// its delay (arrival time minus the time its end stands for on the device's
// clock) is the device's latency plus whatever held it up on the way (a
// loaded machine, a source that hands over seconds of audio at once). The
// smallest delay seen over a window is the latency itself, so the drift is
// measured between the smallest delays of windows, never between two single
// packets: one late packet is no drift. A window closes with the first packet
// at least `window` after it opened; the first window's smallest delay is the
// reference, which never moves, so the drift is measured over the whole life
// of the listener.
class DriftEstimator {
 public:
  explicit DriftEstimator(double windowSec = 3.0) : window_(windowSec) {}

  // One packet: `nowSec` when it arrived, `endFrames` the device position
  // just past its last frame. Returns the drift in milliseconds (positive
  // when the device clock runs fast) when this packet closed a window after
  // the reference one, else nothing.
  std::optional<double> Add(double nowSec, int64_t endFrames, int sampleRate) {
    const double delay = nowSec - static_cast<double>(endFrames) / static_cast<double>(sampleRate);
    if (!open_) {
      open_ = true;
      windowStart_ = nowSec;
      windowMin_ = delay;
      return std::nullopt;
    }
    if (nowSec - windowStart_ < window_) {
      windowMin_ = std::min(windowMin_, delay);
      return std::nullopt;
    }
    const double closedMin = windowMin_;
    windowStart_ = nowSec;
    windowMin_ = delay;
    if (!haveReference_) {
      haveReference_ = true;
      reference_ = closedMin;
      return std::nullopt;
    }
    return (reference_ - closedMin) * 1000.0;
  }

 private:
  double window_;
  bool open_ = false;
  bool haveReference_ = false;
  double windowStart_ = 0;
  double windowMin_ = 0;
  double reference_ = 0;
};

}  // namespace qv::recorder::multi_record
