/*
 * Drives the microphone selector with made-up speech decisions and a fake clock, then once with
 * synthesized sound through real detectors. A test reports windows through the scripted detectors,
 * the selector hears them as their subscriber, and the changes it announces end up in a recorder
 * with the time each one arrived. Time moves only when a test advances the clock, so counts of
 * windows translate exactly into milliseconds. Microphones must be registered before they can
 * report, because registration is what creates their detectors.
 */
#include "recorder/vad/vad_mic_selector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/copy_on_write.h"
#include "recorder/vad/audio_fixture.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::vad {
namespace {

using namespace std::chrono_literals;

// One announced change. The time comes from the fake monotonic clock, so only differences between
// two entries mean anything.
struct Change {
  std::string id;
  std::string reason;
  qv::Duration at;
};

// Stamps changes with the same clock the selector decides by, so the gap between two entries can
// be compared directly with the minimum interval.
class Recorder final : public VADMicSelectorSubscriber {
 public:
  explicit Recorder(std::shared_ptr<qv::Clock> clock) : clock_(std::move(clock)) {}
  void OnActiveMicrophoneChanged(const std::string& id, const std::string& reason) override {
    std::lock_guard lock(mu_);
    changes_.push_back({id, reason, clock_->Monotonic()});
  }
  // Returns a copy made under the lock. A reference taken from the result is valid only within the
  // same expression, as in `Changes().back().id`; keep the vector itself for longer use.
  std::vector<Change> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  std::shared_ptr<qv::Clock> clock_;
  std::mutex mu_;
  std::vector<Change> changes_;
};

// A detector whose window reports the test makes up.
class ScriptedDetector final : public VADDetector {
 public:
  explicit ScriptedDetector(std::string id) : id_(std::move(id)) {}
  void Close() override { ++closed; }
  std::string DeviceID() const override { return id_; }
  void OnAudioData(const multi_record::AudioData&) override { ++blocks; }
  void Subscribe(std::shared_ptr<VADEventSubscriber> s) override { subscribers_.Add(std::move(s)); }
  // Delivers one window synchronously: when it returns, the subscribers have run and the
  // selector's answer can be checked at once. It walks a snapshot of the list, so no list lock is
  // held during the callbacks.
  void Frame(bool voiced) {
    const auto snapshot = subscribers_.Load();
    for (const auto& s : *snapshot) s->OnVADFrame(VADFrameData{id_, 0, voiced ? 1.0f : 0.0f, 0});
  }
  size_t Subscribers() { return subscribers_.Load()->size(); }
  // A counter rather than a flag, so a detector closed twice fails a test that expects exactly 1.
  int closed = 0;
  int blocks = 0;

 private:
  std::string id_;
  qv::CopyOnWriteList<VADEventSubscriber> subscribers_;
};

// Counts windows per microphone. It needs no lock because the scripted detectors call it on the
// test's own thread.
class Listener final : public VADEventSubscriber {
 public:
  void OnVADFrame(const VADFrameData& f) override { frames[f.DeviceID]++; }
  void OnVADSegmentEnd(const std::string&, int64_t) override {}
  void OnVADSegmentStart(const std::string&, int64_t) override {}
  std::map<std::string, int> frames;
};

// A selector wired to scripted detectors. It must stay where it was built: the detector factory
// keeps a pointer to it.
struct Rig {
  Rig() : clock_(std::make_shared<qv::testing::FakeClock>()), recorder_(std::make_shared<Recorder>(clock_)) {
    VADMicSelectorDeps deps;
    deps.clock = clock_;
    deps.newDetector = [this](const std::string& id, int, int, const VADParams&)
        -> qv::Result<std::shared_ptr<VADDetector>> {
      // Fails before anything is stored or counted, so `created_` holds successful creations only.
      if (id == "broken") return qv::Fail("failed to create Silero VAD: no weights");
      auto d = std::make_shared<ScriptedDetector>(id);
      detectors_[id] = d;
      created_++;
      return d;
    };
    selector_ = NewVADMicSelector(VADMicSelectorConfig{1000}, vad_detector::DefaultVADParamsSilero(), deps);
    selector_->SubscribeToSelectorEvents(recorder_);
  }

  // One 32 ms window of every listed microphone, in order, then the clock
  // moves 32 ms.
  void Window(const std::vector<std::pair<std::string, bool>>& windows) {
    // Order matters: when several microphones are listed, the decision may fall on the last one's
    // report. The clock moves only afterwards, so the first window is stamped 0 ms and the third
    // 64 ms. An id that was never registered makes `at` throw.
    for (const auto& [id, voiced] : windows) detectors_.at(id)->Frame(voiced);
    clock_->Advance(32ms);
  }

