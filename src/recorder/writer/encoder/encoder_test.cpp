// The encoder's failure paths and time limits, with fake ffmpeg scripts
// (testing/fake_ffmpeg) and the fake clock.
#include "recorder/writer/encoder/encoder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::writer::encoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::FakeClock;
using qv::testing::LogCapture;
using qv::testing::WaitUntilOtherThreadsBlock;

// Falls back to the working directory when QV_SOURCE_DIR is unset, so the tests then find the
// scripts only if run from the top of the source tree.
fs::path FakeFFmpeg(const std::string& name) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "testing" / "fake_ffmpeg" / name;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "qv-enc-XXXXXX").string();
    // mkdtemp writes the chosen name into templ's own buffer, so templ must be a mutable string;
    // path takes a copy before templ goes away.
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

// Collects the fatal callback's calls.
struct FatalCalls {
  // Guards reasons, because the callback can arrive on another thread than the one running the
  // test.
  std::mutex mu;
  std::vector<std::string> reasons;
  EncoderFatalErrorCallback Callback() {
    // The lambda keeps a pointer to this object, so the object must stay in place and outlive the
    // encoder that holds the callback.
    return [this](const Error& e) {
      std::lock_guard lock(mu);
      reasons.push_back(e.Message());
    };
  }
  // Returns a copy, so the caller can compare it without holding the lock while further calls may
  // still be added.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return reasons;
  }
};

// n counts single floats, not frames: Samples(960) for two channels is 480 frames, 10 ms at 48
// kHz, and 3840 bytes in the pipe.
std::vector<float> Samples(size_t n) { return std::vector<float>(n, 0.25f); }

// An encoder running one fake script on the fake clock.
struct Fixture {
  LogCapture log;
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FatalCalls fatal;
  // Declared last so that it is destroyed first: the callback points into fatal, and the encoder's
  // file lies in dir, so both must still exist while the encoder goes away.
  std::unique_ptr<EncoderWithFatalCallback> enc;

  // Nothing is started here; the script runs from the first non-empty Encode on. The output is
  // named out.flac whatever the codec, and the tests look for it under that name.
  explicit Fixture(const std::string& script, std::string_view codec = CodecFLAC) {
    EncoderEnv env{.clock = clock, .find_ffmpeg = [p = FakeFFmpeg(script)]() -> Result<fs::path> { return p; }};
    auto made = NewEncoder(codec, 2, 48000, dir.path / "out.flac", env);
    // NewEncoder returns the base type, which has no SetOnFatalError, so ownership is moved over
    // to the derived type. The callback is set before any Encode because it applies only to later
    // failures.
    enc.reset(dynamic_cast<EncoderWithFatalCallback*>(made.release()));
    enc->SetOnFatalError(fatal.Callback());
  }
  // Advances the fake clock in steps, each once every other thread is idle.
  void AdvanceBy(Duration total, Duration step = 1s) {
    // Small steps let a thread that wakes, looks and sleeps again do so at each step, where one
    // big jump would give it a single wake-up. A total that is no multiple of step is rounded up:
    // 2.5 s in steps of 1 s advances 3 s.
    for (Duration d{}; d < total; d += step) {
      ASSERT_TRUE(WaitUntilOtherThreadsBlock());
      clock->Advance(step);
    }
    // Lets the threads woken by the last step finish their work, so that the caller sees its
    // effects. A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  }
};

// Compares whole argument lists, so order counts as well as content. The "wav" and empty codec
// rows pin the fallback to FLAC.
TEST(FFmpegArgsTest, CommandLines) {
  struct Case {
    std::string codec;
    int channels, rate;
    std::vector<std::string> codec_args;
    std::string layout = {};  // "-ch_layout" of the input, when given
  };
  // ffmpeg counts -frag_duration in microseconds: 500000 is a fragment every 0.5 s, which limits
  // how much a cut-off file loses. The Ogg -page_duration of 300000 below is 0.3 s in the same
  // unit.
  const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "128k", "-movflags",
                                        "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "500000",
                                        "-f", "mp4"};
  const std::vector<std::string> opus = {"-c:a", "libopus", "-b:a", "128k", "-application", "audio", "-vbr", "on",
                                         "-frame_duration", "20", "-f", "ogg", "-page_duration", "300000"};
  const std::vector<std::string> flac = {"-c:a", "flac", "-compression_level", "5", "-f", "flac"};
  std::vector<std::string> opus_discrete = opus;
  // Expected for Opus from five channels up; the rows with one to four channels use the plain
  // list.
  opus_discrete.insert(opus_discrete.end(), {"-mapping_family", "255"});
  // Every channel a device delivers is a full-band channel of its own: none
  // is read as a bass channel, and Opus keeps the count.
  const std::vector<Case> cases = {
      {"aac", 2, 48000, aac},          {"opus", 2, 48000, opus},      {"opus", 1, 16000, opus},
      {"flac", 1, 44100, flac},        {"wav", 2, 48000, flac},       {"", 2, 48000, flac},
      {"opus", 3, 48000, opus, "3.0"}, {"aac", 3, 44100, aac, "3.0"}, {"flac", 3, 48000, flac, "3.0"},
      {"opus", 4, 48000, opus, "quad"}, {"flac", 4, 48000, flac, "quad"},
      {"opus", 5, 48000, opus_discrete, "5.0"}, {"opus", 6, 48000, opus_discrete},
      {"opus", 8, 48000, opus_discrete}, {"aac", 6, 48000, aac, "6.0"}, {"aac", 7, 48000, aac, "7.0"},
      {"aac", 8, 48000, aac, "octagonal"}, {"flac", 6, 48000, flac},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-probesize", "32", "-analyzeduration", "0",
                                     "-f", "f32le", "-ar",
                                     std::to_string(c.rate), "-ac", std::to_string(c.channels)};
    // The layout must stand before -i, because ffmpeg applies options to the next file named after
    // them; later it would describe the output instead.
    if (!c.layout.empty()) want.insert(want.end(), {"-ch_layout", c.layout});
    want.insert(want.end(), {"-i", "pipe:0"});
    want.insert(want.end(), c.codec_args.begin(), c.codec_args.end());
    // The space in the path shows that it is passed as one argument, without quoting.
    want.insert(want.end(), {"-flush_packets", "1", "-y", "/rec/out file"});
    EXPECT_EQ(FFmpegArgs(c.codec, c.channels, c.rate, "/rec/out file"), want) << c.codec << " " << c.channels;
  }
}

