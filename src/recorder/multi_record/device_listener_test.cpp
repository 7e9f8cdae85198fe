#include "recorder/multi_record/device_listener.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "recorder/multi_record/capture_test_util.h"
#include "recorder/multi_record/listener_timeline.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::multi_record {
namespace {

using namespace std::chrono_literals;
using testutil::BlockRecorder;
using testutil::WaitUntil;

// --- The timeline arithmetic, exactly ---------------------------------------

TEST(ListenerTimelineTest, FirstDataPlacement) {
  const auto p = PlaceFirstData(1.5, 480, 48000);
  EXPECT_DOUBLE_EQ(p.StartTime, 1.49);
  EXPECT_EQ(p.StartPos, 71520);
  const auto early = PlaceFirstData(0.005, 480, 48000);  // would start before the session
  EXPECT_EQ(early.StartTime, 0);
  EXPECT_EQ(early.StartPos, 0);
}

TEST(ListenerTimelineTest, MultiplierDecision) {
  struct Case {
    int64_t delta;
    HwPosMode mode;
    int64_t quotient;
  };
  for (const Case c : {Case{480, HwPosMode::Normal, 1}, Case{160, HwPosMode::HFP, 3}, Case{150, HwPosMode::HFP, 3},
                       Case{161, HwPosMode::Append, 2}, Case{960, HwPosMode::Append, 0},
                       Case{0, HwPosMode::Append, 0}, Case{-100, HwPosMode::Append, 0}}) {
    const auto d = DecideMultiplier(480, c.delta);
    EXPECT_EQ(d.Mode, c.mode) << "delta " << c.delta;
    EXPECT_EQ(d.Quotient, c.quotient) << "delta " << c.delta;
  }
}

TEST(ListenerTimelineTest, ReadPlan) {
  // A silent device at t = 1.0 s: 170 ms behind is the threshold, 150 ms the target.
  EXPECT_FALSE(PlanRead(40000, 40000, 1.0, 48000).Read);
  const auto skip = PlanRead(39000, 39000, 1.0, 48000);
  EXPECT_TRUE(skip.Read);
  EXPECT_EQ(skip.End, 40800);
  EXPECT_EQ(skip.SkipFrames, 1800);
  // Buffered audio is read up to the head, at most 0.3 s per step.
  const auto capped = PlanRead(0, 48000, 1.0, 48000);
  EXPECT_EQ(capped.End, 14400);
  EXPECT_EQ(capped.SkipFrames, 0);
  EXPECT_EQ(PlanRead(43200, 48000, 1.0, 48000).End, 48000);
}

TEST(ListenerTimelineTest, Drift) {
  EXPECT_NEAR(DriftMs(48000 * 9 + 48 * 54, 9.0, 48000), 54.0, 1e-9);
  EXPECT_NEAR(DriftMs(48000, 1.05, 48000), -50.0, 1e-9);
}

// --- A listener over a device the test drives --------------------------------

// A device whose packets the test hands in on its own thread (standing in
// for the capture thread).
class FakeDevice final : public platform::PlatformDevice {
 public:
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    callback_ = nullptr;
    return Ok();
  }
  platform::DeviceInfo GetInfo() override { return {}; }
  Status Start(platform::AudioCallback cb, platform::CaptureEndCallback onEnd) override {
    std::lock_guard lock(mu_);
    if (failStart) return Fail("start refused");
    callback_ = std::move(cb);
    onEnd_ = std::move(onEnd);
    return Ok();
  }
  Status Stop() override { return Close(); }

