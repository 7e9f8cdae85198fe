/*
 * Turns the left and right rings into interleaved stereo blocks, one ProcessTick call at a time.
 * The first tick that finds held frames fixes the start position and the clock origin; ticks
 * before it return an empty block. From then on a tick converts the clock to a frame number, lets
 * CalculateReadTo pick the end of the range, fetches that range from both rings with ReadBuffer
 * and interleaves it. The range begins at processedPos_, which moves to its end afterwards, so
 * consecutive blocks join exactly.
 */
#include "recorder/merger/left_right_merger.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/log.h"

namespace qv::recorder::merger {

namespace {

// Returning true also stamps `last`, so call this after all other conditions have passed, or an
// unlogged event would use up the interval. An empty `last` is due at once.
bool DebounceDue(std::optional<Duration>& last, Duration now, Duration interval) {
  if (last && now - *last < interval) return false;
  last = now;
  return true;
}

}  // namespace

std::unique_ptr<LeftRightMerger> NewLeftRightMerger() { return std::make_unique<LeftRightMerger>(); }

// Whole seconds and the remainder are converted apart; the division by 1e9 relies on Duration
// counting nanoseconds. With startPos_ 0, 150 ms after startTime_ gives frame 7200.
int64_t LeftRightMerger::NowFrames(Duration now) const {
  const Duration elapsed = now - startTime_;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  return startPos_ + static_cast<int64_t>(seconds * lrSampleRate);
}

bool LeftRightMerger::TryInit(std::optional<Duration> now) {
  // The stream starts at the session's frame 0, so that its first frame is
  // the session start its file is registered with: the time before the
  // first source joined reads as silence. Only when a source has already
  // lost its first frames (nothing read it for a whole ring) does the
  // stream start at the oldest frame still held.
  std::optional<int64_t> oldestHeld;
  bool fromZero = true;
  for (const auto* input : {&leftBuf_, &rightBuf_}) {
    if (!*input) continue;
    const int64_t available = (*input)->Available();
    if (available <= 0) continue;
    const int64_t oldest = (*input)->GetPosition() - available;
    oldestHeld = oldestHeld ? std::min(*oldestHeld, oldest) : oldest;
    // A ring placed late also has oldest > 0 without having lost anything, so frame 0 is probed: a
    // failed read means it was overwritten.
    if (oldest > 0 && !(*input)->Read(0, 1)) fromZero = false;
  }
  if (!oldestHeld) return false;
  const int64_t start = fromZero ? 0 : *oldestHeld;
  started_ = true;
  startPos_ = start;
  processedPos_ = start;
  // "Now" on the stream is the oldest held frame at this moment.
  if (now) startTime_ = *now - std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                                    static_cast<double>(*oldestHeld - start) / lrSampleRate));
  return true;
}

multi_record::AudioData LeftRightMerger::ProcessTick(std::optional<Duration> now) {
  if (!started_ && !TryInit(now)) return {};
  int64_t upperBound = std::numeric_limits<int64_t>::max();
  int64_t nowFrames = 0;
  if (now) {
    nowFrames = NowFrames(*now);
    upperBound = nowFrames - lookbackFrames;
    if (processedPos_ > upperBound) return {};
  }
  int64_t readTo = CalculateReadTo(upperBound, now, nowFrames);
  if (readTo <= processedPos_) return {};
  if (now) readTo = std::min(readTo, processedPos_ + lrBlockSize);

  // The interleaving loop indexes both vectors unchecked, so ReadBuffer has to return one sample
  // per frame even when a read fails.
  const std::vector<float> left = ReadBuffer(leftBuf_, processedPos_, readTo);
  const std::vector<float> right = ReadBuffer(rightBuf_, processedPos_, readTo);
  const auto frames = static_cast<size_t>(readTo - processedPos_);
  std::vector<float> stereo(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    stereo[2 * i] = left[i];
    stereo[2 * i + 1] = right[i];
  }
  multi_record::AudioData out{.DeviceID = "merged",
                              .Position = processedPos_,
                              .Samples = common::MakeSampleBlock(std::move(stereo)),
                              .SampleRate = lrSampleRate,
                              .Channels = 2};
  processedPos_ = readTo;
  return out;
}

