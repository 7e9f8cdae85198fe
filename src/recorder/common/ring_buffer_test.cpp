/*
 * Exercises the audio ring through its public calls: fixed scenarios with worked positions, then
 * random operations compared with a simple model, then one writer thread against one reader. The
 * scenario tests build a ring with MakeRing, store blocks whose sample values are derived from
 * their positions, and compare what Read returns with freshly generated blocks. Because Read can
 * itself move the head and tail, the order of reads and writes inside a test matters, and position
 * checks often follow a read.
 */
#include "recorder/common/ring_buffer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

namespace qv::recorder::common {
namespace {

// Unwraps the factory's result so that tests can work on the ring directly. The result holds a
// unique_ptr, which can't be copied, so it is moved out.
std::unique_ptr<AudioRingBuffer> MakeRing(int rate, double seconds, double start = 0,
                                          RingBufferOpts opts = {}) {
  auto ring = NewAudioRingBuffer(rate, seconds, start, opts);
  EXPECT_TRUE(ring.has_value());
  return std::move(*ring);
}

// Frames whose samples encode their position (and channel), so a misplaced
// frame is visible.
std::vector<float> Ramp(int64_t firstPos, int64_t frames, int channels = 1) {
  // Ramp(5, 2, 2) gives 5, 5.25, 6, 6.25. Position 0 on channel 0 encodes as 0.0 and so looks the
  // same as silence; from position 1 on, a frame differs from silence on every channel.
  std::vector<float> v;
  for (int64_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) v.push_back(static_cast<float>(firstPos + f) + 0.25f * c);
  }
  return v;
}

// Both conversions drop the fraction: 11025 Hz * 0.5 s = 5512.5 gives 5512 frames, and 16000 Hz *
// 0.00009 s = 1.44 gives origin 1. A new ring's head equals its origin, so GetPosition reveals the
// origin while Available is 0.
TEST(AudioRingBufferTest, CapacityAndOriginTruncate) {
  struct Case {
    int rate;
    double seconds;
    double start;
    int64_t capacity;
    int64_t origin;
  };
  for (const Case& c : {Case{44100, 2.0, 0, 88200, 0}, Case{11025, 0.5, 0, 5512, 0},
                        Case{48000, 2.0, 3.0, 96000, 144000}, Case{16000, 1.0, 0.00009, 16000, 1}}) {
    auto ring = MakeRing(c.rate, c.seconds, c.start);
    EXPECT_EQ(ring->Capacity(), c.capacity) << c.rate << " " << c.seconds;
    EXPECT_EQ(ring->GetPosition(), c.origin);
    EXPECT_EQ(ring->Available(), 0);
    EXPECT_EQ(ring->Channels(), 1);
  }
}

// Zero seconds and a zero rate both multiply out to 0 frames. The third case, 1 Hz for 1 s, is
// exactly one frame, the smallest capacity accepted.
TEST(AudioRingBufferTest, RefusesRingBelowOneFrame) {
  EXPECT_FALSE(NewAudioRingBuffer(48000, 0.0, 0).has_value());
  EXPECT_FALSE(NewAudioRingBuffer(0, 2.0, 0).has_value());
  EXPECT_TRUE(NewAudioRingBuffer(1, 1.0, 0).has_value());
}

TEST(AudioRingBufferTest, ReadBeforeAndAcrossHeadOfLateOrigin) {
  // The origin is 48000 * 3.0 = 144000, and head and tail start there.
  auto ring = MakeRing(48000, 2.0, 3.0);
  auto silence = ring->Read(0, 144000);
  ASSERT_TRUE(silence.has_value());
  EXPECT_EQ(silence->size(), 144000u);
  EXPECT_EQ(std::count(silence->begin(), silence->end(), 0.0f), 144000);
  // The read ended exactly at the head, so there was nothing to fill and the head stayed.
  EXPECT_EQ(ring->GetPosition(), 144000);

  // The first 1000 frames lie before the origin and are never stored; the other 1000 lie past the
  // head, so the read stores them as silence. That is why Available becomes 1000 and not 2000.
  auto ahead = ring->Read(143000, 145000);
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(std::count(ahead->begin(), ahead->end(), 0.0f), 2000);
  EXPECT_EQ(ring->GetPosition(), 145000);
  EXPECT_EQ(ring->Available(), 1000);
}

TEST(AudioRingBufferTest, WriteThenReadBack) {
  auto ring = MakeRing(1000, 1.0);
  ring->Write(Ramp(0, 100));
  EXPECT_EQ(ring->GetPosition(), 100);
  EXPECT_EQ(ring->TailPos(), 0);
  EXPECT_EQ(ring->Available(), 100);
  EXPECT_EQ(*ring->Read(0, 100), Ramp(0, 100));
}

TEST(AudioRingBufferTest, WriteAtBeyondHeadLeavesSilentGap) {
  auto ring = MakeRing(1000, 1.0);
  ring->Write(Ramp(0, 100));
  ring->WriteAt(500, Ramp(500, 10));
  EXPECT_EQ(ring->GetPosition(), 510);
  // These 400 frames were never passed to a write; WriteAt zeroed their slots itself when it moved
  // the head from 100 to 510.
  auto gap = ring->Read(100, 500);
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ(*gap, std::vector<float>(400, 0.0f));
  EXPECT_EQ(*ring->Read(500, 510), Ramp(500, 10));
}

TEST(AudioRingBufferTest, GapLongerThanRingClearsStaleSlots) {
  // Every slot held data; a jump far ahead must not let old frames show
  // through in the part of the gap that is still held.
  auto ring = MakeRing(100, 1.0);
  ring->Write(Ramp(0, 100));
  ring->WriteAt(1000, Ramp(1000, 10));
  // The new head is 1010, so the tail is 1010 - 100 = 910. Of the gap 100..999 just 910..999 is
  // still held, which makes the 90 zeros expected ahead of the block.
  EXPECT_EQ(ring->TailPos(), 910);
  auto held = ring->Read(910, 1010);
  ASSERT_TRUE(held.has_value());
  std::vector<float> want(90, 0.0f);
  auto tail = Ramp(1000, 10);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(*held, want);
}

TEST(AudioRingBufferTest, OversizedWriteKeepsItsLastCapacityFrames) {
  auto ring = MakeRing(100, 1.0);
  // The head moves by all 300 frames although 100 fit, so positions stay true to the stream: the
  // tail lands at 200 and the block's first 200 frames are skipped.
  ring->Write(Ramp(0, 300));
  EXPECT_EQ(ring->GetPosition(), 300);
  EXPECT_EQ(ring->TailPos(), 200);
  EXPECT_EQ(*ring->Read(200, 300), Ramp(200, 100));
  auto lost = ring->Read(0, 1);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().Is(ErrBufferOverflow));
  EXPECT_NE(lost.error().Message().find("requested from=0 but tail=200 (lost 200 frames"), std::string::npos);
}