TEST(FindFFmpegTest, BesideTheProgramThenPathThenAClearError) {
  LogCapture log;
  // Three directories: exe plays the program's own, bin holds an ffmpeg on PATH, and empty never
  // gets one.
  TempDir exe, bin, empty;
  auto make_exec = [](const fs::path& p) {
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the mode changes.
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  make_exec(bin.path / "ffmpeg");
  // The empty directory comes first, so the search has to go on past an entry without ffmpeg.
  const std::string path = empty.path.string() + ":" + bin.path.string();

  EXPECT_EQ(FindFFmpegIn(exe.path, path), bin.path / "ffmpeg");
  EXPECT_TRUE(log.Contains("[Encoder] Using system ffmpeg from PATH"));

  // A file without the execute bit must be passed over, so the answer is still the one on PATH.
  // make_exec then turns the same file into a usable one, which wins over PATH.
  std::ofstream(exe.path / "ffmpeg") << "not executable";
  EXPECT_EQ(FindFFmpegIn(exe.path, path), bin.path / "ffmpeg");
  make_exec(exe.path / "ffmpeg");
  EXPECT_EQ(FindFFmpegIn(exe.path, path), exe.path / "ffmpeg");
  EXPECT_TRUE(log.Contains("[Encoder] Using local ffmpeg: " + (exe.path / "ffmpeg").string()));

  auto missing = FindFFmpegIn(empty.path, empty.path.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ffmpeg not found: no executable " + (empty.path / "ffmpeg").string() +
                                           ", nor one on PATH (" + empty.path.string() + ")");
}

TEST(EncoderTest, EmptyBlocksStartNothing) {
  Fixture f("never_reads");
  EXPECT_TRUE(f.enc->Encode({}));
  EXPECT_TRUE(f.enc->Close());
  EXPECT_FALSE(f.log.Contains("Started ffmpeg"));
  // An empty directory shows that no output file was created either.
  EXPECT_TRUE(fs::is_empty(f.dir.path));
}

TEST(EncoderTest, MissingFFmpegFailsOnceAndIsNotRetriedPerBlock) {
  // Covers both ways a start can fail: the search finds nothing, or it names a program that cannot
  // be run. Both must take the same path to the log, the callback and the returned error.
  for (bool spawn_fails : {false, true}) {
    SCOPED_TRACE(spawn_fails ? "program vanished" : "not found");
    LogCapture log;
    FatalCalls fatal;
    EncoderEnv env{.clock = std::make_shared<FakeClock>(), .find_ffmpeg = [spawn_fails]() -> Result<fs::path> {
                     if (spawn_fails) return fs::path("/nonexistent/ffmpeg");
                     return Fail("ffmpeg not found: no executable /opt/q/ffmpeg, nor one on PATH (/usr/bin)");
                   }};
    auto enc = NewOpusEncoder(2, 48000, "/nonexistent/out.ogg", env);
    enc->SetOnFatalError(fatal.Callback());
    auto first = enc->Encode(Samples(1920));
    ASSERT_FALSE(first);
    const std::string cause = spawn_fails ? "fork/exec /nonexistent/ffmpeg: no such file or directory"
                                          : "ffmpeg not found: no executable /opt/q/ffmpeg, nor one on PATH (/usr/bin)";
    EXPECT_EQ(first.error().Message(), cause);
    // The first Encode returns the cause itself, later ones only the general error. The counts
    // below are taken after these 50 blocks, so a new start attempt per block would show as extra
    // lines.
    for (int i = 0; i < 50; ++i) {
      auto again = enc->Encode(Samples(1920));
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(ErrEncoderFailed()));
    }
    EXPECT_EQ(log.Matching("[OpusEncoder] Failed to start ffmpeg"),
              std::vector<std::string>{"[OpusEncoder] Failed to start ffmpeg: " + cause});
    EXPECT_EQ(log.Count("[OpusEncoder] FATAL: failed to start ffmpeg: " + cause), 1);
    EXPECT_EQ(fatal.Get(), std::vector<std::string>{"failed to start ffmpeg: " + cause});
    // No process was ever started, so the close has no exit status to report and succeeds.
    EXPECT_TRUE(enc->Close());
  }
}

