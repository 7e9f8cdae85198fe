#include "recorder/merger/merger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "recorder/merger/test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::merger {
namespace {

using namespace std::chrono_literals;
using multi_record::DeviceDataSubscriber;
using test::Block;
using test::Ramp;
using test::Sink;

// One ramp per source, addressed by the source's own frame count, so every
// frame of the stereo stream can be told apart. Its blocks carry their place
// on the session timeline, the first at `at`.
struct Feed {
  std::shared_ptr<DeviceDataSubscriber> stage;
  int64_t base;      // ramp value of the source's first frame
  int64_t at = 0;    // session position of the source's first frame
  int64_t written = 0;

  void Write(int64_t frames) {
    stage->OnAudioData(Block(Ramp(base + written, frames), "", at + written, 48000, 1));
    written += frames;
  }
};

// `total` frames of silence with each ramp laid in at its session position.
std::vector<float> Laid(int64_t total, std::vector<std::pair<int64_t, std::vector<float>>> parts) {
  std::vector<float> out(static_cast<size_t>(total), 0.0f);
  for (auto& [at, ramp] : parts) {
    for (size_t i = 0; i < ramp.size() && at + static_cast<int64_t>(i) < total; ++i) {
      if (at + static_cast<int64_t>(i) >= 0) out[static_cast<size_t>(at) + i] = ramp[i];
    }
  }
  return out;
}

// Releases a blocked subscriber when the test says so.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

// Every case runs twice: the merger's tasks on threads of its own, and on a
// processing scheduler (the capture session's, in a pipeline), where the
// lane and its watchdog are the clock's waiters.
class MergerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    merger->SetOnFatalError([this](const qv::Error& e) {
      std::lock_guard lock(fatalMu);
      fatal.push_back(e);
    });
  }
  void TearDown() override { merger->Stop(); }

  void Start() {
    ASSERT_TRUE(merger->Start(session));
    ASSERT_TRUE(clock->BlockUntilWaiters(waiters)) << "watchdog: the merger's task is not waiting";
  }
  // One 20 ms tick, finished when the task waits again.
  void Step(Duration d = 20ms) {
    clock->Advance(d);
    ASSERT_TRUE(clock->BlockUntilWaiters(stepWaiters)) << "watchdog: the tick did not finish";
    // Until the watchdog has moved the 20 ms task off, the one wait counted
    // may be the watchdog's own, which does not show that the lane has run
    // its pass: time must not run ahead of the lane.
    if (stepWaiters < waiters) Settle();
  }
  // Every feed writes 20 ms, then one tick.
  void Run(int steps, std::vector<Feed*> feeds) {
    for (int i = 0; i < steps; ++i) {
      for (auto* f : feeds) f->Write(960);
      Step();
    }
  }
  // Lets the delivery task hand out what is queued.
  static void Settle() { ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock()); }

  static std::vector<float> Channel(const std::vector<float>& stereo, int ch) {
    std::vector<float> out;
    for (size_t i = static_cast<size_t>(ch); i < stereo.size(); i += 2) out.push_back(stereo[i]);
    return out;
  }
  // The blocks follow one another without gap or overlap; returns the end.
  static int64_t ExpectContiguous(const std::vector<AudioData>& blocks) {
    if (blocks.empty()) return 0;
    int64_t next = blocks.front().Position;
    for (const auto& b : blocks) {
      EXPECT_EQ(b.Position, next);
      EXPECT_EQ(b.DeviceID, "merged");
      next += static_cast<int64_t>(b.Samples->size() / 2);
    }
    return next;
  }
  size_t FatalCount() {
    std::lock_guard lock(fatalMu);
    return fatal.size();
  }

  qv::testing::LogCapture log;
  std::shared_ptr<qv::testing::FakeClock> clock = std::make_shared<qv::testing::FakeClock>();
  SessionStartTime session{clock->Now(), clock->Monotonic()};
  std::shared_ptr<qv::recorder::multi_record::ProcessingScheduler> scheduler =
      GetParam() ? std::make_shared<qv::recorder::multi_record::ProcessingScheduler>(clock) : nullptr;
  const int waiters = GetParam() ? 2 : 1;
  // What a step waits for. On the scheduler, while a subscriber blocks the
  // lane's delivery step, only the watchdog waits until it has moved the
  // 20 ms task to a lane of its own.
  int stepWaiters = waiters;
  std::shared_ptr<Merger> merger = NewMerger(clock, scheduler);
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::mutex fatalMu;
  std::vector<qv::Error> fatal;
};

