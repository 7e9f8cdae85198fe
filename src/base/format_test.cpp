/*
 * Pins the exact text of durations, fixed-point numbers, hex codes and lower-cased strings. The
 * two larger tests run tables of input and expected text, and their failure messages name the
 * input. The tables lean on edges: unit changes, rounding ties and the ends of the integer range.
 */
#include "base/format.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace qv {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, MatchesGoDurationText) {
  struct Case {
    std::int64_t ns;
    const char* want;
  };
  // Neighbouring rows straddle unit changes, such as 999 ns and 1000 ns. 999'999'999 stays
  // "999.999999ms" because digits are never rounded up into the next unit. The last row's
  // magnitude is 2^63, which int64_t cannot hold, so the sign has to be removed in unsigned
  // arithmetic.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {1001, "1.001µs"},
      {20'000'000, "20ms"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'666'666'666, "1.666666666s"},
      {1'000'000'001, "1.000000001s"},
      {59'000'000'000, "59s"},
      {60'000'000'000, "1m0s"},
      {120'000'000'000, "2m0s"},
      {61'500'000'000, "1m1.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'000'000'000, "1h1m1s"},
      {100 * 3'600'000'000'000, "100h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {-1, "-1ns"},
      {-60'000'000'000, "-1m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(FormatDurationTest, AcceptsOtherChronoUnits) {
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::minutes(2)), "2m0s");
  EXPECT_EQ(FormatDuration(std::chrono::microseconds(20)), "20µs");
  // The cast turns 0.25 s into 250'000'000 ns, which is below one second and so prints in ms.
  EXPECT_EQ(FormatDuration(std::chrono::duration<double>(0.25)), "250ms");
}

TEST(FormatFixedTest, RoundsExactValueHalfToEven) {
  struct Case {
    double value;
    int decimals;
    const char* want;
  };
  // An exact tie goes to the even digit: 0.125 lies midway between 0.12 and 0.13 and gives 0.12,
  // while 0.375 gives 0.38. 0.015625 is no tie, being above 0.015. -0.4 keeps its sign when it
  // rounds to zero.
  const Case cases[] = {
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-2.5, 0, "-2"},
      {-0.4, 0, "-0"},
      {0.125, 2, "0.12"},  // exact tie
      {0.375, 2, "0.38"},  // exact tie
      {2.675, 2, "2.67"},  // binary value is just below 2.675
      {1.005, 2, "1.00"},  // binary value is just below 1.005
      {0.015625, 2, "0.02"},
      {12.3456, 2, "12.35"},
      {99.995, 2, "100.00"},  // binary value is just above 99.995
      {0, 2, "0.00"},
      {1e21, 0, "1000000000000000000000"},
      {1e21, 2, "1000000000000000000000.00"},
      {123.0, 0, "123"},
      {7, -1, "7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFixed(c.value, c.decimals), c.want) << c.value << " @" << c.decimals;
  }
  // 1e308 has 309 digits before the point; the point and two decimals add 3.
  EXPECT_EQ(FormatFixed(1e308, 2).size(), 309u + 3u);
}

TEST(FormatFixedTest, NonFiniteValues) {
  EXPECT_EQ(FormatFixed(std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
  EXPECT_EQ(FormatFixed(std::numeric_limits<double>::infinity(), 0), "+Inf");
  EXPECT_EQ(FormatFixed(-std::numeric_limits<double>::infinity(), 2), "-Inf");
}

TEST(FormatHex32Test, EightUpperCaseDigits) {
  EXPECT_EQ(FormatHex32(0), "0x00000000");
  EXPECT_EQ(FormatHex32(5), "0x00000005");
  EXPECT_EQ(FormatHex32(0x80070005u), "0x80070005");
  EXPECT_EQ(FormatHex32(0xdeadbeefu), "0xDEADBEEF");
}

TEST(ToLowerAsciiTest, LowersAsciiLettersOnly) {
  EXPECT_EQ(ToLowerAscii("Upload NOT Allowed: Status RecordingStatusType.COMPLETED [x]"),
            "upload not allowed: status recordingstatustype.completed [x]");
  EXPECT_EQ(ToLowerAscii("ÄÖ @[`{ Z"), "ÄÖ @[`{ z");  // UTF-8 bytes and the neighbours of A-Z kept
  EXPECT_EQ(ToLowerAscii(""), "");
}

}  // namespace
}  // namespace qv
