// The recorder on an Xvfb display with Debian's ffmpeg: colour bands drawn
// through Xlib come back out of the decoded video; sizes, codecs, rate; the
// X11 capture on both pixel layouts, with and without MIT-SHM; a killed
// ffmpeg; a cut-off fragmented MP4.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "recorder/screen_recorder/capture/fake_capture.h"
#include "recorder/screen_recorder/screen_recorder.h"
#include "recorder/screen_recorder/x11/x11_capture.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"
#include "testing/xvfb/xvfb.h"

// Last: Xlib defines macros (Status, None) that clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace qv::recorder::screen_recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
};
const std::vector<Rgb> kBandsA = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
const std::vector<Rgb> kBandsB = {{255, 255, 0}, {0, 0, 0}, {255, 0, 255}, {0, 255, 255}};

// Fills the root window with vertical bands of equal width.
void DrawBands(const std::vector<Rgb>& bands) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  Window root = RootWindow(dpy, screen);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  for (size_t i = 0; i < bands.size(); ++i) {
    XColor c{};
    c.red = static_cast<unsigned short>(bands[i].r * 257);
    c.green = static_cast<unsigned short>(bands[i].g * 257);
    c.blue = static_cast<unsigned short>(bands[i].b * 257);
    ASSERT_TRUE(XAllocColor(dpy, DefaultColormap(dpy, screen), &c));
    XSetForeground(dpy, gc, c.pixel);
    const int x0 = static_cast<int>(w * i / bands.size()), x1 = static_cast<int>(w * (i + 1) / bands.size());
    XFillRectangle(dpy, root, gc, x0, 0, x1 - x0, h);
  }
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Probe(const fs::path& file) {
  return Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
             "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
             file.string() + "' 2>&1");
}

// Every decoded frame as rgb24.
std::string Decode(const fs::path& file) {
  return Run("ffmpeg -v error -i '" + file.string() + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// The colour at the middle of each band of one decoded frame.
void ExpectBands(const std::string& frames, size_t frame, int w, int h, const std::vector<Rgb>& bands) {
  const size_t size = static_cast<size_t>(w) * h * 3;
  ASSERT_GE(frames.size(), (frame + 1) * size);
  for (size_t i = 0; i < bands.size(); ++i) {
    const int x = static_cast<int>(w * (2 * i + 1) / (2 * bands.size()));
    const auto* px = reinterpret_cast<const uint8_t*>(frames.data() + frame * size + (static_cast<size_t>(h / 2) * w + x) * 3);
    SCOPED_TRACE(fmt::format("frame {} band {}", frame, i));
    EXPECT_NEAR(px[0], bands[i].r, 40);
    EXPECT_NEAR(px[1], bands[i].g, 40);
    EXPECT_NEAR(px[2], bands[i].b, 40);
  }
}

class ScreenRecorderX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("qv_screen_x11_{}_{}", getpid(), ++counter_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<qv::testing::Xvfb> StartX(int w, int h, int depth = 24) {
    auto x = qv::testing::Xvfb::Start({.width = w, .height = h, .depth = depth});
    EXPECT_TRUE(x) << x.error().Message();
    return x ? std::move(*x) : nullptr;
  }
  static inline int counter_ = 0;
  fs::path dir_;
  qv::testing::LogCapture log_;
};

TEST_F(ScreenRecorderX11Test, CapturesTheDrawnColoursOnEveryPixelLayout) {
  for (int depth : {24, 16}) {
    auto x = StartX(64, 32, depth);
    ASSERT_TRUE(x);
    DrawBands(kBandsA);
    for (bool shm : {true, false}) {
      SCOPED_TRACE(fmt::format("depth {} shm {}", depth, shm));
      auto cap = x11::NewX11ScreenCapture({.use_shm = shm});
      ASSERT_EQ(cap->NumActiveDisplays().value_or(-1), 1);
      auto b = cap->GetDisplayBounds(0);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->Width(), 64);
      EXPECT_EQ(b->Height(), 32);
      capture::Picture p;
      ASSERT_TRUE(cap->Capture(0, p, {}));
      ASSERT_EQ(p.width, 64);
      ASSERT_EQ(p.height, 32);
      ASSERT_EQ(p.rgba.size(), 64u * 32 * 4);
      for (size_t i = 0; i < kBandsA.size(); ++i) {
        const uint8_t* px = &p.rgba[(16 * 64 + 8 + 16 * i) * 4];
        EXPECT_EQ(px[0], kBandsA[i].r);
        EXPECT_EQ(px[1], kBandsA[i].g);
        EXPECT_EQ(px[2], kBandsA[i].b);
      }
    }
  }
  EXPECT_FALSE(log_.Contains("MIT-SHM capture failed"));
}

TEST_F(ScreenRecorderX11Test, IndexOutOfRangeAndNoDisplay) {
  {
    auto x = StartX(64, 32);
    ASSERT_TRUE(x);
    auto r = NewScreenRecorder(1, dir_, "screen", 0ms, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid monitor index 1 (available: 0-0)");
  }
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  auto r = NewScreenRecorder(0, dir_, "screen", 0ms, true);
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "screen capture needs an X11 display");
}

// The X11 capture, counting the pictures it has taken.
class CountingCapture : public capture::ScreenCapture {
 public:
  Result<int> NumActiveDisplays() override { return x11_->NumActiveDisplays(); }
  Result<capture::Bounds> GetDisplayBounds(int index) override { return x11_->GetDisplayBounds(index); }
  Status Capture(int index, capture::Picture& picture, std::stop_token stop) override {
    Status st = x11_->Capture(index, picture, stop);
    ++captured;
    return st;
  }
  // Waits (in real time) until a picture taken wholly after this call has
  // been handed to the writer's queue.
  bool WaitForFreshPicture() {
    const int64_t target = captured.load() + 3;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (captured.load() < target) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);  // polling the capture thread, not a timed behaviour
    }
    return true;
  }
  std::atomic<int64_t> captured{0};

 private:
  std::shared_ptr<capture::ScreenCapture> x11_ = x11::NewX11ScreenCapture({});
};

