/*
 * Checks the conversion from format to floats with small hand-made packets whose results are known
 * exactly. The cases cover accepted layouts, packet sizes, truncated data and refused formats.
 * Conversions go through one helper that starts from a dirty buffer, so a sample left unwritten
 * shows up as a mismatch.
 */
#include "recorder/platform/sample_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qv::recorder::platform {
namespace {

// Converts into a buffer that still holds an earlier packet's samples, as
// the capture thread's reused buffer does: none of them may show through.
std::vector<float> Convert(const std::vector<uint8_t>& bytes, size_t samples, SampleEncoding encoding) {
  // 7.0f lies outside the -1 to 1 range of the expected values, so a stale sample cannot pass for
  // a converted one.
  std::vector<float> out(samples, 7.0f);
  ConvertSamplesInto(bytes.data(), bytes.size(), out, encoding);
  return out;
}

// The size of want also sets how many samples are requested, so bytes must hold that many for a
// case without zero fill.
struct ConvertCase {
  const char* name;
  MixFormat format;
  std::vector<uint8_t> bytes;
  std::vector<float> want;
};

TEST(SampleConvertTest, ConvertsEveryReadableLayout) {
  const MixFormat pcm16 = MixFormat::Make(kWaveFormatPcm, 16, 2, 48000);
  const MixFormat pcm24 = MixFormat::Make(kWaveFormatPcm, 24, 1, 48000);
  const MixFormat pcm32 = MixFormat::Make(kWaveFormatPcm, 32, 1, 48000);
  // This format and the next differ only in sub-format, which alone decides whether the same 32
  // bits are read as integer or float.
  const MixFormat ext_pcm32 = MixFormat::Make(kWaveFormatExtensible, 32, 1, 48000, SubFormat::kPcm);
  const MixFormat ext_float = MixFormat::Make(kWaveFormatExtensible, 32, 1, 48000, SubFormat::kIeeeFloat);
  const MixFormat f32 = MixFormat::Make(kWaveFormatIeeeFloat, 32, 1, 48000);
  const MixFormat u8 = MixFormat::Make(kWaveFormatPcm, 8, 1, 8000);
  // 0.5f is 0x3F000000, -0.25f is 0xBE800000.
  const std::vector<ConvertCase> cases = {
      {"int16 min and half", pcm16, {0x00, 0x80, 0x00, 0x40}, {-1.0f, 0.5f}},
      {"int16 max", pcm16, {0xFF, 0x7F, 0x00, 0x00}, {32767.0f / 32768.0f, 0.0f}},
      {"int24 min and max", pcm24, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, {-1.0f, 8388607.0f / 8388608.0f}},
      {"int32 half", pcm32, {0x00, 0x00, 0x00, 0x40}, {0.5f}},
      {"int32 min", pcm32, {0x00, 0x00, 0x00, 0x80}, {-1.0f}},
      {"extensible pcm is integer", ext_pcm32, {0x00, 0x00, 0x00, 0x40}, {0.5f}},
      {"extensible float is copied", ext_float, {0x00, 0x00, 0x00, 0x3F}, {0.5f}},
      {"float is copied", f32, {0x00, 0x00, 0x80, 0xBE}, {-0.25f}},
      {"uint8 centre, min, high", u8, {0x80, 0x00, 0xC0}, {0.0f, -1.0f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = ResolveSampleEncoding(c.format);
    // Stops the test at the first refused format, because *enc below needs a value.
    ASSERT_TRUE(enc) << enc.error().Message();
    // Exact comparison works because the integer scales are powers of two and the chosen values
    // fit a float without rounding.
    EXPECT_EQ(Convert(c.bytes, c.want.size(), *enc), c.want);
  }
}

TEST(SampleConvertTest, StereoPacketOf480FramesGives960Samples) {
  // 480 frames of two 2-byte samples make 1920 bytes, hence 960 samples.
  std::vector<uint8_t> bytes(480 * 4, 0);
  bytes[0] = 0x00;
  bytes[1] = 0x80;
  const auto out = Convert(bytes, 960, SampleEncoding::kInt16);
  ASSERT_EQ(out.size(), 960u);
  EXPECT_EQ(out[0], -1.0f);
}

TEST(SampleConvertTest, NeverReadsPastThePacket) {
  // Three samples asked for, only two and a half fit: the rest is 0.
  const std::vector<uint8_t> bytes = {0x00, 0x40, 0x00, 0x40, 0x00};
  // 5 / 2 gives two whole samples of 0x4000, each 16384 / 32768 = 0.5, and the odd last byte is
  // dropped.
  EXPECT_EQ(Convert(bytes, 3, SampleEncoding::kInt16), (std::vector<float>{0.5f, 0.5f, 0.0f}));
  const std::vector<uint8_t> f = {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00};
  // 6 / 4 leaves one whole float, so the second output is 0.
  EXPECT_EQ(Convert(f, 2, SampleEncoding::kFloat32), (std::vector<float>{0.5f, 0.0f}));
}

TEST(SampleConvertTest, RefusesLayoutsItCannotConvert) {
  MixFormat loose = MixFormat::Make(kWaveFormatPcm, 16, 2, 48000);
  // Two 16-bit channels fill only 4 bytes, so a block align of 8 fails the packing check.
  loose.block_align = 8;  // padded frames
  const std::vector<MixFormat> refused = {
      MixFormat::Make(kWaveFormatPcm, 12, 1, 48000),
      MixFormat::Make(kWaveFormatIeeeFloat, 64, 1, 48000),
      MixFormat::Make(kWaveFormatIeeeFloat, 8, 1, 48000),
      MixFormat::Make(kWaveFormatExtensible, 32, 1, 48000, SubFormat::kOther),
      MixFormat::Make(kWaveFormatPcm, 16, 0, 48000),
      loose,
  };
  for (const auto& f : refused) {
    auto enc = ResolveSampleEncoding(f);
    ASSERT_FALSE(enc) << f.bits_per_sample << " bits tag " << f.format_tag;
    // Only the common prefix is compared, so the reason given for each refusal can be reworded
    // freely.
    EXPECT_TRUE(enc.error().Message().starts_with("unsupported mix format: ")) << enc.error().Message();
  }
}

}  // namespace
}  // namespace qv::recorder::platform
