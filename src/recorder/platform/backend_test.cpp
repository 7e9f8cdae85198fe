/*
 * Drives the capture backend over a simulated engine and a fake clock, and checks the data that
 * reaches the callbacks, the log lines and the engine's own record of its streams. A capture test
 * adds an endpoint, opens and starts a stream, pushes packets or errors into the engine's side of
 * it, and waits on a Received that the capture thread fills. CaptureTest runs its cases twice,
 * once on the backend's own thread and once with a ThreadStepper, which has to be handed over
 * before a stream starts. A packet is released only after its callback returns, so tests close the
 * stream before they count releases. The rule tests and the CaptureEvent tests at the end need no
 * backend.
 */
#include "recorder/platform/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "recorder/platform/test_log.h"
#include "testing/clock/fake_clock.h"
#include "testing/sim_audio/sim_engine.h"

namespace qv::recorder::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qv::testing::FakeClock;
using qv::testing::SimAudioEngine;
using qv::testing::SimCaptureStep;
using qv::testing::SimEndpointSpec;
using qv::testing::SimOpenFault;
using qv::testing::SimOpenStep;
using qv::testing::SimPacket;
using qv::testing::SimSession;
using qv::testing::SimStreamScript;

// Upper bound of the waits in Received. They return as soon as their condition holds, so the
// length costs time only when a test fails.
constexpr auto kWait = std::chrono::seconds(10);

const std::string kMicId = "{0.0.1.00000000}.mic-a";
const std::string kSpeakersId = "{0.0.0.00000000}.speakers";

// The default format is 32-bit float stereo, 4 x 2 = 8 bytes a frame. Tests about conversion pass
// a format of their own.
SimEndpointSpec Mic(std::string id, std::string name, MixFormat format = MixFormat::Make(kWaveFormatIeeeFloat, 32, 2, 48000)) {
  return SimEndpointSpec{.id = std::move(id), .name = std::move(name), .flow = DataFlow::kCapture, .format = format};
}

// The render flow is what makes the backend offer the endpoint as a loopback source. Its format
// stays at the spec's default, which the listing test sees as 2 x 48000.
SimEndpointSpec Speakers(std::string id, std::string name) {
  return SimEndpointSpec{.id = std::move(id), .name = std::move(name), .flow = DataFlow::kRender};
}

// What a stream's callbacks received.
struct Received {
  struct Call {
    // A copy, since the span handed to the callback is valid only during the call.
    std::vector<float> samples;
    WallTime timestamp;
    int64_t position;
  };
  // Guards calls and ends, which the capture thread writes while the test thread waits on them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<std::string> ends;

  // The returned function holds a bare pointer to this object, so the Received must outlive the
  // capture it listens to.
  AudioCallback Callback() {
    return [this](std::span<const float> samples, WallTime ts, int64_t pos) {
      {
        std::lock_guard lock(mu);
        calls.push_back({{samples.begin(), samples.end()}, ts, pos});
      }
      // Notified after the lock is dropped, so the woken test thread does not run straight into a
      // held mutex.
      cv.notify_all();
    };
  }
  CaptureEndCallback OnEnd() {
    return [this](const Error& e) {
      {
        std::lock_guard lock(mu);
        ends.push_back(e.Message());
      }
      cv.notify_all();
    };
  }
  // Waits for at least n calls, counting those that arrived before the wait. Tests then read calls
  // without the lock, which is valid only while no further packet is on its way to this Received.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return calls.size() >= n; });
  }
  // Returns false on timeout, so a missing end report fails the test instead of hanging it.
  bool WaitEnd() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return !ends.empty(); });
  }
  // Takes the lock, so it can be used while the stream may still deliver.
  size_t CallCount() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Engine and backend share one clock that moves only when a test advances it, so packet times
    // can be compared with Now() for equality.
    clock_ = std::make_shared<FakeClock>();
    engine_ = std::make_shared<SimAudioEngine>(clock_);
    auto b = NewAudioBackendWithEngine(engine_, clock_);
    ASSERT_TRUE(b);
    backend_ = *b;
  }

  // Opens a microphone in manual mode and starts it.
  std::shared_ptr<PlatformDevice> OpenManual(const std::string& id, Received& rx) {
    // Set before the open so that the new stream runs under it: its packets then come from the
    // test's own pushes.
    engine_->SetStreamScript(id, SimStreamScript{.manual = true});
    auto dev = backend_->OpenDevice(id, 48000, 2);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has one to
    // return. Callers get null on failure and assert on that.
    EXPECT_TRUE(dev) << (dev ? "" : dev.error().Message());
    if (!dev) return nullptr;
    EXPECT_TRUE((*dev)->Start(rx.Callback(), rx.OnEnd()));
    return *dev;
  }

  // Lines about the stream and its errors, in order.
  std::vector<std::string> CaptureLines() {
    // Keeps the lines with these three prefixes, so tests can compare the whole list exactly
    // without other log output getting in.
    std::vector<std::string> out;
    for (const auto& l : log_.Lines()) {
      if (l.starts_with("[WASAPI]") || l.starts_with("[ERROR]") || l.starts_with("[PANIC]")) out.push_back(l);
    }
    return out;
  }

  // Declared first, so it is built before the backend and destroyed after it, and is still there
  // for lines logged during teardown.
  qv::testing::LogCapture log_{IsMachineDependentLine};
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<SimAudioEngine> engine_;
  std::shared_ptr<AudioBackend> backend_;
};

// The endpoints are added with the headsets between the two ordinary microphones, so the expected
// order shows grouping by kind, with the order of adding kept inside a group.
TEST_F(BackendTest, ListsMicrophonesThenLoopbackThenHeadsets) {
  engine_->AddEndpoint(Mic("{0.0.1.00000000}.a", "Mic A", MixFormat::Make(kWaveFormatPcm, 16, 1, 16000)));
  engine_->AddEndpoint(Mic("{0.0.1.00000000}.hs", "Headset (Buds)"));
  engine_->AddEndpoint(Mic("{0.0.1.00000000}.hf", "Hands-Free AG Audio"));
  engine_->AddEndpoint(Mic("{0.0.1.00000000}.b", "Mic B", MixFormat::Make(kWaveFormatPcm, 16, 1, 44100)));
  engine_->AddEndpoint(Speakers(kSpeakersId, "Speakers"));
  // A microphone whose mix format cannot be read is listed as 2 x 48000.
  engine_->AddOpenFault("{0.0.1.00000000}.b",
                        SimOpenFault{.step = SimOpenStep::kGetMixFormat, .error = SimAudioEngine::Other()});

  auto list = backend_->EnumerateDevices();
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& d : *list) names.push_back(d.Name);
  EXPECT_THAT(names, ElementsAre("Mic A", "Mic B", "Speakers", "Headset (Buds)", "Hands-Free AG Audio"));
  EXPECT_EQ((*list)[0], (DeviceInfo{"{0.0.1.00000000}.a", "Mic A", false, 1, 16000, "RUNNING"}));
  // Mic B was added as 1 x 44100, so 2 x 48000 can come only from the fallback.
  EXPECT_EQ((*list)[1].Channels, 2);
  EXPECT_EQ((*list)[1].SampleRate, 48000);
  EXPECT_EQ((*list)[2], (DeviceInfo{kSpeakersId, "Speakers", true, 2, 48000, "RUNNING"}));
}