// Two sources joining 12.5 s into the session: the stream starts at their
// session position, left and right carry exactly what each source wrote, a
// timed tick stays 100 ms behind the clock, and the stop drains the rest.
TEST_P(MergerTest, TwoSourcesAtKnownPositionsComeOutSampleExact) {
  merger->Subscribe(sink);
  Start();
  Step(12500ms);
  Feed mic{merger->AddSource("mic", false), 1000000, 600000};
  Feed mon{merger->AddSource("mon", true), 3000000, 600000};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  merger->OnActiveMonitorChanged("mon", "initial");
  Run(50, {&mic, &mon});
  Settle();
  const auto blocks = sink->Blocks();
  ASSERT_FALSE(blocks.empty());
  // The stream starts at the session start: the 12.5 s before the sources
  // joined are silence, and the sources' frames sit at their session
  // positions.
  EXPECT_EQ(blocks.front().Position, 0);
  const int64_t end = ExpectContiguous(blocks);
  // 1 s of clock since the sources joined; the stream keeps 100 ms (plus at
  // most one tick) behind it.
  EXPECT_LE(end, 600000 + 48000 - 4800);
  EXPECT_GE(end, 600000 + 48000 - 4800 - 960);

  merger->Stop();
  EXPECT_EQ(ExpectContiguous(sink->Blocks()), 600000 + 48000) << "the drain emits the rest";
  const auto samples = sink->Samples();
  auto silenceThen = [](std::vector<float> ramp) {
    ramp.insert(ramp.begin(), 600000, 0.0f);
    return ramp;
  };
  EXPECT_EQ(Channel(samples, 0), silenceThen(Ramp(1000000, 48000)));
  EXPECT_EQ(Channel(samples, 1), silenceThen(Ramp(3000000, 48000)));
  EXPECT_EQ(FatalCount(), 0u);
  EXPECT_EQ(log.Count("[Merger] AddSource: mic (mic)"), 1);
  EXPECT_EQ(log.Count("[Merger] AddSource: mon (monitor)"), 1);
  EXPECT_EQ(log.Count("[Merger] Active mic changed:  -> mic (initial)"), 1);
  EXPECT_EQ(log.Count("[Merger] Drain complete, processed 1 blocks"), 1);
  EXPECT_EQ(log.Count("[Merger] Stopped, processed 648000 samples"), 1);
  EXPECT_TRUE(log.Contains("[Merger] DIAG: blocks=1, L(mic)=0/24000 non-zero, R(mon)=0/24000 non-zero, pos=24000"));
}

// Switching the active microphone and system-sound source mid-stream: from
// the switch on, each channel reads the new source at the same positions.
TEST_P(MergerTest, SwitchingTheActiveSourcesMidStream) {
  merger->Subscribe(sink);
  Start();
  Feed micA{merger->AddSource("micA", false), 1000000};
  Feed micB{merger->AddSource("micB", false), 2000000};
  Feed monA{merger->AddSource("monA", true), 3000000};
  Feed monB{merger->AddSource("monB", true), 4000000};
  merger->OnActiveMicrophoneChanged("micA", "initial");
  merger->OnActiveMonitorChanged("monA", "initial");
  std::vector<Feed*> all{&micA, &micB, &monA, &monB};
  Run(20, all);
  Settle();
  const int64_t switchAt = ExpectContiguous(sink->Blocks());
  ASSERT_GT(switchAt, 0);
  merger->OnActiveMicrophoneChanged("micB", "more voice activity");
  Run(10, all);
  merger->OnActiveMonitorChanged("monB", "louder source");
  Settle();
  const int64_t monSwitchAt = ExpectContiguous(sink->Blocks());
  Run(10, all);
  merger->Stop();
  const int64_t end = ExpectContiguous(sink->Blocks());
  EXPECT_EQ(end, 40 * 960);
  const auto samples = sink->Samples();
  const auto left = Channel(samples, 0);
  const auto right = Channel(samples, 1);
  std::vector<float> wantLeft = Ramp(1000000, switchAt);
  const auto b = Ramp(2000000 + switchAt, end - switchAt);
  wantLeft.insert(wantLeft.end(), b.begin(), b.end());
  std::vector<float> wantRight = Ramp(3000000, monSwitchAt);
  const auto d = Ramp(4000000 + monSwitchAt, end - monSwitchAt);
  wantRight.insert(wantRight.end(), d.begin(), d.end());
  EXPECT_EQ(left, wantLeft);
  EXPECT_EQ(right, wantRight);
  EXPECT_EQ(log.Count("[Merger] Active mic changed: micA -> micB (more voice activity)"), 1);
  EXPECT_EQ(log.Count("[Merger] Active monitor changed: monA -> monB (louder source)"), 1);

  // The current id again: nothing, not even a line.
  log.Clear();
  merger->OnActiveMicrophoneChanged("micB", "initial");
  EXPECT_FALSE(log.Contains("Active mic changed"));
}

