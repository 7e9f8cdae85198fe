// A ring of audio frames addressed by absolute positions.
//
// The ring keeps the most recent stretch of one stream. Frames are addressed
// by their position on the stream's own timeline, not by memory offsets: a
// writer stores a block where it belongs (or appends it at the head), a reader
// asks for any range [from, to) and gets a fresh copy, with silence wherever
// nothing was written and ErrBufferOverflow where the frames were already
// overwritten. Reading ahead of the head does not wait: the missing stretch is
// filled with silence and the head moves forward, so a reader driven by the
// wall clock keeps the timeline going while a device is silent.
//
// Invariants: startPos <= tail <= head, head - tail <= capacity, every
// position in [tail, head) holds written samples or zeros (never an older
// frame's data), positions in [startPos, tail) are lost, positions before
// startPos are silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::recorder::common {

// Text "ring buffer overflow: requested data was overwritten". Every overflow
// error of Read wraps it; test with err.Is(ErrBufferOverflow).
extern const qv::Error ErrBufferOverflow;

// The operations a ring's users hold.
class RingBuffer {
 public:
  virtual ~RingBuffer() = default;

  // Frames held: head - tail. A hint only (read without the ring's lock).
  virtual int64_t Available() const = 0;
  virtual int Channels() const = 0;
  // The head: one past the newest position held. A hint only.
  virtual int64_t GetPosition() const = 0;
  // The frames [from, to) as (to - from) * channels interleaved samples, or
  // an error wrapping ErrBufferOverflow when some of them were overwritten.
  // Reading beyond the head fills the gap with silence and moves the head.
  virtual qv::Result<std::vector<float>> Read(int64_t from, int64_t to) = 0;
  // Appends interleaved samples at the head.
  virtual void Write(std::span<const float> data) = 0;
  // Stores interleaved samples with their first frame at position `pos`.
  virtual void WriteAt(int64_t pos, std::span<const float> data) = 0;
};

// Optional construction settings.
struct RingBufferOpts {
  // Samples per frame; 0 or less means 1.
  int Channels = 0;
  // Label used in overflow errors ("unnamed" when empty).
  std::string Name;
};

class AudioRingBuffer final : public RingBuffer {
 public:
  int64_t Available() const override;
  int Channels() const override { return channels_; }
  int64_t GetPosition() const override;
  qv::Result<std::vector<float>> Read(int64_t from, int64_t to) override;
  void Write(std::span<const float> data) override;
  void WriteAt(int64_t pos, std::span<const float> data) override;

  int64_t Capacity() const { return capacity_; }
  int64_t StartPos() const { return start_pos_; }
  // The oldest position still held. A hint only.
  int64_t TailPos() const { return tail_pos_.load(std::memory_order_acquire); }

 private:
  friend qv::Result<std::unique_ptr<AudioRingBuffer>> NewAudioRingBuffer(
      int sampleRate, double capacitySec, double startTimeSec, const RingBufferOpts& opts);
  AudioRingBuffer(int64_t capacity, int channels, int64_t startPos, std::string name);

  // WriteAt with the ring's lock held; a null `data` stores `frames` frames of
  // silence.
  void StoreLocked(int64_t pos, const float* data, int64_t frames);
  // Slot index of a position. Called with the ring's lock held.
  int64_t SlotOf(int64_t pos) const;
  // Copies frames [pos, pos + frames) into their slots, wrapping.
  void FillSlots(int64_t pos, const float* src, int64_t frames);
  // Appends frames [pos, pos + frames) to `out`, wrapping.
  void AppendOut(int64_t pos, std::vector<float>& out, int64_t frames) const;

  std::vector<float> buffer_;
  const int64_t capacity_;
  const int channels_;
  const int64_t start_pos_;
  const std::string name_;
  // A position whose slot is 0, kept within one ring's length below the head
  // (under the lock), so that the slot of a position near the head comes
  // without a division.
  int64_t slot_base_;
  std::atomic<int64_t> tail_pos_;
  std::atomic<int64_t> write_pos_;
  std::mutex mu_;
};

// A new ring of capacitySec * sampleRate frames (truncated) whose origin is
// sampleRate * startTimeSec (truncated); the head and tail start at the
// origin. The sample rate serves only these two conversions. Fails when the
// capacity comes out below one frame.
qv::Result<std::unique_ptr<AudioRingBuffer>> NewAudioRingBuffer(
    int sampleRate, double capacitySec, double startTimeSec, const RingBufferOpts& opts = {});

}  // namespace qv::recorder::common