// Bands drawn, changed while recording; the file has the display's size,
// the codec, 30 fps, every written picture, and the colours where drawn.
// The fake clock paces the pictures: 60 of them reach ffmpeg in a moment.
TEST_F(ScreenRecorderX11Test, RecordsTheScreenWithBothCodecs) {
  auto x = StartX(320, 240);
  ASSERT_TRUE(x);
  for (bool h264 : {true, false}) {
    SCOPED_TRACE(h264 ? "h264" : "vp9");
    log_.Clear();
    DrawBands(kBandsA);
    auto capture = std::make_shared<CountingCapture>();
    auto clock = std::make_shared<qv::testing::FakeClock>();
    auto r = NewScreenRecorder(0, dir_, h264 ? "h264" : "vp9", 1s, h264,
                               {.capture = capture, .clock = clock, .find_ffmpeg = {}});
    ASSERT_TRUE(r) << r.error().Message();
    auto& rec = **r;
    ASSERT_TRUE(rec.Start());
    ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Starting frame capture loop..."));
    // Each tick once the writer waits for it again, not while ffmpeg is
    // still taking the last picture.
    const auto tick = [&] {
      ASSERT_TRUE(clock->BlockUntilWaiters(1));
      clock->Advance(33333334ns);
    };
    for (int i = 0; i < 30; ++i) tick();
    ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Captured 30 frames"));
    DrawBands(kBandsB);
    ASSERT_TRUE(capture->WaitForFreshPicture());
    for (int i = 0; i < 30; ++i) tick();
    ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Captured 60 frames"));
    ASSERT_TRUE(clock->BlockUntilWaiters(1));
    ASSERT_TRUE(rec.Stop());
    const int64_t frames = rec.GetFrameCount();
    EXPECT_EQ(frames, 60);
    EXPECT_TRUE(log_.Contains("[ScreenRecorder] Monitor 0: Original 320x240, Recording 320x240 at 30fps (" +
                              std::string(h264 ? "H264" : "VP9") + ") -> " + rec.GetOutputFile()));
    EXPECT_TRUE(log_.Contains("[ScreenRecorder][ffmpeg] "));
    EXPECT_EQ(Probe(rec.GetOutputFile()), fmt::format("codec_name={}\nwidth=320\nheight=240\nr_frame_rate=30/1\n"
                                                      "nb_read_frames={}\n",
                                                      h264 ? "h264" : "vp9", frames));
    const std::string decoded = Decode(rec.GetOutputFile());
    ExpectBands(decoded, 0, 320, 240, kBandsA);
    ExpectBands(decoded, static_cast<size_t>(frames - 1), 320, 240, kBandsB);
  }
}