  std::vector<Change> Changes() { return recorder_->Changes(); }

  qv::testing::LogCapture log_;
  std::shared_ptr<qv::testing::FakeClock> clock_;
  std::shared_ptr<Recorder> recorder_;
  // Keeps the latest detector per id even after the selector has let go of it, which lets a test
  // make a removed microphone report again.
  std::map<std::string, std::shared_ptr<ScriptedDetector>> detectors_;
  int created_ = 0;
  // Declared last so it is destroyed first, while the map and counter its factory writes to still
  // exist.
  std::shared_ptr<VADMicSelector> selector_;
};

// The rig is a separate base so that a test can also build fresh ones by hand, one per table row,
// with no history carried over.
class VADMicSelectorTest : public ::testing::Test, public Rig {};

TEST_F(VADMicSelectorTest, SingleMicrophoneIsChosenOnItsThirdWindow) {
  ASSERT_TRUE(selector_->RegisterMicrophone("a", 48000, 2));
  EXPECT_TRUE(log_.Contains("[VADMicSelector] Registered: a (rate=48000, ch=2)"));
  Window({{"a", false}});
  Window({{"a", false}});
  EXPECT_TRUE(Changes().empty());
  // All three windows are unvoiced: the first choice needs reports, not speech.
  Window({{"a", false}});
  ASSERT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Changes()[0].id, "a");
  EXPECT_EQ(Changes()[0].reason, "initial");
  EXPECT_TRUE(log_.Contains("[VADMicSelector] Initial selection: a"));
}

TEST_F(VADMicSelectorTest, FirstChoiceWaitsForEveryMicrophone) {
  ASSERT_TRUE(selector_->RegisterMicrophone("a", 48000, 1));
  ASSERT_TRUE(selector_->RegisterMicrophone("b", 48000, 1));
  // 60 windows are 1920 ms, well past the interval, yet "b" has reported nothing, so neither time
  // nor the count of "a" can force a choice.
  for (int i = 0; i < 60; ++i) Window({{"a", false}});
  EXPECT_TRUE(Changes().empty());
  Window({{"a", false}, {"b", true}});
  Window({{"a", false}, {"b", true}});
  EXPECT_TRUE(Changes().empty());
  // The third report of "b" completes the condition. Its two voiced windows beat none for "a",
  // even though this last one is silent.
  Window({{"a", false}, {"b", false}});
  ASSERT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Changes()[0].id, "b");
}

