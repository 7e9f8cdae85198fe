#include "recorder/screen_recorder/screen_recorder.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/process.h"
#include "recorder/screen_recorder/x11/x11_capture.h"
#include "recorder/writer/encoder/encoder.h"
#include "recorder/writer/file_names.h"

namespace qv::recorder::screen_recorder {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1080;
constexpr size_t kQueueSize = 10;
constexpr Duration kWriteLimit = 5s;
constexpr Duration kExitLimit = 15s;
constexpr size_t kStderrPiece = 1024;

// The pictures between the capture task and the paced task, with the spent
// buffers kept for reuse.
class PictureQueue {
 public:
  std::vector<uint8_t> TakeBuffer() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  // Never waits: a full queue drops the picture.
  void Offer(std::vector<uint8_t> picture) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kQueueSize) {
        spare_.push_back(std::move(picture));
        return;
      }
      queue_.push_back(std::move(picture));
    }
    cv_.notify_all();
  }
  // Replaces `last` with the oldest picture when there is one.
  bool TryTake(std::vector<uint8_t>& last) {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    spare_.push_back(std::move(last));
    last = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  // Waits for a picture; false when `stop` came first.
  bool WaitTake(std::vector<uint8_t>& last, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return false;
    last = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;
};

class screenRecorder final : public ScreenRecorder {
 public:
  screenRecorder(int monitorIndex, fs::path outputFile, bool useH264, ScreenRecorderEnv env)
      : monitorIndex(monitorIndex),
        outputFile(std::move(outputFile)),
        useH264(useH264),
        capture_(std::move(env.capture)),
        clock_(env.clock ? std::move(env.clock) : SystemClock()),
        find_ffmpeg_(env.find_ffmpeg ? std::move(env.find_ffmpeg) : writer::encoder::FindFFmpeg) {}

  ~screenRecorder() override { (void)Stop(); }

  int64_t GetFrameCount() override {
    std::lock_guard lock(mu);
    return frameCount;
  }

  std::string GetOutputFile() override {
    std::lock_guard lock(mu);
    return outputFile.string();
  }

  void SetOnFailed(std::function<void(const Error&)> callback) override {
    std::lock_guard lock(mu);
    onFailed_ = std::move(callback);
  }

  Status Start() override {
    std::lock_guard lock(mu);
    if (isRunning) return Fail("screen recorder already running");
    if (used_) return Fail("screen recorder already stopped");
    auto bounds = capture_->GetDisplayBounds(monitorIndex);
    if (!bounds) return Fail(bounds.error());
    const int width = bounds->Width();
    const int height = bounds->Height();
    if (width <= 0 || height <= 0) return Failf("display {} has no area ({}x{})", monitorIndex, width, height);
    auto [scaledW, scaledH] = RecordingSize(width, height, useH264);
    Logf("[ScreenRecorder] Monitor {}: Original {}x{}, Recording {}x{} at {}fps ({}) -> {}", monitorIndex, width,
         height, scaledW, scaledH, fps, useH264 ? "H264" : "VP9", outputFile.string());

    auto program = find_ffmpeg_();
    if (!program) return WrapFail("failed to start ffmpeg", program.error());
    auto proc = writer::encoder::StartFFmpeg(*program, ScreenFFmpegArgs(width, height, fps, useH264, outputFile));
    if (!proc) {
      // Process::Start names a failed pipe "pipe: <reason>".
      if (proc.error().Message().starts_with("pipe:")) return WrapFail("failed to create stdin pipe", proc.error());
      return WrapFail("failed to start ffmpeg", proc.error());
    }
    cmd = std::move(*proc);
    relay_ = std::jthread([this] { RunGuarded("[PANIC] screen recorder ffmpeg relay: ", [&] { relayStderr(); }); });
    isRunning = true;
    used_ = true;
    paced_ = std::jthread(
        [this, width, height] { RunGuarded("[PANIC] screen recorder: ", [&] { captureLoop(width, height); }); });
    Logf("[ScreenRecorder] Started recording monitor {}", monitorIndex);
    return Ok();
  }

  Status Stop() override {
    {
      std::lock_guard lock(mu);
      if (!isRunning) return Ok();
      Log("[ScreenRecorder] Stopping recording...");
      done.request_stop();
    }
    if (paced_.joinable()) paced_.join();
    // After a write failure the paced task left ffmpeg as it was: end it.
    cmd->CloseStdin();
    if (!cmd->Exited()) cmd->Kill();
    // Whatever ffmpeg left behind in its group would hold the error output
    // open.
    cmd->Kill();
    if (relay_.joinable()) relay_.join();

    std::lock_guard lock(mu);
    isRunning = false;
    if (err) return std::unexpected(Error("screen recording error: " + err->Message(), *err));
    Logf("[ScreenRecorder] Stopped successfully, saved to {}", outputFile.string());
    return Ok();
  }

 private:
  void relayStderr() {
    char piece[kStderrPiece];
    while (true) {
      auto n = cmd->ReadStderr(piece);
      if (!n || *n == 0) return;
      Logf("[ScreenRecorder][ffmpeg] {}", std::string_view(piece, *n));
    }
  }

  // Once per video, whichever ended it first.
  void notifyFailed(const Error& e) {
    std::function<void(const Error&)> callback;
    {
      std::lock_guard lock(mu);
      if (failureTold_) return;
      failureTold_ = true;
      callback = onFailed_;
    }
    if (callback) RunGuarded("[PANIC] screen recorder failure callback: ", [&] { callback(e); });
  }

  void setErr(Error e) {
    std::lock_guard lock(mu);
    if (!err) err = std::move(e);
  }

  void captureTask(int width, int height, PictureQueue& queue, std::stop_token stop) {
    capture::Picture picture;
    std::pair<int, int> reported{width, height};
    const size_t size = static_cast<size_t>(width) * height * 3;
    // A display that has gone (unplugged, X server ended) fails every
    // capture at once: the retries back off, the streak is logged once, the
    // displays are looked up again, and a display without a picture for
    // kNoPictureLimit ends the video.
    Duration backoff = kCaptureBackoffFirst;
    int64_t failures = 0;
    Duration lastPicture = clock_->Monotonic();
    while (!stop.stop_requested()) {
      Status st = capture_->Capture(monitorIndex, picture, stop);
      if (stop.stop_requested()) return;
      if (st && (picture.width <= 0 || picture.height <= 0 ||
                 picture.rgba.size() < static_cast<size_t>(picture.width) * picture.height * 4)) {
        st = Failf("picture of {}x{} with {} bytes", picture.width, picture.height, picture.rgba.size());
      }
      if (!st) {
        if (failures++ == 0) {
          Logf("[ScreenRecorder] Capture error: {}; retrying from {} on, up to {}", st.error().Message(),
               FormatDuration(kCaptureBackoffFirst), FormatDuration(kCaptureBackoffMax));
        }
        if (clock_->Monotonic() - lastPicture >= kNoPictureLimit) {
          Error e(fmt::format("no picture of display {} for {} ({} failed captures, last: {})", monitorIndex,
                              FormatDuration(kNoPictureLimit), failures, st.error().Message()));
          Logf("[ScreenRecorder] {}; ending the video", e.Message());
          setErr(e);
          captureFailed_.request_stop();
          notifyFailed(e);
          return;
        }
        if (!clock_->Sleep(backoff, stop)) return;
        backoff = std::min(backoff * 2, kCaptureBackoffMax);
        // The display may be back under the same index once the list is read
        // again.
        (void)capture_->NumActiveDisplays();
        continue;
      }
      if (failures > 0) {
        Logf("[ScreenRecorder] Capture works again after {} failed captures", failures);
        failures = 0;
        backoff = kCaptureBackoffFirst;
      }
      lastPicture = clock_->Monotonic();
      std::vector<uint8_t> rgb = queue.TakeBuffer();
      rgb.resize(size);
      if (picture.width == width && picture.height == height) {
        convertRGBAToRGB24(picture.rgba, rgb, width, height);
      } else {
        if (reported != std::pair{picture.width, picture.height}) {
          reported = {picture.width, picture.height};
          Logf("[ScreenRecorder] Display size changed from {}x{} to {}x{}; scaling to {}x{}", width, height,
               picture.width, picture.height, width, height);
        }
        ScaleRGBAToRGB24(picture, rgb, width, height);
      }
      queue.Offer(std::move(rgb));
    }
  }

  // Writes one whole picture; a write that ffmpeg has not taken within 5 s
  // kills ffmpeg.
  bool writeFrame(const std::vector<uint8_t>& picture, FuncTimer& watchdog, std::atomic<bool>& timedOut) {
    watchdog.Reset(kWriteLimit);
    Status st = cmd->WriteStdin(std::as_bytes(std::span(picture)));
    watchdog.Stop();
    if (timedOut.load()) st = Fail("ffmpeg took no picture for 5s; killed it");
    if (st) return true;
    Error e = Error::Wrap("write error", st.error());
    setErr(e);
    Logf("[ScreenRecorder] Write error: {}", st.error().Message());
    return false;
  }

  void captureLoop(int width, int height) {
    // The video's time runs from here: by any moment, one picture has been
    // written for every whole 1/fps since.
    const Duration start = clock_->Monotonic();
    PictureQueue queue;
    std::jthread captureThread([&](std::stop_token stop) {
      RunGuarded("[PANIC] screen capture: ", [&] { captureTask(width, height, queue, stop); });
    });
    // The paced task ends at the stop, or when capture gave up on the display.
    std::stop_source ending;
    std::stop_callback onStop(done.get_token(), [&ending] { ending.request_stop(); });
    std::stop_callback onFailed(captureFailed_.get_token(), [&ending] { ending.request_stop(); });
    Log("[ScreenRecorder] Waiting for initial frame...");
    std::vector<uint8_t> last;
    if (!queue.WaitTake(last, ending.get_token())) {
      captureThread.request_stop();
      captureThread.join();
      Log("[ScreenRecorder] Stopped before getting initial frame");
      // Nothing was recorded: ffmpeg is still ended as at a normal stop,
      // but how it judges an empty input is no failure of the recording.
      finishRecording(0, /*report=*/false);
      return;
    }
    Logf("[ScreenRecorder] Got initial frame, size: {} bytes", last.size());

    std::atomic<bool> timedOut{false};
    auto watchdog = clock_->AfterFunc(kWriteLimit, [this, &timedOut] {
      timedOut.store(true);
      cmd->Kill();
      cmd->CloseStdin();
    });
    watchdog->Stop();
    const Duration period = Duration(1s) / fps;
    auto ticker = clock_->NewTicker(period);
    Log("[ScreenRecorder] Starting frame capture loop...");
    // Each tick writes a picture for every slot that has come due, also for
    // those whose ticks were missed while this task waited for the processor
    // or for ffmpeg: ffmpeg takes the pictures at a constant rate, so a slot
    // left out would shorten the video and shift all that follows against
    // the audio. A late slot takes the next queued picture as an ordinary
    // one does, else repeats the last one.
    int64_t count = 0;
    int64_t late = 0;
    const auto stop = ending.get_token();
    while (ticker->Wait(stop)) {
      const int64_t due = (clock_->Monotonic() - start) / period;
      if (due - count > 1) late += due - count - 1;
      // A stop ends the catching up at once, after the tick's own picture.
      for (const int64_t first = count; count < due && (count == first || !stop.stop_requested()); ++count) {
        queue.TryTake(last);
        if (!writeFrame(last, *watchdog, timedOut)) {
          captureThread.request_stop();
          captureThread.join();
          ticker->Stop();
          // ffmpeg died or stopped taking pictures: the video has ended, and
          // says so now rather than at the Stop.
          std::optional<Error> failure;
          {
            std::lock_guard lock(mu);
            failure = err;
          }
          if (failure) notifyFailed(*failure);
          return;
        }
        if ((count + 1) % 30 == 0) Logf("[ScreenRecorder] Captured {} frames", count + 1);
      }
    }
    captureThread.request_stop();
    captureThread.join();
    if (late > 0) Logf("[ScreenRecorder] {} picture slots came late and were filled in", late);
    finishRecording(count, /*report=*/true);
    ticker->Stop();
  }

  void finishRecording(int64_t count, bool report) {
    Log("[ScreenRecorder] Closing stdin...");
    cmd->CloseStdin();
    Log("[ScreenRecorder] Waiting for ffmpeg to finish...");
    std::optional<Error> exitError;
    if (auto status = cmd->WaitFor(*clock_, kExitLimit)) {
      if (!status->Success()) exitError = Error(status->Text());
    } else {
      cmd->Kill();
      exitError = Error("ffmpeg did not exit within 15s; killed it");
    }
    if (exitError) {
      Logf("[ScreenRecorder] ffmpeg error: {}", exitError->Message());
      if (report) setErr(Error::Wrap("ffmpeg error", *exitError));
    }
    {
      std::lock_guard lock(mu);
      frameCount = count;
    }
    Logf("[ScreenRecorder] Recorded {} frames", count);
  }

  std::mutex mu;
  const int monitorIndex;
  const fs::path outputFile;
  const int fps = 30;
  const bool useH264;
  std::unique_ptr<Process> cmd;
  std::stop_source done;
  std::stop_source captureFailed_;
  std::function<void(const Error&)> onFailed_;
  bool failureTold_ = false;
  bool isRunning = false;
  bool used_ = false;
  std::optional<Error> err;
  int64_t frameCount = 0;

  const std::shared_ptr<capture::ScreenCapture> capture_;
  const std::shared_ptr<Clock> clock_;
  const std::function<Result<fs::path>()> find_ffmpeg_;
  std::jthread relay_;
  std::jthread paced_;
};

}  // namespace