// Each bad endpoint fails at a different step: reading the id, opening the property store, reading
// the name, or fetching the item itself. One failure costs one log line and one entry, and the
// rest of the list survives.
TEST_F(BackendTest, SkipsEndpointsThatCannotBeRead) {
  auto bad_id = Mic("{0.0.1.00000000}.x", "X");
  bad_id.id_error = SimAudioEngine::Other();
  auto bad_store = Mic("{0.0.1.00000000}.y", "Y");
  bad_store.store_error = SimAudioEngine::Other();
  auto bad_name = Mic("{0.0.1.00000000}.z", "Z");
  bad_name.name_error = SimAudioEngine::Other();
  engine_->AddEndpoint(bad_id);
  engine_->AddEndpoint(bad_store);
  engine_->AddEndpoint(bad_name);
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  engine_->AddEndpoint(Mic("{0.0.1.00000000}.gone", "Unreachable"));
  // The index counts from zero in the order of adding: X is 0, Y 1, Z 2, Mic A 3 and this one 4,
  // the number the log line reports.
  engine_->FailItem(DataFlow::kCapture, 4, SimAudioEngine::Other(kEOutOfMemory));

  auto list = backend_->EnumerateDevices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "Mic A");
  EXPECT_THAT(CaptureLines(),
              ElementsAre("[ERROR] Failed to get device ID: Unspecified error",
                          "[ERROR] Failed to open property store for device {0.0.1.00000000}.y: Unspecified error",
                          "[ERROR] Failed to get friendly name for device {0.0.1.00000000}.z: Unspecified error",
                          "[ERROR] Failed to get capture device at index 4: Not enough memory resources are "
                          "available to complete this operation."));
}

// A single unreadable endpoint is skipped, but when a whole flow cannot be enumerated or counted
// the call fails, so a caller never takes a partial list for a complete one.
TEST_F(BackendTest, FailsWhenAWholeClassCannotBeListed) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  engine_->AddEndpoint(Speakers(kSpeakersId, "Speakers"));

  engine_->FailEnumeration(DataFlow::kCapture, SimAudioEngine::Other());
  auto r = backend_->EnumerateDevices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to enumerate capture endpoints: Unspecified error");
  EXPECT_THAT(CaptureLines(), ElementsAre("[ERROR] Failed to enumerate capture endpoints: Unspecified error"));
  // Clears the fault. The capture side has to work again for the next call to get as far as the
  // render endpoints.
  engine_->FailEnumeration(DataFlow::kCapture, std::nullopt);

  // The microphones are readable here, and the failure on the render side alone still fails the
  // whole listing.
  engine_->FailCount(DataFlow::kRender, SimAudioEngine::Other());
  r = backend_->EnumerateDevices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to get render devices count: Unspecified error");
  engine_->FailCount(DataFlow::kRender, std::nullopt);

  engine_->FailCreateEnumerator(SimAudioEngine::Other(kAudclntEServiceNotRunning));
  r = backend_->EnumerateDevices();
  ASSERT_FALSE(r);
  // The system has no text for this code, so it appears in decimal: 2290679824 is 0x88890010.
  EXPECT_THAT(r.error().Message(), HasSubstr("failed to create device enumerator: error 2290679824"));
}

TEST_F(BackendTest, OpensInTheEndpointsOwnFormat) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  engine_->AddEndpoint(Speakers(kSpeakersId, "Speakers"));

  // Asks for 1 x 16000 on purpose: GetInfo must report the endpoint's 2 x 48000 and not the
  // request.
  auto mic = backend_->OpenDevice(kMicId, 16000, 1);
  ASSERT_TRUE(mic) << mic.error().Message();
  EXPECT_EQ((*mic)->GetInfo(), (DeviceInfo{kMicId, "Mic A", false, 2, 48000, "RUNNING"}));
  auto mic_stream = engine_->Streams(kMicId).at(0);
  EXPECT_EQ(mic_stream.InitFlags(), 0x40000u);
  // The duration counts units of 100 ns: 100000 x 100 ns = 10 ms.
  EXPECT_EQ(mic_stream.BufferDuration(), 100000);  // one 10 ms device period

  auto loop = backend_->OpenDevice(kSpeakersId, 48000, 2);
  ASSERT_TRUE(loop) << loop.error().Message();
  EXPECT_TRUE((*loop)->GetInfo().IsLoopback);
  // Loopback adds the bit 0x20000 to the 0x40000 that the microphone stream has.
  EXPECT_EQ(engine_->Streams(kSpeakersId).at(0).InitFlags(), 0x60000u);
}

// The engine does have a microphone, so the failure comes from the id matching nothing and not
// from an empty list.
TEST_F(BackendTest, OpenOfAnUnknownIdFails) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  auto r = backend_->OpenDevice("{0.0.1.00000000}.nope", 48000, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device not found: {0.0.1.00000000}.nope");
  EXPECT_THAT(CaptureLines(), ElementsAre("[ERROR] Device not found: {0.0.1.00000000}.nope"));
}

