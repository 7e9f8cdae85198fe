/*
 * Checks the network computer from the outside: how it is built, how it answers bad input, and how
 * its carried state behaves. Most of the state tests compare two runs that should match exactly,
 * one on an instance with a history and one on an instance or a Reset that starts anew. The last
 * test measures decisions on synthesized speech and is skipped when the tools for it are missing.
 */
#include "recorder/vad/silero/vad_computer_silero.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "recorder/vad/silero/test_util.h"

namespace qv::recorder::vad::silero {
namespace {

// Uses EXPECT because the ASSERT macros need a function that returns void. A failed build is
// recorded and gives null.
std::unique_ptr<VADComputerSilero> Make(float threshold = 0.5f) {
  auto computer = NewVADComputerSilero(16000, threshold);
  EXPECT_TRUE(computer) << (computer ? "" : computer.error().Message());
  return computer ? std::move(*computer) : nullptr;
}

// The span refers to the caller's vector, which must outlive it and hold at least (index + 1) *
// 512 samples.
std::span<const float> Window(const std::vector<float>& s, size_t index) {
  return std::span<const float>(s).subspan(index * 512, 512);
}

TEST(VADComputerSilero, Construction) {
  auto bad = NewVADComputerSilero(8000, 0.5f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid sample rate 8000, must be 16000");
  EXPECT_EQ(Make(-0.1f)->GetThreshold(), 0.5f);
  EXPECT_EQ(Make(1.5f)->GetThreshold(), 0.5f);
  EXPECT_EQ(Make(std::numeric_limits<float>::quiet_NaN())->GetThreshold(), 0.5f);
  auto c = Make(0.3f);
  EXPECT_EQ(c->GetThreshold(), 0.3f);
  EXPECT_EQ(c->WindowSize(), 512);
  EXPECT_FALSE(c->IsPassive());
  c->SetThreshold(2.0f);
  EXPECT_EQ(c->GetThreshold(), 0.3f);
  c->SetThreshold(1.0f);
  EXPECT_EQ(c->GetThreshold(), 1.0f);
}

TEST(VADComputerSilero, WrongWindowSizeLeavesStateAlone) {
  const auto signal = testutil::SyntheticSignal(512 * 3);
  auto a = Make();
  auto b = Make();
  ASSERT_TRUE(a->Process(Window(signal, 0)));
  ASSERT_TRUE(b->Process(Window(signal, 0)));
  // One sample too few and one too many, the nearest sizes on either side of 512.
  for (size_t n : {511u, 513u}) {
    std::vector<float> odd(n, 0.1f);
    auto r = a->Process(odd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "window size mismatch: got " + std::to_string(n) + ", expected 512");
    auto bin = a->ProcessBinary(odd);
    ASSERT_FALSE(bin);
  }
  // b never saw the odd windows, so an equal result here shows that they did not advance a's
  // state.
  EXPECT_EQ(*a->Process(Window(signal, 1)), *b->Process(Window(signal, 1)));
}

TEST(VADComputerSilero, SilentWindowsResetOnceAndRestartFromZeroState) {
  const auto signal = testutil::SyntheticSignal(512 * 4);
  const std::vector<float> zeros(512, 0.0f);
  auto c = Make();
  ASSERT_TRUE(c->Process(Window(signal, 0)));
  ASSERT_TRUE(c->Process(Window(signal, 1)));

  EXPECT_EQ(*c->Process(zeros), 0.0f);
  EXPECT_TRUE(c->IsPassive());
  EXPECT_EQ(*c->Process(zeros), 0.0f);
  EXPECT_TRUE(c->IsPassive());

  // The next window with sound runs from zero state and zero context: the
  // same as a fresh computer's first window.
  auto fresh = Make();
  EXPECT_EQ(*c->Process(Window(signal, 2)), *fresh->Process(Window(signal, 2)));
  EXPECT_FALSE(c->IsPassive());

  // A NaN counts as sound (it runs the network, as zero).
  std::vector<float> nan(512, 0.0f);
  nan[100] = std::numeric_limits<float>::quiet_NaN();
  // Makes the computer passive first, so that the cleared flag below proves the NaN window took
  // the path for sound.
  ASSERT_TRUE(c->Process(zeros));
  ASSERT_TRUE(c->IsPassive());
  auto p = c->Process(nan);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::isfinite(*p));
  EXPECT_FALSE(c->IsPassive());
}

TEST(VADComputerSilero, BinaryDecisionAndReset) {
  const auto signal = testutil::SyntheticSignal(512 * 2);
  auto c = Make();
  const float p = *c->Process(Window(signal, 0));
  ASSERT_GT(p, 0.1f);
  // Without this the state left by the first run would change the probability, and p would no
  // longer be the exact result for window 0.
  c->Reset();
  c->SetThreshold(p);
  EXPECT_EQ(*c->ProcessBinary(Window(signal, 0)), 1);  // at the threshold counts
  c->Reset();
  // The next float above p is the smallest threshold that p fails to reach.
  c->SetThreshold(std::nextafter(p, 1.0f));
  EXPECT_EQ(*c->ProcessBinary(Window(signal, 0)), 0);
  EXPECT_FALSE(c->IsPassive());
}

TEST(VADComputerSilero, CloseIsIdempotent) {
  auto c = Make();
  c->Close();
  c->Close();
  const std::vector<float> w(512, 0.1f);
  EXPECT_FALSE(c->Process(w));
}

// The sentence fixture, window by window: with 1 s of quiet-room noise on
// each side, no window more than 0.1 s before the speech or 0.3 s after it
// counts as speech, and at least 70 % of the windows inside it do.
TEST(VADComputerSilero, GoldenSpeechFixture) {
  auto speech = testutil::MakeSpeech("Please remember to send the meeting notes to everyone by Friday.");
  if (!speech) GTEST_SKIP() << "espeak-ng or sox is missing";
  testutil::AddNoise(speech->samples, 0.002f);
  auto c = Make();
  int inside = 0, inside_speech = 0;
  for (size_t w = 0; (w + 1) * 512 <= speech->samples.size(); ++w) {
    const auto start = static_cast<int64_t>(w * 512);
    const auto decision = c->ProcessBinary(Window(speech->samples, w));
    ASSERT_TRUE(decision);
    // At 16 kHz, 1600 samples are 0.1 s and 4800 are 0.3 s. Windows that fall in these margins or
    // straddle an edge of the speech match neither branch and are not judged.
    if (start + 512 <= speech->speechBegin - 1600 || start >= speech->speechEnd + 4800) {
      EXPECT_EQ(*decision, 0) << "window " << w << " at " << start / 16000.0 << " s";
    } else if (start >= speech->speechBegin && start + 512 <= speech->speechEnd) {
      ++inside;
      inside_speech += *decision;
    }
  }
  // Guards the ratio below against a tiny sample. Its bound uses integer division, so 41 windows
  // inside need 28 speech decisions.
  ASSERT_GT(inside, 40);
  EXPECT_GE(inside_speech, inside * 7 / 10) << inside_speech << " of " << inside;
}

}  // namespace
}  // namespace qv::recorder::vad::silero