// A source is placed by where its blocks lie, not by when it joined or when
// its first block arrived. A device that starts in a burst (its first 1.5 s
// arrive at once, 1.5 s after they were captured) lies from its first frame
// on, with no silence in front.
TEST_P(MergerTest, ABurstThatArrivesLateLandsAtItsOwnPosition) {
  merger->Subscribe(sink);
  Start();
  Step(1500ms);
  Feed mic{merger->AddSource("mic", false), 1000000, 0};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  mic.Write(72000);
  Run(25, {&mic});
  merger->Stop();
  const int64_t end = ExpectContiguous(sink->Blocks());
  EXPECT_EQ(end, 72000 + 25 * 960);
  EXPECT_EQ(Channel(sink->Samples(), 0), Ramp(1000000, end));
  EXPECT_EQ(log.Count("[Merger] Source mic placed at frame 0 (0.000s)"), 1);
  EXPECT_EQ(FatalCount(), 0u);
}

// Devices joining mid-session, whose delivered audio runs behind the clock:
// the system sound's first block reaches the merger 2 s into the session but
// was captured 50 ms before, and lies there, sample for sample beside the
// microphone. A second system-sound source whose first block was captured
// before the stream's read point loses what the stream has passed (the
// stream does not go back) and lies at its own positions from there on.
TEST_P(MergerTest, SourcesJoiningMidSessionLieWhereTheirBlocksWereCaptured) {
  merger->Subscribe(sink);
  Start();
  Feed mic{merger->AddSource("mic", false), 1000000, 0};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  Run(100, {&mic});  // 2 s
  Feed mon{merger->AddSource("mon", true), 3000000, 96000 - 2400};
  merger->OnActiveMonitorChanged("mon", "initial");
  mon.Write(2400);
  Run(50, {&mic, &mon});
  Settle();
  const int64_t switchAt = ExpectContiguous(sink->Blocks());
  // 3 s: a second source whose first block, 300 ms of audio, was captured
  // from 2.6 s on; the stream is 100 ms behind the clock (2.9 s).
  Feed late{merger->AddSource("late", true), 5000000, 124800};
  late.Write(14400);
  merger->OnActiveMonitorChanged("late", "louder source");
  Run(25, {&mic, &mon, &late});
  merger->Stop();
  const int64_t end = ExpectContiguous(sink->Blocks());
  ASSERT_GT(switchAt, 124800);
  EXPECT_EQ(Channel(sink->Samples(), 0), Ramp(1000000, end));
  EXPECT_EQ(Channel(sink->Samples(), 1),
            Laid(end, {{93600, Ramp(3000000, switchAt - 93600)},
                       {switchAt, Ramp(5000000 + switchAt - 124800, end - switchAt)}}));
  EXPECT_EQ(log.Count("[Merger] Source mon placed at frame 93600 (1.950s)"), 1);
  EXPECT_EQ(FatalCount(), 0u);
}