// Fails one step of the open per row. Whatever the steps before it acquired must be given back,
// which the count of live streams checks.
TEST_F(BackendTest, OpenFailuresCarryTheSystemTextsAndLeaveNothingOpen) {
  struct Case {
    SimOpenStep step;
    EngineError error;
    std::string want;
    // What the two classifiers must say about the error text. They work on the text alone, so the
    // wording of an open failure is part of the contract.
    bool access_denied;
    bool exclusive;
  };
  // The access-denied rows cover an English and a Russian system text. The device-in-use row has
  // no system text, so its decimal code is what marks it as an exclusive-mode error.
  const std::vector<Case> cases = {
      {SimOpenStep::kActivate, SimAudioEngine::AccessDenied(), "failed to activate audio client: Access is denied.",
       true, false},
      {SimOpenStep::kActivate, SimAudioEngine::AccessDeniedRussian(),
       "failed to activate audio client: Отказано в доступе.", true, false},
      {SimOpenStep::kInitialize, SimAudioEngine::DeviceInUse(),
       "failed to initialize audio client: error 2290679818: the system has no message text for this code", false,
       true},
      {SimOpenStep::kGetDevicePeriod, SimAudioEngine::Other(), "failed to get device period: Unspecified error",
       false, false},
      {SimOpenStep::kGetCaptureClient, SimAudioEngine::Other(), "failed to get capture client: Unspecified error",
       false, false},
      {SimOpenStep::kSetEventHandle, SimAudioEngine::Other(), "failed to set event handle: Unspecified error", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Adding an id again replaces the endpoint, so every row starts from the same single
    // microphone.
    engine_->AddEndpoint(Mic(kMicId, "Mic A"));
    // Leaves only this row's fault in place; one from an earlier row could fail the open at the
    // wrong step.
    engine_->ClearOpenFaults(kMicId);
    engine_->AddOpenFault(kMicId, SimOpenFault{.step = c.step, .error = c.error});
    auto r = backend_->OpenDevice(kMicId, 48000, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(IsAccessDeniedError(r.error()), c.access_denied);
    EXPECT_EQ(IsExclusiveModeError(r.error()), c.exclusive);
    EXPECT_EQ(engine_->LiveStreams(kMicId), 0);
  }
}

// A format without a converter is refused at the open, before a stream could deliver wrong
// samples. Neither classifier may claim the error, since it is no matter of permission or of
// exclusive use.
TEST_F(BackendTest, RefusesAFormatItCannotConvert) {
  engine_->AddEndpoint(Mic(kMicId, "Odd", MixFormat::Make(kWaveFormatPcm, 12, 1, 48000)));
  auto r = backend_->OpenDevice(kMicId, 48000, 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("unsupported mix format"));
  EXPECT_FALSE(IsAccessDeniedError(r.error()));
  EXPECT_FALSE(IsExclusiveModeError(r.error()));
}

// Runs capture passes every millisecond on a thread of its own, as the
// session's processing lane does every 10 ms.
class ThreadStepper final : public CaptureStepper {
 public:
  // The thread exists only once a pass has been added. It is joined here, before the mutex and the
  // list that its loop uses are destroyed.
  ~ThreadStepper() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // Starts the thread with the first pass. The new thread takes mu_ before it looks at the list,
  // so it cannot see a half-made change.
  void Add(CapturePass* pass) override {
    std::lock_guard lock(mu_);
    ++added;
    passes_.push_back(pass);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  // Takes the pass off the list first, so no new run of it can begin, and then waits out a run in
  // progress. After it returns the caller may destroy the pass.
  void Remove(CapturePass* pass) override {
    std::unique_lock lock(mu_);
    ++removed;
    std::erase(passes_, pass);
    // On the loop's own thread the call comes from inside a run. Waiting for that run to end would
    // then deadlock.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    done_.wait(lock, [&] { return running_ != pass; });
  }
  std::thread::id Thread() const { return thread_.get_id(); }
  // Counts of Add and Remove calls, by which a test sees that a backend registers one pass however
  // many streams it has.
  int added = 0;
  int removed = 0;

 private:
  void Loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::unique_lock lock(mu_);
      // Works on a copy, because the lock is dropped during a run and Add or Remove may change
      // passes_ meanwhile.
      const std::vector<CapturePass*> passes = passes_;
      for (CapturePass* p : passes) {
        // A pass removed earlier in this round is still in the copy. Running it would touch an
        // object its owner may already have destroyed.
        if (std::find(passes_.begin(), passes_.end(), p) == passes_.end()) continue;
        // Set under the same lock as the check above, so a concurrent Remove either erases the
        // pass before the check or sees it as running and waits.
        running_ = p;
        // Run is called without the lock: it may call Remove from inside, which locks mu_ itself,
        // and other threads must not be held up for a whole pass.
        lock.unlock();
        p->Run();
        lock.lock();
        // Cleared under the lock before the notify, so that a waiting Remove finds its condition
        // true when it wakes.
        running_ = nullptr;
        done_.notify_all();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<CapturePass*> passes_;
  // The pass whose Run is in progress, or null between runs. Guarded by mu_.
  CapturePass* running_ = nullptr;
  std::jthread thread_;
};

// The capture path both ways: on the backend's own capture thread (false),
// and stepped by a stepper in its place (true).
class CaptureTest : public BackendTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // First, because it creates the backend that the stepper is handed to.
    BackendTest::SetUp();
    if (GetParam()) {
      ASSERT_TRUE(backend_->SetCaptureStepper(stepper_));
    }
  }
  // Also made for the own-thread runs, where it is never given a pass and so starts no thread.
  std::shared_ptr<ThreadStepper> stepper_ = std::make_shared<ThreadStepper>();
};

// Names the two variants, so a failure shows which capture path it happened on.
INSTANTIATE_TEST_SUITE_P(Both, CaptureTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("Stepped") : std::string("OwnThread");
});

TEST_P(CaptureTest, DeliversConvertedPacketsWithPositionAndTime) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A", MixFormat::Make(kWaveFormatPcm, 16, 2, 48000)));
  Received rx;
  auto dev = OpenManual(kMicId, rx);
  ASSERT_TRUE(dev);
  auto stream = engine_->Streams(kMicId).at(0);
  SimPacket p;
  p.frames = 2;
  p.position = 96000;
  // Two stereo frames of 16-bit samples, low byte first: 0x8000 is -32768 and gives -1.0, 0x4000
  // is 16384 and gives 0.5, 0x7FFF gives 32767 / 32768, and 0 stays 0.
  p.data = {0x00, 0x80, 0x00, 0x40, 0xFF, 0x7F, 0x00, 0x00};
  stream.Push(p);
  ASSERT_TRUE(rx.WaitCalls(1));
  EXPECT_EQ(rx.calls[0].samples, (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f}));
  EXPECT_EQ(rx.calls[0].position, 96000);
  // Nothing advances the fake clock in this test, so the stamp has to equal the current time
  // exactly.
  EXPECT_EQ(rx.calls[0].timestamp, clock_->Now());
  // The callback wakes the test before the packet is released. Close waits for the read to finish,
  // which makes the count below final.
  EXPECT_TRUE(dev->Close());
  EXPECT_EQ(stream.PacketsReleased(), 1);
}