TEST(EncoderTest, ProcessThatExitsAtOnceIsFoundDeadByTheWatchdog) {
  Fixture f("exit_at_once");
  ASSERT_TRUE(f.enc->Encode(Samples(960)));  // fits in the pipe
  // The script runs in real time, which the fake clock does not control, so its error line is
  // awaited before the clock moves.
  ASSERT_TRUE(f.log.WaitFor("[FlacEncoder] STDERR: ffmpeg: fake failure"));
  // Gives the watchdog up to 100 fake seconds and stops at the first report, so the test does not
  // depend on how often it looks.
  for (int i = 0; i < 100 && f.fatal.Get().empty(); ++i) f.AdvanceBy(1s);
  EXPECT_EQ(f.fatal.Get(), std::vector<std::string>{"ffmpeg process died unexpectedly"});
  EXPECT_EQ(f.log.Count("[FlacEncoder] FATAL: ffmpeg process died unexpectedly"), 1);
  auto after = f.enc->Encode(Samples(960));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameAs(ErrEncoderFailed()));
  auto closed = f.enc->Close();
  ASSERT_FALSE(closed);
  // The close still hands back the process's own exit status, although the failure was reported
  // before.
  EXPECT_EQ(closed.error().Message(), "exit status 1");
  EXPECT_FALSE(f.log.Contains("ffmpeg exit error"));  // already failed: returned, not logged
  EXPECT_TRUE(f.log.Contains("[FlacEncoder] Encoder already failed, using minimal timeout 1s"));
}

TEST(EncoderTest, BlockedInputFailsAfterFiveSecondsOnTheClock) {
  Fixture f("never_reads");
  // 1 << 20 samples are 4 MiB, far more than the pipe holds, and the script reads none of it.
  // Encode therefore blocks and needs a thread of its own while the test moves the clock.
  auto encoding = std::async(std::launch::async, [&] { return f.enc->Encode(Samples(1 << 20)); });
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  f.clock->Advance(4900ms);
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  // 4.9 s is just short of the limit, so the write must still be waiting; the next 100 ms reach 5
  // s exactly.
  EXPECT_EQ(encoding.wait_for(0s), std::future_status::timeout);
  f.clock->Advance(100ms);
  auto result = encoding.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(ErrEncoderFailed()));
  EXPECT_EQ(f.fatal.Get(), std::vector<std::string>{"stdin write timeout (pipe blocked for 5s)"});
  EXPECT_EQ(f.log.Count("[FlacEncoder] Killing ffmpeg process immediately due to fatal error"), 1);
  auto closed = f.enc->Close();
  ASSERT_FALSE(closed);
  // This is the status left by the encoder's own kill, not a failure of the script.
  EXPECT_EQ(closed.error().Message(), "signal: killed");
}