// Pins the whole message. The ring holds one second, so the tail is the frames written minus the
// rate: 40000 - 16000 = 24000 in the second case, and a read from 100 has lost 23900 frames.
TEST(AudioRingBufferTest, OverflowErrorText) {
  struct Case {
    int rate;
    std::string name;
    int64_t write;
    int64_t from;
    std::string want;
  };
  const std::string prefix = "ring buffer overflow: requested data was overwritten: ";
  for (const Case& c : {
           Case{48000, "", 96000, 0,
                prefix + "buffer=unnamed, requested from=0 but tail=48000 (lost 48000 frames, 1.00 sec at 48kHz)"},
           // The seconds figure always divides by 48000, whatever the ring's rate.
           Case{16000, "merger:mic1", 40000, 100,
                prefix + "buffer=merger:mic1, requested from=100 but tail=24000 (lost 23900 frames, 0.50 sec at 48kHz)"},
           // 6000 / 48000 = 0.125 exactly: two decimals round half to even.
           Case{16000, "vad", 22000, 0,
                prefix + "buffer=vad, requested from=0 but tail=6000 (lost 6000 frames, 0.12 sec at 48kHz)"},
       }) {
    auto ring = MakeRing(c.rate, 1.0, 0, {.Channels = 1, .Name = c.name});
    ring->Write(std::vector<float>(c.write, 0.5f));
    // Ten frames from here end below the head, so the read doesn't move the ring before it fails.
    auto r = ring->Read(c.from, c.from + 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrBufferOverflow));
    // The overflow must still be recognised through a further level of wrapping, as callers that
    // add their own context rely on Is.
    EXPECT_TRUE(qv::Error::Wrap("merger", r.error()).Is(ErrBufferOverflow));
  }
}