TEST_P(CaptureTest, EightBitPacketsAreConverted) {
  engine_->AddEndpoint(Mic(kMicId, "Old", MixFormat::Make(kWaveFormatPcm, 8, 1, 8000)));
  Received rx;
  auto dev = OpenManual(kMicId, rx);
  ASSERT_TRUE(dev);
  // 8-bit samples are unsigned around 0x80: (128 - 128) / 128 = 0, (0 - 128) / 128 = -1 and (192 -
  // 128) / 128 = 0.5.
  engine_->Streams(kMicId).at(0).Push(SimPacket{.data = {0x80, 0x00, 0xC0}, .frames = 3});
  ASSERT_TRUE(rx.WaitCalls(1));
  EXPECT_EQ(rx.calls[0].samples, (std::vector<float>{0.0f, -1.0f, 0.5f}));
}

TEST_P(CaptureTest, SilentPacketsAreDeliveredAsZeros) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A", MixFormat::Make(kWaveFormatIeeeFloat, 32, 2, 48000)));
  Received rx;
  auto dev = OpenManual(kMicId, rx);
  ASSERT_TRUE(dev);
  SimPacket p;
  p.frames = 480;
  p.flags = kBufferFlagsSilent;
  // 480 frames x 2 channels x 4 bytes. Read as floats these bytes would be huge numbers, so the
  // zeros expected below prove that the silent flag wins over the data.
  p.data.assign(480 * 8, 0x7F);  // garbage
  engine_->Streams(kMicId).at(0).Push(p);
  ASSERT_TRUE(rx.WaitCalls(1));
  EXPECT_EQ(rx.calls[0].samples, std::vector<float>(960, 0.0f));
}

// The packets of a stream are converted into one reused buffer: each is
// delivered whole and exact, with nothing of the one before it, whether it
// is shorter, longer again or flagged silent (its bytes then are not read).
TEST_P(CaptureTest, EveryPacketIsDeliveredExactlyThroughTheReusedBuffer) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A", MixFormat::Make(kWaveFormatPcm, 16, 2, 48000)));
  Received rx;
  auto dev = OpenManual(kMicId, rx);
  ASSERT_TRUE(dev);
  auto stream = engine_->Streams(kMicId).at(0);
  // Samples of value k / 32768 for k = first, first + 1, ...
  const auto ramp = [](uint32_t frames, int first) {
    SimPacket p;
    p.frames = frames;
    std::vector<float> want;
    for (uint32_t i = 0; i < frames * 2; ++i) {
      const auto v = static_cast<int16_t>(first + static_cast<int>(i));
      // The unsigned copy has the same bits, so the mask and the shift split a negative value
      // cleanly into its low and high byte.
      const auto u = static_cast<uint16_t>(v);
      p.data.push_back(static_cast<uint8_t>(u & 0xFF));
      p.data.push_back(static_cast<uint8_t>(u >> 8));
      // Dividing a 16-bit integer by a power of two is exact in a float, which is why the samples
      // can be compared for equality.
      want.push_back(static_cast<float>(v) / 32768.0f);
    }
    return std::pair{p, want};
  };
  // 480 stereo frames are 960 samples: this ramp runs from -400 to 559 and the last one from 7 to
  // 966. They differ at every index, so a sample left over from an earlier packet would show.
  auto [full, fullWant] = ramp(480, -400);
  auto [shorter, shorterWant] = ramp(3, 1000);
  // Keeps the non-zero bytes of the full packet, so a converter that ignored the flag would be
  // caught.
  auto silent = full;
  silent.flags = kBufferFlagsSilent;
  auto [again, againWant] = ramp(480, 7);
  const std::vector<std::pair<SimPacket, std::vector<float>>> sent = {
      {full, fullWant}, {shorter, shorterWant}, {silent, std::vector<float>(960, 0.0f)}, {again, againWant}};
  uint64_t position = 0;
  // The packet is a copy, so its position can be set without touching sent. The positions come to
  // 0, 480, 483 and 963.
  for (auto [packet, want] : sent) {
    packet.position = position;
    position += packet.frames;
    stream.Push(packet);
  }
  ASSERT_TRUE(rx.WaitCalls(sent.size()));
  // An exact count, as WaitCalls accepts more: no packet may be split or delivered twice.
  ASSERT_EQ(rx.CallCount(), sent.size());
  position = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rx.calls[i].samples, sent[i].second);
    EXPECT_EQ(rx.calls[i].position, static_cast<int64_t>(position));
    position += sent[i].first.frames;
  }
}

TEST_P(CaptureTest, LogsBufferFlagChanges) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  Received rx;
  auto dev = OpenManual(kMicId, rx);
  ASSERT_TRUE(dev);
  auto stream = engine_->Streams(kMicId).at(0);
  // A line appears when the flags differ from the previous packet's, so the second 2 is quiet. The
  // step from 0 to 8 logs nothing, yet 8 is remembered, as the next line reads 0x8 -> 0x6. The
  // value 6 is 2 + 4 and therefore prints two names. A return to 0 is logged as cleared after 2
  // and after 1.
  for (uint32_t flags : {0u, 2u, 2u, 0u, 8u, 6u, 1u, 0u}) stream.PushSignal(10, 0, flags);
  ASSERT_TRUE(rx.WaitCalls(8));
  EXPECT_THAT(CaptureLines(),
              ElementsAre("[WASAPI] Device 'Mic A': buffer flags changed: 0x0 -> 0x2 ([SILENT])",
                          "[WASAPI] Device 'Mic A': buffer flags cleared (was 0x2)",
                          "[WASAPI] Device 'Mic A': buffer flags changed: 0x8 -> 0x6 ([SILENT TIMESTAMP_ERROR])",
                          "[WASAPI] Device 'Mic A': buffer flags changed: 0x6 -> 0x1 ([DATA_DISCONTINUITY])",
                          "[WASAPI] Device 'Mic A': buffer flags cleared (was 0x1)"));
}

