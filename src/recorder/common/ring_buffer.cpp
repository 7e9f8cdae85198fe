#include "recorder/common/ring_buffer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"

namespace qv::recorder::common {

const qv::Error ErrBufferOverflow("ring buffer overflow: requested data was overwritten");

qv::Result<std::unique_ptr<AudioRingBuffer>> NewAudioRingBuffer(int sampleRate, double capacitySec,
                                                               double startTimeSec,
                                                               const RingBufferOpts& opts) {
  const auto capacity = static_cast<int64_t>(capacitySec * sampleRate);
  if (capacity < 1) {
    return qv::Failf("ring buffer capacity must be at least one frame: {} s at {} Hz", capacitySec,
                     sampleRate);
  }
  const auto startPos = static_cast<int64_t>(static_cast<double>(sampleRate) * startTimeSec);
  const int channels = opts.Channels > 0 ? opts.Channels : 1;
  return std::unique_ptr<AudioRingBuffer>(
      new AudioRingBuffer(capacity, channels, startPos, opts.Name.empty() ? "unnamed" : opts.Name));
}

AudioRingBuffer::AudioRingBuffer(int64_t capacity, int channels, int64_t startPos, std::string name)
    : buffer_(static_cast<size_t>(capacity) * static_cast<size_t>(channels), 0.0f),
      capacity_(capacity),
      channels_(channels),
      start_pos_(startPos),
      name_(std::move(name)),
      slot_base_(startPos),
      tail_pos_(startPos),
      write_pos_(startPos) {}

int64_t AudioRingBuffer::Available() const {
  // The head first: a write publishes its tail before its head, so the tail
  // seen after a head is at least that head - capacity. The result is thus
  // never above the capacity; a write in between can only make it smaller.
  const int64_t head = write_pos_.load(std::memory_order_acquire);
  const int64_t tail = tail_pos_.load(std::memory_order_acquire);
  return std::max<int64_t>(head - tail, 0);
}

int64_t AudioRingBuffer::GetPosition() const { return write_pos_.load(std::memory_order_acquire); }

int64_t AudioRingBuffer::SlotOf(int64_t pos) const {
  // Positions a write or read touches lie within a ring's length of the
  // head, and so within two of the base.
  int64_t r = pos - slot_base_;
  if (r >= capacity_) {
    r -= capacity_;
  } else if (r < 0) {
    r += capacity_;
  }
  if (r >= 0 && r < capacity_) return r;
  r = (pos - start_pos_) % capacity_;
  return r < 0 ? r + capacity_ : r;
}

void AudioRingBuffer::FillSlots(int64_t pos, const float* src, int64_t frames) {
  const int64_t slot = SlotOf(pos);
  const int64_t first = std::min(frames, capacity_ - slot);
  const size_t ch = static_cast<size_t>(channels_);
  float* dst = buffer_.data();
  if (src != nullptr) {
    std::memcpy(dst + slot * ch, src, first * ch * sizeof(float));
    if (frames > first) std::memcpy(dst, src + first * ch, (frames - first) * ch * sizeof(float));
  } else {
    std::fill_n(dst + slot * ch, first * ch, 0.0f);
    if (frames > first) std::fill_n(dst, (frames - first) * ch, 0.0f);
  }
}

void AudioRingBuffer::AppendOut(int64_t pos, std::vector<float>& out, int64_t frames) const {
  const int64_t slot = SlotOf(pos);
  const int64_t first = std::min(frames, capacity_ - slot);
  const size_t ch = static_cast<size_t>(channels_);
  const float* src = buffer_.data();
  out.insert(out.end(), src + slot * ch, src + (slot + first) * ch);
  if (frames > first) out.insert(out.end(), src, src + (frames - first) * ch);
}

void AudioRingBuffer::StoreLocked(int64_t pos, const float* data, int64_t frames) {
  const int64_t oldHead = write_pos_.load(std::memory_order_relaxed);
  const int64_t oldTail = tail_pos_.load(std::memory_order_relaxed);
  const int64_t newHead = std::max(oldHead, pos + frames);
  const int64_t newTail = std::max(oldTail, newHead - capacity_);

  // A gap between the old head and the block becomes silence; of a gap
  // longer than the ring only the part that stays held needs clearing.
  if (pos > oldHead) {
    const int64_t gapStart = std::max(oldHead, newTail);
    if (pos > gapStart) FillSlots(gapStart, nullptr, pos - gapStart);
  }

  // Frames before the new tail have no slot of their own (their slots hold
  // newer frames, or would once the tail has moved): they are dropped. This
  // also keeps only the last `capacity` frames of an oversized block.
  const int64_t storeStart = std::max(pos, newTail);
  const int64_t storeEnd = pos + frames;
  if (storeEnd > storeStart) {
    const float* src = data == nullptr ? nullptr : data + (storeStart - pos) * channels_;
    FillSlots(storeStart, src, storeEnd - storeStart);
  }

  // Publish the tail before the head so that a lock-free reader of both never
  // sees more than `capacity` frames held.
  tail_pos_.store(newTail, std::memory_order_release);
  write_pos_.store(newHead, std::memory_order_release);
  if (newHead - slot_base_ >= capacity_) slot_base_ += (newHead - slot_base_) / capacity_ * capacity_;
}

// Only empty data changes nothing: data of less than one frame stores nothing
// but, placed ahead of the head, still moves the head over silence.
void AudioRingBuffer::WriteAt(int64_t pos, std::span<const float> data) {
  if (data.empty()) return;
  const auto frames = static_cast<int64_t>(data.size()) / channels_;
  std::lock_guard lock(mu_);
  StoreLocked(pos, data.data(), frames);
}

void AudioRingBuffer::Write(std::span<const float> data) {
  if (data.empty()) return;
  const auto frames = static_cast<int64_t>(data.size()) / channels_;
  std::lock_guard lock(mu_);
  StoreLocked(write_pos_.load(std::memory_order_relaxed), data.data(), frames);
}

qv::Result<std::vector<float>> AudioRingBuffer::Read(int64_t from, int64_t to) {
  if (from >= to) return std::vector<float>();
  const size_t ch = static_cast<size_t>(channels_);
  // Filled by the copy below; only what lies before the origin is zeroed.
  std::vector<float> out;
  out.reserve(static_cast<size_t>(to - from) * ch);

  std::lock_guard lock(mu_);
  const int64_t head = write_pos_.load(std::memory_order_relaxed);
  if (head < to) {
    const int64_t fillFrom = std::max(head, from);
    StoreLocked(fillFrom, nullptr, to - fillFrom);
  }
  const int64_t tail = tail_pos_.load(std::memory_order_relaxed);

  // Where the copy starts, or the requested start that was lost.
  int64_t copyFrom = from;
  bool lostFrames = false;
  if (from < start_pos_) {
    if (to <= start_pos_) {  // wholly before the origin: silence
      out.resize(static_cast<size_t>(to - from) * ch, 0.0f);
      return out;
    }
    copyFrom = start_pos_;
    lostFrames = tail > start_pos_;
  } else if (from < tail) {
    lostFrames = true;
  }
  if (lostFrames) {
    const int64_t lost = tail - copyFrom;
    return std::unexpected(qv::Error(
        fmt::format("{}: buffer={}, requested from={} but tail={} (lost {} frames, {} sec at 48kHz)",
                    ErrBufferOverflow.Message(), name_, copyFrom, tail, lost,
                    qv::FormatFixed(static_cast<double>(lost) / 48000.0, 2)),
        ErrBufferOverflow));
  }

  // The head is at `to` or beyond now, and [copyFrom, to) is held: the
  // silence before the origin, then the frames themselves.
  if (copyFrom > from) out.resize(static_cast<size_t>(copyFrom - from) * ch, 0.0f);
  AppendOut(copyFrom, out, to - copyFrom);
  return out;
}

}  // namespace qv::recorder::common
