// The speech indicator publishing on a real event bus.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/vad/signal_checker.h"
#include "service/eventbus/events.h"

namespace qv::recorder::vad {
namespace {

// Reports speech for every window whatever the samples are, so the microphone side's start depends
// on the window count alone.
class ConstantComputer final : public IVADComputer {
 public:
  explicit ConstantComputer(int window) : window_(window) {}
  void Close() override {}
  qv::Result<float> Process(std::span<const float>) override { return 1.0f; }
  int WindowSize() const override { return window_; }

 private:
  int window_;
};

TEST(SignalCheckerBusTest, EventsReachBusSubscribers) {
  auto bus = service::eventbus::New();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> received;
  ASSERT_TRUE(bus->SubscribePrefix(service::eventbus::kSpeechEventPrefix, [&](const service::eventbus::Event& e) {
    std::lock_guard lock(mu);
    received.push_back(e.Name);
    cv.notify_all();
  }));
  // The publish function stays unset because setting it would take the events away from the bus.
  SignalCheckerDeps deps;
  deps.newMicComputer = []() -> qv::Result<std::unique_ptr<IVADComputer>> {
    return std::make_unique<ConstantComputer>(512);
  };
  auto checker = NewSignalChecker(bus, SignalCheckerConfig{2, 200, 300}, deps);
  ASSERT_TRUE(checker);
  // A second of stream: the microphone side's scripted speech starts; the
  // system-sound side (the real WebRTC computer on silence) stays quiet.
  std::vector<float> block(960, 0.0f);
  // A block is 960 interleaved floats, 480 per channel or 10 ms, so the position moves by 480. The
  // 100 blocks hold 31 microphone windows of 32 ms, well past the start at window 6; the speech
  // never ends, so the stop comes from Close.
  for (int i = 0; i < 100; ++i) (*checker)->OnAudioData({"merged", i * 480, common::MakeSampleBlock(block), 48000, 2});
  (*checker)->Close();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= 2; }));
  // The bus delivers on its own tasks, so the test does not rely on arrival order.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"speech:start_mic", "speech:stop_mic"}));
}

}  // namespace
}  // namespace qv::recorder::vad