// A packet without frames or without data is dropped quietly, while the oversized one is also
// logged. All of them must still be released to the engine.
TEST_P(CaptureTest, InvalidPacketsAreReleasedWithoutACallback) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A", MixFormat::Make(kWaveFormatPcm, 16, 2, 48000)));
  Received rx;
  auto dev = OpenManual(kMicId, rx);
  ASSERT_TRUE(dev);
  auto stream = engine_->Streams(kMicId).at(0);
  stream.Push(SimPacket{.frames = 0});
  stream.Push(SimPacket{.frames = 10, .null_data = true});
  // 2621441 frames x 4 bytes = 10485764. Only 4 bytes are really there, so the size has to be
  // refused before the data is read.
  stream.Push(SimPacket{.data = {1, 2, 3, 4}, .frames = 2621441});  // 10 MiB + 4 bytes
  // An invalid packet sends the thread back to wait for the next event.
  ASSERT_TRUE(log_.WaitFor("Invalid buffer size"));
  stream.PushSignal(10, 0);
  ASSERT_TRUE(rx.WaitCalls(1));
  EXPECT_EQ(rx.CallCount(), 1u);
  EXPECT_EQ(rx.calls[0].samples.size(), 20u);
  // The last packet is released after its callback returns: the close waits
  // for that read to end.
  EXPECT_TRUE(dev->Close());
  // The three invalid packets and the valid one.
  EXPECT_EQ(stream.PacketsReleased(), 4);
  EXPECT_THAT(CaptureLines(),
              ElementsAre("[WASAPI] Invalid buffer size: 10485764 (frames=2621441, blockAlign=4) on device 'Mic A'"));
}

// Here a failed call costs one log line and the stream lives on: the packet pushed after the four
// errors must arrive, and no end may be reported.
TEST_P(CaptureTest, NonFatalErrorsAreLoggedAndCaptureGoesOn) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  Received rx;
  auto dev = OpenManual(kMicId, rx);
  ASSERT_TRUE(dev);
  auto stream = engine_->Streams(kMicId).at(0);
  // Each error sends the thread back to wait for the next event.
  const std::vector<std::tuple<SimCaptureStep, uint32_t, std::string>> errors = {
      {SimCaptureStep::kGetBuffer, kAudclntEBufferError, "buffer error"},
      {SimCaptureStep::kGetNextPacketSize, kAudclntEOutOfOrder, "out of order buffer access"},
      {SimCaptureStep::kGetNextPacketSize, kEFail, "WASAPI error 0x80004005"},
      {SimCaptureStep::kGetBuffer, kAudclntEBufferTooLarge, "buffer too large"},
  };
  for (const auto& [step, code, text] : errors) {
    stream.PushError(step, code);
    // Waits for each error to be handled before the next is pushed, so the log order is fixed.
    ASSERT_TRUE(log_.WaitFor(text));
  }
  stream.PushSignal(10, 0);
  ASSERT_TRUE(rx.WaitCalls(1));
  EXPECT_TRUE(rx.ends.empty());
  EXPECT_THAT(CaptureLines(),
              ElementsAre("[WASAPI] Warning on device 'Mic A': buffer error (code=0x88890018)",
                          "[WASAPI] Warning on device 'Mic A': out of order buffer access (code=0x88890007)",
                          "[ERROR] [WASAPI] GetNextPacketSize failed on device 'Mic A': WASAPI error 0x80004005 "
                          "(code=0x80004005)",
                          "[WASAPI] Warning on device 'Mic A': buffer too large (code=0x88890006)"));
}

TEST_P(CaptureTest, FatalErrorsEndTheThreadAndTellTheStarter) {
  struct Case {
    SimCaptureStep step;
    uint32_t code;
    std::vector<std::string> lines;
  };
  // One fatal code of each severity. The normal one logs a plain disconnect, while the warning and
  // the critical one both go on to the fatal error line.
  const std::vector<Case> cases = {
      {SimCaptureStep::kGetNextPacketSize,
       kAudclntEDeviceInvalidated,
       {"[WASAPI] Device 'Mic A': device disconnected (unplugged or reconfigured) (code=0x88890004)",
        "[WASAPI] Device 'Mic A' stopped listening (normal disconnect)"}},
      {SimCaptureStep::kGetBuffer,
       kAudclntEServiceNotRunning,
       {"[ERROR] [WASAPI] GetBuffer failed on device 'Mic A': Windows Audio service is not running "
        "(code=0x88890010)",
        "[ERROR] [WASAPI] Fatal error on device 'Mic A', exiting readLoop"}},
      {SimCaptureStep::kGetNextPacketSize,
       kAudclntEResourcesInvalidated,
       {"[WASAPI] Warning on device 'Mic A': audio resources invalidated (system sleep/wake) (code=0x88890026)",
        "[ERROR] [WASAPI] Fatal error on device 'Mic A', exiting readLoop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    // CaptureLines returns everything logged so far, so lines from the previous case must go
    // before the exact comparison.
    log_.Clear();
    engine_->AddEndpoint(Mic(kMicId, "Mic A"));
    Received rx;
    auto dev = OpenManual(kMicId, rx);
    ASSERT_TRUE(dev);
    // The engine keeps the streams of earlier cases listed under the same id; the newest is the
    // last.
    auto stream = engine_->Streams(kMicId).back();
    // Dies before its first packet: the starter still hears of it.
    stream.PushError(c.step, c.code);
    ASSERT_TRUE(rx.WaitEnd());
    EXPECT_THAT(rx.ends[0], HasSubstr(fmt::format("code=0x{:08X}", c.code)));
    // Compared right after the end report, so both lines must have been logged before on_end is
    // called.
    EXPECT_EQ(CaptureLines(), c.lines);
    stream.PushSignal(10, 0);  // nobody reads it any more
    // A stream that ended by itself still counts as running: it cannot be started again, only
    // closed.
    EXPECT_TRUE(dev->Start(rx.Callback()).error().Message() == "already running");
    EXPECT_TRUE(dev->Close());
    EXPECT_EQ(rx.CallCount(), 0u);
    EXPECT_TRUE(stream.Released());
  }
}

// Here the endpoint itself vanishes, where the test above scripts an error on the stream. The
// starter must hear of it in the same way.
TEST_P(CaptureTest, UnpluggedDeviceEndsItsThread) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  Received rx;
  auto dev = OpenManual(kMicId, rx);
  ASSERT_TRUE(dev);
  engine_->RemoveEndpoint(kMicId);
  ASSERT_TRUE(rx.WaitEnd());
  EXPECT_TRUE(log_.WaitFor("[WASAPI] Device 'Mic A' stopped listening (normal disconnect)"));
  EXPECT_TRUE(dev->Close());
}

TEST_P(CaptureTest, ACrashInTheCallbackEndsTheThread) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  engine_->SetStreamScript(kMicId, SimStreamScript{.manual = true});
  auto dev = backend_->OpenDevice(kMicId, 48000, 2);
  ASSERT_TRUE(dev);
  Received rx;
  // An exception leaving a thread's function would terminate the process, so the capture code has
  // to catch it. The starter gets a fixed text and the log keeps the exception's own.
  ASSERT_TRUE((*dev)->Start([](std::span<const float>, WallTime, int64_t) { throw std::runtime_error("boom"); },
                            rx.OnEnd()));
  engine_->Streams(kMicId).at(0).PushSignal(10, 0);
  ASSERT_TRUE(rx.WaitEnd());
  EXPECT_EQ(rx.ends[0], "capture thread crashed");
  EXPECT_THAT(CaptureLines(), ElementsAre("[PANIC] readLoop panic: boom"));
  EXPECT_TRUE((*dev)->Close());

  // A thread already asked to end is not reported, even when it then fails.
  auto closing = backend_->OpenDevice(kMicId, 48000, 2);
  ASSERT_TRUE(closing);
  // A bare pointer, since a shared one inside the callback could leave the last reference to be
  // dropped on the capture thread, which is not allowed.
  PlatformDevice* raw = closing->get();
  Received quiet;
  ASSERT_TRUE((*closing)->Start(
      [&](std::span<const float>, WallTime, int64_t) {
        // The close comes first, so the exception is thrown by a stream that has already been told
        // to end: it is logged but not reported to on_end.
        EXPECT_TRUE(raw->Close());
        throw std::runtime_error("after close");
      },
      quiet.OnEnd()));
  // Index 1, because the closed stream from the first half is still listed at 0.
  engine_->Streams(kMicId).at(1).PushSignal(10, 0);
  ASSERT_TRUE(log_.WaitFor("[PANIC] readLoop panic: after close"));
  EXPECT_TRUE((*closing)->Close());  // joins the thread: any report has been made
  EXPECT_TRUE(quiet.ends.empty());
}