// A device that the capture layer restarted: it leaves, and its new source
// lies where the new capture's first block was captured.
TEST_P(MergerTest, ARestartedSourceLiesWhereItsNewCaptureBegins) {
  merger->Subscribe(sink);
  Start();
  Feed first{merger->AddSource("mic", false), 1000000, 0};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  Run(50, {&first});  // 1 s
  merger->RemoveSource("mic");
  Settle();
  const int64_t removedAt = ExpectContiguous(sink->Blocks());
  for (int i = 0; i < 25; ++i) Step();  // 1.5 s
  Feed again{merger->AddSource("mic", false), 2000000, 72000 - 2880};
  merger->OnActiveMicrophoneChanged("", "device removed");
  merger->OnActiveMicrophoneChanged("mic", "initial");
  again.Write(2880);
  Run(25, {&again});
  merger->Stop();
  const int64_t end = ExpectContiguous(sink->Blocks());
  EXPECT_EQ(end, 72000 + 25 * 960);
  EXPECT_EQ(Channel(sink->Samples(), 0),
            Laid(end, {{0, Ramp(1000000, removedAt)}, {69120, Ramp(2000000, end - 69120)}}));
  EXPECT_EQ(FatalCount(), 0u);
}

// A microphone whose delivery is held up (a stalled processing task) stops
// holding the stream after 1 s; when it hands over its backlog at once, what
// the stream passed meanwhile stays silence, and everything after it lies at
// its captured place beside the system sound, not behind the silence.
TEST_P(MergerTest, AStalledSourceNoLongerHoldsTheStreamAfter1sAndResumesInPlace) {
  merger->Subscribe(sink);
  Start();
  Feed mic{merger->AddSource("mic", false), 1000000};
  Feed mon{merger->AddSource("mon", true), 3000000};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  merger->OnActiveMonitorChanged("mon", "initial");
  Run(10, {&mic, &mon});
  Settle();
  const int64_t before = ExpectContiguous(sink->Blocks());
  Run(100, {&mon});  // the microphone delivers nothing for 2 s
  Settle();
  const int64_t after = ExpectContiguous(sink->Blocks());
  EXPECT_TRUE(log.Contains("[LeftRightMerger] ERROR: left channel stalled"));
  EXPECT_GT(after - before, 48000) << "the stream moved on without the stalled microphone";
  const auto samples = sink->Samples();
  const auto right = Channel(samples, 1);
  EXPECT_EQ(right, Ramp(3000000, after));
  const auto left = Channel(samples, 0);
  EXPECT_EQ(std::vector<float>(left.begin(), left.begin() + 9600), Ramp(1000000, 9600));
  EXPECT_EQ(std::vector<float>(left.begin() + 9600, left.end()), std::vector<float>(after - 9600, 0.0f));

  mic.Write(100 * 960);
  Run(25, {&mic, &mon});
  merger->Stop();
  const int64_t end = ExpectContiguous(sink->Blocks());
  const auto all = sink->Samples();
  EXPECT_EQ(Channel(all, 1), Ramp(3000000, end));
  EXPECT_EQ(Channel(all, 0), Laid(end, {{0, Ramp(1000000, 9600)}, {after, Ramp(1000000 + after, end - after)}}));
  EXPECT_EQ(FatalCount(), 0u);
}

TEST_P(MergerTest, ALateTickEmitsAtMost500ms) {
  merger->Subscribe(sink);
  Start();
  Feed mic{merger->AddSource("mic", false), 1000000};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  mic.Write(960);
  Step();  // starts the stream
  mic.Write(48000 * 2);
  Step(2s);  // one tick after 2 s
  Settle();
  const auto blocks = sink->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Samples->size(), 2u * 24000);
  Step();
  Settle();
  ASSERT_EQ(sink->Blocks().size(), 2u);
  EXPECT_EQ(sink->Blocks()[1].Samples->size(), 2u * 24000) << "catching up 500 ms a tick";
}