  void Feed(std::vector<float> samples, WallTime ts, int64_t pos) {
    platform::AudioCallback cb;
    {
      std::lock_guard lock(mu_);
      cb = callback_;
    }
    if (cb) cb(std::move(samples), ts, pos);
  }
  // The capture thread ending on its own.
  void End(const Error& reason) {
    platform::CaptureEndCallback onEnd;
    {
      std::lock_guard lock(mu_);
      onEnd = onEnd_;
    }
    if (onEnd) onEnd(reason);
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool failStart = false;

 private:
  std::mutex mu_;
  platform::AudioCallback callback_;
  platform::CaptureEndCallback onEnd_;
  bool closed_ = false;
};

class FakeBackend final : public platform::AudioBackend {
 public:
  Result<platform::MuteState> CheckMuteAll() override { return std::string(platform::kMuteStateAllUnmuted); }
  Status Close() override { return Ok(); }
  Result<std::vector<platform::DeviceInfo>> EnumerateDevices() override { return std::vector<platform::DeviceInfo>{}; }
  bool HasExternalActiveSession(std::string_view) override { return false; }
  Result<std::shared_ptr<platform::PlatformDevice>> OpenDevice(std::string_view, int, int) override {
    if (openGate.valid()) openGate.wait();
    if (openError) return Fail(*openError);
    return std::shared_ptr<platform::PlatformDevice>(device);
  }
  Status SetMuteAll(bool) override { return Ok(); }

  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::optional<Error> openError;
  std::shared_future<void> openGate;
};

class ListenerTest : public ::testing::Test {
 protected:
  static constexpr int kRate = 48000;

  ListenerTest() {
    info.DeviceID = "dev-1";
    info.Name = "Mic One";
    info.Channels = 1;
    info.SampleRate = kRate;
    info.SupportedSampleRates = {kRate};
  }

  ~ListenerTest() override {
    if (listener) listener->Stop();
    // An open left to the reaper finishes (and logs) while this test's log
    // capture still exists.
    EXPECT_TRUE(qv::Reaper().JoinAllFor(20s));
  }

  void Create(bool subscribe = true) {
    listener = NewDeviceListener(backend, session, info, clock);
    listener->SetCallbacks(
        [this](const std::string&) {
          std::lock_guard lock(mu);
          firstData = true;
          cv.notify_all();
        },
        [this](const std::string&) { stalls.fetch_add(1); });
    if (subscribe) listener->Subscribe(recorder);
  }

  void StartListener(bool subscribe = true) {
    Create(subscribe);
    ASSERT_TRUE(listener->Start());
    ASSERT_TRUE(clock->BlockUntilWaiters(1));  // the processing task waits for its tick
  }

  // One packet of `frames` frames of `value`, stamped now.
  void Feed(int64_t frames, int64_t pos, float value = 0.25f) {
    backend->device->Feed(std::vector<float>(static_cast<size_t>(frames), value), clock->Now(), pos);
  }

  void WaitFirstData() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return firstData; })) << "watchdog: no first data";
  }

  // One 10 ms processing step, finished when the task waits again.
  void Step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock->Advance(10ms);
      ASSERT_TRUE(clock->BlockUntilWaiters(1)) << "watchdog: processing step did not finish";
    }
  }

  qv::testing::LogCapture log;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  SessionStartTime session{clock->Now(), clock->Monotonic()};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<BlockRecorder> recorder = std::make_shared<BlockRecorder>();
  DeviceInfo info;
  std::shared_ptr<DeviceListener> listener;
  std::mutex mu;
  std::condition_variable cv;
  bool firstData = false;
  std::atomic<int> stalls{0};
};

