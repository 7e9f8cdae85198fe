/*
 * Runs a DeviceDetector against a simulated audio engine and a fake clock, and checks admission,
 * retries, restarts and shutdown. A test adds endpoints and starts the detector, then steers it:
 * Poll moves the clock one tick, Deliver pushes the packet that makes a pending device active, and
 * engine faults, format changes and removals bring the trouble. Results are read from recorded
 * events, log text and the streams each endpoint has had. The detector works on other threads, so
 * a test waits for a visible effect before it moves the clock or asserts that something did not
 * happen.
 */
#include "recorder/multi_record/device_detector.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "recorder/multi_record/capture_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"
#include "testing/sim_audio/sim_engine.h"

namespace qv::recorder::multi_record {
namespace {

using namespace std::chrono_literals;
using platform::DataFlow;
using platform::EngineError;
using platform::kWaveFormatIeeeFloat;
using qv::testing::FakeClock;
using qv::testing::SimAudioEngine;
using qv::testing::SimEndpointSpec;
using qv::testing::SimOpenFault;
using qv::testing::SimOpenStep;
using qv::testing::SimStreamScript;
using testutil::EventRecorder;
using testutil::WaitUntil;

// Some expected log texts below spell out the ids of kLoop and kMicB in full, so a change to those
// constants must be made there too.
constexpr char kMicA[] = "{0.0.1.00000000}.mic-a";
constexpr char kMicB[] = "{0.0.1.00000000}.mic-b";
constexpr char kMicC[] = "{0.0.1.00000000}.mic-c";
constexpr char kLoop[] = "{0.0.0.00000000}.speakers";
constexpr char kHeadset[] = "{0.0.1.00000000}.headset";

// --- Admission rules ---------------------------------------------------------

TEST(DeviceDetectorRulesTest, AllowAndDenyLists) {
  struct Case {
    std::vector<std::string> allow, deny;
    std::string id;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{}, {}, "x", true},
      {{"x"}, {}, "x", true},
      {{"x"}, {}, "y", false},
      {{"x"}, {"x"}, "x", false},  // the deny list wins
      {{}, {"x"}, "x", false},
  };
  for (const auto& c : cases) {
    // The backend may be null here because the detector is never started: no poll runs, and the
    // rule needs only the lists and the arguments.
    DeviceDetector d(nullptr, c.allow, c.deny, {}, std::make_shared<FakeClock>());
    EXPECT_EQ(d.ShouldIncludeDevice(c.id, false, {}), c.admitted) << c.id;
  }
  // With both lists empty every id would be admitted, so each refusal below comes from the
  // argument alone: the blocked set in the first check, the suspended flag in the second.
  DeviceDetector d(nullptr, {}, {}, {}, std::make_shared<FakeClock>());
  EXPECT_FALSE(d.ShouldIncludeDevice("x", false, {"x"}));
  EXPECT_FALSE(d.ShouldIncludeDevice("system-audio-loopback", true, {}));
}

TEST(DeviceDetectorRulesTest, HeadsetBaseNames) {
  EXPECT_EQ(ExtractHFPBaseName("Headset (Qwimble Buds)"), "Qwimble Buds");
  EXPECT_EQ(ExtractHFPBaseName("Microphone (Qwimble Buds Hands-Free)"), "Qwimble Buds Hands-Free");
  // The text runs from the first "(" to the final ")", so inner brackets stay in: "(A) (B)" gives
  // "A) (B".
  EXPECT_EQ(ExtractHFPBaseName("Mic (A) (B)"), "A) (B");
  EXPECT_EQ(ExtractHFPBaseName("(Qwimble) Mic"), "");
  EXPECT_EQ(ExtractHFPBaseName("Mic (Qwimble"), "");
  // A "Headset (...)" name with nothing between the brackets gives the same empty text as a name
  // without a base name.
  EXPECT_EQ(ExtractHFPBaseName("Headset ()"), "");
}

TEST(DeviceDetectorRulesTest, OnlyHeadsetMicrophonesCountAsHandsFree) {
  // Fills in only the fields the rule depends on. The three refused "Headset" records below each
  // differ from the first accepted one in a single field: channels, rate or loopback.
  auto rec = [](std::string name, bool loop, int ch, int rate) {
    DeviceInfo d;
    d.Name = std::move(name);
    d.IsLoopback = loop;
    d.Channels = ch;
    d.SampleRate = rate;
    return d;
  };
  EXPECT_TRUE(IsHFPMicrophone(rec("Headset (Qwimble Buds)", false, 1, 16000)));
  EXPECT_TRUE(IsHFPMicrophone(rec("Microphone (Qwimble Hands-Free)", false, 1, 8000)));
  EXPECT_FALSE(IsHFPMicrophone(rec("Headset (Qwimble Buds)", false, 2, 16000)));
  EXPECT_FALSE(IsHFPMicrophone(rec("Headset (Qwimble Buds)", false, 1, 44100)));
  EXPECT_FALSE(IsHFPMicrophone(rec("Headset (Qwimble Buds)", true, 1, 16000)));
  // A plain USB microphone in the same format is not a headset.
  EXPECT_FALSE(IsHFPMicrophone(rec("Microphone (Desk USB Mic)", false, 1, 16000)));
}

// --- Scenarios on the simulated engine ---------------------------------------

class DetectorTest : public ::testing::Test {
 protected:
  // The backend is built over the fixture's engine, so faults and packets set on the engine reach
  // the detector. A test may wrap or replace the backend, but only before Start, which hands it to
  // the detector.
  void SetUp() override {
    backend = *platform::NewAudioBackendWithEngine(engine, clock);
  }
  // The order matters. Stop comes first so that no new open begins, then hanging opens are
  // released because whoever waits for them would otherwise never finish. Destroying the detector
  // waits for its own tasks, and the reaper is joined last for the opens that were handed to it.
  void TearDown() override {
    if (detector) detector->Stop();
    engine->ReleaseHangingOpens();
    detector.reset();
    // Opens left to the reaper finish (and log) while this test's log
    // capture still exists.
    EXPECT_TRUE(qv::Reaper().JoinAllFor(20s));
  }