// The encoder's write may block up to 5 s, about what each source ring holds.
// The hand-off must not make the merger read overwritten input.
TEST_P(MergerTest, AWriterBlockedFor4_9sCostsNoAudio) {
  Gate gate;
  sink->hook = [&](const AudioData&) { gate.Pass(); };
  merger->Subscribe(sink);
  auto indicator = std::make_shared<Sink>();
  merger->Subscribe(indicator);
  Start();
  Feed mic{merger->AddSource("mic", false), 1000000};
  Feed mon{merger->AddSource("mon", true), 3000000};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  merger->OnActiveMonitorChanged("mon", "initial");
  Run(20, {&mic, &mon});
  gate.Close();
  stepWaiters = 1;
  Run(245, {&mic, &mon});  // 4.9 s with the writer stuck in one write
  gate.Open();
  Run(20, {&mic, &mon});
  merger->Stop();
  EXPECT_EQ(FatalCount(), 0u);
  EXPECT_FALSE(log.Contains("overflow"));
  const int64_t frames = 285 * 960;
  EXPECT_EQ(ExpectContiguous(sink->Blocks()), frames);
  const auto samples = sink->Samples();
  EXPECT_EQ(Channel(samples, 0), Ramp(1000000, frames));
  EXPECT_EQ(Channel(samples, 1), Ramp(3000000, frames));
  EXPECT_EQ(indicator->Samples(), samples) << "every subscriber gets every block";
}

// Overflow rule of the delivery queue: with 30 s queued the stream holds, and
// the rings keep 5 s more, so a writer stuck 33 s still loses nothing.
TEST_P(MergerTest, AFullDeliveryQueueHoldsTheStreamWithoutLoss) {
  Gate gate;
  sink->hook = [&](const AudioData&) { gate.Pass(); };
  merger->Subscribe(sink);
  Start();
  Feed mic{merger->AddSource("mic", false), 0};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  Run(10, {&mic});
  gate.Close();
  stepWaiters = 1;
  Run(33 * 50, {&mic});
  EXPECT_TRUE(log.Contains("[Merger] WARNING: subscribers are 30.0s of audio behind, holding the stream"));
  gate.Open();
  Settle();
  Run(50, {&mic});
  merger->Stop();
  EXPECT_EQ(FatalCount(), 0u);
  const int64_t frames = (10 + 33 * 50 + 50) * 960;
  EXPECT_EQ(ExpectContiguous(sink->Blocks()), frames);
  EXPECT_EQ(Channel(sink->Samples(), 0), Ramp(0, frames));
}

// Input truly lost (more than the ring's 5 s written between two reads): the
// fatal error is reported once, the lost range is silence, the stream goes on.
TEST_P(MergerTest, RealOverwriteReportsTheFatalErrorOnce) {
  merger->Subscribe(sink);
  Start();
  Feed mic{merger->AddSource("mic", false), 0};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  Run(10, {&mic});
  mic.Write(6 * 48000);  // a burst of 6 s in one go
  for (int i = 0; i < 20; ++i) Step();
  Run(10, {&mic});
  merger->Stop();
  EXPECT_EQ(FatalCount(), 1u);
  EXPECT_TRUE(fatal[0].Is(common::ErrBufferOverflow));
  EXPECT_EQ(log.Count("[LeftRightMerger] FATAL: buffer overflow detected"), 1);
  const int64_t total = 10 * 960 + 6 * 48000 + 10 * 960;
  EXPECT_EQ(ExpectContiguous(sink->Blocks()), total);
  const auto left = Channel(sink->Samples(), 0);
  // The stream had emitted 3840 frames; the ring keeps the newest 240000.
  const int64_t lostEnd = total - 240000;
  EXPECT_EQ(std::vector<float>(left.begin(), left.begin() + 3840), Ramp(0, 3840));
  EXPECT_EQ(std::vector<float>(left.begin() + 3840, left.begin() + lostEnd), std::vector<float>(lostEnd - 3840, 0.0f));
  EXPECT_EQ(std::vector<float>(left.begin() + lostEnd, left.end()), Ramp(lostEnd, total - lostEnd));
}

