// The recorder's tasks with a scripted capture, the fake clock and fake
// ffmpeg programs: pacing, repeats, size changes, failures and time limits.
#include "recorder/screen_recorder/screen_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include "recorder/screen_recorder/capture/fake_capture.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::screen_recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::Bounds;
using capture::FakeScreenCapture;

// Falls back to the current directory when QV_SOURCE_DIR is unset, so the tests then have to be
// run from the source root for the fake programs to be found.
fs::path SourceDir() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return fs::path(src ? src : ".");
}
fs::path FakeFFmpeg(const std::string& name) { return SourceDir() / "testing" / "fake_ffmpeg" / name; }
fs::path OwnScript(const std::string& name) { return SourceDir() / "src/recorder/screen_recorder/testdata" / name; }

// A file that can't be opened reads as empty instead of throwing, so a missing video shows up as a
// mismatch in the comparison that follows.
std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ScreenRecorderSizes, FitsInto1920x1080AndEvenForH264) {
  // `fitted` is truncated and `h264` is then rounded down to even: 3440x1440 is scaled by
  // 1920/3440, 1440 becomes 803.7, so 803, and 802 for H.264. The portrait case is bound by its
  // height instead: 1600 * 1080 / 2560 = 675, then 674. 1x1 shows the lower limit, since rounding
  // 1 down to even would give an empty picture; it becomes 2x2.
  struct Case {
    int w, h;
    std::pair<int, int> fitted, h264;
  };
  for (const Case& c : {Case{1920, 1080, {1920, 1080}, {1920, 1080}}, Case{1366, 768, {1366, 768}, {1366, 768}},
                        Case{2560, 1440, {1920, 1080}, {1920, 1080}}, Case{3840, 2160, {1920, 1080}, {1920, 1080}},
                        Case{2560, 1600, {1728, 1080}, {1728, 1080}}, Case{3440, 1440, {1920, 803}, {1920, 802}},
                        Case{5120, 1440, {1920, 540}, {1920, 540}}, Case{1921, 1080, {1920, 1079}, {1920, 1078}},
                        Case{1600, 2560, {675, 1080}, {674, 1080}}, Case{641, 481, {641, 481}, {640, 480}},
                        Case{1, 1, {1, 1}, {2, 2}}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    EXPECT_EQ(calculateScaledDimensions(c.w, c.h, 1920, 1080), c.fitted);
    EXPECT_EQ(RecordingSize(c.w, c.h, false), c.fitted);
    EXPECT_EQ(RecordingSize(c.w, c.h, true), c.h264);
  }
}

TEST(ScreenRecorderArgs, CommandLines) {
  // Raw video has no header, so "-s" has to name the size of the pictures written to the pipe,
  // here the full 2560x1600. The fitted size appears only in the scale filter.
  EXPECT_EQ(ScreenFFmpegArgs(2560, 1600, 30, true, "/r/v.mp4"),
            (std::vector<std::string>{"-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "2560x1600", "-r", "30", "-i",
                                      "pipe:0", "-vf", "scale=1728:1080", "-c:v", "libx264", "-preset", "ultrafast",
                                      "-tune", "zerolatency", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags",
                                      "frag_keyframe+empty_moov", "-flush_packets", "1", "/r/v.mp4"}));
  // VP9 keeps the odd height 803 that H.264 would round to 802.
  EXPECT_EQ(ScreenFFmpegArgs(3440, 1440, 30, false, "/r/v.webm"),
            (std::vector<std::string>{"-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "3440x1440", "-r", "30", "-i",
                                      "pipe:0", "-vf", "scale=1920:803", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                                      "-cpu-used", "8", "-lag-in-frames", "0", "-row-mt", "1", "-error-resilient", "1",
                                      "-b:v", "1M", "-g", "30", "-seekable", "0", "-flush_packets", "1", "/r/v.webm"}));
}

TEST(ScreenRecorderConvert, DropsAlphaAndScalesWithinThePicture) {
  capture::Picture p{.width = 5, .height = 1, .rgba = {}};
  for (int i = 0; i < 5; ++i) p.rgba.insert(p.rgba.end(), {uint8_t(i), uint8_t(10 + i), uint8_t(20 + i), 255});
  std::vector<uint8_t> rgb(15);
  // Five pixels are fewer than one block of 16, so this checks the conversion of a short picture:
  // 20 bytes in, 15 out.
  convertRGBAToRGB24(p.rgba, rgb, 5, 1);
  EXPECT_EQ(rgb, (std::vector<uint8_t>{0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24}));

  // Wide pictures go through the 16-pixel path, with every tail length; a
  // byte past the output stays untouched.
  for (int w : {19, 20, 21, 35, 36, 103}) {
    capture::Picture wide{.width = w, .height = 3, .rgba = {}};
    std::vector<uint8_t> expected;
    for (int i = 0; i < w * 3; ++i) {
      // Each channel steps at its own rate, wrapping at 256, so swapped channels or a shifted
      // pixel change the result: pixel 1 is 1, 7, 13 and pixel 40 is 40, 24, 8. Alpha varies too,
      // so an alpha byte that slips into the output doesn't pass for a colour.
      const uint8_t px[4] = {uint8_t(i), uint8_t(i * 7), uint8_t(i * 13), uint8_t(200 + i)};
      wide.rgba.insert(wide.rgba.end(), px, px + 4);
      expected.insert(expected.end(), px, px + 3);
    }
    // The extra last byte is the guard: a block store that runs past the final pixel would
    // overwrite 0xAB.
    std::vector<uint8_t> out(expected.size() + 1, 0xAB);
    convertRGBAToRGB24(wide.rgba, out, w, 3);
    EXPECT_EQ(out.back(), 0xAB) << w;
    // The guard has to go before the comparison, as vectors of different length are unequal.
    out.pop_back();
    EXPECT_EQ(out, expected) << w;
  }

  // 2x1 into 4x2: each source pixel twice per row, rows repeated.
  capture::Picture small{.width = 2, .height = 1, .rgba = {1, 2, 3, 0, 4, 5, 6, 0}};
  std::vector<uint8_t> big(4 * 2 * 3);
  // Output columns 0 to 3 take source columns 0, 0, 1, 1, and both output rows take source row 0.
  ScaleRGBAToRGB24(small, big, 4, 2);
  const std::vector<uint8_t> row = {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6};
  std::vector<uint8_t> want = row;
  want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(big, want);
}

class ScreenRecorderTest : public ::testing::Test {
 protected:
  // The recorder shares `capture_` and `clock_` with the fixture, which is how a test feeds it
  // pictures and moves its time while it runs. The ffmpeg path is handed over as it is, so one
  // that doesn't exist is noticed in Start and not here.
  std::unique_ptr<ScreenRecorder> Make(const fs::path& ffmpeg, bool h264 = true, int index = 0) {
    ScreenRecorderEnv env{.capture = capture_, .clock = clock_, .find_ffmpeg = [ffmpeg] {
                            return Result<fs::path>(ffmpeg);
                          }};
    auto r = NewScreenRecorder(index, dir_, "screen", 65250ms, h264, env);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  // To be called before the clock moves: a task still at work would otherwise take its time from
  // the new clock value, and pictures would land in other slots. The assertion inside leaves this
  // helper, not the calling test.
  void Settle() { ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock()); }
  void Tick() {
    // One picture slot, 1/30 s in whole nanoseconds. Settling afterwards lets the slot's picture
    // be written before the test goes on.
    clock_->Advance(33333333ns);
    Settle();
  }

  // What a recorder's failure callback has been told, in order.
  class Failures {
   public:
    // The callback keeps `this`, so the object has to be made before Start and stay alive for as
    // long as the recorder may still call it.
    explicit Failures(ScreenRecorder& r) {
      r.SetOnFailed([this](const Error& e) {
        std::lock_guard lock(mu_);
        told_.push_back(e.Message());
      });
    }
    // Returns a copy, so the caller can look at the list without the lock while the recorder's
    // thread may be adding to it.
    std::vector<std::string> Told() const {
      std::lock_guard lock(mu_);
      return told_;
    }
    // Waits up to 10 s for the first failure (it comes from another thread).
    std::vector<std::string> WaitForFirst() const {
      // Sleeps in real time, as the fake clock doesn't move by itself. On a timeout the list comes
      // back empty and the caller's comparison fails instead of hanging.
      for (int i = 0; i < 1000 && Told().empty(); ++i) std::this_thread::sleep_for(10ms);
      return Told();
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> told_;
  };

  void SetUp() override {
    // The process id separates test processes running side by side, the counter the tests within
    // one process. The counter is static because each test gets a new fixture object.
    dir_ = fs::temp_directory_path() / fmt::format("qv_screen_{}_{}", getpid(), ++counter_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static inline int counter_ = 0;
  fs::path dir_;
  // Bounds are corners, not sizes: display 0 is 4x2, or 24 bytes as RGB24, and display 1 runs from
  // x = 4 to 200, so it is 196x200, or 117600 bytes.
  std::shared_ptr<FakeScreenCapture> capture_ =
      std::make_shared<FakeScreenCapture>(std::vector<Bounds>{{0, 0, 4, 2}, {4, 0, 200, 200}});
  std::shared_ptr<qv::testing::FakeClock> clock_ = std::make_shared<qv::testing::FakeClock>();
  qv::testing::LogCapture log_;
};

TEST_F(ScreenRecorderTest, NamesTheFileAndChecksTheIndex) {
  auto r = Make(OwnScript("copies_input"));
  // 65250 ms is 1 min 5 s 250 ms, hence 00-01-05-250.
  EXPECT_EQ(r->GetOutputFile(), (dir_ / "00-01-05-250_screen.mp4").string());
  ScreenRecorderEnv env{.capture = capture_, .clock = clock_, .find_ffmpeg = {}};
  auto webm = NewScreenRecorder(1, dir_, "screen", 0ms, false, env);
  ASSERT_TRUE(webm);
  EXPECT_EQ((*webm)->GetOutputFile(), (dir_ / "00-00-00-000_screen.webm").string());
  // One past the last display, and one below the first.
  for (int index : {2, -1}) {
    auto bad = NewScreenRecorder(index, dir_, "screen", 0ms, true, env);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), fmt::format("invalid monitor index {} (available: 0-1)", index));
  }
  // The error of the display lookup comes through unchanged, not as an invalid index.
  capture_->FailDisplays(Error("screen capture needs an X11 display"));
  auto none = NewScreenRecorder(0, dir_, "screen", 0ms, true, env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "screen capture needs an X11 display");
}

TEST_F(ScreenRecorderTest, WritesOnePicturePerTickRepeatingTheLastAndScalingOtherSizes) {
  auto r = Make(OwnScript("copies_input"));
  EXPECT_TRUE(r->Start());
  EXPECT_EQ(r->Start().error().Message(), "screen recorder already running");
  capture_->Push(FakeScreenCapture::Solid(4, 2, 255, 0, 0));
  // Ticks count from the first picture on, so the test must see it arrive before it moves the
  // clock. 24 bytes are 4 * 2 * 3: the picture is already RGB24 at this point.
  ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Got initial frame, size: 24 bytes"));
  Settle();
  for (int i = 0; i < 3; ++i) Tick();  // red three times: nothing new came
  capture_->Push(FakeScreenCapture::Solid(4, 2, 0, 0, 255));
  // Lets the capture task queue the blue picture first; a tick before that would repeat red.
  Settle();
  Tick();
  // The display shrank to 2x1: scaled up into the recording's 4x2.
  capture_->Push(capture::Picture{.width = 2, .height = 1, .rgba = {0, 255, 0, 255, 9, 9, 9, 255}});
  Settle();
  Tick();
  // A failed grab brings no new picture, so the next tick repeats the scaled one.
  capture_->PushError(Error("grab failed"));
  Settle();
  Tick();
  EXPECT_TRUE(log_.Contains("[ScreenRecorder] Capture error: grab failed"));
  EXPECT_TRUE(log_.Contains("[ScreenRecorder] Display size changed from 4x2 to 2x1; scaling to 4x2"));
  EXPECT_EQ(r->GetFrameCount(), 0);
  ASSERT_TRUE(r->Stop());
  // Three red, one blue, one scaled and its repeat. The first picture isn't written on arrival but
  // at the first tick.
  EXPECT_EQ(r->GetFrameCount(), 6);

  std::vector<uint8_t> want;
  auto add = [&](std::vector<uint8_t> px, int times) {
    for (int i = 0; i < times; ++i) want.insert(want.end(), px.begin(), px.end());
  };
  add({255, 0, 0}, 8 * 3);
  add({0, 0, 255}, 8);
  for (int i = 0; i < 2; ++i) {  // the 2x1 picture twice as wide and tall, then repeated after the failed capture
    add({0, 255, 0}, 2), add({9, 9, 9}, 2), add({0, 255, 0}, 2), add({9, 9, 9}, 2);
  }
  EXPECT_EQ(ReadAll(r->GetOutputFile()), want);
  EXPECT_TRUE(log_.Contains("[ScreenRecorder] Recorded 6 frames"));
  EXPECT_TRUE(log_.Contains("[ScreenRecorder] Stopped successfully, saved to " + r->GetOutputFile()));
  EXPECT_TRUE(r->Stop());  // not running any more: nothing to do
  // A recorder records once: Stop is final, and a new recording needs a new recorder.
  EXPECT_EQ(r->Start().error().Message(), "screen recorder already stopped");
}

// The display goes away mid-recording: capture is retried with a growing
// pause (not thousands of times a second), the run of failures is logged
// once, and after 10 s without a picture the video ends as a failure that the
// callback hears of at once.
TEST_F(ScreenRecorderTest, DisplayThatIsGoneIsRetriedWithBackOffThenTheVideoFails) {
  auto r = Make(OwnScript("copies_input"));
  Failures failures(*r);
  ASSERT_TRUE(r->Start());
  capture_->Push(FakeScreenCapture::Solid(4, 2, 255, 0, 0));
  ASSERT_TRUE(log_.WaitFor("Got initial frame"));
  Settle();
  // Far more errors than there are tries, so each retry finds one waiting.
  for (int i = 0; i < 200; ++i) capture_->PushError(Error("display gone"));
  auto failed = [&] { return !failures.Told().empty(); };
  Duration elapsed{};
  // The 20 s limit ends the loop if the failure isn't reported. Steps of 100 ms match the shortest
  // pause, so no retry is jumped over.
  while (!failed() && elapsed < 20s) {
    clock_->Advance(100ms);
    elapsed += 100ms;
    Settle();
  }
  ASSERT_TRUE(failed());
  // 100 ms, 200, 400, 800, 1.6 s, then 2 s each: a dozen tries in 10 s.
  EXPECT_GE(elapsed, 10s);
  // Counted from the first failure, retries fall at 0.1, 0.3, 0.7, 1.5, 3.1, 5.1, 7.1, 9.1 and
  // 11.1 s. The upper bound leaves room for a limit that is noticed at the end of a pause: 10 s,
  // one longest pause of 2 s, and two steps.
  EXPECT_LE(elapsed, 12s + 200ms);
  // The leading 1 is the red picture; the rest are failed tries.
  EXPECT_LE(capture_->Captures(), 1 + 13);
  EXPECT_GE(capture_->Captures(), 1 + 8);
  EXPECT_EQ(log_.Count("[ScreenRecorder] Capture error: display gone; retrying from 100ms on, up to 2s"), 1);
  // Together with the count above: the one line that mentions a capture error is the one with the
  // full text.
  EXPECT_EQ(log_.Count("Capture error"), 1);
  auto told = failures.Told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("no picture of display 0 for 10s (")) << told[0];
  auto stopped = r->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Message().starts_with("screen recording error: no picture of display 0 for 10s"));
  // The red picture was repeated in the slots that passed while the captures failed.
  EXPECT_GT(r->GetFrameCount(), 0);  // the video up to the failure stays
}