  // The default rate of 48000 Hz keeps a microphone out of the hands-free rule whatever its name;
  // the headset test passes 16000 to fall under it.
  void AddMic(const std::string& id, std::string name, int channels = 1, int rate = 48000) {
    engine->AddEndpoint(SimEndpointSpec{.id = id, .name = std::move(name),
                                        .format = platform::MixFormat::Make(kWaveFormatIeeeFloat, 32, channels, rate)});
    engine->SetStreamScript(id, SimStreamScript{.manual = true});  // packets only from the test
  }
  // A render endpoint is captured as system sound, which is the other kind for restarts:
  // microphones coming and going must leave it alone.
  void AddLoopback(const std::string& id, std::string name, int rate = 48000) {
    engine->AddEndpoint(SimEndpointSpec{.id = id, .name = std::move(name), .flow = DataFlow::kRender,
                                        .format = platform::MixFormat::Make(kWaveFormatIeeeFloat, 32, 2, rate)});
    engine->SetStreamScript(id, SimStreamScript{.manual = true});
  }

  void Start(std::vector<std::string> allow = {}, std::vector<std::string> deny = {}) {
    // Subscribing before Start means that no event of the immediate first poll is missed. The
    // recorder is the one held in `events` at this moment, so a test that swaps it must do so
    // before calling Start.
    detector = NewDeviceDetectorWithBackend(backend, allow, deny, {clock->Now(), clock->Monotonic()}, clock);
    detector->SubscribeToEvents(events);
    ASSERT_TRUE(detector->Start());
    // The first poll runs at once; what it started settles before the test
    // moves the clock.
    ASSERT_TRUE(WaitUntil([&] { return detector->PollsDone() >= 1; })) << "watchdog: no first poll";
    qv::testing::WaitUntilOtherThreadsBlock();
  }

  // One poll; returns once the poll task waits for its next tick.
  // Moves fake time on once every other thread has done what it can without
  // it, so that a worker slow to get the CPU is never overtaken by a deadline
  // it would have met.
  void Advance(Duration d) {
    qv::testing::WaitUntilOtherThreadsBlock();
    clock->Advance(d);
  }

  void Poll() {
    // The count is read before the clock moves, so a poll that ends during the advance still
    // counts. A finished poll does not mean finished opens or stops: these run in tasks of their
    // own, and callers wait for their effects separately. As Start has already seen one poll
    // through, the first Poll in a test is at least the detector's second.
    const uint64_t before = detector->PollsDone();
    Advance(100ms);
    ASSERT_TRUE(WaitUntil([&] { return detector->PollsDone() > before; })) << "watchdog: poll did not finish";
  }

  // Delivers a first packet on the endpoint's n-th stream (1-based).
  void Deliver(const std::string& id, size_t n = 1) {
    // The number n counts every stream the endpoint has had, stopped ones included: after one
    // restart the live stream is number 2. Opens that failed before giving a stream do not count.
    auto stream = engine->WaitForStream(id, n);
    ASSERT_TRUE(stream) << "watchdog: no stream " << n << " on " << id;
    ASSERT_TRUE(WaitUntil([&] { return stream->Started(); }));
    stream->PushSignal(480, 0);
  }

  // An empty result means that the device is not in the detector's table at all, while a pending
  // device gives a value. EXPECT_FALSE on the result therefore checks absence, not inactivity.
  std::optional<DeviceState> StateOf(const std::string& id) {
    for (auto& d : detector->GetDevices()) {
      if (d.DeviceID == id) return d.State;
    }
    return std::nullopt;
  }

