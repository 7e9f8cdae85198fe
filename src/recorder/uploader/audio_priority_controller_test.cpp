#include "recorder/uploader/audio_priority_controller.h"

#include <gtest/gtest.h>

#include <atomic>

#include "recorder/uploader/upload_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::uploader {
namespace {

using namespace std::chrono_literals;

// An upload whose progress and unread bytes the test sets.
class FakeUpload : public UploadControl {
 public:
  int64_t GetProgress() const override { return progress.load(); }
  int64_t GetPendingBytes() const override { return pending.load(); }
  void Pause() override {
    paused = true;
    ++pauses;
  }
  void Resume() override {
    paused = false;
    ++resumes;
  }

  std::atomic<int64_t> progress{0};
  std::atomic<int64_t> pending{0};
  std::atomic<bool> paused{false};
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
};

class AudioPriorityControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<qv::testing::LogCapture>();
    controller_->Start();
  }
  void TearDown() override {
    controller_->Stop();
    log_.reset();
  }

  // One check, 200 ms later; the audio upload confirms 20,000 bytes per
  // check (100,000 bytes a second) unless told otherwise.
  void Check(int64_t confirmed = 20000) {
    audio_->progress += confirmed;
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
    clock_->Advance(200ms);
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  }

  std::unique_ptr<qv::testing::LogCapture> log_;
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<AudioPriorityController> controller_ = NewAudioPriorityController(3.0, 1.0, clock_);
  std::shared_ptr<FakeUpload> audio_ = std::make_shared<FakeUpload>();
  std::shared_ptr<FakeUpload> video_ = std::make_shared<FakeUpload>();
};