// Slots that pass while the paced task is held up still get their pictures:
// the video keeps the recording's length and its step with the audio.
TEST_F(ScreenRecorderTest, LateSlotsAreFilledInSoTheVideoKeepsTheRecordingsLength) {
  auto r = Make(OwnScript("copies_input"));
  ASSERT_TRUE(r->Start());
  capture_->Push(FakeScreenCapture::Solid(4, 2, 255, 0, 0));
  ASSERT_TRUE(log_.WaitFor("Got initial frame"));
  Settle();
  Tick();
  capture_->Push(FakeScreenCapture::Solid(4, 2, 0, 0, 255));
  capture_->Push(FakeScreenCapture::Solid(4, 2, 0, 255, 0));
  Settle();
  // With the first slot already written, this makes slots 2 to 6 due and ends 20 ms into the next
  // interval. Slot 2 takes blue, slot 3 green, and slots 4 to 6 repeat green; one of the five
  // counts as on time, the other four as late.
  clock_->Advance(5 * 33333333ns + 20ms);  // five slots at once
  Settle();
  // 20 ms + 13.333333 ms is one full interval, so slot 7 is due now. A schedule restarted from the
  // late moment would not reach it, and the count would be 6.
  clock_->Advance(13333333ns);  // the next slot comes on time again
  Settle();
  ASSERT_TRUE(r->Stop());
  EXPECT_EQ(r->GetFrameCount(), 7);
  EXPECT_TRUE(log_.Contains("[ScreenRecorder] 4 picture slots came late and were filled in"));

  std::vector<uint8_t> want;
  auto add = [&](std::vector<uint8_t> px, int pictures) {
    for (int i = 0; i < 8 * pictures; ++i) want.insert(want.end(), px.begin(), px.end());
  };
  add({255, 0, 0}, 1);
  add({0, 0, 255}, 1);  // each slot takes at most one new picture
  add({0, 255, 0}, 5);
  EXPECT_EQ(ReadAll(r->GetOutputFile()), want);
}

