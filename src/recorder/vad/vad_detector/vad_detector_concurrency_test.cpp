// Subscribing while the device's audio task delivers blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/common/sample_block.h"
#include "recorder/vad/vad_detector/vad_detector.h"

namespace qv::recorder::vad::vad_detector {
namespace {

// Callbacks run on the audio thread, so appends take the mutex. The test reads positions without
// it, which is sound only after that thread has been joined.
class FrameLog final : public VADEventSubscriber {
 public:
  void OnVADFrame(const VADFrameData& frame) override {
    std::lock_guard lock(mu);
    positions.push_back(frame.Position);
  }
  void OnVADSegmentEnd(const std::string&, int64_t) override {}
  void OnVADSegmentStart(const std::string&, int64_t) override {}
  std::mutex mu;
  std::vector<int64_t> positions;
};

// Every subscriber added while blocks flow receives exactly the frames
// reported after it joined: a suffix of what the first subscriber saw.
TEST(VADDetectorConcurrency, SubscribeWhileBlocksFlow) {
  VADParams params = DefaultVADParamsSilero();
  // The WebRTC window is 320 samples at 16 kHz, so each 320-sample mono block fills exactly one
  // window and yields one frame.
  params.VADType = VADTypeWebRTC;
  auto d = NewVADDetector("mic", 16000, 1, params);
  ASSERT_TRUE(d) << d.error().Message();
  auto detector = *d;
  auto first = std::make_shared<FrameLog>();
  detector->Subscribe(first);

  std::atomic<bool> done{false};
  std::thread audio([&] {
    for (int64_t b = 0; b < 400; ++b) {
      std::vector<float> block(320);
      for (size_t i = 0; i < block.size(); ++i) block[i] = ((b * 320 + i) % 37) * 0.01f - 0.18f;
      detector->OnAudioData({"mic", b * 320, common::MakeSampleBlock(std::move(block))});
    }
    done = true;
  });
  std::vector<std::shared_ptr<FrameLog>> later;
  // The cap of 200 bounds the listeners each frame has to reach when this loop outpaces the audio
  // thread.
  while (!done && later.size() < 200) {
    later.push_back(std::make_shared<FrameLog>());
    detector->Subscribe(later.back());
    std::this_thread::yield();
  }
  // Close must not overlap OnAudioData, so the audio thread is joined first.
  audio.join();
  detector->Close();

  ASSERT_EQ(first->positions.size(), 400u);
  for (const auto& s : later) {
    // Checked first because the subtraction below would otherwise step before begin(). A listener
    // that joined after 390 frames holds 10 positions and is compared with the last 10 of the
    // first log.
    ASSERT_LE(s->positions.size(), first->positions.size());
    const std::vector<int64_t> tail(first->positions.end() - static_cast<long>(s->positions.size()),
                                    first->positions.end());
    EXPECT_EQ(s->positions, tail);
  }
}

}  // namespace
}  // namespace qv::recorder::vad::vad_detector
