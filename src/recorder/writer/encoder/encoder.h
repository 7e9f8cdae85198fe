// Audio encoders: one ffmpeg process per output file.
//
// An encoder starts ffmpeg with its first block of samples, writes every
// block to ffmpeg's input as raw little-endian 32-bit floats (handing over
// pages of its own memory where it can, copying otherwise), and lets ffmpeg
// write the file itself, progressively (fragmented MP4, Ogg pages, FLAC) and
// without looking ahead into its input, so that the file grows from the first
// block on and a cut-off file plays up to its last fragment or page.
//
// Failure is final and happens once: a failed start (ffmpeg missing, for
// example), a failed or blocked write (5 s), ffmpeg exiting on its own, or the
// output not growing for 30 s. The first failure is logged, kills ffmpeg and
// calls the fatal callback; every later block returns ErrEncoderFailed at
// once, without another start attempt.
//
// Closing is bounded: closing the input never blocks (a blocked write is
// woken), and the exit is awaited for at most the close's limit (1 s on a
// failed encoder), after which ffmpeg is killed and the close reports an
// error, since the file may then be incomplete.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"

namespace qv::recorder::writer::encoder {

// "aac", "opus" or "flac"; any other word is treated as "flac".
using CodecType = std::string;
inline constexpr std::string_view CodecAAC = "aac";
inline constexpr std::string_view CodecOpus = "opus";
inline constexpr std::string_view CodecFLAC = "flac";

// "encoder failed": what Encode returns once the encoder has failed.
const Error& ErrEncoderFailed();

// Told once, with the reason, when an encoder fails.
using EncoderFatalErrorCallback = std::function<void(const Error&)>;

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  // CloseWithTimeout(0).
  virtual Status Close() = 0;
  // Finishes the file and ends ffmpeg; 0 or less means 15 s. Once only.
  virtual Status CloseWithTimeout(Duration timeout) = 0;
  // Encodes interleaved samples; called by one thread at a time, never
  // during the close.
  virtual Status Encode(std::span<const float> samples) = 0;
  // Hands ffmpeg's input what it takes of the samples' bytes at once,
  // without blocking and without starting ffmpeg; the bytes taken (0 before
  // the first Encode, and from an encoder that only blocks). The rest goes in
  // with EncodeRest, before anything else. An error fails the encoder as
  // Encode's does. Same threading as Encode.
  virtual Result<size_t> EncodeNow(std::span<const float> samples) {
    (void)samples;
    return size_t{0};
  }
  // Encode for samples whose first `taken` bytes EncodeNow took.
  virtual Status EncodeRest(std::span<const float> samples, size_t taken) {
    if (taken == 0) return Encode(samples);
    return Fail("encoder takes no samples in parts");
  }
};

class EncoderWithFatalCallback : public AudioEncoder {
 public:
  // Applies to failures after the call.
  virtual void SetOnFatalError(EncoderFatalErrorCallback callback) = 0;
};

// Where an encoder finds ffmpeg and the time.
struct EncoderEnv {
  std::shared_ptr<Clock> clock = SystemClock();
  // Empty: FindFFmpeg.
  std::function<Result<std::filesystem::path>()> find_ffmpeg;
};

// The encoder of `codec` for samples of that format; starts nothing.
std::unique_ptr<AudioEncoder> NewEncoder(std::string_view codec, int channels, int sample_rate,
                                         std::filesystem::path output_path, EncoderEnv env = {});
std::unique_ptr<EncoderWithFatalCallback> NewAacEncoder(int channels, int sample_rate,
                                                        std::filesystem::path output_path, EncoderEnv env = {});
std::unique_ptr<EncoderWithFatalCallback> NewOpusEncoder(int channels, int sample_rate,
                                                         std::filesystem::path output_path, EncoderEnv env = {});
std::unique_ptr<EncoderWithFatalCallback> NewFlacEncoder(int channels, int sample_rate,
                                                         std::filesystem::path output_path, EncoderEnv env = {});

// ffmpeg's arguments (without the program) for an encoder of `codec`.
std::vector<std::string> FFmpegArgs(std::string_view codec, int channels, int sample_rate,
                                    const std::filesystem::path& output_path);

// The ffmpeg to run: an executable "ffmpeg" beside our program, else the
// first one on PATH. Logs "[Encoder] Using local ffmpeg: %s" or "[Encoder]
// Using system ffmpeg from PATH". Error: "ffmpeg not found: no executable
// %s, nor one on PATH (%s)".
Result<std::filesystem::path> FindFFmpeg();
// The same search in given places.
Result<std::filesystem::path> FindFFmpegIn(const std::optional<std::filesystem::path>& exe_dir,
                                           std::string_view search_path);

// Starts an ffmpeg process the way every encoder and the screen recorder do:
// input and error output on pipes, output on /dev/null, no terminal, own
// process group.
Result<std::unique_ptr<Process>> StartFFmpeg(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace qv::recorder::writer::encoder