TEST_F(ScreenRecorderTest, StopBeforeTheFirstPictureEndsFFmpeg) {
  auto r = Make(OwnScript("copies_input"));
  ASSERT_TRUE(r->Start());
  // Makes sure the writer is already waiting for a picture, so Stop has to end that wait.
  ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Waiting for initial frame..."));
  EXPECT_TRUE(r->Stop());
  EXPECT_EQ(r->GetFrameCount(), 0);
  EXPECT_TRUE(log_.Contains("[ScreenRecorder] Stopped before getting initial frame"));
  EXPECT_TRUE(log_.Contains("[ScreenRecorder] Waiting for ffmpeg to finish..."));
  EXPECT_TRUE(fs::exists(r->GetOutputFile()));  // ffmpeg saw its input's end and finished
  EXPECT_EQ(fs::file_size(r->GetOutputFile()), 0u);
}

TEST_F(ScreenRecorderTest, FailedStartLeavesItIdle) {
  // Making the recorder succeeds although the program is missing; Start is where it fails, and
  // Stop then has nothing to end.
  auto r = Make(dir_ / "no-such-ffmpeg");
  auto st = r->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to start ffmpeg: ")) << st.error().Message();
  EXPECT_TRUE(r->Stop());
}

// ffmpeg that dies, or takes no picture for 5 s, ends the video: the failure
// callback hears of it at once, once, and Stop reports it.
TEST_F(ScreenRecorderTest, FFmpegDyingIsAWriteError) {
  auto r = Make(FakeFFmpeg("dies_after_output"), true, 1);  // 196x200 pictures: bigger than what it reads
  Failures failures(*r);
  ASSERT_TRUE(r->Start());
  capture_->Push(FakeScreenCapture::Solid(196, 200, 1, 2, 3));
  ASSERT_TRUE(log_.WaitFor("Got initial frame"));
  Settle();
  // The program dies in real time, which the fake clock doesn't govern, so the number of ticks
  // needed isn't fixed; 50 keeps the loop finite.
  for (int i = 0; i < 50 && !log_.Contains("[ScreenRecorder] Write error: "); ++i) Tick();
  ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Write error: "));
  for (int i = 0; i < 20; ++i) Tick();  // nothing more is told
  EXPECT_EQ(failures.WaitForFirst(), std::vector<std::string>{"write error: write |1: broken pipe"});
  auto st = r->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "screen recording error: write error: write |1: broken pipe");
  // After a write error the count stays 0, unlike after a lost display or an ffmpeg killed at its
  // exit, where it is kept.
  EXPECT_EQ(r->GetFrameCount(), 0);
}