TEST(AudioRingBufferTest, ReadsAroundTheOrigin) {
  // Nothing lost yet: before the origin is silence, after it the data.
  auto ring = MakeRing(100, 1.0, 1.0);  // origin 100
  ring->Write(Ramp(100, 50));
  auto straddle = ring->Read(90, 110);
  ASSERT_TRUE(straddle.has_value());
  std::vector<float> want(10, 0.0f);
  auto data = Ramp(100, 10);
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(*straddle, want);

  // Once the tail has moved: wholly before the origin is still silence, a
  // straddling read fails and reports the origin as its start.
  ring->Write(Ramp(150, 100));  // head 250, tail 150
  auto before = ring->Read(0, 100);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, std::vector<float>(100, 0.0f));
  // The silent part 90..99 can't be lost, so the count starts at the origin: 150 - 100 = 50
  // frames. One lost frame fails the whole read, even though 150..159 are still held.
  auto failed = ring->Read(90, 160);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("requested from=100 but tail=150 (lost 50 frames"), std::string::npos);
  EXPECT_EQ(ring->GetPosition(), 250);
}

TEST(AudioRingBufferTest, EmptyRangeAndPartialFramesChangeNothing) {
  auto ring = MakeRing(100, 1.0, 0, {.Channels = 2});
  auto empty = ring->Read(50, 50);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A reversed range returns before the silence fill, otherwise the read would have moved the
  // head.
  EXPECT_TRUE(ring->Read(60, 10)->empty());
  EXPECT_EQ(ring->GetPosition(), 0);

  ring->Write(std::vector<float>{1, 2, 3, 4, 5, 6, 7});  // 3 frames + a partial one
  EXPECT_EQ(ring->GetPosition(), 3);
  EXPECT_EQ(*ring->Read(0, 3), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  ring->Write(std::vector<float>{9});  // less than one frame: appends nothing
  EXPECT_EQ(ring->GetPosition(), 3);
  ring->WriteAt(1, std::vector<float>{9});  // behind the head: nothing either
  EXPECT_EQ(*ring->Read(0, 3), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  ring->WriteAt(3, std::vector<float>{});  // empty data
  EXPECT_EQ(ring->GetPosition(), 3);
}

TEST(AudioRingBufferTest, SubFrameWriteAheadOfTheHeadMovesItOverSilence) {
  auto ring = MakeRing(100, 1.0, 0, {.Channels = 2});
  ring->Write(Ramp(0, 10, 2));
  // One sample in two channels rounds down to 0 frames, so the head stops at 50 itself and no slot
  // receives the 7.
  ring->WriteAt(50, std::vector<float>{7});  // half a frame
  EXPECT_EQ(ring->GetPosition(), 50);
  EXPECT_EQ(*ring->Read(10, 50), std::vector<float>(80, 0.0f));
  EXPECT_EQ(*ring->Read(0, 10), Ramp(0, 10, 2));
}

TEST(AudioRingBufferTest, LateWritesReplaceSilenceAndStoredFrames) {
  auto ring = MakeRing(1000, 1.0, 0, {.Channels = 2});
  ring->Write(Ramp(0, 100, 2));
  // Behind the head: replaces in place, head unchanged.
  ring->WriteAt(40, Ramp(1040, 10, 2));
  EXPECT_EQ(ring->GetPosition(), 100);
  // Read returns interleaved samples, so with two channels frame 40 starts at sample (40 - 30) * 2
  // = 20, and the ten replaced frames cover samples 20 to 39.
  auto r = *ring->Read(30, 60);
  EXPECT_EQ(std::vector<float>(r.begin() + 20, r.begin() + 40), Ramp(1040, 10, 2));
  EXPECT_EQ(std::vector<float>(r.begin(), r.begin() + 20), Ramp(30, 10, 2));

  // A read ahead fills silence; Write appends after it, WriteAt inside it
  // replaces it.
  EXPECT_EQ(*ring->Read(100, 200), std::vector<float>(200, 0.0f));
  EXPECT_EQ(ring->GetPosition(), 200);
  ring->Write(Ramp(200, 10, 2));
  EXPECT_EQ(ring->GetPosition(), 210);
  ring->WriteAt(150, Ramp(150, 10, 2));
  EXPECT_EQ(*ring->Read(150, 160), Ramp(150, 10, 2));
  EXPECT_EQ(*ring->Read(200, 210), Ramp(200, 10, 2));
}

TEST(AudioRingBufferTest, WriteBeforeTailNeverOverwritesHeldFrames) {
  auto ring = MakeRing(100, 1.0);
  ring->Write(Ramp(0, 250));  // tail 150, head 250
  // Positions 120..149 share slots with 220..249; 150..159 are held.
  ring->WriteAt(120, Ramp(5000, 40));
  EXPECT_EQ(ring->TailPos(), 150);
  EXPECT_EQ(ring->GetPosition(), 250);
  std::vector<float> want = Ramp(5030, 10);  // the held part of the late block
  auto rest = Ramp(160, 90);
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(*ring->Read(150, 250), want);
}

// A naive model: one map entry per held position.
class ModelRing {
 public:
  ModelRing(int64_t capacity, int channels, int64_t start)
      : capacity_(capacity), channels_(channels), start_(start), tail_(start), head_(start) {}

  // Follows the ring's rules without slots or wrapping: fill the gap, store the whole frames, move
  // the head, then the tail. A trailing partial frame is lost in the division.
  void WriteAt(int64_t pos, const std::vector<float>& data) {
    const int64_t n = static_cast<int64_t>(data.size()) / channels_;
    if (data.empty()) return;
    const int64_t newHead = std::max(head_, pos + n);
    for (int64_t p = head_; p < pos; ++p) frames_[p] = std::vector<float>(channels_, 0.0f);
    for (int64_t f = 0; f < n; ++f) {
      frames_[pos + f] = std::vector<float>(data.begin() + f * channels_, data.begin() + (f + 1) * channels_);
    }
    head_ = newHead;
    tail_ = std::max(tail_, head_ - capacity_);
    // Trimming comes last, so it also removes frames just stored before the tail. With the tail at
    // 32, a block at 20..39 keeps 32..39.
    frames_.erase(frames_.begin(), frames_.lower_bound(tail_));
  }

  std::optional<std::vector<float>> Read(int64_t from, int64_t to) {
    if (from >= to) return std::vector<float>();
    if (head_ < to) {
      const int64_t s = std::max(head_, from);
      // Filling goes through WriteAt so that the tail moves too, before the loss check below. With
      // capacity 64 and the head at 100, reading 90..170 moves the tail to 106, and the read fails
      // although frame 90 was held when it began.
      WriteAt(s, std::vector<float>((to - s) * channels_, 0.0f));
    }
    if (to <= start_) return std::vector<float>((to - from) * channels_, 0.0f);
    if (std::max(from, start_) < tail_) return std::nullopt;
    std::vector<float> out;
    for (int64_t p = from; p < to; ++p) {
      auto it = frames_.find(p);
      // Past the loss check, a position without an entry lies before the origin, since gaps are
      // stored as explicit zeros.
      if (it == frames_.end()) {
        out.insert(out.end(), channels_, 0.0f);
      } else {
        out.insert(out.end(), it->second.begin(), it->second.end());
      }
    }
    return out;
  }

  int64_t head() const { return head_; }
  int64_t tail() const { return tail_; }

 private:
  int64_t capacity_;
  int channels_;
  int64_t start_, tail_, head_;
  std::map<int64_t, std::vector<float>> frames_;
};

// A fixed seed makes a failure repeatable, and the operation number in the messages locates it.
// Comparing head and tail after each operation catches a drift at once, even when no read has
// exposed it yet.
TEST(AudioRingBufferTest, MatchesNaiveModelUnderRandomOperations) {
  std::mt19937_64 rng(7);
  for (int channels : {1, 2}) {
    const int64_t capacity = 64;
    const int64_t start = 32;
    auto ring = MakeRing(64, 1.0, 0.5, {.Channels = channels});
    ModelRing model(capacity, channels, start);
    float next = 1.0f;
    auto block = [&](int64_t frames) {
      // The extra sample is a partial frame with two channels but a whole further frame with one.
      // With zero frames requested it yields a half-frame block or, without the extra sample, an
      // empty one.
      std::vector<float> v(frames * channels + (rng() % 3 == 0 ? 1 : 0));  // sometimes a partial frame
      // Values count up from 1, so written samples never look like silence and stale data can't
      // match by chance.
      for (float& s : v) s = next++;
      return v;
    };
    for (int op = 0; op < 20000; ++op) {
      const int64_t head = model.head();
      switch (rng() % 6) {
        case 0: {
          auto data = block(rng() % 40);
          ring->Write(data);
          model.WriteAt(head, data);
          break;
        }
        case 1: {  // anywhere from well before the origin to past the head
          const int64_t pos = head - 150 + static_cast<int64_t>(rng() % 200);
          auto data = block(rng() % 100);
          ring->WriteAt(pos, data);
          model.WriteAt(pos, data);
          break;
        }
        case 2: {  // a jump of up to five ring lengths past the head
          const int64_t pos = head + static_cast<int64_t>(rng() % (5 * capacity));
          auto data = block(rng() % 20);
          ring->WriteAt(pos, data);
          model.WriteAt(pos, data);
          break;
        }
        // Three of the six draws land here, so about half of the operations are reads. The range
        // may start before the tail, end past the head, or be empty or reversed, as its length
        // runs from -5 to 84.
        default: {
          const int64_t from = head - 120 + static_cast<int64_t>(rng() % 150);
          const int64_t to = from + static_cast<int64_t>(rng() % 90) - 5;
          auto got = ring->Read(from, to);
          auto want = model.Read(from, to);
          ASSERT_EQ(got.has_value(), want.has_value()) << "op " << op << " read " << from << ".." << to;
          if (got) {
            ASSERT_EQ(*got, *want) << "op " << op << " read " << from << ".." << to;
          } else {
            ASSERT_TRUE(got.error().Is(ErrBufferOverflow));
          }
        }
      }
      ASSERT_EQ(ring->GetPosition(), model.head()) << "op " << op;
      ASSERT_EQ(ring->TailPos(), model.tail()) << "op " << op;
    }
  }
}

TEST(AudioRingBufferTest, ConcurrentWriterAndReader) {
  // One writer appends frames that encode their position; one reader follows
  // the head. Every frame read is either the right one or reported lost.
  auto ring = MakeRing(480, 1.0, 0, {.Channels = 2});
  constexpr int64_t kTotal = 48 * 4000;
  // Declared after the ring, so that it is joined before the ring is destroyed, also when an
  // ASSERT leaves the test early.
  std::jthread writer([&] {
    for (int64_t pos = 0; pos < kTotal; pos += 48) ring->Write(Ramp(pos, 48, 2));
  });
  int64_t readPos = 0;
  int64_t framesChecked = 0;
  int overflows = 0;
  while (readPos < kTotal) {
    // Reading up to a head already seen means Read never fills silence here; a zero in place of a
    // frame would be a real error. The head can't go backwards, so the range stays valid while the
    // writer continues.
    const int64_t head = ring->GetPosition();
    EXPECT_LE(ring->Available(), 480);
    if (head <= readPos) {
      std::this_thread::yield();
      continue;
    }
    auto r = ring->Read(readPos, head);
    if (!r) {
      ASSERT_TRUE(r.error().Is(ErrBufferOverflow));
      ++overflows;
      // The writer may move the tail again before the next read, which then fails too and resumes
      // from a newer tail. Once the writer is done the tail stands still and the reader catches
      // up.
      readPos = ring->TailPos();
      continue;
    }
    for (int64_t f = 0; f < head - readPos; ++f) {
      ASSERT_EQ((*r)[f * 2], static_cast<float>(readPos + f));
      ASSERT_EQ((*r)[f * 2 + 1], static_cast<float>(readPos + f) + 0.25f);
    }
    framesChecked += head - readPos;
    readPos = head;
  }
  EXPECT_GT(framesChecked, 0);
  EXPECT_EQ(ring->GetPosition(), kTotal);
}

}  // namespace
}  // namespace qv::recorder::common
