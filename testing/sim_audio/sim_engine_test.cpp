/*
 * Checks the simulated audio engine against exact packets: when they fall due, which positions and
 * flags they carry, and how scripted errors and slow opens surface. A test registers an endpoint,
 * sets a script if it needs one, and then opens a Reader, which starts a stream on that endpoint.
 * Step moves the shared fake clock one 10 ms period at a time, and Drain turns what was queued
 * into Got records to compare. Stepped mode replaces the waiting producer with explicit ProduceDue
 * calls; the real-clock and encoding tests do without the fixture.
 */
#include "testing/sim_audio/sim_engine.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include <future>

#include "testing/clock/fake_clock.h"

namespace qv::testing {
namespace {

namespace rp = recorder::platform;
using std::chrono::milliseconds;

const std::string kMic = "{0.0.1.00000000}.mic";

// What a test compares of one packet. The sample bytes are left out: Reader keeps those of the
// latest packet in last_data_.
struct Got {
  uint32_t frames;
  uint32_t flags;
  uint64_t position;
  bool operator==(const Got&) const = default;
};

// Lets gtest print a mismatching packet as its three numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.frames << ", flags " << g.flags << ", pos " << g.position << "}";
}

// Opens a stream straight on the engine and reads it without a capture
// thread: the test advances the clock and drains.
class Reader {
 public:
  // The id must name a capture endpoint the engine lists at this moment; otherwise endpoint_ stays
  // null and the activation below dereferences it. The event is attached before Start, as
  // event-driven WASAPI streams require.
  Reader(SimAudioEngine& engine, const std::string& id) {
    auto enumerator = engine.CreateEnumerator().value();
    auto collection = enumerator->EnumAudioEndpoints(DataFlow::kCapture).value();
    for (uint32_t i = 0; i < collection->GetCount().value(); ++i) {
      auto ep = collection->Item(i).value();
      if (ep->GetId().value() == id) endpoint_ = ep;
    }
    client_ = endpoint_->ActivateAudioClient().value();
    format_ = client_->GetMixFormat().value();
    EXPECT_TRUE(client_->Initialize(rp::kStreamFlagsEventCallback, client_->GetDevicePeriod().value(), format_));
    capture_ = client_->GetCaptureClient().value();
    event_ = std::make_shared<rp::CaptureEvent>();
    EXPECT_TRUE(client_->SetEventHandle(event_));
    EXPECT_TRUE(client_->Start());
  }

  // Waits for the producer's signal, then drains every ready packet.
  std::vector<Got> Drain(bool expect_signal = true) {
    std::vector<Got> out;
    // Callers pass false when no packet is expected, since a signal that never comes would fail
    // the test here.
    if (expect_signal) {
      EXPECT_TRUE(event_->Wait(std::chrono::seconds(10), {}));
    }
    for (;;) {
      auto size = capture_->GetNextPacketSize();
      // An error ends the drain just as an empty queue does and is not reported, so a test that
      // expects one asks Capture() itself.
      if (!size || *size == 0) break;
      auto p = capture_->GetBuffer().value();
      out.push_back({p.frames, p.flags, p.device_position});
      // Copied before ReleaseBuffer, after which the pointer must not be read. 480 frames of
      // 16-bit mono are 960 bytes, and each packet overwrites the one before.
      last_data_.assign(p.data, p.data + p.frames * format_.block_align);
      EXPECT_TRUE(capture_->ReleaseBuffer(p.frames));
    }
    return out;
  }

  // A drain that finds nothing leaves the bytes of an earlier packet here.
  const std::vector<uint8_t>& LastData() const { return last_data_; }
  rp::CaptureClient& Capture() { return *capture_; }

