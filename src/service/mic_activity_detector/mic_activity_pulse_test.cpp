// The prompt against a private PulseAudio server: another program's
// recording stream on the microphone is found, ours never is. Fake time
// paces the polls; the sound server is real.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "common/system/linux/linux_os.h"
#include "service/mic_activity_detector/mic_activity_detector.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"
#include "testing/pulse_server/pulse_server.h"

namespace qv::service::mic_activity_detector {
namespace {

using namespace std::chrono_literals;

TEST(MicActivityPulseTest, AnotherProgramOnTheMicrophoneBringsBothPrompts) {
  auto server = qv::testing::PulseServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  qv::testing::LogCapture log;
  auto clock = std::make_shared<qv::testing::FakeClock>();
  std::atomic<bool> recording{false};
  std::atomic<int> starts{0}, stops{0};
  MicActivityDetectorDeps deps;
  deps.os = common::system::linux::NewOS();
  deps.clock = clock;
  deps.loadSettings = []() -> Result<common::RecorderSettings> { return common::RecorderSettings{}; };
  auto detector = NewMicActivityDetector(
      [&] { return recording.load(); },
      [&]() -> Status {
        ++starts;
        return Ok();
      },
      [&]() -> Status {
        ++stops;
        return Ok();
      },
      deps);

  // Our own capture stream on the microphone, open while the detector polls.
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  int err = 0;
  pa_simple* own = pa_simple_new(nullptr, "quorvane", PA_STREAM_RECORD, (*server)->MicName().c_str(), "capture",
                                 &spec, nullptr, nullptr, &err);
  ASSERT_NE(own, nullptr) << pa_strerror(err);
  ASSERT_TRUE((*server)->WaitForCount("source-outputs", 1));

  ASSERT_TRUE(detector->Start());
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  auto poll = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock->Advance(300ms);
      ASSERT_TRUE(clock->BlockUntilWaiters(1));
    }
  };
  // Past the grace period, our stream alone never counts.
  poll(40);
  EXPECT_EQ(detector->Signal(), SignalIdle);
  EXPECT_EQ(starts, 0);

  auto rec = (*server)->StartParecord((*server)->MicName());
  ASSERT_TRUE(rec) << rec.error().Message();
  ASSERT_TRUE((*server)->WaitForCount("source-outputs", 2));
  poll(16);
  EXPECT_EQ(starts, 0);
  poll(1);  // the 17th agreeing poll, 4.8 s after the first
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(log.Contains("[MicActivity] External mic activity detected: "));

  // The user starts recording (our stream stays); the other program closes
  // the microphone: the offer to stop.
  recording = true;
  poll(1);
  EXPECT_EQ(detector->Sub(), SubWithExt);
  rec->Stop(SIGINT);
  ASSERT_TRUE((*server)->WaitForCount("source-outputs", 1, /*at_least=*/false));
  poll(16);
  EXPECT_EQ(stops, 0);
  poll(1);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(detector->Sub(), SubDeactivated);

  ASSERT_TRUE(detector->Stop());
  pa_simple_free(own);
}

}  // namespace
}  // namespace qv::service::mic_activity_detector
