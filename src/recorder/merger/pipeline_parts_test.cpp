// The pipelines' small parts: the gain settings adapter, the device error
// report and the speech indicator's per-device feed.
#include "recorder/merger/pipeline_parts.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/merger/pipeline.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::merger {
namespace {

using multi_record::AudioData;

// Keeps the blocks in arrival order for a test to inspect. There is no lock, so the tests rely on
// the feed calling the checker on the thread that delivers audio.
class RecordingChecker final : public vad::SignalChecker {
 public:
  void OnAudioData(const AudioData& data) override { blocks.push_back(data); }
  void Close() override {}
  void ResetChannel(bool) override {}
  std::vector<AudioData> blocks;
};

// With one channel the sample count equals the frame count. Position is left unset, so the
// positions checked in the feed tests come from the feed's own counting.
AudioData Mono(size_t frames, float value) {
  AudioData d;
  d.SampleRate = 48000;
  d.Channels = 1;
  d.Samples = multi_record::MakeSampleBlock(std::vector<float>(frames, value));
  return d;
}

TEST(GainSettingsAdapterTest, StoredGainsAndReports) {
  std::vector<std::pair<std::string, double>> reports;
  auto adapter = newGainSettingsAdapter({{"a", DeviceConfig{.Gain = 2.5}}, {"zero", DeviceConfig{.Gain = 0}}},
                                        [&](const std::string& id, double g) { reports.emplace_back(id, g); },
                                        true);
  EXPECT_DOUBLE_EQ(adapter->GetDeviceGain("a"), 2.5);
  // A stored gain of 0 reads back as 1.0, just as for an id with no entry: it does not mute the
  // device.
  EXPECT_DOUBLE_EQ(adapter->GetDeviceGain("zero"), 1.0);
  EXPECT_DOUBLE_EQ(adapter->GetDeviceGain("unknown"), 1.0);
  EXPECT_TRUE(adapter->GetMicNoiseSuppression());
  // Setting the same device twice must give two reports in call order, while the lookup returns
  // the latest value. The exact count of two also shows that the lookups above report nothing.
  ASSERT_TRUE(adapter->SetDeviceGain("b", 1.2));
  ASSERT_TRUE(adapter->SetDeviceGain("b", 1.7));
  EXPECT_DOUBLE_EQ(adapter->GetDeviceGain("b"), 1.7);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("b"), 1.2));
  EXPECT_EQ(reports[1], std::make_pair(std::string("b"), 1.7));
}

TEST(CodecForCodecsTypeTest, AacOnlyForAacH264) {
  EXPECT_EQ(CodecForCodecsType("aac-h264"), "aac");
  EXPECT_EQ(CodecForCodecsType("opus-vp9"), "opus");
  EXPECT_EQ(CodecForCodecsType(""), "opus");
  // The match is case-sensitive, so this spelling falls through to opus.
  EXPECT_EQ(CodecForCodecsType("AAC-H264"), "opus");
}

TEST(DeviceErrorReportTest, PublishesTheMapWithUnknownErrorForNoCause) {
  qv::testing::LogCapture log;
  service::eventbus::EventBus bus;
  std::mutex mu;
  std::vector<service::eventbus::Value> got;
  ASSERT_TRUE(bus.SubscribeExact("device:error", [&](const service::eventbus::Event& e) {
    std::lock_guard lock(mu);
    got.push_back(e.Data.at(0));
  }));
  reportDeviceError("[MergerPipeline]", &bus,
                    multi_record::DeviceError{.DeviceID = "id1", .DeviceName = "Mic",
                                              .Reason = multi_record::DeviceErrorReason::AccessDenied,
                                              .Err = Error("")});
  // The bus delivers on another task, so the result is polled for up to 10 seconds. The lock is
  // released on each pass to let the handler in; on a timeout the size check below fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(mu);
    if (!got.empty()) break;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  // The payload is compared as dumped text, so the order of the keys matters as well as their
  // values.
  EXPECT_EQ(got[0].dump(),
            R"({"deviceId":"id1","deviceName":"Mic","reason":"ACCESS_DENIED","error":"unknown error"})");
  EXPECT_EQ(log.Count("[MergerPipeline] OnDeviceError: device='Mic' (ID=id1), reason=ACCESS_DENIED"), 1);
}

TEST(IndicatorFeedTest, MicrophonesLeftSystemSoundRightInStep) {
  auto checker = std::make_shared<RecordingChecker>();
  auto feed = std::make_shared<IndicatorFeed>(checker);
  auto mic1 = feed->AddDevice("mic1", true);
  auto mic2 = feed->AddDevice("mic2", true);
  auto mon = feed->AddDevice("mon", false);

  mic1->OnAudioData(Mono(480, 0.25f));
  mon->OnAudioData(Mono(960, -0.5f));
  EXPECT_TRUE(checker->blocks.empty());  // mic2 has delivered nothing yet
  // Each device now has at least 480 frames, so one block of 480 goes out and the other 480 frames
  // of mon stay buffered.
  mic2->OnAudioData(Mono(480, 0.5f));
  ASSERT_EQ(checker->blocks.size(), 1u);
  const auto& b = checker->blocks[0];
  EXPECT_EQ(b.SampleRate, 48000);
  EXPECT_EQ(b.Channels, 2);
  EXPECT_EQ(b.Position, 0);
  const auto s = multi_record::SamplesOf(b.Samples);
  // 480 frames of two interleaved channels make 960 samples: even indexes are left, odd ones
  // right, and 958 is the left sample of the last frame.
  ASSERT_EQ(s.size(), 960u);
  EXPECT_FLOAT_EQ(s[0], 0.75f);   // both microphones, summed
  EXPECT_FLOAT_EQ(s[1], -0.5f);   // system sound
  EXPECT_FLOAT_EQ(s[958], 0.75f);

  // A removed device no longer holds the others back.
  feed->RemoveDevice("mic2");
  // The 480 frames left over from mon pair with these, so this one call completes the second
  // block.
  mic1->OnAudioData(Mono(480, 1.0f));
  ASSERT_EQ(checker->blocks.size(), 2u);
  // Position counts frames, not samples, and continues from the 480 already sent.
  EXPECT_EQ(checker->blocks[1].Position, 480);
  EXPECT_FLOAT_EQ(multi_record::SamplesOf(checker->blocks[1].Samples)[0], 1.0f);
}

TEST(IndicatorFeedTest, StalledDeviceCountsAsSilence) {
  auto checker = std::make_shared<RecordingChecker>();
  auto feed = std::make_shared<IndicatorFeed>(checker);
  auto mic = feed->AddDevice("mic", true);
  auto mon = feed->AddDevice("mon", false);  // never delivers
  (void)mon;
  // Feeds 60 * 480 = 28800 frames, or 0.6 s at 48 kHz, from the microphone alone. Blocks can come
  // out only if the feed stops waiting for mon and fills its side with zeros.
  for (int i = 0; i < 60; ++i) mic->OnAudioData(Mono(480, 0.5f));
  ASSERT_FALSE(checker->blocks.empty());
  size_t frames = 0;
  for (const auto& b : checker->blocks) {
    const auto s = multi_record::SamplesOf(b.Samples);
    frames += s.size() / 2;
    EXPECT_FLOAT_EQ(s[0], 0.5f);
    EXPECT_FLOAT_EQ(s[1], 0.0f);
  }
  // At most the lag limit stays behind.
  EXPECT_GE(frames, 60u * 480u - IndicatorFeed::kMaxLagFrames);
}

}  // namespace
}  // namespace qv::recorder::merger
