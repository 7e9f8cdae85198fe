// End to end on a real PulseAudio daemon: the facade over the platform's own
// backend and the real clock captures a microphone and a sink's monitor, and
// follows a device that is loaded and unloaded while it records.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/multi_record/capture_test_util.h"
#include "recorder/multi_record/multi_audio_recorder.h"
#include "recorder/platform/pulse/pulse_engine.h"
#include "testing/log_capture/log_capture.h"
#include "testing/pulse_server/pulse_server.h"

namespace qv::recorder::multi_record {
namespace {

using platform::pulse::kCaptureIdPrefix;
using platform::pulse::kRenderIdPrefix;
using testutil::BlockRecorder;
using testutil::EventRecorder;
using testutil::WaitUntil;

// Attaches one recorder per device on every OnDeviceAdded.
class Pipeline : public EventRecorder {
 public:
  explicit Pipeline(MultiAudioRecorder* facade) : facade_(facade) {}
  void OnDeviceAdded(const DeviceInfo& d) override {
    auto rec = std::make_shared<BlockRecorder>();
    {
      std::lock_guard lock(mu_);
      data_[d.DeviceID] = rec;
      channels_[d.DeviceID] = d.Channels;
    }
    if (!facade_->SubscribeToData(d.DeviceID, rec)) ++attachFailures;
    EventRecorder::OnDeviceAdded(d);
  }
  std::shared_ptr<BlockRecorder> Data(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = data_.find(id);
    return it == data_.end() ? nullptr : it->second;
  }
  std::atomic<int> attachFailures{0};

 private:
  MultiAudioRecorder* facade_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<BlockRecorder>> data_;
  std::map<std::string, int> channels_;
};

TEST(MultiRecordPulseTest, RecordsRealDevicesAndFollowsHotPlug) {
  auto server = testing::PulseServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  const std::string mic = std::string(kCaptureIdPrefix) + (*server)->MicName();
  const std::string sink = std::string(kRenderIdPrefix) + (*server)->SinkName();
  const std::string extra = std::string(kCaptureIdPrefix) + "qv_extra_mic";
  {
    auto facade = NewMultiAudioRecorder();
    auto pipeline = std::make_shared<Pipeline>(facade.get());
    facade->SubscribeToDevice(pipeline);
    ASSERT_TRUE(facade->Start({}));
    ASSERT_TRUE(pipeline->WaitFor("added:" + mic)) << "watchdog: microphone not active";
    ASSERT_TRUE(pipeline->WaitFor("added:" + sink)) << "watchdog: monitor not active";

    auto module = (*server)->LoadModule("module-null-source", {"source_name=qv_extra_mic", "rate=16000", "channels=1"});
    ASSERT_TRUE(module) << module.error().Message();
    ASSERT_TRUE(pipeline->WaitFor("added:" + extra)) << "watchdog: loaded device not active";
    // The new microphone restarted the other one; it comes back by itself.
    ASSERT_TRUE(pipeline->WaitFor("removed:" + mic));
    ASSERT_TRUE(pipeline->WaitFor("added:" + mic, 2));
    ASSERT_TRUE(WaitUntil([&] {
      auto d = pipeline->Data(extra);
      return d && d->Samples() >= 1600;  // 100 ms at 16 kHz mono
    })) << "watchdog: no audio from the loaded device";

    ASSERT_TRUE((*server)->UnloadModule(*module));
    ASSERT_TRUE(pipeline->WaitFor("removed:" + extra)) << "watchdog: unloaded device not removed";
    // The capture end may be reported (as a stall) before the poll sees the
    // device gone; the record goes with the next poll.
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& d : facade->GetDevices()) {
        if (d.DeviceID == extra) return false;
      }
      return true;
    })) << "watchdog: unloaded device still listed";
    EXPECT_EQ(pipeline->attachFailures.load(), 0);

    // The session timeline: each device's blocks are contiguous.
    for (const std::string& id : {sink}) {
      auto blocks = pipeline->Data(id)->Blocks();
      ASSERT_FALSE(blocks.empty());
      for (size_t i = 1; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i].Position,
                  blocks[i - 1].Position + static_cast<int64_t>(SamplesOf(blocks[i - 1].Samples).size()) / 2);
      }
    }
    ASSERT_TRUE(facade->Stop());
  }
  // Nothing of ours is left recording on the server.
  auto outputs = (*server)->Pactl({"list", "short", "source-outputs"});
  ASSERT_TRUE(outputs);
  EXPECT_TRUE(WaitUntil([&] {
    auto o = (*server)->Pactl({"list", "short", "source-outputs"});
    return o && o->find_first_not_of(" \n") == std::string::npos;
  })) << *outputs;
}

// Frames each device delivered and whether its blocks are contiguous.
int64_t ContiguousFrames(const std::vector<BlockRecorder::Block>& blocks, int channels) {
  int64_t frames = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto n = static_cast<int64_t>(SamplesOf(blocks[i].Samples).size()) / channels;
    if (i > 0) {
      EXPECT_EQ(blocks[i].Position, blocks[0].Position + frames) << "block " << i;
    }
    frames += n;
  }
  return frames;
}

// PulseAudio's sine source has a fixed latency of 2 s: it hands over 2 s of
// audio every 2 s. Beside a sink monitor that paplay feeds in 10 ms steps, it
// records without a single restart.
TEST(MultiRecordPulseTest, BurstySourceAndMonitorRecordWithoutRestarts) {
  qv::testing::LogCapture log;
  auto server = testing::PulseServer::Start({.microphone = testing::PulseServerOptions::Microphone::kNone});
  ASSERT_TRUE(server) << server.error().Message();
  auto sine = (*server)->LoadModule("module-sine-source", {"source_name=qv_sine", "rate=48000", "frequency=440"});
  ASSERT_TRUE(sine) << sine.error().Message();
  const std::string mic = std::string(kCaptureIdPrefix) + "qv_sine";
  const std::string sink = std::string(kRenderIdPrefix) + (*server)->SinkName();

  // 8 s of a 300 Hz tone, stereo s16le, for the sink.
  const auto tone = (*server)->Folder() / "tone.raw";
  {
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 48000 * 8; ++i) {
      const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), 2).write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  auto paplay = (*server)->StartPaplay(tone);
  ASSERT_TRUE(paplay) << paplay.error().Message();

  auto facade = NewMultiAudioRecorder();
  auto pipeline = std::make_shared<Pipeline>(facade.get());
  facade->SubscribeToDevice(pipeline);
  ASSERT_TRUE(facade->Start({}));
  ASSERT_TRUE(pipeline->WaitFor("added:" + mic)) << "watchdog: sine source not active";
  ASSERT_TRUE(pipeline->WaitFor("added:" + sink)) << "watchdog: monitor not active";
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the capture under test runs in real time
  ASSERT_TRUE(facade->Stop());

  EXPECT_EQ(log.Count("triggering stall"), 0) << log.Text();
  EXPECT_EQ(log.Count("STALLED"), 0);
  EXPECT_EQ(pipeline->Count("removed:" + mic), 0u);
  EXPECT_EQ(pipeline->Count("removed:" + sink), 0u);
  EXPECT_EQ(pipeline->Count("added:" + mic), 1u);
  // Both delivered (nearly) the whole 5 s, on one contiguous timeline each.
  EXPECT_GT(ContiguousFrames(pipeline->Data(mic)->Blocks(), 1), 48000 * 4);
  EXPECT_GT(ContiguousFrames(pipeline->Data(sink)->Blocks(), 2), 48000 * 4);
}

}  // namespace
}  // namespace qv::recorder::multi_record