TEST_F(ListenerTest, FirstPacketAnchorsTheDeviceOnTheTimeline) {
  clock->Advance(1500ms);  // nothing ticks yet: the listener starts now
  StartListener();
  Feed(480, 1000);
  WaitFirstData();
  EXPECT_DOUBLE_EQ(listener->Info().StartListeningTime, 1.49);
  EXPECT_EQ(listener->Info().StartListeningPos, 71520);
  Feed(480, 1480);
  Feed(480, 1960);
  Step();
  Step();
  const auto blocks = recorder->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Position, 71520);
  EXPECT_EQ(blocks[0].SampleRate, info.SampleRate);
  EXPECT_EQ(blocks[0].Channels, 1);
  EXPECT_EQ(SamplesOf(blocks[0].Samples).size(), 1440u);  // the first packet's place is silence
  EXPECT_EQ(SamplesOf(blocks[0].Samples)[0], 0.0f);
  EXPECT_EQ(SamplesOf(blocks[0].Samples)[480], 0.25f);
  Feed(480, 2440);
  Step();
  ASSERT_EQ(recorder->Blocks().size(), 2u);
  EXPECT_EQ(recorder->Blocks()[1].Position, 71520 + 1440);
  EXPECT_EQ(log.Count("[DL#" + std::to_string(listener->ID()) +
                             "] Device 'Mic One' first data: startTime=1.490s, startPos=71520, hwPos=1000"),
            1u);
  EXPECT_EQ(log.Count("HW position multiplier detected: 1 (normal mode)"), 1u);
}

TEST_F(ListenerTest, MultiplierDecisionLines) {
  struct Case {
    int64_t delta;
    const char* line;
  };
  for (const Case c : {Case{480, "HW position multiplier detected: 1 (normal mode)"},
                       Case{160, "HW position multiplier detected: 3 (HFP mode - hwPos at 16kHz, data at 48kHz)"},
                       Case{161, "Invalid hwPos multiplier: 2 (hwPosDelta=161, prevNumFrames=480, prevHwPos=1000, "
                                 "curHwPos=1161), switching to append mode"},
                       Case{960, "Invalid hwPos multiplier: 0 (hwPosDelta=960"},
                       Case{-100, "hwPosDelta=-100 (prevHwPos=1000, curHwPos=900), switching to append mode (no "
                                  "hwPos tracking)"}}) {
    SCOPED_TRACE(c.delta);
    log.Clear();
    firstData = false;
    backend->device = std::make_shared<FakeDevice>();
    StartListener();
    Feed(480, 1000);
    WaitFirstData();
    Feed(480, 1000 + c.delta);
    EXPECT_EQ(log.Count(c.line), 1u);
    size_t decisions = 0;
    for (const auto& l : log.Lines()) {
      decisions += l.find("multiplier") != std::string::npos || l.find("append mode") != std::string::npos;
    }
    EXPECT_EQ(decisions, 1u) << "exactly one decision line";
    EXPECT_EQ(stalls.load(), 0);
    listener.reset();
  }
}

TEST_F(ListenerTest, HFPPositionsAreScaled) {
  StartListener();
  Feed(480, 1000, 0.1f);
  WaitFirstData();
  Feed(480, 1160, 0.5f);  // 1000 + 3 x 160: ring position 480
  Step();
  const auto blocks = recorder->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  const auto s = SamplesOf(blocks[0].Samples);
  ASSERT_EQ(s.size(), 960u);
  EXPECT_EQ(s[479], 0.0f);
  EXPECT_EQ(s[480], 0.5f);
}

TEST_F(ListenerTest, PositionJumpsReportStalls) {
  StartListener();
  Feed(480, 10000);
  WaitFirstData();
  Feed(520, 10480);  // normal mode, head at 1000
  ASSERT_EQ(stalls.load(), 0);
  // Backward: before ring frame 0, reported for every such packet, not stored.
  Feed(480, 9995);
  Feed(480, 9995);
  EXPECT_EQ(stalls.load(), 2);
  EXPECT_EQ(log.Count("HW position reset (backward): origHwPos=9995, firstHwPos=10000, mult=1"), 2u);
  // Forward: up to 2 s beyond the head is stored, one frame more is a jump.
  Feed(480, 10000 + 97000);
  EXPECT_EQ(stalls.load(), 2);
  Feed(480, 10000 + 97480 + 96001);
  EXPECT_EQ(stalls.load(), 3);
  EXPECT_EQ(log.Count("HW position reset (forward): origHwPos=203481, ringBufPos=193481 >> bufPos=97480 "
                             "(jump=96001 frames), mult=1"),
            1u);
}

