// The screen recorder: one display as a video file beside the audio.
//
// A capture task grabs the display as fast as it can and queues the pictures
// (10 at most; a full queue drops the new one); a paced task writes one
// picture every 1/30 s to ffmpeg's input as raw RGB, repeating the last one
// when no new one has come. Slots that pass while the task is held up (a
// busy machine, a slow ffmpeg) are filled in afterwards, so the video is as
// long as the recording and stays in step with the audio. ffmpeg fits the pictures into 1920x1080 and
// writes H.264 in fragmented MP4 or VP9 in WebM, growing while it records.
//
// Every wait is bounded: a picture that ffmpeg has not taken within 5 s, or
// an exit that takes longer than 15 s after the input is closed, kills ffmpeg
// (its whole process group) and Stop reports it. A picture whose size differs
// from the size fixed at Start (the display changed its resolution) is scaled
// to that size.
//
// A capture that fails (the display unplugged, the X server gone) is retried
// after 100 ms, then after twice as long each time up to 2 s, with the
// displays looked up again before each retry; the run of failures is logged
// once, with its count when it ends. After 10 s without a picture the video
// ends: ffmpeg finishes the file as it is, Stop reports the failure, and the
// failure callback hears of it at once. So does it when ffmpeg dies or is
// killed while recording: the video ends there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/screen_recorder/capture/capture.h"

namespace qv::recorder::screen_recorder {

class ScreenRecorder {
 public:
  virtual ~ScreenRecorder() = default;
  // Pictures written to ffmpeg; known once Stop has finished ffmpeg, 0 before.
  virtual int64_t GetFrameCount() = 0;
  // The video file's full path.
  virtual std::string GetOutputFile() = 0;
  virtual Status Start() = 0;
  // Ends the recording and returns once ffmpeg has finished (or was killed).
  virtual Status Stop() = 0;
  // Told once, on a thread of the recorder's, when the video ended on its
  // own: the display gave no picture for 10 s, or ffmpeg took no more
  // pictures (it died, or took none for 5 s). Set before Start; must not
  // call Stop.
  virtual void SetOnFailed(std::function<void(const Error&)> callback) = 0;
};

inline constexpr Duration kCaptureBackoffFirst = std::chrono::milliseconds(100);
inline constexpr Duration kCaptureBackoffMax = std::chrono::seconds(2);
inline constexpr Duration kNoPictureLimit = std::chrono::seconds(10);

// Where a recorder takes its pictures, time and ffmpeg from.
struct ScreenRecorderEnv {
  // Empty: the X11 capture of the display named by DISPLAY.
  std::shared_ptr<capture::ScreenCapture> capture;
  std::shared_ptr<Clock> clock = SystemClock();
  // Empty: FindFFmpeg.
  std::function<Result<std::filesystem::path>()> find_ffmpeg;
};

// An idle recorder of display `monitorIndex` into
// "<formatRelativeTime(elapsed)>_<namePart>.mp4" (H.264) or ".webm" (VP9).
Result<std::unique_ptr<ScreenRecorder>> NewScreenRecorder(int monitorIndex, const std::filesystem::path& outputDir,
                                                          std::string_view namePart, Duration elapsed, bool useH264,
                                                          ScreenRecorderEnv env = {});

// The size that fits width × height into maxWidth × maxHeight, keeping the
// aspect ratio (truncated); the size itself when it fits.
std::pair<int, int> calculateScaledDimensions(int width, int height, int maxWidth, int maxHeight);

// The recorded size of a display: fitted into 1920x1080, and for H.264 (whose
// 4:2:0 output needs it) rounded down to even numbers.
std::pair<int, int> RecordingSize(int width, int height, bool useH264);

// ffmpeg's arguments for width × height rgb24 pictures at `fps`.
std::vector<std::string> ScreenFFmpegArgs(int width, int height, int fps, bool useH264,
                                          const std::filesystem::path& outputFile);

// Drops the alpha byte of each of width × height RGBA pixels: `rgb` takes
// width × height × 3 bytes.
void convertRGBAToRGB24(std::span<const uint8_t> rgba, std::span<uint8_t> rgb, int width, int height);

// Nearest-neighbour scaling of an RGBA picture into a width × height RGB24
// picture; reads only within the source picture.
void ScaleRGBAToRGB24(const capture::Picture& source, std::span<uint8_t> rgb, int width, int height);

}  // namespace qv::recorder::screen_recorder
