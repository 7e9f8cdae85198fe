// Texts of values the way the system prints them.
//
// Durations read like "1.5s", "20ms", "2m0s", "1h0m0s" (hours, minutes,
// seconds with a fractional part; below one second the largest of ms, µs, ns
// that keeps an integer part). Fixed-point numbers round the exact binary
// value half to even, as printf("%.2f") does. Hex codes read "0x%08X".
//
// A duration is not given a fmt formatter: fmt's own chrono formatter already
// prints std::chrono durations ("1500ms"), so write
// fmt::format("took {}", qv::FormatDuration(d)).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// "0s", "1ns", "1.5µs", "20ms", "1.5s", "2m0s", "1h0m0s", "-1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Any other chrono duration, truncated to whole nanoseconds first.
template <typename Rep, typename Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// `value` with exactly `decimals` digits after the point ("%.<decimals>f"),
// rounded half to even on the exact binary value: FormatFixed(2.5, 0) is "2",
// FormatFixed(0.125, 2) is "0.12". NaN and infinities read "NaN", "+Inf",
// "-Inf". A negative `decimals` counts as 0.
std::string FormatFixed(double value, int decimals);

// "0x%08X": FormatHex32(0x80070005) is "0x80070005", FormatHex32(5) is "0x00000005".
std::string FormatHex32(std::uint32_t value);

// `text` with ASCII letters in lower case; other bytes (UTF-8 included) kept.
std::string ToLowerAscii(std::string_view text);

}  // namespace qv