TEST_F(ListenerTest, GapsBeyondOneFrameAreLogged) {
  StartListener();
  Feed(480, 0);
  WaitFirstData();
  Feed(480, 480);   // decides normal mode
  Feed(480, 961);   // +1: no gap
  Feed(480, 1440);  // -1: no gap
  EXPECT_EQ(log.Count("Stream gap"), 0u);
  Feed(480, 1922);  // +2
  EXPECT_EQ(log.Count("Stream gap: expected hwPos=1920, got=1922 (diff=+2 samples, 0.0ms)"), 1u);
}

TEST_F(ListenerTest, DriftIsReportedOnceAfterFiftyMilliseconds) {
  StartListener();
  // The device clock gains 6 ms per second: 480 frames every 9.94 ms.
  int64_t pos = 0;
  Feed(480, pos);
  WaitFirstData();
  for (int i = 0; i < 1500; ++i) {  // about 15 s
    clock->Advance(9940us);
    pos += 480;
    Feed(480, pos);
  }
  EXPECT_EQ(stalls.load(), 1);
  const auto lines = log.Matching("HW clock drift detected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HW clock drift detected: 54.4ms (threshold=50ms), triggering stall"), std::string::npos)
      << lines[0];
}

// Frames of the delivered blocks: all, and those that are silence.
struct Delivered {
  int64_t frames = 0;
  int64_t silent = 0;
};
Delivered CheckContiguous(const std::vector<BlockRecorder::Block>& blocks) {
  Delivered d;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto s = SamplesOf(blocks[i].Samples);
    if (i > 0) {
      EXPECT_EQ(blocks[i].Position,
                blocks[i - 1].Position + static_cast<int64_t>(SamplesOf(blocks[i - 1].Samples).size()));
    }
    d.frames += static_cast<int64_t>(s.size());
    for (float v : s) d.silent += v == 0.0f;
  }
  return d;
}

// A fixed-latency source (PulseAudio's sine source) hands over 2 s of audio
// every 2 s, in one burst of 0.325 s packets. It is healthy: no stall, and
// once its lateness is known no audio is replaced by silence.
TEST_F(ListenerTest, SourceDeliveringInTwoSecondBurstsIsNoStall) {
  clock->Advance(1s);  // the first burst comes 1 s into the session
  StartListener();
  constexpr int64_t kChunk = 15600;
  int64_t pos = 0;
  auto burst = [&] {
    for (int64_t end = pos + 2 * kRate; pos < end;) {
      const int64_t n = std::min(kChunk, end - pos);
      Feed(n, pos);
      pos += n;
    }
  };
  burst();  // its first packet places the device: startTime = 1 - 0.325 s
  WaitFirstData();
  EXPECT_DOUBLE_EQ(listener->Info().StartListeningTime, 0.675);
  for (int k = 0; k < 5; ++k) {
    Step(200);
    burst();
  }
  Step(50);
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_EQ(log.Count("Excessive skip"), 0u);
  EXPECT_EQ(log.Count("HW clock drift"), 0u);
  EXPECT_EQ(log.Count("Buffer read error"), 0u);
  const Delivered d = CheckContiguous(recorder->Blocks());
  EXPECT_EQ(d.frames, pos);  // everything up to the last burst's end
  // Silence: the first packet's place, and what the reader filled in before
  // it learnt how late the second burst comes (then at most 0.325 - 0.15 s).
  EXPECT_LE(d.silent, kChunk + kRate * 2 / 10);
}

