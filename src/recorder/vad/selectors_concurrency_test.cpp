// The selectors under their real threading: each device's blocks on its own
// task, registrations and removals on another, a listener that takes its own
// lock (as the merger does).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/copy_on_write.h"
#include "recorder/vad/mon_selector.h"
#include "recorder/vad/vad_mic_selector.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::vad {
namespace {

// Reports one window per block, voiced when the block's first sample is
// positive.
class EchoDetector final : public VADDetector {
 public:
  explicit EchoDetector(std::string id) : id_(std::move(id)) {}
  void Close() override {}
  std::string DeviceID() const override { return id_; }
  void OnAudioData(const multi_record::AudioData& data) override {
    const auto s = common::SamplesOf(data.Samples);
    const float p = !s.empty() && s[0] > 0 ? 1.0f : 0.0f;
    // The callbacks run over one loaded snapshot, because the devices thread may add a subscriber
    // while an audio thread is in this loop.
    const auto snapshot = subscribers_.Load();
    for (const auto& sub : *snapshot) sub->OnVADFrame(VADFrameData{id_, data.Position, p, 0});
  }
  void Subscribe(std::shared_ptr<VADEventSubscriber> s) override { subscribers_.Add(std::move(s)); }

 private:
  std::string id_;
  qv::CopyOnWriteList<VADEventSubscriber> subscribers_;
};

// One object listens to both selectors, so its callbacks can arrive from several threads at once;
// `mu_` guards both ids and the shared count.
class LockingListener final : public VADMicSelectorSubscriber, public MonSelectorSubscriber {
 public:
  void OnActiveMicrophoneChanged(const std::string& id, const std::string&) override {
    std::lock_guard lock(mu_);
    lastMic = id;
    ++changes;
  }
  void OnActiveMonitorChanged(const std::string& id, const std::string&) override {
    std::lock_guard lock(mu_);
    lastMon = id;
    ++changes;
  }
  std::mutex mu_;
  std::string lastMic, lastMon;
  int changes = 0;
};

class EchoListener final : public VADEventSubscriber {
 public:
  // Both audio threads may call this on the same object. Relaxed order is enough, as no other data
  // is handed over through the counter.
  void OnVADFrame(const VADFrameData&) override { frames.fetch_add(1, std::memory_order_relaxed); }
  void OnVADSegmentEnd(const std::string&, int64_t) override {}
  void OnVADSegmentStart(const std::string&, int64_t) override {}
  std::atomic<int> frames{0};
};

// Every sample has the same value, so the first sample decides the echo detector's answer and the
// level is the value itself. The trailing zeros leave the format unstated.
multi_record::AudioData BlockOf(const std::string& id, int64_t pos, float value, size_t n) {
  return {id, pos, common::MakeSampleBlock(std::vector<float>(n, value)), 0, 0};
}

TEST(SelectorsConcurrencyTest, BlocksRegistrationsAndListenersOnManyTasks) {
  qv::testing::LogCapture log;
  auto clock = std::make_shared<qv::testing::FakeClock>();
  VADMicSelectorDeps deps;
  deps.clock = clock;
  deps.newDetector = [](const std::string& id, int, int, const VADParams&)
      -> qv::Result<std::shared_ptr<VADDetector>> { return std::make_shared<EchoDetector>(id); };
  auto mics = NewVADMicSelector(VADMicSelectorConfig{1}, vad_detector::DefaultVADParamsSilero(), deps);
  // 1 ms lets switches follow each other quickly; 0 would not mean "no hold" but the default of
  // 2000 ms.
  auto mons = NewMonSelector(MonSelectorConfig{1}, clock);
  auto listener = std::make_shared<LockingListener>();
  mics->SubscribeToSelectorEvents(listener);
  mons->SubscribeToSelectorEvents(listener);
  // "a" and "b" are registered before any thread starts and are never removed. The checks at the
  // end rely on that.
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(mics->RegisterMicrophone(id, 16000, 1));
    ASSERT_TRUE(mons->RegisterMonitor(id, 48000, 1));
  }

  constexpr int kBlocks = 3000;
  std::atomic<bool> done{false};
  auto audio = [&](const std::string& id, int phase) {
    // With 200 blocks per turn, "a" (phase 0) is loud for i = 0 to 199 and "b" for 200 to 399. A
    // turn is 2 s of sound, or 20 fragments, twice what a switch needs. The threads are not kept
    // in step, so turns may overlap.
    for (int i = 0; i < kBlocks; ++i) {
      // Each device takes turns at talking and being loud.
      const bool on = ((i / 200) % 2) == phase;
      mics->ProcessAudio(id, BlockOf(id, i * 160, on ? 0.5f : 0.0f, 160));
      mons->ProcessAudio(id, BlockOf(id, i * 480, on ? 0.5f : 0.05f, 480));
    }
  };
  std::thread ta(audio, "a", 0);
  std::thread tb(audio, "b", 1);
  std::thread devices([&] {
    int n = 0;
    // The flag is read only between rounds, so a round that has registered "c" also removes it,
    // and "c" is gone once this thread is joined.
    while (!done.load()) {
      (void)mics->RegisterMicrophone("c", 16000, 1);
      (void)mons->RegisterMonitor("c", 48000, 1);
      // Nothing here unsubscribes, so the limit keeps the list that is walked for each block from
      // growing for the whole run.
      if (n < 20) mics->SubscribeToVADEvents(std::make_shared<EchoListener>());
      (void)mics->GetActiveMicrophone();
      mics->UnregisterMicrophone("c");
      mons->UnregisterMonitor("c");
      (void)mons->GetActiveMonitor();
      if (++n % 16 == 0) std::this_thread::yield();
    }
  });
  std::thread ticker([&] {
    while (!done.load()) {
      // Holds are measured on this clock, which does not move by itself; without the ticker the 1
      // ms after a switch would never pass.
      clock->Advance(std::chrono::milliseconds(10));
      std::this_thread::yield();
    }
  });
  ta.join();
  tb.join();
  // Set only after both audio threads have ended, so that devices come and go during all of their
  // blocks. The helper threads use locals by reference and must be joined before the test returns.
  done = true;
  devices.join();
  ticker.join();
  mics->Close();
  mons->Close();

  std::lock_guard lock(listener->mu_);
  // The first activation in each selector accounts for two; how many switches follow depends on
  // scheduling.
  EXPECT_GE(listener->changes, 2);
  // Listeners may hear of changes out of order across tasks; the selectors'
  // own view always names a device that is still there.
  EXPECT_TRUE(mics->GetActiveMicrophone() == "a" || mics->GetActiveMicrophone() == "b");
  EXPECT_TRUE(mons->GetActiveMonitor() == "a" || mons->GetActiveMonitor() == "b");
}

}  // namespace
}  // namespace qv::recorder::vad