TEST_P(MergerTest, RemovedSourceIsDeletedAfter200msAndItsChannelTurnsSilentAtOnce) {
  merger->Subscribe(sink);
  Start();
  Feed mic{merger->AddSource("mic", false), 1000000};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  Run(10, {&mic});
  merger->RemoveSource("mic");
  EXPECT_EQ(log.Count("[Merger] Active mic removed: mic"), 1);
  EXPECT_EQ(log.Count("[Merger] RemoveSource: mic (will delete in 200ms)"), 1);
  for (int i = 0; i < 9; ++i) Step();
  EXPECT_FALSE(log.Contains("Deleted source"));
  Step();
  EXPECT_EQ(log.Count("[Merger] Deleted source: mic"), 1);
  Settle();
  const auto left = Channel(sink->Samples(), 0);
  // The stream had reached 3840; everything after the removal is silence.
  ASSERT_GT(left.size(), 3840u);
  EXPECT_EQ(std::vector<float>(left.begin(), left.begin() + 3840), Ramp(1000000, 3840));
  EXPECT_EQ(std::vector<float>(left.begin() + 3840, left.end()), std::vector<float>(left.size() - 3840, 0.0f));
  merger->RemoveSource("nobody");  // unknown ids are ignored
  merger->OnActiveMicrophoneChanged("mic", "recovery");  // a deleted id: silence
  EXPECT_EQ(log.Count("[Merger] Active mic changed:  -> mic (recovery)"), 1);
}

// A device removed and added again within the 200 ms deletion delay: the new
// source stays, and when the selector named the device while its old source
// was waiting for deletion, the new source still feeds the channel.
TEST_P(MergerTest, RemoveAndReAddWithin200msKeepsTheNewSource) {
  merger->Subscribe(sink);
  Start();
  Feed old{merger->AddSource("mic", false), 1000000};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  Run(10, {&old});
  merger->RemoveSource("mic");
  Step();
  merger->OnActiveMicrophoneChanged("mic", "recovery");  // still marked for deletion: silent
  Step();
  Feed fresh{merger->AddSource("mic", false), 2000000, 12 * 960};
  Run(30, {&fresh});
  merger->Stop();
  EXPECT_FALSE(log.Contains("Deleted source")) << "the old source is never deleted separately";
  const auto left = Channel(sink->Samples(), 0);
  const auto newData = Ramp(2000000, 30 * 960);
  ASSERT_GE(left.size(), newData.size());
  EXPECT_EQ(std::vector<float>(left.end() - static_cast<long>(newData.size()), left.end()), newData)
      << "the new source feeds the left channel";
}

TEST_P(MergerTest, WithoutSubscribersTicksOnlyDeleteExpiredSources) {
  Start();
  Feed mic{merger->AddSource("mic", false), 0};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  auto other = merger->AddSource("other", true);
  merger->RemoveSource("other");
  Run(20, {&mic});
  EXPECT_EQ(log.Count("[Merger] Deleted source: other"), 1);
  merger->Stop();
  EXPECT_EQ(log.Count("[Merger] Drain complete, processed 0 blocks"), 1);
  EXPECT_EQ(log.Count("[Merger] Stopped, processed 0 samples"), 1);
}

TEST_P(MergerTest, StartAndStopAreIdempotent) {
  merger->Stop();  // before Start: nothing
  EXPECT_FALSE(log.Contains("[Merger] Stopped"));
  Start();
  EXPECT_TRUE(merger->Start(session));
  EXPECT_EQ(log.Count("[Merger] Started at "), 1);
  merger->Stop();
  merger->Stop();
  EXPECT_EQ(log.Count("[Merger] Stopped"), 1);
}

TEST_P(MergerTest, StopWithBothActiveSourcesUnsetDrainsNothing) {
  merger->Subscribe(sink);
  Start();
  Feed mic{merger->AddSource("mic", false), 0};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  Run(10, {&mic});
  merger->OnActiveMicrophoneChanged("", "device removed");
  mic.Write(9600);
  merger->Stop();
  EXPECT_EQ(log.Count("[Merger] Drain complete, processed 0 blocks"), 1);
}

TEST_P(MergerTest, ACrashingSubscriberDoesNotKeepBlocksFromTheOthers) {
  struct Crasher final : DeviceDataSubscriber {
    void OnAudioData(const AudioData&) override { throw std::runtime_error("boom"); }
  };
  merger->Subscribe(std::make_shared<Crasher>());
  merger->Subscribe(sink);
  Start();
  Feed mic{merger->AddSource("mic", false), 0};
  merger->OnActiveMicrophoneChanged("mic", "initial");
  Run(20, {&mic});
  merger->Stop();
  const size_t blocks = sink->Blocks().size();
  EXPECT_GT(blocks, 10u);
  EXPECT_EQ(log.Count("[Merger] PANIC in OnAudioData subscriber: boom"), static_cast<int>(blocks));
}