// A loaded machine: the packet the drift is measured from comes 80 ms late,
// and later the capture thread is held up for 600 ms and then hands over
// everything at once. Neither is a stall. A device that then stops for good
// is one.
TEST_F(ListenerTest, LateDeliveryIsNoStallButADeviceThatStopsIs) {
  StartListener();
  int64_t pos = 0;
  auto packet = [&] {
    Feed(480, pos);
    pos += 480;
  };
  packet();
  WaitFirstData();
  auto run = [&](int packets) {  // in time: one packet per 10 ms step
    for (int i = 0; i < packets; ++i) {
      packet();
      Step();
    }
  };
  Step(8);  // the first positioned packets come 70 ms late
  for (int i = 0; i < 8; ++i) packet();
  run(300);
  Step(60);  // held up for 600 ms
  for (int i = 0; i < 60; ++i) packet();
  run(700);
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_EQ(log.Count("HW clock drift"), 0u);
  EXPECT_EQ(log.Count("Excessive skip"), 0u);
  const Delivered d = CheckContiguous(recorder->Blocks());
  EXPECT_LE(d.silent, 480 + 48 * 450);  // the first packet; the hold-up's late part

  Step(250);  // the device stops delivering
  EXPECT_EQ(stalls.load(), 1);
  EXPECT_EQ(log.Count("Excessive skip detected"), 1u);
}

TEST_F(ListenerTest, SilentDeviceGetsSilenceThenOneSkipStall) {
  StartListener();
  clock->Advance(10ms);
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  Feed(480, 0);  // its first frame lies at 0 s
  WaitFirstData();
  Step(16);  // t = 0.17 s: the reader (at ring frame 0) is not yet 170 ms behind
  auto blocks = recorder->Blocks();
  ASSERT_EQ(blocks.size(), 0u);  // the first packet itself is not stored
  Step();    // t = 0.18 s: jump to 150 ms behind the clock, trunc(0.03 x 48000)
  blocks = recorder->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Position, 0);
  EXPECT_EQ(SamplesOf(blocks[0].Samples).size(), 1440u);
  // The skip window of more than 1 s sees more than 300 ms inserted: one stall.
  Step(100);
  EXPECT_EQ(stalls.load(), 1);
  EXPECT_EQ(log.Count("Excessive skip detected"), 1u);
  Step(300);
  EXPECT_EQ(stalls.load(), 1);
  // Silence kept the blocks contiguous and on the clock.
  blocks = recorder->Blocks();
  for (size_t i = 1; i < blocks.size(); ++i) {
    ASSERT_EQ(blocks[i].Position, blocks[i - 1].Position + static_cast<int64_t>(SamplesOf(blocks[i - 1].Samples).size()));
  }
  EXPECT_EQ(log.Count("Compensation: cumulative"), 1u);
}

TEST_F(ListenerTest, BufferedSecondIsDeliveredInBlocksOfAtMostPointThreeSeconds) {
  StartListener();
  Feed(480, 0);
  WaitFirstData();
  for (int k = 1; k < 100; ++k) Feed(480, 480 * k);
  Step(4);
  std::vector<size_t> sizes;
  for (auto& b : recorder->Blocks()) sizes.push_back(SamplesOf(b.Samples).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{14400, 14400, 14400, 4800}));
}

// A first subscriber that comes 0.5 s after the first data (a chain being
// built) gets the device's audio from its first frame; one that comes later
// gets the last 0.7 to 1 s before it. The blocks stay contiguous either way.
TEST_F(ListenerTest, TheReaderKeepsUpTo1sForTheFirstSubscriber) {
  for (const int stepsBeforeSubscribe : {50, 150}) {
    SCOPED_TRACE(stepsBeforeSubscribe);
    recorder = std::make_shared<BlockRecorder>();
    StartListener(false);
    Feed(480, 0);
    WaitFirstData();
    for (int k = 1; k <= stepsBeforeSubscribe; ++k) {
      Feed(480, 480 * k);
      Step();
    }
    listener->Subscribe(recorder);
    Step(10);
    const auto blocks = recorder->Blocks();
    ASSERT_FALSE(blocks.empty());
    const int64_t start = listener->Info().StartListeningPos;
    const int64_t expected = std::max<int64_t>(start, start + stepsBeforeSubscribe * 480 - 48000);
    // The reader moves on in steps of at most 0.3 s.
    EXPECT_GE(blocks[0].Position, expected - 480);
    EXPECT_LE(blocks[0].Position, expected + 14400);
    // The first packet only anchors the device; the second one's frames follow.
    if (expected == start) {
      EXPECT_EQ(SamplesOf(blocks[0].Samples)[480], 0.25f);
    }
    for (size_t i = 1; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].Position, blocks[i - 1].Position + static_cast<int64_t>(SamplesOf(blocks[i - 1].Samples).size()));
    }
    listener->Stop();
    EXPECT_EQ(stalls.load(), 0);
    std::lock_guard lock(mu);
    firstData = false;
  }
}

