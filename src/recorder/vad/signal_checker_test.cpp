/*
 * Drives the indicator with scripted answers and a hand-moved clock, and checks which events come
 * out at which window. Rig wires this up: each Script is shared between the test and the computer
 * the indicator owns, so a test sets the answers before the sound runs and reads call counts, peak
 * level and the closed flag afterwards. Blocks pushed through OnAudioData become windows, windows
 * consume script entries, and the publish hook records each event with its side's current window
 * index. The last test uses the real computers on synthesised speech and records milliseconds
 * instead.
 */
#include "recorder/vad/signal_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "recorder/vad/audio_fixture.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::vad {
namespace {

using namespace std::chrono_literals;

// What a scripted computer was asked and is to answer.
struct Script {
  std::vector<int> results;  // per call; 0 past the end
  std::set<int> failAt;      // calls that fail
  int calls = 0;
  float maxAbs = 0;
  bool closed = false;
};

// Holds the script by shared pointer because the indicator owns the computer and may release it,
// while the test still reads the script afterwards.
class ScriptedComputer final : public IVADComputer {
 public:
  ScriptedComputer(std::shared_ptr<Script> script, int window) : script_(std::move(script)), window_(window) {}
  void Close() override { script_->closed = true; }
  qv::Result<float> Process(std::span<const float> w) override {
    // A failing call uses up its index too, so results and failAt number the same windows: with
    // failAt {2}, results[2] is never returned.
    const int call = script_->calls++;
    // The peak covers every window passed in, failing ones included, which lets a test tell which
    // channel reached which side.
    for (float v : w) script_->maxAbs = std::max(script_->maxAbs, std::fabs(v));
    if (script_->failAt.count(call)) return qv::Fail("scripted failure");
    return call < static_cast<int>(script_->results.size()) ? static_cast<float>(script_->results[call]) : 0.0f;
  }
  int WindowSize() const override { return window_; }

 private:
  std::shared_ptr<Script> script_;
  int window_;
};

// In the real-speech test the number holds elapsed milliseconds, not a window index.
struct Published {
  std::string name;
  int window;  // the window of its side being decided
  bool operator==(const Published&) const = default;
};

// Lets a failed comparison of event lists print entries such as speech:start_mic@6.
std::ostream& operator<<(std::ostream& os, const Published& p) { return os << p.name << "@" << p.window; }

struct Rig {
  Rig() {
    SignalCheckerDeps deps;
    deps.clock = clock;
    // The hooks capture this, so a Rig must stay where it was built for as long as its checker
    // lives.
    deps.publish = [this](std::string_view name) {
      const bool mic = name.ends_with("_mic");
      // Process has already counted the window being decided, so calls - 1 is its index from 0. A
      // stop from ResetChannel or Close gets the index of the last window decided.
      events.push_back({std::string(name), (mic ? mic_ : mon_)->calls - 1});
    };
    deps.newMicComputer = [this]() -> qv::Result<std::unique_ptr<IVADComputer>> {
      return std::make_unique<ScriptedComputer>(mic_, 512);
    };
    deps.newMonComputer = [this]() -> qv::Result<std::unique_ptr<IVADComputer>> {
      return std::make_unique<ScriptedComputer>(mon_, 320);
    };
    auto made = NewSignalChecker(nullptr, SignalCheckerConfig{2, 200, 300}, deps);
    // A constructor cannot use gtest's ASSERT macros, which return from the function.
    EXPECT_TRUE(made);
    checker = *made;
  }

  // 10 ms stereo blocks of silence until the side has decided `windows` windows.
  void RunUntil(bool mic, int windows) {
    const auto& script = mic ? mic_ : mon_;
    std::vector<float> silence(960, 0.0f);
    // Only the chosen side ends the loop, but both sides receive every block: 60 microphone
    // windows of 32 ms are 1920 ms, or about 96 system-sound windows of 20 ms. The loop needs an
    // open checker, since after Close the count no longer grows.
    while (script->calls < windows) {
      checker->OnAudioData({"merged", position, common::MakeSampleBlock(silence), 48000, 2});
      position += 480;
      // Moves the clock by the length of the block, so the diagnostic interval follows stream
      // time.
      clock->Advance(10ms);
    }
  }