// After a first choice of "a", "b" talks while "a" is silent; rows give the
// windows before the switch is due and whether it comes.
TEST_F(VADMicSelectorTest, SwitchNeedsSilenceIntervalAndMoreVoice) {
  struct Case {
    const char* name;
    int silentWindows;  // windows of "a" unvoiced after the first choice
    bool bVoiced;
    bool switches;
  };
  const std::vector<Case> cases = {
      {"24 silent windows", 24, true, false},
      {"25 silent windows", 25, true, true},
      {"other one silent too", 40, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig fresh;
    ASSERT_TRUE(fresh.selector_->RegisterMicrophone("a", 16000, 1));
    ASSERT_TRUE(fresh.selector_->RegisterMicrophone("b", 16000, 1));
    // "a" talks for well over the interval first.
    for (int i = 0; i < 40; ++i) fresh.Window({{"a", true}, {"b", false}});
    ASSERT_EQ(fresh.selector_->GetActiveMicrophone(), "a");
    // The first choice fell at 64 ms and the talking lasted 1280 ms, so the interval has passed
    // and only silence and voice counts decide. 24 windows leave the silent run one short; 25
    // complete it with "b" far ahead; in the last row both histories hold 0 voiced windows, and 0
    // is not more than 0.
    for (int i = 0; i < c.silentWindows; ++i) fresh.Window({{"a", false}, {"b", c.bVoiced}});
    EXPECT_EQ(fresh.selector_->GetActiveMicrophone(), c.switches ? "b" : "a");
    if (c.switches) {
      EXPECT_EQ(fresh.Changes().back().reason, "more voice activity");
      EXPECT_TRUE(fresh.log_.Contains("[VADMicSelector] Switched: a -> b (more voice activity)"));
    }
  }
}

TEST_F(VADMicSelectorTest, EqualVoiceCountsDoNotSwitch) {
  ASSERT_TRUE(selector_->RegisterMicrophone("a", 16000, 1));
  ASSERT_TRUE(selector_->RegisterMicrophone("b", 16000, 1));
  // Both carry the same three voiced windows, then "a" stays silent.
  for (int i = 0; i < 3; ++i) Window({{"a", true}, {"b", true}});
  for (int i = 0; i < 22; ++i) Window({{"a", false}, {"b", false}});
  EXPECT_EQ(selector_->GetActiveMicrophone(), "a");
  // The single change is the first choice, made with three voiced windows on each side, a tie that
  // "a" wins.
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(VADMicSelectorTest, SwitchesNeverComeFasterThanTheInterval) {
  ASSERT_TRUE(selector_->RegisterMicrophone("a", 16000, 1));
  ASSERT_TRUE(selector_->RegisterMicrophone("b", 16000, 1));
  for (int i = 0; i < 3; ++i) Window({{"a", true}, {"b", false}});
  // "b" takes over after 25 silent windows of "a" (800 ms < 1 s: it waits
  // for the interval).
  while (selector_->GetActiveMicrophone() == "a") Window({{"a", false}, {"b", true}});
  // Now "a" talks and "b" falls silent: the next switch after 25 windows, or
  // later for the interval.
  while (selector_->GetActiveMicrophone() == "b") Window({{"a", true}, {"b", false}});
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 3u);
  // The first choice is at 64 ms and the 25th silent window of "a" at 864 ms, only 800 ms later.
  // The first window at least 1000 ms after the choice is at 1088 ms, so the measured gap is 1024
  // ms.
  EXPECT_GE(changes[1].at - changes[0].at, 1s);
  EXPECT_GE(changes[2].at - changes[1].at, 800ms);
}

TEST_F(VADMicSelectorTest, RemovalAndRecovery) {
  ASSERT_TRUE(selector_->RegisterMicrophone("a", 16000, 1));
  ASSERT_TRUE(selector_->RegisterMicrophone("b", 16000, 1));
  ASSERT_TRUE(selector_->RegisterMicrophone("c", 16000, 1));
  for (int i = 0; i < 5; ++i) Window({{"a", true}, {"b", i < 2}, {"c", i < 3}});
  ASSERT_EQ(selector_->GetActiveMicrophone(), "a");
  auto a = detectors_.at("a");

  selector_->UnregisterMicrophone("a");
  EXPECT_EQ(a->closed, 1);
  // A removal does not wait for the interval: only 96 ms have passed since the first choice. "c"
  // wins with 3 voiced windows against 2 for "b".
  EXPECT_EQ(selector_->GetActiveMicrophone(), "c");
  EXPECT_EQ(Changes().back().reason, "device removed");
  EXPECT_TRUE(log_.Contains("[VADMicSelector] Switched to c (device removed)"));
  EXPECT_TRUE(log_.Contains("[VADMicSelector] Unregistered: a"));
  // Reports of a removed microphone are ignored.
  a->Frame(true);

  // The forced change restarts the interval: "b" talking while "c" is
  // silent cannot take over within a second of the removal.
  const auto removedAt = clock_->Monotonic();
  while (selector_->GetActiveMicrophone() == "c") Window({{"b", true}, {"c", false}});
  // The removal is at 160 ms. Counted from the first choice at 64 ms, the interval would let "b"
  // in at 1088 ms, 928 ms after the removal, and this check would fail; counted from the removal,
  // it comes at 1184 ms.
  EXPECT_GE(Changes().back().at - removedAt, 1s);

  selector_->UnregisterMicrophone("b");
  selector_->UnregisterMicrophone("c");
  // Removing an id that is already gone must do nothing.
  selector_->UnregisterMicrophone("c");
  EXPECT_EQ(selector_->GetActiveMicrophone(), "");
  // Counted after the registry is empty, so the check below sees only what the new registration
  // adds.
  const auto before = Changes().size();
  ASSERT_TRUE(selector_->RegisterMicrophone("a", 16000, 1));
  // Recovery happens inside the registration itself, without waiting for three windows.
  ASSERT_EQ(Changes().size(), before + 1);
  EXPECT_EQ(Changes().back().id, "a");
  EXPECT_EQ(Changes().back().reason, "recovery");
  EXPECT_TRUE(log_.Contains("[VADMicSelector] Auto-selected after recovery: a"));
}

TEST_F(VADMicSelectorTest, RegistrationListenersAndClose) {
  auto listener = std::make_shared<Listener>();
  ASSERT_TRUE(selector_->RegisterMicrophone("a", 16000, 1));
  ASSERT_TRUE(selector_->RegisterMicrophone("a", 16000, 1));
  EXPECT_EQ(created_, 1);
  auto error = selector_->RegisterMicrophone("broken", 16000, 1);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().Message(), "failed to create Silero VAD: no weights");
  selector_->SubscribeToVADEvents(listener);
  // Registered after the listener subscribed, while "a" was registered before, so both the present
  // and the future case are covered.
  ASSERT_TRUE(selector_->RegisterMicrophone("b", 16000, 1));
  // Two subscribers: the selector itself and the listener.
  EXPECT_EQ(detectors_.at("a")->Subscribers(), 2u);
  EXPECT_EQ(detectors_.at("b")->Subscribers(), 2u);
  Window({{"a", true}, {"b", false}});
  EXPECT_EQ(listener->frames["a"], 1);
  EXPECT_EQ(listener->frames["b"], 1);

  multi_record::AudioData block;
  selector_->ProcessAudio("a", block);
  selector_->ProcessAudio("unknown", block);
  EXPECT_EQ(detectors_.at("a")->blocks, 1);

  selector_->Close();
  EXPECT_EQ(detectors_.at("a")->closed, 1);
  EXPECT_EQ(detectors_.at("b")->closed, 1);
  EXPECT_TRUE(log_.Contains("[VADMicSelector] Closed detector: a"));
  // The registry is empty after the close, so "a" is now an unknown id and its block count stays
  // at 1.
  selector_->ProcessAudio("a", block);
  EXPECT_EQ(detectors_.at("a")->blocks, 1);
}