 private:
  std::shared_ptr<rp::Endpoint> endpoint_;
  std::shared_ptr<rp::AudioClient> client_;
  std::shared_ptr<rp::CaptureClient> capture_;
  std::shared_ptr<rp::CaptureEvent> event_;
  MixFormat format_;
  std::vector<uint8_t> last_data_;
};

class SimEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>();
    engine_ = std::make_unique<SimAudioEngine>(clock_);
    // At 48000 Hz a 10 ms packet holds 480 frames, the step between positions in the tests below.
    engine_->AddEndpoint(SimEndpointSpec{
        .id = kMic, .name = "Mic", .format = MixFormat::Make(rp::kWaveFormatPcm, 16, 1, 48000)});
  }

  // Advances in device periods, letting the producer come back each time.
  void Step(int periods, int producers = 1) {
    for (int i = 0; i < periods; ++i) {
      // Time moves only once the producers wait on the clock again, so `producers` has to match
      // the number of open streams. A failed ASSERT leaves Step alone; the calling test runs on.
      ASSERT_TRUE(clock_->BlockUntilWaiters(producers));
      clock_->Advance(milliseconds(10));
    }
    // The producer is back waiting: what fell due is queued.
    ASSERT_TRUE(clock_->BlockUntilWaiters(producers));
  }

  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<SimAudioEngine> engine_;
};

TEST_F(SimEngineTest, PositionsFollowTheScript) {
  SimStreamScript script;
  script.start_position = 5000;
  // A jump shifts every later position too. Packet 2 would stand at 5000 + 2 * 480 = 5960 and
  // comes at 1960; packet 4 comes at 6920 - 4000 + 200000 = 202920.
  script.jumps = {{2, -4000}, {4, 200000}};
  script.lost_packets = {5};
  // The ranges leave out their end: packet 7 alone is idle, packet 8 alone silent. Positions count
  // on through lost and idle packets, so packet 8 stands at 5000 + 8 * 480 + 196000 = 204840.
  script.idle = {{7, 8}};
  script.silent = {{8, 9}};
  engine_->SetStreamScript(kMic, script);
  Reader r(*engine_, kMic);
  std::vector<Got> got;
  for (int i = 0; i < 9; ++i) {
    Step(1);
    // Packet i falls due in round i. Packet 5 is lost and packet 7 idle, so those rounds do not
    // wait for a signal.
    auto batch = r.Drain(i != 5 && i != 7);
    got.insert(got.end(), batch.begin(), batch.end());
  }
  EXPECT_THAT(got, ::testing::ElementsAre(Got{480, 0, 5000}, Got{480, 0, 5480},
                                          Got{480, 0, 1960},  // jumped back before the first position
                                          Got{480, 0, 2440},
                                          Got{480, 0, 202920},  // jumped forward
                                          Got{480, 1, 203880},  // packet 5 was lost: the next one says so
                                          Got{480, 2, 204840}));  // packet 7 idle: nothing, no flag
  // A silent packet carries garbage, not silence.
  EXPECT_EQ(r.LastData(), std::vector<uint8_t>(960, 0x7F));
}

TEST_F(SimEngineTest, HandsFreePositionsCountAThird) {
  // The divisor applies to the frames counted, not to the start: the second packet stands at 1000
  // + 480 / 3 = 1160.
  engine_->SetStreamScript(kMic, SimStreamScript{.start_position = 1000, .position_divisor = 3});
  Reader r(*engine_, kMic);
  Step(2);
  std::vector<Got> got = r.Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].position, 1160u);
}

TEST_F(SimEngineTest, DriftAndStallsMoveTheDueTimes) {
  // A clock 10% fast delivers 11 packets in 100 ms; a 50 ms stall delays the
  // rest and the device position stands still meanwhile.
  SimStreamScript fast;
  // While the clock moves 100 ms the fast device counts 110 ms, which is 11 periods of 10 ms.
  fast.drift_ppm = 100000;
  engine_->SetStreamScript(kMic, fast);
  {
    Reader r(*engine_, kMic);
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
    clock_->Advance(milliseconds(100));
    EXPECT_EQ(r.Drain().size(), 11u);
  }
  SimStreamScript stalled;
  // Packet 2 would be due at 30 ms and comes at 80. Its position is still 2 * 480 = 960, as the
  // stall adds no frames.
  stalled.stalls = {{2, milliseconds(50)}};
  engine_->SetStreamScript(kMic, stalled);
  Reader r(*engine_, kMic);
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(milliseconds(60));
  auto got = r.Drain();
  ASSERT_EQ(got.size(), 2u);  // due at 10, 20; the third waits until 80
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(milliseconds(20));
  got = r.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].position, 960u);
}