TEST_F(ListenerTest, OverflowDeliversSilenceForTheLostStretchAndStaysContiguous) {
  StartListener();
  Feed(480, 0);
  WaitFirstData();
  // 3 s arrive before the reader runs: the ring holds 2.5 s, the oldest half
  // second is overwritten.
  for (int k = 1; k < 300; ++k) Feed(480, 480 * k);
  Step(12);
  const auto blocks = recorder->Blocks();
  int64_t next = 0;
  int64_t silent = 0;
  int64_t frames = 0;
  for (auto& b : blocks) {
    ASSERT_EQ(b.Position, next);
    const auto s = SamplesOf(b.Samples);
    next += static_cast<int64_t>(s.size());
    for (float v : s) silent += v == 0.0f;
    frames += static_cast<int64_t>(s.size());
  }
  EXPECT_EQ(frames, 144000);
  EXPECT_EQ(silent, 24000);  // the lost half second is silence, the rest is audio
  EXPECT_GE(log.Count("Buffer read error"), 1u);
  // The first overflow only opened the STATS window; one 3 s later reports
  // every frame received since the start (the first packet included).
  EXPECT_EQ(log.Count("STATS"), 0u);
  for (int k = 300; k < 600; ++k) Feed(480, 480 * k);
  clock->JumpWall(3s);
  Step();
  EXPECT_EQ(log.Count("] STATS: recv=288000 (100%), proc=158400, skip=0 (0%) | writePos=288000, "
                             "lastReadPos=158400, expectedPos=0, currentPos=158400, firstHwPos=0"),
            1u);
}

TEST_F(ListenerTest, SubscribersShareEveryBlockInOrderAndSurviveACrash) {
  class Throwing : public DeviceDataSubscriber {
   public:
    void OnAudioData(const AudioData&) override {
      ++calls;
      throw std::runtime_error("stage broke");
    }
    std::atomic<int> calls{0};
  };
  auto thrower = std::make_shared<Throwing>();
  auto second = std::make_shared<BlockRecorder>();
  Create();
  listener->Subscribe(thrower);
  listener->Subscribe(second);
  listener->Subscribe(second);
  ASSERT_TRUE(listener->Start());
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  Feed(480, 0);
  WaitFirstData();
  Feed(480, 480);
  Step();
  Feed(480, 960);
  Step();
  EXPECT_EQ(thrower->calls.load(), 2);
  ASSERT_EQ(recorder->Blocks().size(), 2u);
  ASSERT_EQ(second->Blocks().size(), 4u);  // subscribed twice
  EXPECT_EQ(second->Blocks()[0].Samples.get(), recorder->Blocks()[0].Samples.get());
  EXPECT_EQ(log.Count("PANIC in OnAudioData subscriber: stage broke"), 2u);
  listener->Unsubscribe(second);
  Feed(480, 1440);
  Step();
  EXPECT_EQ(second->Blocks().size(), 4u);
  EXPECT_EQ(recorder->Blocks().size(), 3u);
}