TEST_F(ScreenRecorderX11Test, FitsLargeAndPortraitDisplaysIntoEvenSizes) {
  struct Case {
    int w, h, rw, rh;
  };
  for (const Case& c : {Case{3440, 1440, 1920, 802}, Case{1600, 2560, 674, 1080}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    auto x = StartX(c.w, c.h);
    ASSERT_TRUE(x);
    DrawBands(kBandsA);
    log_.Clear();
    // A few pictures are enough: the fake clock paces them.
    auto clock = std::make_shared<qv::testing::FakeClock>();
    auto r = NewScreenRecorder(0, dir_, fmt::format("s{}", c.w), 0ms, true, {.capture = {}, .clock = clock, .find_ffmpeg = {}});
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Start());
    ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Starting frame capture loop..."));
    for (int i = 0; i < 3; ++i) clock->Advance(33333333ns);
    ASSERT_TRUE((*r)->Stop());
    EXPECT_GE((*r)->GetFrameCount(), 1);
    EXPECT_EQ(Probe((*r)->GetOutputFile()),
              fmt::format("codec_name=h264\nwidth={}\nheight={}\nr_frame_rate=30/1\nnb_read_frames={}\n", c.rw, c.rh,
                          (*r)->GetFrameCount()));
    ExpectBands(Decode((*r)->GetOutputFile()), 0, c.rw, c.rh, kBandsA);
  }
}

TEST_F(ScreenRecorderX11Test, FFmpegKilledMidRecordingIsAWriteError) {
  auto x = StartX(320, 240);
  ASSERT_TRUE(x);
  const fs::path pidfile = dir_ / "pid";
  setenv("QV_FFMPEG_PIDFILE", pidfile.c_str(), 1);
  const char* src = std::getenv("QV_SOURCE_DIR");
  const fs::path wrapper = fs::path(src ? src : ".") / "src/recorder/screen_recorder/testdata/pid_ffmpeg";
  ScreenRecorderEnv env{.capture = {}, .clock = SystemClock(), .find_ffmpeg = [wrapper] {
                          return Result<fs::path>(wrapper);
                        }};
  auto r = NewScreenRecorder(0, dir_, "screen", 0ms, true, env);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start());
  ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Captured 30 frames"));
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Write error: "));
  auto st = (*r)->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("screen recording error: write error: write |1: broken pipe"))
      << st.error().Message();
  EXPECT_EQ((*r)->GetFrameCount(), 0);
}

// Paced by the fake clock: 260 pictures reach ffmpeg in a moment. The
// file as it is while recording plays up to its last fragment (one per
// keyframe, every 250 pictures).
TEST_F(ScreenRecorderX11Test, CutOffFragmentedMp4PlaysToItsLastFragment) {
  auto capture = std::make_shared<capture::FakeScreenCapture>(std::vector<capture::Bounds>{{0, 0, 64, 48}});
  auto clock = std::make_shared<qv::testing::FakeClock>();
  auto r = NewScreenRecorder(0, dir_, "screen", 0ms, true, {.capture = capture, .clock = clock, .find_ffmpeg = {}});
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start());
  capture->Push(capture::FakeScreenCapture::Solid(64, 48, 255, 0, 0));
  ASSERT_TRUE(log_.WaitFor("Got initial frame"));
  // Each tick once the writer waits for it again (not while ffmpeg is still
  // taking the last picture, which fake time would cut short).
  for (int i = 0; i < 270; ++i) {
    ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
    ASSERT_TRUE(clock->BlockUntilWaiters(1));
    clock->Advance(33333333ns);
  }
  ASSERT_TRUE(log_.WaitFor("[ScreenRecorder] Captured 270 frames"));
  // ffmpeg writes the first fragment once the keyframe at 250 arrives.
  const fs::path file = (*r)->GetOutputFile();
  const fs::path cut = dir_ / "cut.mp4";
  for (int i = 0; i < 1000; ++i) {
    fs::copy_file(file, cut, fs::copy_options::overwrite_existing);
    if (Probe(cut).find("nb_read_frames=250") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);  // polling ffmpeg's progress, not a timed behaviour
  }
  EXPECT_EQ(Probe(cut), "codec_name=h264\nwidth=64\nheight=48\nr_frame_rate=30/1\nnb_read_frames=250\n");
  ExpectBands(Decode(cut), 249, 64, 48, {{255, 0, 0}});
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
  ASSERT_TRUE((*r)->Stop());
  EXPECT_EQ(Probe(file), fmt::format("codec_name=h264\nwidth=64\nheight=48\nr_frame_rate=30/1\nnb_read_frames={}\n",
                                     (*r)->GetFrameCount()));
}

}  // namespace
}  // namespace qv::recorder::screen_recorder
