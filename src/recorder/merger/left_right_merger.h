// Two mono 48 kHz rings into one stereo stream.
//
// The left channel comes from the ring of the active microphone, the right
// one from the ring of the active system-sound source. Positions are absolute
// 48 kHz frame indices on the session timeline, the positions the rings are
// addressed in. Each timed tick advances the stream as far as both inputs
// have data, never closer than 100 ms to the clock (measured from the tick
// that started the stream) and by at most 500 ms. An input more than 1 s
// behind the clock counts as stalled: it stops holding the stream back and
// its missing frames are read as silence (which moves its ring's head on). A
// drain tick (no time) emits everything up to the lowest head in one block.
// A missing input is silence; the stream has neither gaps nor overlaps.
//
// Frames that were overwritten before they were read are lost: the read is
// logged, the lost range becomes silence (frames of the range still held are
// kept) and the fatal-error callback hears of it, once per merger.
//
// No lock of its own: the timeline merger calls every operation under its
// lock. The rings are written concurrently by the capture side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/common/ring_buffer.h"
#include "recorder/multi_record/capture_types.h"

namespace qv::recorder::merger {

using multi_record::AudioData;

// Told when input was lost (frames overwritten before they were read).
using FatalErrorCallback = std::function<void(const qv::Error&)>;

class LeftRightMerger {
 public:
  static constexpr int lrSampleRate = 48000;
  static constexpr int64_t lookbackFrames = 4800;
  static constexpr int64_t lrBlockSize = 24000;
  static constexpr int64_t diagLagThresholdFrames = 14400;
  static constexpr Duration diagLagLogDebounce = std::chrono::seconds(3);
  static constexpr int64_t stallThresholdFrames = 48000;
  static constexpr Duration stallLogDebounce = std::chrono::seconds(3);

  void SetLeft(std::shared_ptr<common::RingBuffer> buffer) { leftBuf_ = std::move(buffer); }
  void SetRight(std::shared_ptr<common::RingBuffer> buffer) { rightBuf_ = std::move(buffer); }
  void SetOnFatalError(FatalErrorCallback callback) { onFatalError_ = std::move(callback); }

  // One step of the stream. `now` is a monotonic reading for a timed tick;
  // without it the tick drains. Returns the stereo block (device "merged",
  // interleaved left/right), or an empty AudioData (no device id, position 0,
  // no samples) when nothing is due.
  multi_record::AudioData ProcessTick(std::optional<Duration> now);

  // The next frame position to emit.
  int64_t ProcessedPos() const { return processedPos_; }
  bool Started() const { return started_; }
  int64_t StartPos() const { return startPos_; }

 private:
  bool TryInit(std::optional<Duration> now);
  int64_t CalculateReadTo(int64_t upperBound, std::optional<Duration> now, int64_t nowFrames);
  std::vector<float> ReadBuffer(const std::shared_ptr<common::RingBuffer>& input, int64_t from, int64_t to);
  int64_t NowFrames(Duration now) const;
  void ReportLoss(const qv::Error& error);

  std::shared_ptr<common::RingBuffer> leftBuf_;
  std::shared_ptr<common::RingBuffer> rightBuf_;
  bool started_ = false;
  Duration startTime_{};
  int64_t startPos_ = 0;
  int64_t processedPos_ = 0;
  std::optional<Duration> lastLeftStallLog_, lastRightStallLog_, lastBothStallLog_, lastLeftLagLog_,
      lastRightLagLog_;
  FatalErrorCallback onFatalError_;
  bool fatalReported_ = false;
};

// Both inputs unset, not started, no callback.
std::unique_ptr<LeftRightMerger> NewLeftRightMerger();

}  // namespace qv::recorder::merger