  // Declaration order matters: the engine's initializer uses the clock, and members are destroyed
  // in reverse, so the detector goes first and the log capture last.
  qv::testing::LogCapture log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SimAudioEngine> engine = std::make_shared<SimAudioEngine>(clock);
  std::shared_ptr<platform::AudioBackend> backend;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::unique_ptr<DeviceDetector> detector;
};

TEST_F(DetectorTest, DeviceBecomesActiveOnFirstDataAndAllowListFilters) {
  AddMic(kMicA, "Mic A");
  AddMic(kMicB, "Mic B");
  Start({kMicA});
  Poll();
  ASSERT_TRUE(WaitUntil([&] { return engine->WaitForStream(kMicA).has_value(); }));
  // The endpoint's script is manual, so no packet arrives by itself and the device stays pending
  // for as long as the test likes.
  EXPECT_EQ(StateOf(kMicA), DeviceState::Pending);
  EXPECT_FALSE(StateOf(kMicB));
  ASSERT_TRUE(detector->GetListener(kMicA));
  Deliver(kMicA);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  EXPECT_EQ(StateOf(kMicA), DeviceState::Active);
  EXPECT_EQ(log.Count("Device 'Mic A' became ACTIVE (new device)"), 1u);
  EXPECT_EQ(engine->Streams(kMicB).size(), 0u);
  // A poll in which nothing changed logs nothing of the detector's.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("No related microphones to restart (skipped=0") == 1; }));
  // The restart pass can still be running when the added event arrives. Waiting for its closing
  // log line first keeps a late line from landing after this clear and being counted below.
  log.Clear();
  Poll();
  EXPECT_EQ(log.Count("[multi_record.DeviceDetector]"), 0u);
}

TEST_F(DetectorTest, RefusedOpensBlockTheDeviceForLife) {
  struct Case {
    EngineError error;
    const char* reason;
  };
  for (const Case& c : {Case{SimAudioEngine::AccessDenied(), "ACCESS_DENIED"},
                        Case{SimAudioEngine::DeviceInUse(), "EXCLUSIVE_MODE"}}) {
    SCOPED_TRACE(c.reason);
    log.Clear();
    // A block lasts for the detector's life and events pile up in the recorder, so each case gets
    // its own recorder, engine, backend and detector.
    events = std::make_shared<EventRecorder>();
    engine = std::make_shared<SimAudioEngine>(clock);
    backend = *platform::NewAudioBackendWithEngine(engine, clock);
    AddMic(kMicA, "Mic A");
    engine->AddOpenFault(kMicA, SimOpenFault{.step = SimOpenStep::kInitialize, .error = c.error});
    Start();
    Poll();
    ASSERT_TRUE(events->WaitFor(std::string("error:") + kMicA + ":" + c.reason));
    EXPECT_EQ(log.Count(std::string("Device 'Mic A' blocked due to ") + c.reason), 1u);
    // Twenty polls make 2 s of fake time, past the 1 s after which another kind of open failure
    // would be retried. One "Opening" line after that shows a block and not a long wait.
    for (int i = 0; i < 20; ++i) Poll();
    EXPECT_EQ(log.Count("Opening device 'Mic A'"), 1u);
    EXPECT_EQ(events->Events().size(), 1u);
    // The detector must be gone before the next round replaces the engine and the recorder it
    // works with.
    detector->Stop();
    detector.reset();
  }
}

TEST_F(DetectorTest, OtherOpenFailuresAreRetriedWithBackOffAndReportedOnce) {
  AddMic(kMicA, "Mic A");
  // The fault has no count, so it meets each open until the test clears it.
  engine->AddOpenFault(kMicA, SimOpenFault{.step = SimOpenStep::kInitialize, .error = SimAudioEngine::Other()});
  Start();
  // Attempts at once, then 1 s, 2 s and 4 s after each failure.
  std::vector<int> attemptPolls;
  // The poll inside Start makes the first attempt at 0 s, which the loop notices after its own
  // poll 1. The next attempts fall due at 1 s, 1+2 = 3 s and 3+4 = 7 s, that is at polls 10, 30
  // and 70. The fifth would come at 7+8 = 15 s, beyond the 80 polls run here.
  for (int poll = 1; poll <= 80; ++poll) {
    Poll();
    const auto attempts = log.Count("Poll: active=1, new=1");
    if (attempts > static_cast<int>(attemptPolls.size())) {
      attemptPolls.push_back(poll);
      // The back-off counts from the failure, so the failure must be recorded before the clock
      // moves again; otherwise the later attempts would slip to later polls.
      ASSERT_TRUE(WaitUntil([&] { return log.Count("ERROR starting listener for Mic A") == attempts; }));
    }
  }
  EXPECT_EQ(attemptPolls, (std::vector<int>{1, 10, 30, 70}));
  EXPECT_EQ(events->Events(), std::vector<std::string>{std::string("error:") + kMicA + ":OTHER"});
  // A successful open ends the streak.
  engine->ClearOpenFaults(kMicA);
  // The wait after the fourth failure ends at 15 s and the loop starts at 8 s, so about 70 polls
  // are needed and 80 are enough. The zero time-out only looks for the stream and costs no real
  // time.
  for (int i = 0; i < 80 && !engine->WaitForStream(kMicA, 1, 0ms); ++i) Poll();
  Deliver(kMicA);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
}

TEST_F(DetectorTest, HandsFreeMicrophoneHiddenUntilAnotherProgramUsesTheHeadset) {
  AddMic(kHeadset, "Headset (Qwimble Buds)", 1, 16000);
  Start();
  Poll();
  Poll();
  // Several polls have found the microphone hidden by now, yet the line appears once: it is logged
  // when the visibility changes, not on each poll.
  EXPECT_EQ(log.Count("HFP mic 'Headset (Qwimble Buds)' hidden (no external app using headset 'Qwimble Buds')"),
            1u);
  EXPECT_FALSE(StateOf(kHeadset));
  engine->SetSessions(kHeadset, {{.pid = 1, .active = true}});
  Poll();
  EXPECT_EQ(log.Count("HFP mic 'Headset (Qwimble Buds)' now visible (external app using headset 'Qwimble Buds')"),
            1u);
  Deliver(kHeadset);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kHeadset));
  // Without a session of another program the headset's microphone is no longer admitted. The
  // device is still plugged in, but it is taken out like one that left, with a removed event
  // because it was active.
  engine->SetSessions(kHeadset, {});
  Poll();
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kHeadset));
  EXPECT_FALSE(StateOf(kHeadset));
}