// ffmpeg gets exactly the samples given, in order, however its input goes
// into the pipe (pages handed over or copied, a full pipe's rest by the
// writing thread) and however slowly it reads, although the caller reuses
// its buffer at once.
TEST(EncoderTest, FFmpegReadsEverySampleAsGivenWhateverWayItGoesIntoThePipe) {
  struct Case {
    std::string script;
    std::vector<size_t> batches;  // samples of each Encode
    // Each batch first through EncodeNow, what it left through EncodeRest.
    bool now_then_rest = false;
  };
  std::vector<size_t> many;
  // Every tenth batch is 40000 samples, 160000 bytes; the others run from 9600 to 12480 samples in
  // steps of 480, so batches start at changing places within memory pages.
  for (size_t i = 0; i < 120; ++i) many.push_back(i % 10 == 9 ? 40000 : 9600 + (i % 7) * 480);
  const std::vector<Case> cases = {
      {"copies_input", many},
      // Reads 3840 bytes every 50 ms: handed-over pages are read in parts
      // while the next batches wait.
      {"slow_reader", {2400, 2400, 2400, 2400, 2400, 2400, 2400, 2400, 9600, 1200}},
      {"copies_input", many, true},
      // The pipe fills: EncodeNow takes part of a batch (or none), the
      // rest follows from where it stopped.
      {"slow_reader", {9600, 9600, 9600, 9600, 9600, 19200, 1200, 9600}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + (c.now_then_rest ? " now then rest" : ""));
    Fixture f(c.script);
    std::vector<float> given;
    std::vector<float> buffer;
    // Each sample gets the next whole number, so a lost, repeated or swapped one shows up. The
    // longest case stays under two million samples, well below 2^24, up to which a float holds
    // every whole number exactly.
    float next = 0;
    for (size_t n : c.batches) {
      buffer.resize(n);
      for (float& x : buffer) x = next++;
      if (c.now_then_rest) {
        // The result counts bytes, not samples. For the first batch it is 0, since EncodeNow does
        // not start ffmpeg; EncodeRest then has to start it and write the whole batch.
        auto now = f.enc->EncodeNow(buffer);
        ASSERT_TRUE(now);
        ASSERT_TRUE(f.enc->EncodeRest(buffer, *now));
      } else {
        ASSERT_TRUE(f.enc->Encode(buffer));
      }
      given.insert(given.end(), buffer.begin(), buffer.end());
      // -1 is not among the given values, so a page still shared with this buffer when the script
      // reads it late would put a visible -1 into the output.
      std::fill(buffer.begin(), buffer.end(), -1.0f);  // the caller's buffer is its own again
    }
    // Has to come before the file is read: the close ends the script's input and waits for its
    // exit, after which the copy is complete. The fake clock stands still here, so a slow script
    // runs into no time limit.
    ASSERT_TRUE(f.enc->Close());
    std::ifstream in(f.dir.path / "out.flac", std::ios::binary);
    // Room for one sample more than was given, so that surplus output makes the comparison fail
    // instead of going unread.
    std::vector<float> got(given.size() + 1);
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * sizeof(float)));
    got.resize(static_cast<size_t>(in.gcount()) / sizeof(float));
    EXPECT_TRUE(got == given) << got.size() << " samples read, " << given.size() << " given";
    EXPECT_TRUE(f.fatal.Get().empty());
  }
}

TEST(EncoderTest, OutputThatNeverExistsIsNeverAStall) {
  Fixture f("never_reads");
  ASSERT_TRUE(f.enc->Encode(Samples(960)));
  // Three times the stall limit, with no output file to watch. The 3840 bytes fit in the pipe, so
  // no blocked write interferes.
  f.AdvanceBy(90s);
  EXPECT_TRUE(f.fatal.Get().empty());
}

