// The files that Debian's ffmpeg makes through the encoders, read back with
// ffprobe and decoded with ffmpeg: whole, and cut off by a crash.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/writer/encoder/encoder.h"
#include "testing/log_capture/log_capture.h"
#include "testing/pulse_server/child_process.h"

namespace qv::recorder::writer::encoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "qv-ffm-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// key=value lines of ffprobe about the first audio stream and the container.
std::map<std::string, std::string> Probe(const fs::path& file) {
  auto out = qv::testing::RunAndCapture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=codec_name,sample_rate,channels:format=duration", "-of",
                                         "default=noprint_wrappers=1", file.string()});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  std::map<std::string, std::string> fields;
  if (!out) return fields;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Seconds of audio that ffmpeg decodes from the file, without an error.
double DecodedSeconds(const fs::path& file) {
  auto out = qv::testing::RunAndCapture(
      {"ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "48000", "-"});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? static_cast<double>(out->size()) / (4 * 48000.0) : -1;
}

// Waits (bounded, in real time) until every thread of the process sits
// blocked and uses no CPU across two looks: ffmpeg has taken all its input
// and done all it can with it.
bool WaitUntilIdle(pid_t pid) {
  auto sample = [pid]() -> std::optional<std::string> {
    std::string all;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "stat");
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
      if (f.size() < 13 || f[0] != "S") return std::nullopt;  // running, or not sleeping interruptibly
      all += f[11] + "/" + f[12] + " ";                        // utime/stime
    }
    if (ec) return std::nullopt;
    return all;
  };
  std::optional<std::string> last;
  for (int i = 0; i < 1000; ++i) {
    auto now = sample();
    if (now && last && *now == *last) return true;
    last = now;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// `seconds` of a 440 Hz tone in 20 ms blocks.
Status EncodeTone(AudioEncoder& enc, int channels, int rate, double seconds) {
  const int block = rate / 50;
  const int blocks = static_cast<int>(std::lround(seconds * 50));
  int64_t frame = 0;
  for (int b = 0; b < blocks; ++b) {
    std::vector<float> samples(static_cast<size_t>(block * channels));
    for (int i = 0; i < block; ++i, ++frame) {
      const float v = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(frame) / rate));
      for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(i * channels + c)] = v;
    }
    if (auto st = enc.Encode(samples); !st) return st;
  }
  return Ok();
}

struct Case {
  std::string codec;
  int channels;
  int rate;
  std::string ext;
  std::string probed_codec;
  int probed_channels;
  int probed_rate;
  double frame_seconds;  // one codec frame
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"aac", 2, 48000, "m4a", "aac", 2, 48000, 1024 / 48000.0},
      {"opus", 2, 48000, "ogg", "opus", 2, 48000, 0.020},
      {"opus", 4, 48000, "ogg", "opus", 4, 48000, 0.020},  // a microphone array: every channel kept
      {"flac", 1, 44100, "flac", "flac", 1, 44100, 4608 / 44100.0},
  };
  return cases;
}

TEST(EncoderFFmpegTest, EachCodecWritesAFileOfTheRightFormatAndLength) {
  qv::testing::LogCapture log;
  TempDir dir;
  constexpr double kSeconds = 1.0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.channels) + "ch " + std::to_string(c.rate));
    const fs::path out = dir.path / ("tone_" + c.codec + std::to_string(c.channels) + "." + c.ext);
    auto enc = NewEncoder(c.codec, c.channels, c.rate, out);
    ASSERT_TRUE(EncodeTone(*enc, c.channels, c.rate, kSeconds));
    ASSERT_TRUE(enc->Close());
    auto probe = Probe(out);
    EXPECT_EQ(probe["codec_name"], c.probed_codec);
    EXPECT_EQ(probe["channels"], std::to_string(c.probed_channels));
    EXPECT_EQ(probe["sample_rate"], std::to_string(c.probed_rate));
    EXPECT_NEAR(std::stod(probe["duration"]), kSeconds, c.frame_seconds);
    // AAC decodes with its encoder delay (one frame of priming, which a
    // fragmented MP4 carries no edit list for) on top of the last partial frame.
    EXPECT_NEAR(DecodedSeconds(out), kSeconds, (c.codec == "aac" ? 2 : 1) * c.frame_seconds);
  }
  EXPECT_FALSE(log.Contains("STDERR"));
  EXPECT_FALSE(log.Contains("FATAL"));
}