TEST_F(DetectorTest, NewDeviceRestartsActiveDevicesOfItsKindOneLevelDeep) {
  // Mic B and the speakers are in the first listing, so neither is restarted for the other. Mic C
  // then restarts B, and Mic A restarts both B and C. B thus ends on its third stream, C on its
  // second, and A and the speakers stay on their first.
  AddMic(kMicB, "Mic B");
  AddLoopback(kLoop, "Speakers");
  Start();
  Poll();
  Deliver(kMicB);
  Deliver(kLoop);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicB));
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kLoop));
  AddMic(kMicC, "Mic C");
  Poll();
  Deliver(kMicC);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicC));
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicB));  // C's arrival restarts B
  Deliver(kMicB, 2);
  // The recorder keeps all events of the test, so the wait names the occurrence it needs: the
  // first "added" for B is already there and would satisfy a plain wait at once.
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicB, 2));

  AddMic(kMicA, "Mic A");
  Poll();
  Deliver(kMicA);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicB, 2));
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicC));
  Deliver(kMicB, 3);
  Deliver(kMicC, 2);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicB, 3));
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicC, 2));
  // B was restarted for C and for A, C only for A. The "no cascade" text shows that their first
  // data after the restart was not taken for that of a new device, which would have set off
  // further restarts without end.
  EXPECT_EQ(log.Count("Device 'Mic B' became ACTIVE (after restart, no cascade)"), 2u);
  EXPECT_EQ(log.Count("Device 'Mic C' became ACTIVE (after restart, no cascade)"), 1u);
  EXPECT_EQ(events->Count(std::string("removed:") + kLoop), 0u);
  EXPECT_EQ(engine->Streams(kLoop).size(), 1u);
  // No second level: the restarted devices restarted nothing.
  EXPECT_EQ(engine->Streams(kMicA).size(), 1u);
}

TEST_F(DetectorTest, FormatChangeReopensTheDevice) {
  AddLoopback(kLoop, "Speakers", 44100);
  Start();
  Poll();
  Deliver(kLoop);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kLoop));
  engine->SetFormat(kLoop, platform::MixFormat::Make(kWaveFormatIeeeFloat, 32, 2, 48000), false);
  // The poll compares the listed format with the one on record. A new rate is enough to count as a
  // change, even though the channels stay at 2.
  Poll();
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kLoop));
  EXPECT_EQ(log.Count("Device params changed: 'Speakers' (ID={0.0.0.00000000}.speakers) rate: 44100->48000, "
                             "channels: 2->2"),
            1u);
  Deliver(kLoop, 2);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kLoop, 2));
  ASSERT_TRUE(StateOf(kLoop));
  // The new listener must carry the new rate; a reopen with the old record would still give an
  // added event but leave 44100 here.
  EXPECT_EQ(detector->GetListener(kLoop)->Info().SampleRate, 48000);
}

TEST_F(DetectorTest, StallLoopReopensAfterHalfASecondAndRecovers) {
  AddMic(kMicA, "Mic A");
  Start();
  Poll();
  auto stream = engine->WaitForStream(kMicA);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(WaitUntil([&] { return stream->Started(); }));
  // This packet covers frames 1000 to 1479, so the next one at 1480 follows on without a gap. The
  // third, at frame 10, lies before everything delivered so far and makes the listener report a
  // stall.
  stream->PushSignal(480, 1000);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  stream->PushSignal(480, 1480);  // normal mode
  stream->PushSignal(480, 10);    // before the first frame: the position went backwards
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicA));
  EXPECT_EQ(log.Count("Device 'Mic A' STALLED - entering stall loop"), 1u);
  // The poll ticker and the re-creation wait.
  ASSERT_TRUE(WaitUntil([&] { return clock->Waiters() == 2; }));
  // Both waits are known to be in place, so the 500 ms run from here. At 499 ms there must still
  // be one stream, although polls have fallen due meanwhile: a poll may not reopen a device that
  // is waiting for its re-creation. The last millisecond brings the second stream.
  Advance(499ms);
  ASSERT_TRUE(clock->BlockUntilWaiters(2));
  EXPECT_EQ(engine->Streams(kMicA).size(), 1u);
  Advance(1ms);
  Deliver(kMicA, 2);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA, 2));
  EXPECT_EQ(log.Count("Device 'Mic A' RECOVERED from stall"), 1u);
}