std::pair<int, int> calculateScaledDimensions(int width, int height, int maxWidth, int maxHeight) {
  if (width <= maxWidth && height <= maxHeight) return {width, height};
  const double ratio = static_cast<double>(width) / height;
  const int candidate = static_cast<int>(maxWidth / ratio);
  if (candidate <= maxHeight) return {maxWidth, candidate};
  return {static_cast<int>(ratio * maxHeight), maxHeight};
}

std::pair<int, int> RecordingSize(int width, int height, bool useH264) {
  auto [w, h] = calculateScaledDimensions(width, height, kMaxWidth, kMaxHeight);
  if (useH264) {
    w = std::max(2, w & ~1);
    h = std::max(2, h & ~1);
  }
  return {w, h};
}

std::vector<std::string> ScreenFFmpegArgs(int width, int height, int fps, bool useH264, const fs::path& outputFile) {
  auto [w, h] = RecordingSize(width, height, useH264);
  std::vector<std::string> args = {"-y",  "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", fmt::format("{}x{}", width, height),
                                   "-r", std::to_string(fps), "-i", "pipe:0", "-vf", fmt::format("scale={}:{}", w, h)};
  if (useH264) {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "23",
                             "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov"});
  } else {
    args.insert(args.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-lag-in-frames", "0",
                             "-row-mt", "1", "-error-resilient", "1", "-b:v", "1M", "-g", "30"});
    // WebM written to a file that ffmpeg may seek in gets its header
    // rewritten at the end, after the uploader has sent it: written as to a
    // pipe, the file only ever grows, so the server's copy is the file.
    args.insert(args.end(), {"-seekable", "0"});
  }
  args.insert(args.end(), {"-flush_packets", "1", outputFile.string()});
  return args;
}