TEST_F(SimEngineTest, ScriptedCaptureFaultsComeBeforeTheirPacket) {
  SimStreamScript script;
  // Packet 1 fails GetNextPacketSize twice. The drain takes packet 0 and meets the first failure,
  // the next call meets the second, and the third returns 480: the fault holds the packet back
  // without dropping it.
  script.faults = {{1, SimCaptureStep::kGetNextPacketSize, rp::kAudclntEBufferError, 2}};
  engine_->SetStreamScript(kMic, script);
  Reader r(*engine_, kMic);
  Step(2);
  EXPECT_TRUE(r.Drain().size() == 1u);  // the drain stops at the first error
  EXPECT_EQ(r.Capture().GetNextPacketSize().error().code, rp::kAudclntEBufferError);
  EXPECT_EQ(r.Capture().GetNextPacketSize().value(), 480u);
}

TEST_F(SimEngineTest, RemovalAndFormatChangeInvalidateStreams) {
  Reader a(*engine_, kMic);
  engine_->SetFormat(kMic, MixFormat::Make(rp::kWaveFormatPcm, 16, 2, 44100));
  EXPECT_EQ(a.Capture().GetNextPacketSize().error().code, rp::kAudclntEDeviceInvalidated);
  Reader b(*engine_, kMic);  // a new stream opens in the new format
  // The invalidated stream still counts as live while Reader a holds it.
  EXPECT_EQ(engine_->LiveStreams(kMic), 2);
  engine_->RemoveEndpoint(kMic);
  EXPECT_EQ(b.Capture().GetNextPacketSize().error().code, rp::kAudclntEDeviceInvalidated);
  auto enumerator = engine_->CreateEnumerator().value();
  EXPECT_EQ(enumerator->EnumAudioEndpoints(DataFlow::kCapture).value()->GetCount().value(), 0u);
}