TEST_F(DetectorTest, DeviceThatKeepsDyingAfterEachOpenIsReopenedWithBackOffAndReportedOnce) {
  AddMic(kMicA, "Mic A");
  Start();
  Poll();
  // Kills the capture of the n-th stream once it runs, then waits until the
  // stall is handled (only the poll and the re-creation wait on the clock).
  auto kill = [&](size_t n) {
    auto stream = engine->WaitForStream(kMicA, n);
    ASSERT_TRUE(stream) << "watchdog: no stream " << n;
    ASSERT_TRUE(WaitUntil([&] { return stream->Started(); }));
    stream->PushError(qv::testing::SimCaptureStep::kGetNextPacketSize, platform::kAudclntEDeviceInvalidated);
    ASSERT_TRUE(WaitUntil([&] { return engine->LiveStreams(kMicA) == 0 && clock->Waiters() == 2; }));
  };
  // Delay before each reopening: 500 ms, then 1 s, 2 s, 4 s.
  const std::vector<Duration> delays = {500ms, 1s, 2s, 4s};
  // Round i kills stream i+1, finds no new stream 1 ms before the delay is over and stream i+2
  // once it is. The fourth round leaves stream 5 open, and that is the one that gets data
  // afterwards.
  for (size_t i = 0; i < delays.size(); ++i) {
    kill(i + 1);
    Advance(delays[i] - 1ms);
    ASSERT_TRUE(clock->BlockUntilWaiters(2));
    EXPECT_EQ(engine->Streams(kMicA).size(), i + 1) << "reopened early, round " << i;
    Advance(1ms);
    ASSERT_TRUE(engine->WaitForStream(kMicA, i + 2)) << "not reopened, round " << i;
  }
  EXPECT_EQ(log.Count("Device 'Mic A' STALLED - entering stall loop"), 1u);
  EXPECT_EQ(log.Count("Device 'Mic A' stalled again after reopening, retrying in 1s"), 1u);
  // The device never became active, so its stalls raise no removed event; the single error stands
  // for the whole streak.
  EXPECT_EQ(events->Events(), std::vector<std::string>{std::string("error:") + kMicA + ":OTHER"});
  // Data ends the streak.
  Deliver(kMicA, 5);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
}

TEST_F(DetectorTest, DeviceWhoseCaptureEndsBeforeFirstDataIsReopenedAndStillCountsAsNew) {
  AddMic(kMicB, "Mic B");
  Start();
  Poll();
  Deliver(kMicB);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicB));
  // A second of audio keeps Mic B from running dry while the test waits.
  engine->WaitForStream(kMicB)->PushSignal(48000, 480);
  AddMic(kMicA, "Mic A");
  Poll();
  auto stream = engine->WaitForStream(kMicA);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(WaitUntil([&] { return stream->Started(); }));
  // The device is unplugged and plugged back before its first packet.
  stream->PushError(qv::testing::SimCaptureStep::kGetNextPacketSize, platform::kAudclntEDeviceInvalidated);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Device 'Mic A' STALLED - entering stall loop") == 1; }));
  // Half a second later the device is opened again (the re-creation may
  // begin its wait only after the first advance).
  Advance(500ms);
  // If the re-creation began its wait only after the advance, its 500 ms are still to run, and
  // five polls of 100 ms cover them. Each check gives the worker 50 ms to open the stream before
  // time moves on.
  for (int i = 0; i < 5 && !engine->WaitForStream(kMicA, 2, 50ms); ++i) Poll();
  Deliver(kMicA, 2);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  // Having had no data before the stall, the device has nothing to recover from. It must count as
  // new, or the active microphone would not be restarted for it.
  EXPECT_EQ(log.Count("Device 'Mic A' became ACTIVE (new device)"), 1u);
  EXPECT_EQ(log.Count("Device 'Mic A' RECOVERED from stall"), 0u);
  // As a new device it restarts the active microphone.
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicB));
  EXPECT_EQ(log.Count("Restarting 1 related microphones after device change"), 1u);
  EXPECT_EQ(log.Count("Device 'Mic B' STALLED"), 0u);
  EXPECT_EQ(events->Count(std::string("removed:") + kMicA), 0u);
}