TEST_P(CaptureTest, LifecycleStartTwiceCloseTwice) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  Received rx;

  // Opened and never started: Close releases the client.
  auto idle = backend_->OpenDevice(kMicId, 48000, 2);
  ASSERT_TRUE(idle);
  EXPECT_TRUE((*idle)->Close());
  EXPECT_TRUE(engine_->Streams(kMicId).at(0).Released());
  // A closed stream gives this error whether or not it ever ran, distinct from "already running".
  EXPECT_EQ((*idle)->Start(rx.Callback()).error().Message(), "device is closed");

  // A start the engine refuses leaves the stream opened, then closable.
  engine_->AddOpenFault(kMicId, SimOpenFault{.step = SimOpenStep::kStart, .error = SimAudioEngine::Other(), .times = 1});
  auto dev = backend_->OpenDevice(kMicId, 48000, 2);
  ASSERT_TRUE(dev);
  // The fault is set for one time only, so this start fails and the next one on the same stream
  // succeeds.
  auto refused = (*dev)->Start(rx.Callback());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to start audio client: Unspecified error");
  ASSERT_TRUE((*dev)->Start(rx.Callback()));
  EXPECT_EQ((*dev)->Start(rx.Callback()).error().Message(), "already running");

  // Close of a running stream that gets no packets returns without waiting
  // for packets; the second Close releases nothing twice.
  auto stream = engine_->Streams(kMicId).at(1);
  EXPECT_TRUE(stream.Started());
  EXPECT_TRUE((*dev)->Close());
  EXPECT_FALSE(stream.Started());
  EXPECT_TRUE(stream.Released());
  // Stop is the same as Close, so on a closed stream it returns success and does nothing more.
  EXPECT_TRUE((*dev)->Stop());
  EXPECT_EQ(engine_->LiveStreams(kMicId), 0);
}

TEST_P(CaptureTest, CloseFromTheStreamsOwnCallbackDoesNotDeadlock) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  engine_->SetStreamScript(kMicId, SimStreamScript{.manual = true});
  auto dev = backend_->OpenDevice(kMicId, 48000, 2);
  ASSERT_TRUE(dev);
  PlatformDevice* raw = dev->get();
  Received rx;
  ASSERT_TRUE((*dev)->Start(
      [&](std::span<const float> s, WallTime ts, int64_t pos) {
        // Closes before the call is recorded, so once WaitCalls returns the stream has already
        // been asked to end.
        EXPECT_TRUE(raw->Close());
        rx.Callback()(s, ts, pos);
      },
      rx.OnEnd()));
  auto stream = engine_->Streams(kMicId).at(0);
  stream.PushSignal(10, 0);
  // This second packet is waiting when the first callback closes the stream, and it must not be
  // delivered.
  stream.PushSignal(10, 10);
  ASSERT_TRUE(rx.WaitCalls(1));
  EXPECT_TRUE((*dev)->Close());  // waits for the thread that was told to end
  EXPECT_TRUE(stream.Released());
  // Checked after the outer Close, which waited for the reader, so the count can no longer change.
  EXPECT_EQ(rx.CallCount(), 1u);
  EXPECT_TRUE(rx.ends.empty());
}