TEST_F(SimEngineTest, SlowAndHangingOpens) {
  // Each fault serves one open, in the order added. The first Initialize takes four seconds of
  // fake time and succeeds; the second hangs and, once released, fails with the given error.
  engine_->AddOpenFault(kMic, SimOpenFault{.step = SimOpenStep::kInitialize, .delay = std::chrono::seconds(4), .times = 1});
  engine_->AddOpenFault(kMic, SimOpenFault{.step = SimOpenStep::kInitialize,
                                           .error = SimAudioEngine::AccessDenied(),
                                           .hang = true,
                                           .times = 1});
  auto client = [&] {
    auto e = engine_->CreateEnumerator().value();
    return e->GetDefaultAudioEndpoint(DataFlow::kCapture).value()->ActivateAudioClient().value();
  };
  auto slow = std::async(std::launch::async, [&] {
    auto c = client();
    return c->Initialize(rp::kStreamFlagsEventCallback, 100000, c->GetMixFormat().value()).has_value();
  });
  // A waiter on the clock shows that the delayed open has begun, so the time advanced from here
  // counts toward its four seconds. Three must leave it pending and the fourth ends it.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Advance(std::chrono::seconds(3));
  EXPECT_EQ(slow.wait_for(milliseconds(50)), std::future_status::timeout);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(slow.get());

  auto hung = std::async(std::launch::async, [&] {
    auto c = client();
    return c->Initialize(rp::kStreamFlagsEventCallback, 100000, c->GetMixFormat().value());
  });
  // Released only once it hangs: an open that reaches its hanging step after
  // the release would wait for the next one.
  for (int i = 0; i < 2000 && engine_->HangingOpens() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(engine_->HangingOpens(), 1);
  EXPECT_EQ(hung.wait_for(milliseconds(0)), std::future_status::timeout);
  engine_->ReleaseHangingOpens();
  auto r = hung.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Access is denied.");
}

TEST_F(SimEngineTest, ConcurrentOpensOfOneDeviceEachGetTheStream) {
  Reader a(*engine_, kMic);
  Reader b(*engine_, kMic);
  // Each stream has its own producer, hence two waiters. Both queue the packet, and draining one
  // stream takes nothing from the other.
  Step(1, 2);
  EXPECT_EQ(a.Drain().size(), 1u);
  EXPECT_EQ(b.Drain().size(), 1u);
}

TEST_F(SimEngineTest, SteppedStreamsProduceOnlyWhenAskedAndReportWhenTaken) {
  engine_->SetStepped(true);
  const std::string kFloatMic = "{0.0.1.00000000}.float";
  const MixFormat pcmFormat = MixFormat::Make(rp::kWaveFormatPcm, 16, 1, 48000);
  const MixFormat floatFormat = MixFormat::Make(rp::kWaveFormatIeeeFloat, 32, 2, 48000);
  engine_->AddEndpoint(SimEndpointSpec{.id = kFloatMic, .name = "Float", .format = floatFormat});
  SimStreamScript script;
  // Packet 0 at half scale, every later one at a quarter.
  script.fill = [](int64_t first, int, std::span<float> out) {
    std::fill(out.begin(), out.end(), first == 0 ? 0.5f : 0.25f);
  };
  engine_->SetStreamScript(kMic, script);
  engine_->SetStreamScript(kFloatMic, script);
  Reader pcm(*engine_, kMic);
  Reader flt(*engine_, kFloatMic);
  // 25 ms cover the due times 10 and 20, so each of the two streams owes two packets: the first
  // ProduceDue returns 4 and the second finds nothing left. Stepped streams put no waiter on the
  // clock, so none is awaited before advancing.
  clock_->Advance(milliseconds(25));
  EXPECT_TRUE(pcm.Drain(false).empty());  // no producer of its own
  EXPECT_EQ(engine_->ProduceDue(), 4);
  EXPECT_EQ(engine_->ProduceDue(), 0);
  EXPECT_FALSE(engine_->WaitTaken(milliseconds(0)));
  EXPECT_THAT(pcm.Drain(), ::testing::ElementsAre(Got{480, 0, 0}, Got{480, 0, 480}));
  // The latest packet is the second one, hence a quarter scale. Mono needs 480 samples; the stereo
  // float stream below needs 480 * 2 = 960.
  EXPECT_EQ(pcm.LastData(), EncodeSamples(std::vector<double>(480, 0.25), pcmFormat));
  EXPECT_FALSE(engine_->WaitTaken(milliseconds(0)));  // the float stream still holds its packets
  // Taken on another thread: the wait wakes when the last one is released.
  auto drained = std::async(std::launch::async, [&] { return flt.Drain().size(); });
  EXPECT_TRUE(engine_->WaitTaken());
  EXPECT_EQ(drained.get(), 2u);
  EXPECT_EQ(flt.LastData(), EncodeSamples(std::vector<double>(960, 0.25), floatFormat));
}

TEST(SimRealClockTest, ProducesOnTheRealClock) {
  SimAudioEngine engine;  // the system clock
  // At 44100 Hz a 10 ms period is 441 frames, so the third packet starts at 882.
  engine.AddEndpoint(SimEndpointSpec{.id = kMic, .name = "Mic", .format = MixFormat::Make(rp::kWaveFormatPcm, 16, 1, 44100)});
  Reader r(engine, kMic);
  std::vector<Got> got;
  // A signal can announce packets that the drain before it already took, so
  // a drain may come back empty.
  for (int i = 0; i < 50 && got.size() < 3; ++i) {
    auto batch = r.Drain();
    got.insert(got.end(), batch.begin(), batch.end());
  }
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], (Got{441, 0, 0}));
  EXPECT_EQ(got[2].position, 882u);
}

TEST(SimEncodeTest, EncodesEveryLayout) {
  // Integer samples are little-endian: -1.0 becomes -32768, or 0x8000, stored as 00 80, and 0.5
  // becomes 16384, or 0x4000.
  EXPECT_EQ(EncodeSamples({-1.0, 0.5}, MixFormat::Make(rp::kWaveFormatPcm, 16, 2, 48000)),
            (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x40}));
  EXPECT_EQ(EncodeSamples({-1.0}, MixFormat::Make(rp::kWaveFormatPcm, 24, 1, 48000)),
            (std::vector<uint8_t>{0x00, 0x00, 0x80}));
  EXPECT_EQ(EncodeSamples({0.5}, MixFormat::Make(rp::kWaveFormatPcm, 32, 1, 48000)),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x40}));
  EXPECT_EQ(EncodeSamples({0.5}, MixFormat::Make(rp::kWaveFormatIeeeFloat, 32, 1, 48000)),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x3F}));
  // 8-bit PCM is unsigned around 128: 0.0 gives 0x80 and 0.5 gives 128 + 64 = 0xC0.
  EXPECT_EQ(EncodeSamples({0.0, 0.5}, MixFormat::Make(rp::kWaveFormatPcm, 8, 2, 8000)),
            (std::vector<uint8_t>{0x80, 0xC0}));
}

}  // namespace
}  // namespace qv::testing