  qv::testing::LogCapture log;
  std::shared_ptr<qv::testing::FakeClock> clock = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<Script> mic_ = std::make_shared<Script>();
  std::shared_ptr<Script> mon_ = std::make_shared<Script>();
  std::vector<Published> events;
  // Declared after the scripts and the event list, so it is destroyed before them and its hooks
  // never outlive what they use.
  std::shared_ptr<SignalChecker> checker;
  int64_t position = 0;
};

// Expands {value, count} runs into one entry per window: {{1, 3}, {0, 1}, {1, 60}} gives three
// ones, a zero and sixty ones.
std::vector<int> Pattern(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int> out;
  for (auto [value, count] : runs) out.insert(out.end(), static_cast<size_t>(count), value);
  return out;
}

TEST(SignalCheckerTest, StateMachineTimings) {
  struct Case {
    const char* name;
    bool mic;
    std::vector<int> script;
    std::set<int> failAt;
    std::vector<Published> expected;
  };
  // A start comes 6 windows after the first voiced one (10 on the system-sound side), a stop 9
  // (15) after the first silent one. Speech in windows 0 to 19 therefore stops at 20 + 9 = 29 or
  // 20 + 15 = 35. A pause of 9 covers windows 20 to 28, so window 29 is voiced again and no stop
  // comes. One silent window at 3 does not restart the count, while a failed window is not counted
  // and moves the start from 6 to 7.
  const std::vector<Case> cases = {
      {"mic speech from window 0", true, Pattern({{1, 60}}), {}, {{"speech:start_mic", 6}}},
      {"mic gap at window 3", true, Pattern({{1, 3}, {0, 1}, {1, 60}}), {}, {{"speech:start_mic", 6}}},
      {"mic single voiced window", true, Pattern({{1, 1}, {0, 59}}), {}, {}},
      {"mic pause of 9 windows", true, Pattern({{1, 20}, {0, 9}, {1, 31}}), {}, {{"speech:start_mic", 6}}},
      {"mic pause of 10 windows", true, Pattern({{1, 20}, {0, 40}}), {},
       {{"speech:start_mic", 6}, {"speech:stop_mic", 29}}},
      {"mic failing window is skipped", true, Pattern({{1, 60}}), {2}, {{"speech:start_mic", 7}}},
      {"mon speech then silence", false, Pattern({{1, 20}, {0, 40}}), {},
       {{"speech:start_mon", 10}, {"speech:stop_mon", 35}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& script = c.mic ? rig.mic_ : rig.mon_;
    script->results = c.script;
    script->failAt = c.failAt;
    rig.RunUntil(c.mic, 60);
    // Compares the whole list, so an extra event on either side fails the case too; the other
    // side's empty script answers 0 throughout.
    EXPECT_EQ(rig.events, c.expected);
    // The expected text names the microphone side, so a failing case on the other side would need
    // its own text.
    if (!c.failAt.empty()) {
      EXPECT_TRUE(rig.log.Contains("[SignalChecker] VAD error on mic: scripted failure"));
    }
  }
}

// Windows are counted in samples at 16 kHz: 512 are 32 ms, so 200 / 32 and 300 / 32 round down to
// 6 and 9; 320 are 20 ms, which gives 10 and 15.
TEST(SignalCheckerTest, CreationLogsTheWindowCounts) {
  Rig rig;
  EXPECT_TRUE(rig.log.Contains(
      "[SignalChecker] Created, mic=silero (window=512, chunks: start=6 stop=9), mon=webrtc (window=320, chunks: "
      "start=10 stop=15), minSpeech=200ms, minSilence=300ms"))
      << rig.log.Text();
}

TEST(SignalCheckerTest, ResetChannelAndClose) {
  Rig rig;
  rig.mic_->results = Pattern({{1, 100}});
  rig.mon_->results = Pattern({{1, 200}});
  // 20 windows are 640 ms, enough for both sides to have started, hence two events.
  rig.RunUntil(true, 20);
  ASSERT_EQ(rig.events.size(), 2u);
  rig.checker->ResetChannel(true);
  // The second reset finds no speech in progress, so it neither logs nor publishes.
  rig.checker->ResetChannel(true);
  EXPECT_EQ(rig.log.Count("[SignalChecker] Mic device removed, sending stop event"), 1);
  ASSERT_EQ(rig.events.size(), 3u);
  EXPECT_EQ(rig.events[2].name, "speech:stop_mic");
  // The side starts over: a new start needs its six windows again.
  const int resetAt = rig.mic_->calls;
  // Decides windows resetAt to resetAt + 6; the start falls on the last of them.
  rig.RunUntil(true, resetAt + 7);
  ASSERT_EQ(rig.events.size(), 4u);
  EXPECT_EQ(rig.events[3], (Published{"speech:start_mic", resetAt + 6}));

  rig.checker->Close();
  // The four earlier events plus one stop for each side, the microphone side first.
  ASSERT_EQ(rig.events.size(), 6u);
  EXPECT_EQ(rig.events[4].name, "speech:stop_mic");
  EXPECT_EQ(rig.events[5].name, "speech:stop_mon");
  EXPECT_TRUE(rig.log.Contains("[SignalChecker] Closing with mic speech in progress, sending stop event"));
  EXPECT_TRUE(rig.log.Contains("[SignalChecker] Closing with mon speech in progress, sending stop event"));
  EXPECT_TRUE(rig.log.Contains("[SignalChecker] Closed"));
  EXPECT_TRUE(rig.mic_->closed && rig.mon_->closed);
  const int calls = rig.mic_->calls;
  std::vector<float> block(960, 0.5f);
  // 500 ms of sound would fill about 15 microphone windows if the checker still took blocks.
  for (int i = 0; i < 50; ++i) rig.checker->OnAudioData({"merged", 0, common::MakeSampleBlock(block), 48000, 2});
  rig.checker->ResetChannel(false);
  rig.checker->Close();
  EXPECT_EQ(rig.mic_->calls, calls);
  EXPECT_EQ(rig.events.size(), 6u);
}

TEST(SignalCheckerTest, DiagnosticLineAtOnceThenEveryThirtySeconds) {
  Rig rig;
  rig.RunUntil(true, 1);
  EXPECT_EQ(rig.log.Count("[SignalChecker] DIAG: "), 1);
  // The system-sound side's shorter window is decided first.
  EXPECT_TRUE(rig.log.Contains(
      "[SignalChecker] DIAG: mic(chunks=0, voice=0, maxLvl=0.000) mon(chunks=1, voice=0, maxLvl=0.000)"))
      << rig.log.Text();
  // The two runs bracket the 30 seconds on the fake clock: at 900 windows the second line must not
  // be there yet, at 1000 it must.
  rig.RunUntil(true, 900);  // 28.8 s
  EXPECT_EQ(rig.log.Count("[SignalChecker] DIAG: "), 1);
  rig.RunUntil(true, 1000);  // 32 s
  EXPECT_EQ(rig.log.Count("[SignalChecker] DIAG: "), 2);
}

TEST(SignalCheckerTest, ChannelsAreSplitAndOtherFormatsRefused) {
  Rig rig;
  const auto stereo = testutil::Interleave(std::vector<float>(48000, 0.5f), std::vector<float>(48000, 0.0f));
  for (int64_t i = 0; i < 100; ++i) rig.checker->OnAudioData(testutil::Block("m", stereo, 2, 48000, i, 480));
  EXPECT_TRUE(rig.log.Contains("[SignalChecker] First data received, samples=960"));
  // The tolerance leaves room for the conversion from 48 kHz; the silent channel below must be
  // exactly 0, so any mixing of the two would show.
  EXPECT_NEAR(rig.mic_->maxAbs, 0.5f, 0.05f);
  EXPECT_EQ(rig.mon_->maxAbs, 0.0f);
  const int calls = rig.mic_->calls;
  // Each refused block is long enough to fill many windows, so an unchanged call count shows that
  // none of it was used. One has the wrong channel count, the other the wrong rate.
  rig.checker->OnAudioData({"mic", 0, common::MakeSampleBlock(std::vector<float>(48000, 0.5f)), 48000, 1});
  rig.checker->OnAudioData({"mic", 0, common::MakeSampleBlock(std::vector<float>(48000, 0.5f)), 44100, 2});
  EXPECT_EQ(rig.mic_->calls, calls);
  // Matches the mono block's warning only; the 44100 Hz block is checked through the call count.
  EXPECT_EQ(rig.log.Count("[SignalChecker] Warning: ignoring blocks of 48000 Hz with 1 channels"), 1);
}

TEST(SignalCheckerTest, FallsBackToWebRTCWhenTheNeuralComputerIsMissing) {
  qv::testing::LogCapture log;
  std::vector<std::string> events;
  SignalCheckerDeps deps;
  deps.publish = [&](std::string_view name) { events.emplace_back(name); };
  deps.newMicComputer = []() -> qv::Result<std::unique_ptr<IVADComputer>> {
    return qv::Fail("failed to create Silero VAD: weights container damaged");
  };
  auto checker = NewSignalChecker(nullptr, SignalCheckerConfig{2, 200, 300}, deps);
  ASSERT_TRUE(checker) << checker.error().Message();
  EXPECT_TRUE(log.Contains(
      "[SignalChecker] Warning: neural VAD unavailable for mic (failed to create Silero VAD: weights container "
      "damaged), falling back to webrtc"));
  EXPECT_TRUE(log.Contains("Created, mic=webrtc (window=320, chunks: start=10 stop=15), mon=webrtc"));

  // A sentence on the microphone side is still noticed.
  auto speech = testutil::MakeSpeech48("Is anybody there? I cannot hear you.", 0.5);
  // Comes after the creation checks, so those run even without the speech tools.
  if (!speech) GTEST_SKIP() << "espeak-ng or sox missing";
  const auto stereo = testutil::Interleave(speech->samples, {});
  const int64_t blocks = static_cast<int64_t>(speech->samples.size()) / 480;
  for (int64_t i = 0; i < blocks; ++i) (*checker)->OnAudioData(testutil::Block("m", stereo, 2, 48000, i, 480));
  (*checker)->Close();
  // Pauses within the sentence may split it into several start and stop pairs, so only the
  // minimum, the first and the last event are fixed.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "speech:start_mic");
  EXPECT_EQ(events.back(), "speech:stop_mic");
}

TEST(SignalCheckerTest, SystemSoundComputerFailureIsAnError) {
  auto mic = std::make_shared<Script>();
  SignalCheckerDeps deps;
  deps.newMicComputer = [&]() -> qv::Result<std::unique_ptr<IVADComputer>> {
    return std::make_unique<ScriptedComputer>(mic, 512);
  };
  deps.newMonComputer = []() -> qv::Result<std::unique_ptr<IVADComputer>> {
    return qv::Fail("failed to create WebRTC VAD: out of memory");
  };
  auto checker = NewSignalChecker(nullptr, SignalCheckerConfig{2, 200, 300}, deps);
  ASSERT_FALSE(checker);
  EXPECT_EQ(checker.error().Message(), "failed to create WebRTC VAD: out of memory");
  // The microphone computer was already created when the other side failed, and must be closed
  // rather than left open.
  EXPECT_TRUE(mic->closed);
}

// Real sound with the real computers: the microphone side carries one
// sentence, the system-sound side another one that starts later.
TEST(SignalCheckerSpeechTest, FourEventsFollowTheSpeech) {
  auto micSpeech = testutil::MakeSpeech48("Let me share my screen with the team.", 1.0);
  auto monSpeech = testutil::MakeSpeech48("Yes, we can all see it clearly now.", 3.0);
  if (!micSpeech || !monSpeech) GTEST_SKIP() << "espeak-ng or sox missing";
  auto clock = std::make_shared<qv::testing::FakeClock>();
  qv::testing::LogCapture log;
  std::vector<Published> events;
  SignalCheckerDeps deps;
  deps.clock = clock;
  // Event times are taken relative to this reading, so the fake clock's initial value does not
  // matter.
  const auto start = clock->Monotonic();
  deps.publish = [&](std::string_view name) {
    events.push_back({std::string(name),
                      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock->Monotonic() - start)
                                           .count())});
  };
  auto checker = NewSignalChecker(nullptr, SignalCheckerConfig{2, 200, 300}, deps);
  ASSERT_TRUE(checker);
  auto mic = micSpeech->samples;
  testutil::AddNoise(mic, 0.005f);
  const auto stereo = testutil::Interleave(mic, monSpeech->samples);
  const int64_t blocks = static_cast<int64_t>(stereo.size() / 2) / 480;
  for (int64_t i = 0; i < blocks; ++i) {
    clock->Advance(10ms);  // the block ends 10 ms later
    (*checker)->OnAudioData(testutil::Block("merged", stereo, 2, 48000, i, 480));
  }
  (*checker)->Close();
  // 48 samples make one millisecond: sample 96000 is at 2000 ms.
  auto ms = [](int64_t samples48k) { return static_cast<int>(samples48k / 48); };
  auto find = [&](const std::string& name) -> int {
    for (const auto& e : events) {
      if (e.name == name) return e.window;
    }
    // A missing event gives -1, which fails the lower bounds below.
    return -1;
  };
  // Exactly one start and one stop per side: a short pause between words must not split a
  // sentence.
  ASSERT_EQ(events.size(), 4u) << log.Text();
  // A start comes at least the minimum speech time after the first spoken
  // window; a stop at least the minimum silence after the last one.
  EXPECT_GE(find("speech:start_mic"), ms(micSpeech->speechBegin) + 150);
  EXPECT_LE(find("speech:start_mic"), ms(micSpeech->speechBegin) + 700);
  // The bound is 250 and not 300 because silence is counted in whole windows: 9 of 32 ms are only
  // 288 ms.
  EXPECT_GE(find("speech:stop_mic"), ms(micSpeech->speechEnd) + 250);
  EXPECT_LE(find("speech:stop_mic"), ms(micSpeech->speechEnd) + 1200);
  EXPECT_GE(find("speech:start_mon"), ms(monSpeech->speechBegin) + 150);
  EXPECT_LE(find("speech:start_mon"), ms(monSpeech->speechBegin) + 700);
  EXPECT_GE(find("speech:stop_mon"), ms(monSpeech->speechEnd) + 250);
  EXPECT_LE(find("speech:stop_mon"), ms(monSpeech->speechEnd) + 1200);
  EXPECT_EQ(log.Count("[SignalChecker] Speech started on mic"), 1);
  EXPECT_EQ(log.Count("[SignalChecker] Speech stopped on mon"), 1);
}

}  // namespace
}  // namespace qv::recorder::vad