namespace {

// Sixteen pixels at a time with byte shuffles (SSSE3): each 16 bytes in give
// 12 out, stored 16 wide so that the next store overwrites the 4 spare
// bytes; the loop stops while at least 4 more pixels follow, so no store
// passes the end. Returns the pixels done.
__attribute__((target("ssse3"))) size_t ConvertShuffled(const uint8_t* src, uint8_t* dst, size_t pixels) {
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 20 <= pixels; i += 16, src += 64, dst += 48) {
    for (int k = 0; k < 4; ++k) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12 * k), _mm_shuffle_epi8(in, drop));
    }
  }
  return i;
}

bool HasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}

}  // namespace

void convertRGBAToRGB24(std::span<const uint8_t> rgba, std::span<uint8_t> rgb, int width, int height) {
  const size_t pixels = static_cast<size_t>(width) * height;
  const uint8_t* src = rgba.data();
  uint8_t* dst = rgb.data();
  size_t i = HasSsse3() ? ConvertShuffled(src, dst, pixels) : 0;
  src += 4 * i;
  dst += 3 * i;
  // Four pixels (16 bytes in, 12 out) at a time; the rest one by one.
  for (; i + 4 <= pixels; i += 4, src += 16, dst += 12) {
    uint32_t p[4];
    std::memcpy(p, src, 16);
    const uint32_t o0 = (p[0] & 0x00ffffff) | (p[1] << 24);
    const uint32_t o1 = ((p[1] >> 8) & 0x0000ffff) | (p[2] << 16);
    const uint32_t o2 = ((p[2] >> 16) & 0x000000ff) | (p[3] << 8);
    std::memcpy(dst, &o0, 4);
    std::memcpy(dst + 4, &o1, 4);
    std::memcpy(dst + 8, &o2, 4);
  }
  for (; i < pixels; ++i, src += 4, dst += 3) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

void ScaleRGBAToRGB24(const capture::Picture& source, std::span<uint8_t> rgb, int width, int height) {
  for (int y = 0; y < height; ++y) {
    const int sy = static_cast<int>(static_cast<int64_t>(y) * source.height / height);
    const uint8_t* row = source.rgba.data() + static_cast<size_t>(sy) * source.width * 4;
    uint8_t* out = rgb.data() + static_cast<size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(x) * source.width / width);
      out[x * 3] = row[sx * 4];
      out[x * 3 + 1] = row[sx * 4 + 1];
      out[x * 3 + 2] = row[sx * 4 + 2];
    }
  }
}

Result<std::unique_ptr<ScreenRecorder>> NewScreenRecorder(int monitorIndex, const fs::path& outputDir,
                                                          std::string_view namePart, Duration elapsed, bool useH264,
                                                          ScreenRecorderEnv env) {
  if (!env.capture) env.capture = x11::NewX11ScreenCapture();
  auto count = env.capture->NumActiveDisplays();
  if (!count) return Fail(count.error());
  if (monitorIndex < 0 || monitorIndex >= *count) {
    return Failf("invalid monitor index {} (available: 0-{})", monitorIndex, *count - 1);
  }
  const std::string name =
      fmt::format("{}_{}.{}", writer::formatRelativeTime(elapsed), namePart, useH264 ? "mp4" : "webm");
  return std::make_unique<screenRecorder>(monitorIndex, outputDir / name, useH264, std::move(env));
}

}  // namespace qv::recorder::screen_recorder