// Devices listed together when capture starts open at the same moment: the
// first data of one restarts none of the others. A device that comes later
// still restarts them all.
TEST_F(DetectorTest, DevicesFoundTogetherAtStartAreNotRestartedForEachOther) {
  AddMic(kMicA, "Mic A");
  AddMic(kMicB, "Mic B");
  AddLoopback(kLoop, "Speakers");
  Start();
  Poll();
  Deliver(kMicA);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  Deliver(kMicB);
  Deliver(kLoop);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicB));
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kLoop));
  // This line shows that B's restart pass has run and skipped A. Without waiting for it, the
  // checks that nothing was restarted could pass simply because they came too early.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Not restarting 'Mic A': found together with") == 1; }));
  EXPECT_EQ(events->Count(std::string("removed:") + kMicA), 0u);
  EXPECT_EQ(engine->Streams(kMicA).size(), 1u);
  EXPECT_EQ(engine->Streams(kMicB).size(), 1u);

  // The exemption covers only devices from the first listing. Mic C comes later, so its first data
  // restarts both microphones, but not the speakers.
  AddMic(kMicC, "Mic C");
  Poll();
  Deliver(kMicC);
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicA));
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicB));
  EXPECT_EQ(events->Count(std::string("removed:") + kLoop), 0u);
}

TEST_F(DetectorTest, ActiveDeviceUnpluggedWhileCapturingRestartsItsKindWhenThePollSeesItGone) {
  AddMic(kMicA, "Mic A");
  Start();
  Poll();
  Deliver(kMicA);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  ASSERT_TRUE(WaitUntil([&] { return log.Count("No related microphones to restart (skipped=0") == 1; }));
  AddMic(kMicB, "Mic B");
  Poll();
  Deliver(kMicB);
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicA));  // B's arrival restarts A
  Deliver(kMicA, 2);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA, 2));
  // B's arrival has already logged a restart of one microphone with the same text. Clearing it
  // makes the count below stand for A's departure alone.
  log.Clear();
  // Mic A is unplugged: its capture ends (a stall) before the poll lists it gone.
  engine->WaitForStream(kMicA, 2)->PushError(qv::testing::SimCaptureStep::kGetNextPacketSize,
                                              platform::kAudclntEDeviceInvalidated);
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicA, 2));
  // The stall is fully handled before the endpoint goes, so the poll finds A missing when it is no
  // longer active. The detector has to remember that A was active when it stalled, or B would not
  // be restarted.
  engine->RemoveEndpoint(kMicA);
  Poll();
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicB));
  EXPECT_EQ(log.Count("Restarting 1 related microphones after device change"), 1u);
  // The two removals come from B's arrival and from the stall. The poll that finds A gone must not
  // announce a third.
  EXPECT_EQ(events->Count(std::string("removed:") + kMicA), 2u);
}

TEST_F(DetectorTest, DeviceUnpluggedDuringItsRestartComesBackAsANewDevice) {
  AddMic(kMicA, "Mic A");
  Start();
  Poll();
  Deliver(kMicA);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  AddMic(kMicB, "Mic B");
  Poll();
  Deliver(kMicB);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicB));
  // B's arrival restarts A; A is unplugged before its new listener delivers.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Listener restarted for 'Mic A' - PENDING") == 1; }));
  // A is on its second stream and still pending after the restart. Its removal must also drop the
  // mark of that restart; if the mark stayed, the replugged device would pass as restarted and
  // restart nothing.
  engine->RemoveEndpoint(kMicA);
  Poll();
  // The poll has to take A out completely before it is plugged in again, or the detector would see
  // the same device still present.
  ASSERT_TRUE(WaitUntil([&] { return !StateOf(kMicA) && !detector->GetListener(kMicA); }));
  // Plugged in again, its first data is that of a new device: announced, and
  // the other active microphone restarted.
  AddMic(kMicA, "Mic A");
  for (int i = 0; i < 5 && log.Count("Device ADDED as PENDING: 'Mic A'") < 2; ++i) Poll();
  // Stream 1 was the original, stream 2 the restart cut short, and stream 3 belongs to the
  // replugged device.
  Deliver(kMicA, 3);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA, 2));
  EXPECT_EQ(log.Count("Device 'Mic A' became ACTIVE (new device)"), 2u);
  EXPECT_EQ(log.Count("Device 'Mic A' became ACTIVE (after restart, no cascade)"), 0u);
  EXPECT_TRUE(events->WaitFor(std::string("removed:") + kMicB));
}

TEST_F(DetectorTest, FailedReopenAfterStallLetsTheNextPollAddTheDeviceAnew) {
  AddMic(kMicA, "Mic A");
  Start();
  Poll();
  auto stream = engine->WaitForStream(kMicA);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(WaitUntil([&] { return stream->Started(); }));
  stream->PushSignal(480, 1000);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  // The fault is set while the first stream runs and applies once, so it hits the re-creation
  // after the stall and spares the open that follows.
  engine->AddOpenFault(kMicA, SimOpenFault{.step = SimOpenStep::kInitialize, .error = SimAudioEngine::Other(), .times = 1});
  stream->PushSignal(480, 1480);
  stream->PushSignal(480, 10);
  ASSERT_TRUE(events->WaitFor(std::string("removed:") + kMicA));
  ASSERT_TRUE(WaitUntil([&] { return clock->Waiters() == 2; }));
  Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("ERROR recreating listener for Mic A") == 1; }));
  // Dropped from the table, the device is added anew by a poll (the one due
  // with the same advance, or the next).
  for (int i = 0; i < 3 && log.Count("Device ADDED as PENDING: 'Mic A'") < 2; ++i) Poll();
  // The failed reopen gave no stream, so the device that the poll adds anew delivers on stream 2.
  Deliver(kMicA, 2);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA, 2));
  EXPECT_EQ(log.Count("Device ADDED as PENDING: 'Mic A'"), 2u);
}