TEST_F(AudioPriorityControllerTest, BacklogAgainstTheThresholds) {
  controller_->AddFile("a.ogg", "audio", audio_);
  controller_->AddFile("v.mp4", "video", video_);
  for (int i = 0; i < 15; ++i) Check();  // a full 3 s window of samples, nothing unread
  EXPECT_FALSE(controller_->IsVideoPaused());

  struct Step {
    int64_t pending;
    bool paused;
    const char* line;  // logged by this check, when not empty
  };
  const Step steps[] = {
      {300000, false, ""},  // exactly 3.0 s does not pause
      {600000, true, "[AudioPriorityController] Video uploads PAUSED - audio backlog 6.0s (file: a.ogg)"},
      {200000, true, ""},
      {100000, true, ""},  // exactly 1.0 s does not resume
      {50000, false, "[AudioPriorityController] Video uploads RESUMED - audio backlog 0.5s"},
      {300001, true, "Video uploads PAUSED - audio backlog 3.0s"},
      {0, false, "[AudioPriorityController] Video uploads RESUMED - audio caught up"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pending);
    audio_->pending = step.pending;
    const auto before = log_->Lines().size();
    Check();
    EXPECT_EQ(controller_->IsVideoPaused(), step.paused);
    EXPECT_EQ(video_->paused.load(), step.paused);
    const auto lines = log_->Lines();
    const std::vector<std::string> logged(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    if (std::string(step.line).empty()) {
      EXPECT_EQ(logged.size(), 0u);
    } else {
      ASSERT_FALSE(logged.empty());
      EXPECT_NE(logged.back().find(step.line), std::string::npos) << logged.back();
    }
  }
  EXPECT_EQ(log_->Count("[AudioPriorityController] Paused video: v.mp4"), 2);
  EXPECT_EQ(log_->Count("[AudioPriorityController] Resumed video: v.mp4"), 2);
}

TEST_F(AudioPriorityControllerTest, NoSamplesWithoutVideoSoUnmeasuredAudioPausesTheFirstVideo) {
  controller_->AddFile("a.ogg", "audio", audio_);
  audio_->pending = 150000;  // 1.5 s at the speed the audio really has
  for (int i = 0; i < 10; ++i) Check();
  EXPECT_FALSE(controller_->IsVideoPaused());
  // The tracker has nothing yet: unread audio without a measurable speed
  // counts as the pause threshold plus one second.
  controller_->AddFile("v.mp4", "video", video_);
  Check();
  EXPECT_TRUE(video_->paused.load());
  EXPECT_EQ(log_->Count("Video uploads PAUSED - audio backlog 4.0s (file: a.ogg)"), 1);
  Check();  // two samples 0.2 s apart: 1.5 s, inside the band
  EXPECT_TRUE(video_->paused.load());
}

TEST_F(AudioPriorityControllerTest, FilesJoiningAndLeavingWhilePaused) {
  controller_->AddFile("a.ogg", "audio", audio_);
  controller_->AddFile("v.mp4", "video", video_);
  controller_->AddFile("cover.png", "image", std::make_shared<FakeUpload>());
  audio_->pending = 1 << 20;
  Check();
  ASSERT_TRUE(controller_->IsVideoPaused());

  auto late_video = std::make_shared<FakeUpload>();
  controller_->AddFile("v2.mp4", "video", late_video);
  EXPECT_TRUE(late_video->paused.load());
  EXPECT_EQ(log_->Count("[AudioPriorityController] Paused new video file: v2.mp4 (audio backlog exists)"), 1);

  controller_->RemoveFile("v2.mp4");  // a removed video upload is left as it is
  controller_->RemoveFile("a.ogg");
  EXPECT_EQ(log_->Count("[AudioPriorityController] Removed video file: v2.mp4"), 1);
  EXPECT_EQ(log_->Count("[AudioPriorityController] Removed audio file: a.ogg"), 1);
  Check();
  EXPECT_FALSE(controller_->IsVideoPaused());
  EXPECT_FALSE(video_->paused.load());
  EXPECT_TRUE(late_video->paused.load());
  EXPECT_EQ(log_->Count("[AudioPriorityController] Video uploads RESUMED - no audio files"), 1);
  EXPECT_EQ(log_->Count("cover.png"), 0);
}

TEST_F(AudioPriorityControllerTest, StopLeavesPausedVideoPaused) {
  controller_->AddFile("a.ogg", "audio", audio_);
  controller_->AddFile("v.mp4", "video", video_);
  audio_->pending = 1 << 20;
  Check();
  ASSERT_TRUE(video_->paused.load());
  controller_->Stop();
  EXPECT_TRUE(video_->paused.load());
  EXPECT_EQ(video_->resumes.load(), 0);
  EXPECT_EQ(log_->Count("[AudioPriorityController] Stopped"), 1);
  EXPECT_EQ(log_->Count("[AudioPriorityController] Started (pause threshold: 3.0s, resume threshold: 1.0s)"), 1);
}

TEST(SpeedTrackerTest, AverageOverTheWindow) {
  auto clock = std::make_shared<qv::testing::FakeClock>();
  SpeedTracker tracker(3000, clock);
  EXPECT_EQ(tracker.GetAverageSpeed(), 0);
  tracker.AddSample(1000);
  clock->Advance(50ms);
  tracker.AddSample(2000);
  EXPECT_EQ(tracker.GetAverageSpeed(), 0);  // span under 0.1 s
  clock->Advance(950ms);
  tracker.AddSample(6000);
  EXPECT_DOUBLE_EQ(tracker.GetAverageSpeed(), 5000);
  clock->Advance(1s);
  tracker.AddSample(500);  // less than the first: no speed
  EXPECT_EQ(tracker.GetAverageSpeed(), 0);
  clock->Advance(10s);
  tracker.AddSample(9000);  // everything else fell out of the window
  EXPECT_EQ(tracker.GetAverageSpeed(), 0);
  clock->Advance(500ms);
  tracker.AddSample(10000);
  EXPECT_DOUBLE_EQ(tracker.GetAverageSpeed(), 2000);
}

TEST(FormatBacklogTest, Texts) {
  EXPECT_EQ(FormatBacklog(-1), "audio caught up");
  EXPECT_EQ(FormatBacklog(0), "audio caught up");
  EXPECT_EQ(FormatBacklog(0.05), "audio backlog <0.1s");
  EXPECT_EQ(FormatBacklog(0.1), "audio backlog 0.1s");
  EXPECT_EQ(FormatBacklog(0.74), "audio backlog 0.7s");
  EXPECT_EQ(FormatBacklog(12.25), "audio backlog 12.2s");  // half to even
}

}  // namespace
}  // namespace qv::recorder::uploader
