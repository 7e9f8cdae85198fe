/*
 * Exercises both speech computers through their factories, covering rejected rates, replaced
 * settings, wrong window sizes and decisions. The network adapter is checked against its own raw
 * probability, which gives an exact expected decision. The WebRTC detector offers no such number,
 * so its test on synthesized speech counts frames and accepts a share of wrong ones.
 */
#include "recorder/vad/vad_detector/vad_computers.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "recorder/vad/silero/test_util.h"

namespace qv::recorder::vad::vad_detector {
namespace {

TEST(VADComputerSileroAdapter, DecisionsAndErrors) {
  auto bad = NewVADComputerSilero(48000, 0.5f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid sample rate 48000, must be 16000");

  auto c = NewVADComputerSileroDefault(16000);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->GetThreshold(), 0.5f);
  EXPECT_EQ((*c)->WindowSize(), 512);
  // 320 samples is a valid window for the WebRTC computer but not for this one.
  auto wrong = (*c)->Process(std::vector<float>(320, 0.1f));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "window size mismatch: got 320, expected 512");
  EXPECT_FALSE((*c)->ProcessProbability(std::vector<float>(513, 0.1f)));

  // The decision is the raw probability against the threshold.
  const auto signal = testutil::SyntheticSignal(512);
  // A separate instance measures p because running the network changes its state. The loop below
  // builds a new computer per threshold for the same reason, so the signal is always a first
  // window.
  auto probe = NewVADComputerSilero(16000, 0.5f);
  const float p = *(*probe)->ProcessProbability(signal);
  ASSERT_GT(p, 0.0f);
  ASSERT_LT(p, 1.0f);
  // The first threshold equals p and must give 1; the second is the next float above it and must
  // give 0.
  for (float threshold : {p, std::nextafter(p, 1.0f)}) {
    auto fresh = NewVADComputerSilero(16000, threshold);
    EXPECT_EQ(*(*fresh)->Process(signal), threshold <= p ? 1.0f : 0.0f);
  }
  (*c)->SetThreshold(1.5f);
  EXPECT_EQ((*c)->GetThreshold(), 0.5f);
  (*c)->SetThreshold(0.0f);
  EXPECT_EQ((*c)->GetThreshold(), 0.0f);
  EXPECT_EQ(*(*c)->Process(signal), 1.0f);  // threshold 0 reached the wrapped computer too
  (*c)->Close();
  (*c)->Close();
  // The signal has the right size, so the failure comes from the closed computer.
  EXPECT_FALSE((*c)->Process(signal));
}

TEST(VADComputerWebRTC, ConstructionAndErrors) {
  auto bad = NewVADComputer(8000, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid sample rate 8000, must be 16000");
  // Values just outside the range on both sides, and one far outside, fall back to 2.
  for (int mode : {-1, 4, 99}) EXPECT_EQ((*NewVADComputer(16000, mode))->Mode(), 2);
  for (int mode : {0, 1, 2, 3}) EXPECT_EQ((*NewVADComputer(16000, mode))->Mode(), mode);
  auto c = NewVADComputerDefault(16000);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->WindowSize(), 320);
  auto wrong = (*c)->Process(std::vector<float>(512, 0.0f));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "window size mismatch: got 512, expected 320");
  // Out-of-range and NaN samples are clamped or taken as zero, not converted
  // with undefined results.
  std::vector<float> odd(320, 0.0f);
  // These three samples reach the detector as 0, 32767 and -32767.
  odd[0] = std::numeric_limits<float>::quiet_NaN();
  odd[1] = 5.0f;
  odd[2] = -std::numeric_limits<float>::infinity();
  auto r = (*c)->Process(odd);
  ASSERT_TRUE(r);
  // Either decision is accepted, since the test is about the conversion and not about what such a
  // frame sounds like.
  EXPECT_TRUE(*r == 0.0f || *r == 1.0f);
  (*c)->Close();
}

// On the spoken sentence: most 20 ms frames inside the speech are speech,
// and frames of the quiet room well away from it are not.
TEST(VADComputerWebRTC, SpeechVersusSilence) {
  auto speech = testutil::MakeSpeech("The quarterly numbers look better than we expected.");
  if (!speech) GTEST_SKIP() << "espeak-ng or sox is missing";
  testutil::AddNoise(speech->samples, 0.001f);
  auto c = NewVADComputerDefault(16000);
  ASSERT_TRUE(c);
  int inside = 0, insideSpeech = 0, outside = 0, outsideSpeech = 0;
  for (size_t at = 0; at + 320 <= speech->samples.size(); at += 320) {
    const auto r = (*c)->Process(std::span<const float>(speech->samples).subspan(at, 320));
    ASSERT_TRUE(r);
    const auto pos = static_cast<int64_t>(at);
    // A frame counts as inside when it lies wholly within the speech, so frames across an edge are
    // left out.
    if (pos >= speech->speechBegin && pos + 320 <= speech->speechEnd) {
      ++inside;
      insideSpeech += static_cast<int>(*r);
    } else if (pos + 320 < speech->speechBegin - 3200 || pos > speech->speechEnd + 3200) {
      // Reached by frames more than 3200 samples, or 0.2 s, away from the speech on either side.
      // Nearer ones go uncounted.
      ++outside;
      outsideSpeech += static_cast<int>(*r);
    }
  }
  ASSERT_GT(inside, 50);
  ASSERT_GT(outside, 50);
  // Integer division sets the bounds: 51 frames inside need 30 speech decisions, and 51 outside
  // allow 5.
  EXPECT_GE(insideSpeech, inside * 6 / 10) << insideSpeech << " of " << inside;
  EXPECT_LE(outsideSpeech, outside / 10) << outsideSpeech << " of " << outside;
}

}  // namespace
}  // namespace qv::recorder::vad::vad_detector