TEST_F(DetectorTest, StopDuringASlowOpenLeavesNothingOpen) {
  AddMic(kMicA, "Mic A");
  engine->AddOpenFault(kMicA, SimOpenFault{.step = SimOpenStep::kStart, .delay = 1s, .times = 1});
  Start();
  Poll();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Opening device 'Mic A'") == 1; }));
  // The open is held up by a delay on the fake clock, which only this thread moves. Stop must
  // therefore return without waiting for the open, or the test would hang here.
  detector->Stop();
  Advance(1s);
  detector.reset();  // waits for the worker
  // The open, left to the reaper, closes its device once it returns.
  ASSERT_TRUE(WaitUntil([&] { return engine->LiveStreams(kMicA) == 0; }));
  EXPECT_TRUE(events->Events().empty());
  // An open cut short by Stop is not a failure: it raises no event and logs no error.
  EXPECT_EQ(log.Count("ERROR starting listener"), 0u);
}

TEST_F(DetectorTest, TimedOutOpenIsNeverDoubledAndItsLateDeviceIsClosed) {
  AddMic(kMicA, "Mic A");
  engine->AddOpenFault(kMicA, SimOpenFault{.step = SimOpenStep::kInitialize, .hang = true, .times = 1});
  Start();
  Poll();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Opening device 'Mic A'") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return clock->Waiters() == 2; }));  // the poll and the open's 3 s limit
  ASSERT_TRUE(WaitUntil([&] { return engine->HangingOpens() == 1; }));
  Advance(3s);
  ASSERT_TRUE(events->WaitFor(std::string("error:") + kMicA + ":OTHER"));
  EXPECT_EQ(log.Count("ERROR starting listener for Mic A: timeout opening device " + std::string(kMicA)), 1u);
  // Well past the 1 s back-off, the first open is still running: no second one.
  for (int i = 0; i < 30; ++i) Poll();
  EXPECT_EQ(log.Count("Opening device 'Mic A'"), 1u);
  engine->ReleaseHangingOpens();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("opened after the time-out, closing it") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return engine->LiveStreams(kMicA) == 0; }));
  // Once it has finished, the device is opened again.
  for (int i = 0; i < 5 && log.Count("Opening device 'Mic A'") < 2; ++i) Poll();
  Deliver(kMicA, 2);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  EXPECT_EQ(events->Events().size(), 2u);
}