TEST_F(ScreenRecorderTest, StalledFFmpegIsKilledAfterFiveSeconds) {
  auto r = Make(FakeFFmpeg("never_reads"), true, 1);  // one picture fills the pipe
  Failures failures(*r);
  ASSERT_TRUE(r->Start());
  capture_->Push(FakeScreenCapture::Solid(196, 200, 1, 2, 3));
  ASSERT_TRUE(log_.WaitFor("Got initial frame"));
  Settle();
  Tick();  // this write blocks
  // The 5 s run from the start of the blocked write, so this stops 1 ms short of the limit and the
  // next step reaches it exactly.
  clock_->Advance(4999ms);
  Settle();
  EXPECT_FALSE(log_.Contains("Write error"));
  clock_->Advance(1ms);
  ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Write error: ffmpeg took no picture for 5s; killed it"));
  Settle();
  EXPECT_EQ(failures.WaitForFirst(), std::vector<std::string>{"write error: ffmpeg took no picture for 5s; killed it"});
  auto st = r->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "screen recording error: write error: ffmpeg took no picture for 5s; killed it");
}

TEST_F(ScreenRecorderTest, FFmpegNotExitingIsKilledAfterFifteenSeconds) {
  auto r = Make(FakeFFmpeg("ignores_eof"));
  ASSERT_TRUE(r->Start());
  capture_->Push(FakeScreenCapture::Solid(4, 2, 1, 2, 3));
  ASSERT_TRUE(log_.WaitFor("Got initial frame"));
  Settle();
  Tick();
  Tick();
  // Stop blocks until ffmpeg is gone, and the limit that ends the wait runs on the fake clock, so
  // it needs a thread of its own while this one moves the time.
  auto stop = std::async(std::launch::async, [&] { return r->Stop(); });
  ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Waiting for ffmpeg to finish..."));
  // The 15 s deadline has to be set before the clock moves, or the steps below would miss it.
  Settle();
  clock_->Advance(14999ms);
  Settle();
  // A wait of 0 s just asks whether Stop has returned; at 14.999 s it must not have.
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  clock_->Advance(1ms);
  auto st = stop.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "screen recording error: ffmpeg error: ffmpeg did not exit within 15s; killed it");
  EXPECT_EQ(r->GetFrameCount(), 2);  // the count is kept
}

}  // namespace
}  // namespace qv::recorder::screen_recorder