// The decoded samples of every channel, at 48 kHz, in the file's order.
std::vector<std::vector<float>> DecodeChannels(const fs::path& file, int channels) {
  auto out = qv::testing::RunAndCapture({"ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-f", "f32le",
                                         "-ar", "48000", "-"});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  std::vector<std::vector<float>> per(static_cast<size_t>(channels));
  if (!out) return per;
  const size_t frames = out->size() / (4 * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      float v;
      std::memcpy(&v, out->data() + 4 * (i * static_cast<size_t>(channels) + static_cast<size_t>(c)), 4);
      per[static_cast<size_t>(c)].push_back(v);
    }
  }
  return per;
}

// The amplitude of the `hz` sine in 0.5 s of `s` from 0.2 s on.
double ToneLevel(const std::vector<float>& s, double hz) {
  const size_t from = 9600, n = 24000;
  if (s.size() < from + n) return -1;
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / 48000;
    re += s[from + i] * std::cos(w);
    im += s[from + i] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(n);
}

TEST(EncoderFFmpegTest, EveryChannelOfADeviceKeepsItsOwnSignal) {
  qv::testing::LogCapture log;
  TempDir dir;
  auto hz = [](int c) { return 300.0 + 250.0 * c; };
  const std::vector<std::pair<std::string, int>> cases = {{"opus", 3}, {"opus", 5}, {"aac", 3}, {"aac", 6},
                                                          {"flac", 3}};
  for (const auto& [codec, channels] : cases) {
    SCOPED_TRACE(codec + " " + std::to_string(channels) + "ch");
    const fs::path out = dir.path / (codec + std::to_string(channels));
    auto enc = NewEncoder(codec, channels, 48000, out);
    for (int64_t b = 0, frame = 0; b < 50; ++b) {  // 1 s: channel c carries its own tone
      std::vector<float> samples(static_cast<size_t>(960 * channels));
      for (int i = 0; i < 960; ++i, ++frame) {
        for (int c = 0; c < channels; ++c) {
          samples[static_cast<size_t>(i * channels + c)] =
              0.3f * static_cast<float>(std::sin(2 * M_PI * hz(c) * static_cast<double>(frame) / 48000));
        }
      }
      ASSERT_TRUE(enc->Encode(samples));
    }
    ASSERT_TRUE(enc->Close());
    EXPECT_EQ(Probe(out)["channels"], std::to_string(channels));
    const auto decoded = DecodeChannels(out, channels);
    for (int c = 0; c < channels; ++c) {
      for (int tone = 0; tone < channels; ++tone) {
        const double level = ToneLevel(decoded[static_cast<size_t>(c)], hz(tone));
        if (tone == c) {
          EXPECT_NEAR(level, 0.3, 0.06) << "channel " << c;
        } else {
          EXPECT_LT(level, 0.03) << "channel " << c << " carries channel " << tone << "'s tone";
        }
      }
    }
  }
  EXPECT_FALSE(log.Contains("FATAL"));
}

TEST(EncoderFFmpegTest, FileCutOffByACrashPlaysUpToItsLastFragment) {
  qv::testing::LogCapture log;
  TempDir dir;
  constexpr double kSeconds = 2.0;
  // Blocks come in real time and ffmpeg keeps up, so a crash finds it with
  // its input taken: what is lost is the fragment or page it was filling
  // (AAC fragments of 0.5 s; Ogg pages of 0.3 s, where the muxer also holds
  // back the last full page; FLAC frames of 4608 samples) and the encoder's
  // look-ahead (a few frames).
  const std::map<std::string, double> max_loss = {{"aac", 0.5 + 0.1}, {"opus", 2 * 0.3 + 0.1}, {"flac", 0.1 + 0.05}};
  for (const Case& c : Cases()) {
    if (c.channels != 2 && c.codec != "flac") continue;
    SCOPED_TRACE(c.codec);
    log.Clear();
    const fs::path out = dir.path / ("cut." + c.ext);
    auto enc = NewEncoder(c.codec, c.channels, c.rate, out);
    ASSERT_TRUE(EncodeTone(*enc, c.channels, c.rate, kSeconds));
    auto started = log.Matching("Started ffmpeg process (pid=");
    ASSERT_EQ(started.size(), 1u);
    const pid_t pid = std::atoi(started[0].substr(started[0].find("pid=") + 4).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntilIdle(pid));
    ::kill(pid, SIGKILL);
    auto closed = enc->Close();
    ASSERT_FALSE(closed);  // killed: the file is not complete
    const double decoded = DecodedSeconds(out);
    std::cout << c.codec << ": wrote " << kSeconds << " s, cut-off file plays " << decoded << " s\n";
    EXPECT_GT(decoded, kSeconds - max_loss.at(c.codec));
    EXPECT_LE(decoded, kSeconds + c.frame_seconds);
  }
}

}  // namespace
}  // namespace qv::recorder::writer::encoder