TEST(EncoderTest, OutputThatStopsGrowingFailsAfterThirtySeconds) {
  Fixture f("writes_nothing");
  ASSERT_TRUE(f.enc->Encode(Samples(960)));
  // Waits up to about 5 s of real time for the script to create the file, since growth is only
  // judged once a file exists. The clock must not move before that, or the 29 s below would not
  // count from a known state.
  for (int i = 0; i < 1000 && !fs::exists(f.dir.path / "out.flac"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(f.dir.path / "out.flac"));
  f.AdvanceBy(29s);
  EXPECT_TRUE(f.fatal.Get().empty());
  f.AdvanceBy(1s);
  EXPECT_EQ(f.fatal.Get(), std::vector<std::string>{"output file not growing for 30 seconds - ffmpeg stalled"});
  EXPECT_FALSE(f.enc->Close());
}

TEST(EncoderTest, TwoFailuresAtOnceGiveOneFatalLineOneKillOneCallback) {
  Fixture f("stalls_with_file");
  auto encoding = std::async(std::launch::async, [&] { return f.enc->Encode(Samples(1 << 20)); });
  // The file must exist before the clock jumps, or only the write limit could fall due and the two
  // failures would not compete.
  for (int i = 0; i < 1000 && !fs::exists(f.dir.path / "out.flac"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  // One jump, not AdvanceBy: in 1 s steps the write would fail at 5 s, long before the stall at 30
  // s.
  f.clock->Advance(30s);  // the write limit and the stall fall due together
  EXPECT_FALSE(encoding.get());
  // Lets the failure that came second run to its end too, so that a duplicate line, kill or
  // callback would be counted.
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  EXPECT_EQ(f.fatal.Get().size(), 1u);
  EXPECT_EQ(f.log.Count("[FlacEncoder] FATAL: "), 1);
  EXPECT_EQ(f.log.Count("Killing ffmpeg process immediately"), 1);
  EXPECT_FALSE(f.enc->Close());
}

TEST(EncoderTest, CloseKillsAnFFmpegThatDoesNotExitAndReportsIt) {
  struct Case {
    Duration timeout;
    std::string printed;
  };
  // A timeout of 0 stands for the default, so it must behave and print as 15 s; 5 s is used as
  // given.
  for (const Case& c : {Case{0s, "15s"}, Case{5s, "5s"}}) {
    Fixture f("ignores_eof");
    ASSERT_TRUE(f.enc->Encode(Samples(960)));
    auto closing = std::async(std::launch::async, [&] { return f.enc->CloseWithTimeout(c.timeout); });
    // The script has copied its input once the close ended it.
    const fs::path out = f.dir.path / "out.flac";
    // Checks that the file exists before asking its size, because this file_size overload throws
    // for a missing file.
    for (int i = 0; i < 1000 && !(fs::exists(out) && fs::file_size(out) == 960 * sizeof(float)); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
    // One millisecond short of the limit the close must still be waiting; the last millisecond
    // then triggers the kill.
    f.clock->Advance((c.timeout > 0s ? c.timeout : 15s) - 1ms);
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
    EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
    f.clock->Advance(1ms);
    auto result = closing.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(),
              "ffmpeg did not exit within " + c.printed + " and was killed: out.flac may be incomplete");
    EXPECT_TRUE(f.log.Contains("[FlacEncoder] ffmpeg didn't exit in " + c.printed + ", force killing"));
    // What ffmpeg had been given is in the file all the same.
    EXPECT_EQ(fs::file_size(f.dir.path / "out.flac"), 960 * sizeof(float));
    // A close that runs out of time is reported by its return value alone, not through the fatal
    // callback.
    EXPECT_TRUE(f.fatal.Get().empty());
  }
}

TEST(EncoderTest, ErrorOutputIsLoggedLineByLine) {
  Fixture f("stderr_garbage");
  ASSERT_TRUE(f.enc->Encode(Samples(960)));
  EXPECT_TRUE(f.enc->Close());
  // Read straight after the close with no further wait, so the close must not return before the
  // error output is logged. An empty line is kept, and bytes that are not text pass through
  // unchanged.
  EXPECT_EQ(f.log.Matching("[FlacEncoder] STDERR:"),
            (std::vector<std::string>{"[FlacEncoder] STDERR: a", "[FlacEncoder] STDERR: bc", "[FlacEncoder] STDERR: ",
                                      "[FlacEncoder] STDERR: \001\377d"}));
  EXPECT_TRUE(f.log.Contains("[FlacEncoder] ffmpeg exited successfully"));
  EXPECT_TRUE(f.log.Contains("[FlacEncoder] Started ffmpeg process (pid="));
}

}  // namespace
}  // namespace qv::recorder::writer::encoder
