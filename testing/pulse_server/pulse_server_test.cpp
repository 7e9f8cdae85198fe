/*
 * Runs a private sound daemon end to end and checks that audio put in on one side comes out on the
 * other: a tone played into the null sink has to show up in a recording of its monitor, and
 * samples written to the pipe microphone in a recording of that source. The recordings go to raw
 * files, which the helpers poll for a loud sample because audio arrives some time after it was
 * sent. The last test covers the child process helpers by their results and exact error texts.
 */
#include "testing/pulse_server/pulse_server.h"

#include <signal.h>
#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Writes `seconds` of a 440 Hz tone as s16le with `channels` channels.
void WriteTone(const fs::path& path, int rate, int channels, double seconds) {
  std::ofstream out(path, std::ios::binary);
  int frames = static_cast<int>(rate * seconds);
  for (int i = 0; i < frames; ++i) {
    // The amplitude of 12000 is twice the 6000 the tests look for, so some loss of level on the
    // way does not fail them.
    auto v = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
}

// Largest absolute sample of an s16le file.
int Peak(const fs::path& path);

// Waits (bounded) until the file holds a loud sample; returns the peak.
int WaitForPeak(const fs::path& path, int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int peak = Peak(path);
  // The file is read again from its start each round, because the recorder is still appending to
  // it.
  while (peak < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peak = Peak(path);
  }
  return peak;
}

// Largest absolute sample of an s16le file.
int Peak(const fs::path& path) {
  // A file that does not exist yet fails the first read and gives a peak of 0, so a caller simply
  // keeps polling.
  std::ifstream in(path, std::ios::binary);
  int16_t v = 0;
  int peak = 0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) peak = std::max(peak, std::abs(static_cast<int>(v)));
  return peak;
}

bool HasName(const std::vector<PulseObject>& list, const std::string& name) {
  for (const auto& o : list)
    if (o.name == name) return true;
  return false;
}

TEST(PulseServerTest, PrivateDaemonPlaysRecordsLoadsModulesAndCleansUp) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/before", 1);
  // Folder and pid are kept outside the block because they are checked after the server is
  // destroyed.
  fs::path folder;
  pid_t pid = -1;
  {
    auto server = PulseServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    auto& s = **server;
    folder = s.Folder();
    pid = s.DaemonPid();
    EXPECT_EQ(std::getenv("PULSE_SERVER"), s.Address());
    EXPECT_TRUE(fs::exists(folder / "native"));

    auto sources = s.List("sources");
    ASSERT_TRUE(sources) << sources.error().Message();
    EXPECT_TRUE(HasName(*sources, s.MonitorName()));
    EXPECT_TRUE(HasName(*sources, s.MicName()));

    // Module helpers: a second sink comes and goes.
    auto index = s.LoadModule("module-null-sink", {"sink_name=extra_sink"});
    ASSERT_TRUE(index) << index.error().Message();
    EXPECT_TRUE(HasName(*s.List("sinks"), "extra_sink"));
    ASSERT_TRUE(s.UnloadModule(*index));
    EXPECT_FALSE(HasName(*s.List("sinks"), "extra_sink"));
    EXPECT_FALSE(s.LoadModule("module-does-not-exist"));

    // What paplay plays into the sink arrives at parecord on its monitor.
    WriteTone(folder / "tone.raw", 48000, 2, 0.5);
    auto rec = s.StartParecord(s.MonitorName(), folder / "captured.raw");
    ASSERT_TRUE(rec) << rec.error().Message();
    // The recorder's stream has to exist before playback starts, or the beginning of the
    // half-second tone could go unrecorded.
    ASSERT_TRUE(s.WaitForCount("source-outputs", 1));
    auto play = s.StartPaplay(folder / "tone.raw");
    ASSERT_TRUE(play) << play.error().Message();
    auto played = play->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(played) << played.error().Message();
    EXPECT_EQ(*played, 0);
    EXPECT_GT(WaitForPeak(folder / "captured.raw", 6000), 6000);
    rec->Stop(SIGINT);
    // With a count of 0, "at least" would hold at once, so the check asks for exactly 0.
    ASSERT_TRUE(s.WaitForCount("source-outputs", 0, /*at_least=*/false));
  }
  EXPECT_STREQ(std::getenv("PULSE_SERVER"), "unix:/nonexistent/before");
  EXPECT_FALSE(fs::exists(folder));
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still counts as
  // existing, so this also needs the daemon to have been reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "daemon still alive";
  ::unsetenv("PULSE_SERVER");
}

TEST(PulseServerTest, PipeMicrophoneDeliversWrittenSamples) {
  PulseServerOptions options;
  options.microphone = PulseServerOptions::Microphone::kPipe;
  auto server = PulseServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  auto& s = **server;
  ASSERT_FALSE(s.MicPipe().empty());

  auto rec = s.StartParecord(s.MicName(), s.Folder() / "mic.raw");
  ASSERT_TRUE(rec) << rec.error().Message();
  ASSERT_TRUE(s.WaitForCount("source-outputs", 1));
  // One channel, to match the default mic_channels of 1.
  WriteTone(s.Folder() / "tone.raw", 48000, 1, 0.5);
  std::ifstream in(s.Folder() / "tone.raw", std::ios::binary);
  const std::string tone((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(tone.empty());
  ASSERT_TRUE(s.WriteMic(tone));
  EXPECT_GT(WaitForPeak(s.Folder() / "mic.raw", 6000), 6000);
  rec->Stop(SIGINT);
}

TEST(ChildProcessTest, CaptureAndFailures) {
  auto out = RunAndCapture({"sh", "-c", "echo hello"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "hello\n");
  auto bad = RunAndCapture({"sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_FALSE(bad);
  // The error text carries the exit status followed by what the child wrote to standard error.
  EXPECT_EQ(bad.error().Message(), "sh exited with status 3: oops\n");
  auto slow = RunAndCapture({"sleep", "30"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "sleep timed out after 100 ms");
  EXPECT_FALSE(ChildProcess::Spawn({"/nonexistent/program"}));
}

}  // namespace
}  // namespace qv::testing