int64_t LeftRightMerger::CalculateReadTo(int64_t upperBound, std::optional<Duration> now, int64_t nowFrames) {
  // A drain has no clock limit, so returning upperBound here would ask for endless silence;
  // processedPos_ ends it.
  if (!leftBuf_ && !rightBuf_) return now ? upperBound : processedPos_;

  // The references let DebounceDue update the merger's own log times through this local table.
  struct Side {
    const std::shared_ptr<common::RingBuffer>& buf;
    const char* name;
    std::optional<Duration>& lagLog;
    std::optional<Duration>& stallLog;
    bool effective = false;
    int64_t head = 0;
  };
  Side sides[] = {{leftBuf_, "left", lastLeftLagLog_, lastLeftStallLog_},
                  {rightBuf_, "right", lastRightLagLog_, lastRightStallLog_}};
  for (auto& side : sides) {
    if (!side.buf) continue;
    side.head = side.buf->GetPosition();
    side.effective = true;
    if (!now) continue;
    const int64_t behind = nowFrames - side.head;
    const int64_t behindMs = behind * 1000 / lrSampleRate;
    if (behind > diagLagThresholdFrames && DebounceDue(side.lagLog, *now, diagLagLogDebounce)) {
      Logf("[LeftRightMerger] DIAG: {} buffer lagging, head={} nowFrames={} lag={}ms available={} processedPos={}",
           side.name, side.head, nowFrames, behindMs, side.buf->Available(), processedPos_);
    }
    // Exactly 48000 frames behind still holds the stream. Head 4800 at nowFrames 52848 is 48048
    // behind, hence stalled.
    if (behind > stallThresholdFrames) {
      side.effective = false;
      if (DebounceDue(side.stallLog, *now, stallLogDebounce)) {
        Logf("[LeftRightMerger] ERROR: {} channel stalled, head={} nowFrames={} diff={}ms", side.name, side.head,
             nowFrames, behindMs);
      }
    }
  }
  if (now && leftBuf_ && rightBuf_ && !sides[0].effective && !sides[1].effective &&
      DebounceDue(lastBothStallLog_, *now, stallLogDebounce)) {
    Log("[LeftRightMerger] ERROR: both channels stalled");
  }
  // With upperBound 20160 and live heads at 19200 and 9600, the result is 9600. If both sides are
  // stalled, the clock limit alone remains.
  int64_t readTo = upperBound;
  for (const auto& side : sides) {
    if (side.effective) readTo = std::min(readTo, side.head);
  }
  return readTo;
}

// Runs inside ProcessTick, so under the caller's lock: the callback must not call anything that
// takes that lock. Without a callback the flag stays unset, and one installed later still hears of
// the next loss.
void LeftRightMerger::ReportLoss(const qv::Error& error) {
  if (fatalReported_ || !onFatalError_) return;
  fatalReported_ = true;
  Log("[LeftRightMerger] FATAL: buffer overflow detected");
  onFatalError_(error);
}

std::vector<float> LeftRightMerger::ReadBuffer(const std::shared_ptr<common::RingBuffer>& input, int64_t from,
                                               int64_t to) {
  const auto frames = static_cast<size_t>(to - from);
  if (!input) return std::vector<float>(frames, 0.0f);
  auto read = input->Read(from, to);
  if (read) return std::move(*read);

  Logf("[LeftRightMerger] read error: {}", read.error());
  if (!read.error().Is(common::ErrBufferOverflow)) return std::vector<float>(frames, 0.0f);
  ReportLoss(read.error());
  // Only the frames below the tail are lost: keep what the ring still holds.
  const int64_t held = input->Available();
  const int64_t tail = input->GetPosition() - held;
  // For 48000 to 72000 with the tail at 60000, 12000 zeros precede 12000 held samples. The capture
  // side may move the tail meanwhile; if the second read fails too, the whole range becomes
  // silence.
  if (tail > from && tail < to) {
    auto rest = input->Read(tail, to);
    if (rest) {
      std::vector<float> out(static_cast<size_t>(tail - from), 0.0f);
      out.insert(out.end(), rest->begin(), rest->end());
      return out;
    }
  }
  return std::vector<float>(frames, 0.0f);
}

}  // namespace qv::recorder::merger