// Every stream of a backend is read on one thread; a callback on it may close
// another stream of the backend, which is released at once.
TEST_P(CaptureTest, OneThreadReadsEveryStreamAndACallbackMayCloseAnother) {
  const std::vector<std::string> ids = {kMicId, "{0.0.1.00000000}.mic-b", "{0.0.1.00000000}.mic-c"};
  // Guards threads. The callbacks should all run on one thread, but the test must stay valid when
  // they do not.
  std::mutex mu;
  std::set<std::thread::id> threads;
  // The stream that the next callback is to close. The exchange with null makes exactly one
  // callback take it, even with several due.
  std::atomic<PlatformDevice*> closeOnNext{nullptr};
  std::vector<std::unique_ptr<Received>> rx;
  std::vector<std::shared_ptr<PlatformDevice>> devs;
  for (const auto& id : ids) {
    engine_->AddEndpoint(Mic(id, "Mic " + id));
    engine_->SetStreamScript(id, SimStreamScript{.manual = true});
    auto dev = backend_->OpenDevice(id, 48000, 2);
    ASSERT_TRUE(dev);
    // Held by pointer, because a Received contains a mutex and cannot move, and the callbacks keep
    // its address while the vector grows.
    rx.push_back(std::make_unique<Received>());
    Received* r = rx.back().get();
    ASSERT_TRUE((*dev)->Start(
        [&, r](std::span<const float> s, WallTime ts, int64_t pos) {
          {
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
          }
          if (PlatformDevice* other = closeOnNext.exchange(nullptr)) {
            // Done before the call is recorded below. When the test sees the second call, the
            // close has therefore returned and the other stream can be checked at once.
            EXPECT_TRUE(other->Close());
          }
          r->Callback()(s, ts, pos);
        },
        r->OnEnd()));
    devs.push_back(*dev);
  }
  for (const auto& id : ids) engine_->Streams(id).at(0).PushSignal(10, 0);
  for (auto& r : rx) ASSERT_TRUE(r->WaitCalls(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(threads.size(), 1u);
    // The callbacks must not run on the test's thread, for instance inside the push.
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    if (GetParam()) {
      EXPECT_TRUE(threads.contains(stepper_->Thread()));
    }
  }
  closeOnNext = devs[2].get();
  engine_->Streams(ids[0]).at(0).PushSignal(10, 10);
  ASSERT_TRUE(rx[0]->WaitCalls(2));
  EXPECT_TRUE(engine_->Streams(ids[2]).at(0).Released());
  // The neighbours of the closed stream must still be read in later passes.
  engine_->Streams(ids[1]).at(0).PushSignal(10, 10);
  ASSERT_TRUE(rx[1]->WaitCalls(2));
  EXPECT_EQ(rx[2]->CallCount(), 1u);
  for (auto& d : devs) EXPECT_TRUE(d->Close());
  for (auto& r : rx) EXPECT_TRUE(r->ends.empty());
}

TEST_P(CaptureTest, ProducedStreamFollowsTheEnginesClock) {
  engine_->AddEndpoint(Mic(kMicId, "Mic A", MixFormat::Make(kWaveFormatIeeeFloat, 32, 1, 48000)));
  engine_->SetStreamScript(kMicId, SimStreamScript{.start_position = 1000});
  auto dev = backend_->OpenDevice(kMicId, 48000, 1);
  ASSERT_TRUE(dev);
  Received rx;
  ASSERT_TRUE((*dev)->Start(rx.Callback()));
  // The engine has to be waiting on the clock before the time moves, or the advance could pass
  // before its timer is set and no packet would come.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  // 30 ms hold three periods of 10 ms with 480 frames each, so the positions are 1000, 1480 and
  // 1960. The last packet ends exactly at the new time.
  clock_->Advance(std::chrono::milliseconds(30));
  ASSERT_TRUE(rx.WaitCalls(3));
  EXPECT_EQ(rx.calls[0].position, 1000);
  EXPECT_EQ(rx.calls[1].position, 1480);
  EXPECT_EQ(rx.calls[2].position, 1960);
  EXPECT_EQ(rx.calls[2].timestamp, clock_->Now());
  ASSERT_EQ(rx.calls[0].samples.size(), 480u);
  // A 440 Hz tone at half amplitude, about 0.319 at frame 12. Its phase starts with the stream's
  // first packet and not at device position 0.
  EXPECT_NEAR(rx.calls[0].samples[12], 0.5 * std::sin(2 * 3.14159265358979 * 440 * 12 / 48000.0), 1e-6);
  EXPECT_TRUE((*dev)->Close());
}

// A stepper takes the reads from the first stream on and lets go of them
// when the backend and its streams are gone; a backend that already reads on
// its own thread keeps it.
TEST_F(BackendTest, AStepperIsTakenOnlyBeforeTheFirstStream) {
  const std::string other = "{0.0.1.00000000}.mic-b";
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  engine_->AddEndpoint(Mic(other, "Mic B"));
  auto stepper = std::make_shared<ThreadStepper>();
  ASSERT_TRUE(backend_->SetCaptureStepper(stepper));
  // A second stepper is refused although no stream has started yet: the choice can be made once.
  EXPECT_FALSE(backend_->SetCaptureStepper(std::make_shared<ThreadStepper>()));
  EXPECT_EQ(stepper->added, 0);  // nothing to read yet
  Received a;
  Received b;
  auto devA = OpenManual(kMicId, a);
  auto devB = OpenManual(other, b);
  ASSERT_TRUE(devA && devB);
  // Two running streams share one capture pass, so the stepper is asked only once.
  EXPECT_EQ(stepper->added, 1);
  EXPECT_TRUE(devA->Close());
  // Closing one stream must not take the shared pass away from the other.
  engine_->Streams(other).at(0).PushSignal(10, 0);
  ASSERT_TRUE(b.WaitCalls(1));
  // The open stream keeps the capture pass alive after the test lets go of the backend.
  backend_.reset();
  EXPECT_EQ(stepper->removed, 0);  // the open stream still reads
  EXPECT_TRUE(devB->Close());
  devA.reset();
  devB.reset();
  // Checked after the last device reference is dropped, when nothing is left that could need the
  // pass.
  EXPECT_EQ(stepper->removed, 1);
  EXPECT_EQ(stepper->added, 1);

  auto own = *NewAudioBackendWithEngine(engine_, clock_);
  engine_->SetStreamScript(kMicId, SimStreamScript{.manual = true});
  auto dev = own->OpenDevice(kMicId, 48000, 2);
  ASSERT_TRUE(dev);
  Received c;
  ASSERT_TRUE((*dev)->Start(c.Callback()));
  // This backend already reads on its own thread, and a second reader could take the same packets.
  EXPECT_FALSE(own->SetCaptureStepper(stepper));
  // Index 1, as the engine is shared with the first backend, whose stream on this microphone is at
  // 0.
  engine_->Streams(kMicId).at(1).PushSignal(10, 0);
  ASSERT_TRUE(c.WaitCalls(1));
  EXPECT_TRUE((*dev)->Close());
  EXPECT_EQ(stepper->added, 1);
}

TEST_F(BackendTest, ExternalActiveSessions) {
  const uint32_t own = static_cast<uint32_t>(getpid());
  engine_->AddEndpoint(Mic("{0.0.1.00000000}.buds", "Headset (Qwimble Buds)"));
  engine_->AddEndpoint(Mic(kMicId, "Mic A"));
  // A session is a process id and whether it is active. This foreign one stays active throughout,
  // so the false results for "Buds" also show that the name filter works.
  engine_->SetSessions(kMicId, {{4242, true}});
  struct Case {
    std::vector<SimSession> sessions;
    bool want;
  };
  // Sessions of this process, of process 0 and inactive ones do not count. In the last row one
  // foreign active session is enough beside our own.
  const std::vector<Case> cases = {
      {{}, false},
      {{{own, true}}, false},
      {{{0, true}}, false},
      {{{4242, false}}, false},
      {{{own, true}, {4242, true}}, true},
  };
  for (const auto& c : cases) {
    engine_->SetSessions("{0.0.1.00000000}.buds", c.sessions);
    EXPECT_EQ(backend_->HasExternalActiveSession("Buds"), c.want) << c.sessions.size();
  }
  // An empty name matches every microphone (Mic A has a foreign session).
  EXPECT_TRUE(backend_->HasExternalActiveSession(""));
  EXPECT_FALSE(backend_->HasExternalActiveSession("Nothing"));
}

TEST_F(BackendTest, MuteOverEveryMicrophone) {
  engine_->AddEndpoint(Mic("{0.0.1.00000000}.a", "A"));
  engine_->AddEndpoint(Mic("{0.0.1.00000000}.b", "B"));
  EXPECT_EQ(backend_->CheckMuteAll().value(), "ALL_UNMUTED");
  ASSERT_TRUE(backend_->SetMuteAll(true));
  EXPECT_EQ(backend_->CheckMuteAll().value(), "ALL_MUTED");
  auto c = Mic("{0.0.1.00000000}.c", "C");
  engine_->AddEndpoint(c);
  // A and B are muted and the new C is not, hence partial.
  EXPECT_EQ(backend_->CheckMuteAll().value(), "PARTIAL");
  c.mute_error = SimAudioEngine::Other();
  // Replaces C with one whose mute state cannot be read. A and B alone decide now, and both are
  // muted.
  engine_->AddEndpoint(c);
  EXPECT_EQ(backend_->CheckMuteAll().value(), "ALL_MUTED");  // unreadable ones do not count
  // The failure on C is returned, but the others are still switched, as the next check shows for
  // A.
  EXPECT_EQ(backend_->SetMuteAll(false).error().Message(), "Unspecified error");
  EXPECT_FALSE(engine_->Muted("{0.0.1.00000000}.a"));
  engine_->FailEnumeration(DataFlow::kCapture, SimAudioEngine::Other());
  EXPECT_EQ(backend_->CheckMuteAll().error().Message(), "EnumAudioEndpoints failed: Unspecified error");
}

TEST(BackendRulesTest, ErrorTable) {
  using S = WasapiErrorSeverity;
  struct Case {
    std::optional<uint32_t> code;
    std::string description;
    S severity;
    bool fatal;
  };
  // Severity and fatality are independent: a disconnect is normal but fatal, invalidated resources
  // are a warning but fatal, and a code outside the table is critical but not fatal.
  const std::vector<Case> cases = {
      {0x88890004, "device disconnected (unplugged or reconfigured)", S::kNormal, true},
      {0x88890006, "buffer too large", S::kWarning, false},
      {0x88890007, "out of order buffer access", S::kWarning, false},
      {0x88890010, "Windows Audio service is not running", S::kCritical, true},
      {0x88890018, "buffer error", S::kWarning, false},
      {0x88890026, "audio resources invalidated (system sleep/wake)", S::kWarning, true},
      {0x80070005, "WASAPI error 0x80070005", S::kCritical, false},
      {std::nullopt, "unknown error", S::kCritical, false},
  };
  for (const auto& c : cases) {
    const auto info = GetWASAPIErrorInfo(c.code);
    // An error without a code is reported as code 0.
    EXPECT_EQ(info.code, c.code.value_or(0));
    EXPECT_EQ(info.description, c.description);
    EXPECT_EQ(info.severity, c.severity) << c.description;
    EXPECT_EQ(info.is_fatal, c.fatal) << c.description;
  }
}

TEST(BackendRulesTest, HeadsetNamesAndOpenFailureTexts) {
  EXPECT_TRUE(IsHeadsetMic("Headset (Buds)"));
  EXPECT_TRUE(IsHeadsetMic("Microphone (Buds Hands-Free AG Audio)"));
  // "Headset (" counts only at the start of the name, whereas "Hands-Free" above matches anywhere
  // in it.
  EXPECT_FALSE(IsHeadsetMic("My Headset (Buds)"));
  EXPECT_FALSE(IsHeadsetMic("Mic A"));

  // Each text must match one classifier and not the other, since callers tell the two causes apart
  // by them.
  for (const char* text : {"failed: Access is denied.", "Отказано в доступе.", "code 0x80070005", "E_ACCESSDENIED"}) {
    EXPECT_TRUE(IsAccessDeniedError(Error(text))) << text;
    EXPECT_FALSE(IsExclusiveModeError(Error(text))) << text;
  }
  // The first two are the same code in decimal and in hex: 2290679818 = 0x8889000A.
  for (const char* text : {"error 2290679818: x", "0x8889000A", "EXCLUSIVE_MODE"}) {
    EXPECT_TRUE(IsExclusiveModeError(Error(text))) << text;
    EXPECT_FALSE(IsAccessDeniedError(Error(text))) << text;
  }
  EXPECT_FALSE(IsAccessDeniedError(Error("access is denied")));  // the system's own capitalisation only
  // The text travels through wrapping.
  EXPECT_TRUE(IsAccessDeniedError(Error::Wrap("failed to open device", Error("Access is denied."))));
}

// Signal skips the lock and the wake-up when nobody waits: a waiter that
// comes just then must still see the signal. Each round hands one signal to
// a waiter that may be just going to sleep; a lost wake-up would wait out
// the hour.
TEST(CaptureEventTest, NoSignalIsLostToAWaiterGoingToSleep) {
  // The two events take turns, so there is at most one signal outstanding on each and none can
  // merge with another.
  CaptureEvent ping;
  CaptureEvent pong;
  // Many rounds, because the moment between a waiter's last check and its sleep is very short and
  // is hit only by chance.
  constexpr int kRounds = 20000;
  // Atomic, as both threads count their timeouts in it.
  std::atomic<int> lost{0};
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The empty stop token can never end the wait, so false can only mean that the time ran out.
      if (!ping.Wait(std::chrono::seconds(20), {})) ++lost;
      pong.Signal();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Signal();
    if (!pong.Wait(std::chrono::seconds(20), {})) ++lost;
  }
  waiter.join();
  EXPECT_EQ(lost.load(), 0);
}

TEST(CaptureEventTest, ASignalIsTakenOnceAndAStopEndsAWait) {
  CaptureEvent event;
  event.Signal();
  event.Signal();  // auto-reset: two signals before a wait are one
  EXPECT_TRUE(event.Wait(std::chrono::hours(1), {}));
  // With no time to wait this only asks whether a signal is left; the wait above has taken the
  // single one.
  EXPECT_FALSE(event.Wait(std::chrono::nanoseconds(0), {}));

  // A stop requested before or during a wait ends it: the hour is never
  // waited out.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(event.Wait(std::chrono::hours(1), stopped.get_token()));
  std::stop_source stop;
  // May run before the wait begins or during it, and the wait has to end either way.
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(event.Wait(std::chrono::hours(1), stop.get_token()));
  stopper.join();
  // The signal may also come before the wait. It then stays set until the wait takes it, so both
  // orders give true.
  std::thread signaller([&] { event.Signal(); });
  EXPECT_TRUE(event.Wait(std::chrono::hours(1), {}));
  signaller.join();
}

}  // namespace
}  // namespace qv::recorder::platform