// A source that keeps growing while the merger stops: the drain ends after
// 1000 blocks instead of running on.
TEST_P(MergerTest, DrainStopsAtItsLimit) {
  std::atomic<bool> refill{false};
  std::atomic<int64_t> at{0};
  std::shared_ptr<DeviceDataSubscriber> stage = merger->AddSource("mic", false);
  auto feed = [&] { stage->OnAudioData(Block(std::vector<float>(960, 0.5f), "", at.fetch_add(960))); };
  sink->hook = [&](const AudioData&) {
    if (refill) feed();
  };
  merger->Subscribe(sink);
  Start();
  merger->OnActiveMicrophoneChanged("mic", "initial");
  feed();
  Step();
  refill = true;
  feed();
  merger->Stop();
  EXPECT_EQ(log.Count("[Merger] WARNING: drain limit reached after 1001 blocks"), 1);
  EXPECT_EQ(log.Count("[Merger] Drain complete, processed 1001 blocks"), 1);
  ExpectContiguous(sink->Blocks());
}

TEST_P(MergerTest, SourceRefusesBlocksOfAnotherFormat) {
  merger->Subscribe(sink);
  Start();
  auto stage = merger->AddSource("mic", false);
  merger->OnActiveMicrophoneChanged("mic", "initial");
  stage->OnAudioData(Block(std::vector<float>(1920, 0.5f), "mic", 0, 48000, 2));
  EXPECT_EQ(log.Count("[Merger] ERROR: Device mic: block of 48000 Hz, 2 ch refused, expected 48000 Hz, 1 ch"), 1);
  stage->OnAudioData(Block(std::vector<float>(960, 0.25f), "mic", 0, 48000, 1));
  Step();
  merger->Stop();
  EXPECT_EQ(Channel(sink->Samples(), 0), std::vector<float>(960, 0.25f));
}

// Under ThreadSanitizer: devices join and leave, selectors switch and
// subscribers come and go while the merger ticks and devices write.
TEST_P(MergerTest, SourcesChangeWhileTicking) {
  merger->Subscribe(sink);
  Start();
  Feed base{merger->AddSource("base", false), 0};
  merger->OnActiveMicrophoneChanged("base", "initial");
  base.Write(960);
  Step();  // the stream has started
  // Each side does a fixed amount of work, so a failed step cannot leave a
  // thread running.
  auto writer = [&](std::string id, bool loopback) {
    for (int round = 0; round < 15; ++round) {
      auto stage = merger->AddSource(id, loopback);
      for (int i = 0; i < 10; ++i) stage->OnAudioData(Block(std::vector<float>(960, 0.1f)));
      if (loopback) {
        merger->OnActiveMonitorChanged(round % 2 ? id : "", "louder source");
      } else {
        merger->OnActiveMicrophoneChanged(id, "initial");
      }
      merger->RemoveSource(id);
      std::this_thread::yield();
    }
  };
  {
    std::jthread a(writer, "micA", false), b(writer, "micB", false), c(writer, "mon", true);
    std::jthread subs([&] {
      for (int i = 0; i < 200; ++i) {
        auto extra = std::make_shared<Sink>();
        merger->Subscribe(extra);
        merger->Unsubscribe(extra);
      }
    });
    for (int i = 0; i < 100; ++i) {
      clock->Advance(20ms);
      ASSERT_TRUE(clock->BlockUntilWaiters(waiters));
    }
  }
  merger->Stop();
  // Once started the stream keeps pace with the clock whatever its inputs do:
  // a live input holds it at most 1 s (plus the 100 ms look-back) behind.
  const int64_t end = ExpectContiguous(sink->Blocks());
  EXPECT_GE(end, 100 * 960 - 48000 - 4800 - 960);
}

INSTANTIATE_TEST_SUITE_P(Tasks, MergerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OnScheduler") : std::string("OwnThreads");
                         });

}  // namespace
}  // namespace qv::recorder::merger