// The listeners of one session share a processing scheduler. A subscriber
// of one device that blocks holds up the other device's delivery only until
// the scheduler moves the blocked listener to a thread of its own, and the
// other listener can be stopped, with its last step, meanwhile.
TEST_F(ListenerTest, BlockedSubscriberOfOneDeviceHoldsUpNoOther) {
  class Blocking : public DeviceDataSubscriber {
   public:
    void OnAudioData(const AudioData&) override { gate.Hold(); }
    testutil::Gate gate;
  };
  auto scheduler = std::make_shared<ProcessingScheduler>(clock);
  auto blocking = std::make_shared<Blocking>();
  listener = NewDeviceListener(backend, session, info, clock, nullptr, scheduler);
  listener->Subscribe(blocking);
  ASSERT_TRUE(listener->Start());
  auto backend2 = std::make_shared<FakeBackend>();
  DeviceInfo info2 = info;
  info2.DeviceID = "dev-2";
  info2.Name = "Mic Two";
  auto other = NewDeviceListener(backend2, session, info2, clock, nullptr, scheduler);
  auto otherBlocks = std::make_shared<BlockRecorder>();
  other->Subscribe(otherBlocks);
  ASSERT_TRUE(other->Start());
  ASSERT_TRUE(clock->BlockUntilWaiters(2));  // the shared lane and its watchdog

  int64_t pos = 0;
  auto feedBoth = [&] {
    Feed(480, pos);
    backend2->device->Feed(std::vector<float>(480, 0.5f), clock->Now(), pos);
    pos += 480;
  };
  feedBoth();  // first data of both
  feedBoth();
  clock->Advance(10ms);
  ASSERT_TRUE(blocking->gate.WaitInside());
  // The blocked step is found within 25 ms; the 10 ms steps of the test
  // clock make that 30 ms.
  for (int i = 0; i < 3; ++i) {
    feedBoth();
    qv::testing::WaitUntilOtherThreadsBlock();
    clock->Advance(10ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return !otherBlocks->Blocks().empty(); })) << "the other device delivers nothing";

  feedBoth();
  auto stopping = std::async(std::launch::async, [&] { other->Stop(); });
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "the stop waited for the blocked device";
  const Delivered d = CheckContiguous(otherBlocks->Blocks());
  EXPECT_EQ(d.frames, pos);  // the last step took what the ring held
  blocking->gate.Release();
}

TEST_F(ListenerTest, CaptureThreadEndingBeforeFirstDataIsReportedAsStall) {
  StartListener();
  backend->device->End(Error("The audio endpoint device has been unplugged"));
  EXPECT_EQ(stalls.load(), 1);
  EXPECT_EQ(log.Count("Capture of device Mic One ended: The audio endpoint device has been unplugged"), 1u);
  listener->Stop();
}

TEST_F(ListenerTest, StartAndStopRules) {
  Create();
  listener->Stop();  // never started: nothing happens
  listener.reset();
  StartListener();
  auto again = listener->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "device listener already running");
  listener->Stop();
  listener->Stop();
  EXPECT_TRUE(backend->device->Closed());

  backend->openError = Error("Access is denied.");
  Create();
  auto failed = listener->Start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to open device: Access is denied.");

  backend->openError.reset();
  backend->device = std::make_shared<FakeDevice>();
  backend->device->failStart = true;
  Create();
  failed = listener->Start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to start device: start refused");
  EXPECT_TRUE(backend->device->Closed());
}

TEST_F(ListenerTest, SlowOpenTimesOutAndTheLateDeviceIsClosed) {
  std::promise<void> gate;
  backend->openGate = gate.get_future().share();
  Create();
  auto start = std::async(std::launch::async, [&] { return listener->Start(); });
  ASSERT_TRUE(clock->BlockUntilWaiters(1));  // waiting for the open
  clock->Advance(2999ms);
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
  clock->Advance(1ms);
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready) << "watchdog";
  const Status st = start.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "timeout opening device dev-1");
  EXPECT_TRUE(listener->OpenPending());
  gate.set_value();
  ASSERT_TRUE(WaitUntil([&] { return !listener->OpenPending(); }));
  ASSERT_TRUE(WaitUntil([&] { return backend->device->Closed(); }));
  EXPECT_EQ(log.Count("TIMEOUT opening device 'Mic One' after 3s"), 1u);
}

}  // namespace
}  // namespace qv::recorder::multi_record