TEST_F(DetectorTest, RemovingAPendingDeviceRaisesNothing) {
  AddMic(kMicA, "Mic A");
  AddMic(kMicB, "Mic B");
  Start();
  Poll();
  Deliver(kMicA);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  // Waiting until the listener runs makes sure that the removal meets an opened device without
  // data, not an open still in progress.
  ASSERT_TRUE(WaitUntil([&] {
    auto l = detector->GetListener(kMicB);
    return l && l->Running();
  }));
  engine->RemoveEndpoint(kMicB);
  Poll();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Device REMOVED: ID={0.0.1.00000000}.mic-b (wasActive=false") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return !detector->GetListener(kMicB); }));
  EXPECT_EQ(events->Events(), std::vector<std::string>{std::string("added:") + kMicA});
  // A pending device that leaves has disturbed no one: without the active mark there is neither a
  // removed event nor a restart of Mic A.
  EXPECT_EQ(engine->Streams(kMicA).size(), 1u);  // nothing restarted
}

// A backend whose first opened device does not stop until the test opens
// the gate (its capture goes on meanwhile).
class GatedStopBackend final : public platform::AudioBackend {
 public:
  explicit GatedStopBackend(std::shared_ptr<platform::AudioBackend> inner) : inner_(std::move(inner)) {}
  Result<platform::MuteState> CheckMuteAll() override { return inner_->CheckMuteAll(); }
  Status Close() override { return inner_->Close(); }
  Result<std::vector<platform::DeviceInfo>> EnumerateDevices() override { return inner_->EnumerateDevices(); }
  bool HasExternalActiveSession(std::string_view b) override { return inner_->HasExternalActiveSession(b); }
  Result<std::shared_ptr<platform::PlatformDevice>> OpenDevice(std::string_view id, int r, int c) override {
    auto dev = inner_->OpenDevice(id, r, c);
    // The counter moves only when an open succeeds, because a failed one returns before it is
    // touched. The first opened device gets the gate and all later ones are handed through
    // unchanged.
    if (!dev || opened_++ > 0) return dev;
    return std::shared_ptr<platform::PlatformDevice>(std::make_shared<Gated>(*dev, gate, stopCalled_));
  }
  Status SetMuteAll(bool m) override { return inner_->SetMuteAll(m); }

  // To be set before the first open: each gated device takes its own copy, and waiting on a future
  // without a state is undefined.
  std::shared_future<void> gate;
  bool StopCalled() const { return stopCalled_->load(); }

 private:
  class Gated final : public platform::PlatformDevice {
   public:
    Gated(std::shared_ptr<platform::PlatformDevice> d, std::shared_future<void> g,
          std::shared_ptr<std::atomic<bool>> stopCalled)
        : d_(std::move(d)), g_(std::move(g)), stopCalled_(std::move(stopCalled)) {}
    Status Close() override { return d_->Close(); }
    platform::DeviceInfo GetInfo() override { return d_->GetInfo(); }
    Status Start(platform::AudioCallback cb, platform::CaptureEndCallback end) override {
      return d_->Start(std::move(cb), std::move(end));
    }
    Status Stop() override {
      // The flag is raised before the wait, so a test can tell that the detector is inside the
      // stop while the inner device still captures. It is shared by pointer so that a device may
      // outlive the backend.
      stopCalled_->store(true);
      g_.wait();
      return d_->Stop();
    }

   private:
    std::shared_ptr<platform::PlatformDevice> d_;
    std::shared_future<void> g_;
    std::shared_ptr<std::atomic<bool>> stopCalled_;
  };
  std::shared_ptr<platform::AudioBackend> inner_;
  std::atomic<int> opened_{0};
  std::shared_ptr<std::atomic<bool>> stopCalled_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(DetectorTest, FirstDataOfAReplacedListenerIsIgnored) {
  AddMic(kMicA, "Mic A");
  // If an assertion ends the test early, destroying the promise makes the future ready with an
  // error. The blocked stop then goes on, and TearDown does not hang.
  std::promise<void> gate;
  auto gated = std::make_shared<GatedStopBackend>(backend);
  gated->gate = gate.get_future().share();
  backend = gated;
  Start();
  Poll();
  auto first = engine->WaitForStream(kMicA);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return first->Started(); }));
  // A format change replaces the pending listener; while its device is
  // being stopped (the device's lock held) it still delivers its first data.
  engine->SetFormat(kMicA, platform::MixFormat::Make(kWaveFormatIeeeFloat, 32, 1, 44100), false);
  // The poll finishes although the stop is blocked, because the format change is handled in a task
  // of its own that holds only this device's lock.
  Poll();
  ASSERT_TRUE(WaitUntil([&] { return gated->StopCalled(); }));
  first->PushSignal(480, 0);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("] Device 'Mic A' first data") == 1; }));
  // The old listener has logged its first data by now, while its device's lock is held. Once the
  // gate opens, its report meets a device with a new listener and must be dropped, since it says
  // nothing about the new format.
  gate.set_value();
  auto second = engine->WaitForStream(kMicA, 2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Listener restarted for 'Mic A' with new params") == 1; }));
  // The replaced listener's report does not make the device active.
  for (int i = 0; i < 3; ++i) Poll();
  EXPECT_TRUE(events->Events().empty()) << log.Text();
  EXPECT_EQ(StateOf(kMicA), DeviceState::Pending);
  ASSERT_TRUE(WaitUntil([&] { return second->Started(); }));
  second->PushSignal(480, 0);
  ASSERT_TRUE(events->WaitFor(std::string("added:") + kMicA));
  EXPECT_EQ(events->Events().size(), 1u);
}

// A backend whose listing crashes once.
class CrashingBackend final : public platform::AudioBackend {
 public:
  explicit CrashingBackend(std::shared_ptr<platform::AudioBackend> inner) : inner_(std::move(inner)) {}
  Result<platform::MuteState> CheckMuteAll() override { return inner_->CheckMuteAll(); }
  Status Close() override { return inner_->Close(); }
  Result<std::vector<platform::DeviceInfo>> EnumerateDevices() override {
    // The exchange returns the previous value, so only the first listing throws, and later calls
    // go to the real backend.
    if (!crashed_.exchange(true)) throw std::runtime_error("listing broke");
    return inner_->EnumerateDevices();
  }
  bool HasExternalActiveSession(std::string_view b) override { return inner_->HasExternalActiveSession(b); }
  Result<std::shared_ptr<platform::PlatformDevice>> OpenDevice(std::string_view id, int r, int c) override {
    return inner_->OpenDevice(id, r, c);
  }
  Status SetMuteAll(bool m) override { return inner_->SetMuteAll(m); }

 private:
  std::shared_ptr<platform::AudioBackend> inner_;
  std::atomic<bool> crashed_{false};
};

TEST_F(DetectorTest, CrashInOnePollIsLoggedAndPollingGoesOn) {
  AddMic(kMicA, "Mic A");
  backend = std::make_shared<CrashingBackend>(backend);
  // The crash hits the immediate poll. Start still gets past its wait because crashed polls are
  // counted as done.
  Start();
  Poll();
  EXPECT_EQ(log.Count("[PANIC] multi_record.DeviceDetector pollLoop: listing broke"), 1u);
  Poll();
  // A stream proves that a later poll listed the device and opened it, so the exception ended
  // neither the poll task nor the detector.
  ASSERT_TRUE(engine->WaitForStream(kMicA));
}

}  // namespace
}  // namespace qv::recorder::multi_record