// Real sound through real detectors: one microphone hears a spoken sentence
// over room noise, the other only room noise.
TEST(VADMicSelectorSpeechTest, TalkingMicrophoneBecomesActive) {
  auto speech = testutil::MakeSpeech48("Can everyone hear me? I would like to start the meeting now.", 1.5);
  if (!speech) GTEST_SKIP() << "espeak-ng or sox missing";
  qv::testing::LogCapture log;
  auto clock = std::make_shared<qv::testing::FakeClock>();
  auto recorder = std::make_shared<Recorder>(clock);
  VADMicSelectorDeps deps;
  deps.clock = clock;
  auto selector = NewVADMicSelector(VADMicSelectorConfig{1000}, vad_detector::DefaultVADParamsSilero(), deps);
  selector->SubscribeToSelectorEvents(recorder);

  std::vector<float> room(speech->samples.size(), 0.0f);
  // Both microphones get noise of the same level, so only the speech sets them apart.
  testutil::AddNoise(room, 0.01f, 1);
  auto talking = speech->samples;
  testutil::AddNoise(talking, 0.01f, 2);
  const auto roomStereo = testutil::Interleave(room, room);
  const auto talkingStereo = testutil::Interleave(talking, talking);

  ASSERT_TRUE(selector->RegisterMicrophone("room", 48000, 2));
  ASSERT_TRUE(selector->RegisterMicrophone("talker", 48000, 2));
  const int64_t block = 480;  // 10 ms
  const auto start = clock->Monotonic();
  // Counts per-channel samples, taken before interleaving. The division drops an incomplete last
  // block: 1000 samples would give 2 blocks and leave 40 unused.
  const int64_t blocks = static_cast<int64_t>(speech->samples.size()) / block;
  for (int64_t i = 0; i < blocks; ++i) {
    selector->ProcessAudio("room", testutil::Block("room", roomStereo, 2, 48000, i, block));
    selector->ProcessAudio("talker", testutil::Block("talker", talkingStereo, 2, 48000, i, block));
    // Moves the clock by the length of the block just fed, so the interval is measured in time of
    // sound, however fast the test runs.
    clock->Advance(10ms);
  }
  selector->Close();
  const auto changes = recorder->Changes();
  ASSERT_EQ(changes.size(), 2u);
  // Nobody talks at first: the first registered wins the first choice.
  EXPECT_EQ(changes[0].id, "room");
  EXPECT_EQ(changes[0].reason, "initial");
  // Three windows of 32 ms are 96 ms of sound; the rest of the 200 ms is slack.
  EXPECT_LE(changes[0].at - start, 200ms);
  EXPECT_EQ(changes[1].id, "talker");
  EXPECT_EQ(changes[1].reason, "more voice activity");
  // Within half a second of the first spoken word.
  const auto speechAt = std::chrono::milliseconds(speech->speechBegin * 1000 / 48000);
  EXPECT_GE(changes[1].at - start, speechAt);
  // 25 silent windows last 800 ms, longer than this bound. It can hold only because the silent run
  // of "room" has been building since before the speech began.
  EXPECT_LE(changes[1].at - start, speechAt + 500ms);
}

}  // namespace
}  // namespace qv::recorder::vad
