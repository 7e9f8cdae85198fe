/*
 * Turns raw capture bytes into float samples in two steps. A mix format is first resolved to one
 * sample encoding or an error, and that encoding then picks the decoding loop for each packet. No
 * state is kept between calls, so the caller carries the encoding from the first step to the
 * second.
 */
#include "recorder/platform/sample_convert.h"

#include <algorithm>
#include <cstring>

namespace qv::recorder::platform {

std::string_view SampleEncodingName(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::kUInt8:
      return "uint8";
    case SampleEncoding::kInt16:
      return "int16";
    case SampleEncoding::kInt24:
      return "int24";
    case SampleEncoding::kInt32:
      return "int32";
    case SampleEncoding::kFloat32:
      return "float32";
  }
  return "unknown";
}

Result<SampleEncoding> ResolveSampleEncoding(const MixFormat& f) {
  auto unsupported = [&](std::string_view why) {
    return Failf("unsupported mix format: {} (format tag 0x{:04X}, {} bits, {} channels, block align {})", why,
                 f.format_tag, f.bits_per_sample, f.channels, f.block_align);
  };
  // Must come before the packing check: with 0 channels and a block align of 0, that check would
  // pass, since 0 equals 0 * 2.
  if (f.channels == 0 || f.sample_rate == 0) return unsupported("no channels or no rate");
  // The converter finds sample i at i times the sample width, so padding would shift every later
  // sample. 16-bit stereo needs a block align of exactly 4.
  if (f.bits_per_sample % 8 != 0 || f.block_align != f.channels * (f.bits_per_sample / 8)) {
    return unsupported("samples are not tightly packed");
  }
  const bool extensible = f.format_tag == kWaveFormatExtensible;
  const bool float_layout =
      f.format_tag == kWaveFormatIeeeFloat || (extensible && f.sub_format == SubFormat::kIeeeFloat);
  switch (f.bits_per_sample) {
    case 8:
      if (float_layout || (extensible && f.sub_format == SubFormat::kOther)) return unsupported("8-bit float");
      return SampleEncoding::kUInt8;
    case 16:
      return SampleEncoding::kInt16;
    case 24:
      return SampleEncoding::kInt24;
    case 32:
      if (f.format_tag == kWaveFormatIeeeFloat) return SampleEncoding::kFloat32;
      if (extensible) {
        if (f.sub_format == SubFormat::kPcm) return SampleEncoding::kInt32;
        if (f.sub_format == SubFormat::kOther) return unsupported("unknown sub-format");
        return SampleEncoding::kFloat32;
      }
      return SampleEncoding::kInt32;
    default:
      return unsupported("unknown sample size");
  }
}

void ConvertSamplesInto(const uint8_t* data, size_t bytes, std::span<float> out, SampleEncoding encoding) {
  const size_t samples = out.size();
  size_t n = 0;
  switch (encoding) {
    case SampleEncoding::kUInt8: {
      n = std::min(samples, bytes);
      for (size_t i = 0; i < n; ++i) out[i] = (static_cast<int>(data[i]) - 128) * (1.0f / 128.0f);
      break;
    }
    case SampleEncoding::kInt16: {
      n = std::min(samples, bytes / 2);
      for (size_t i = 0; i < n; ++i) {
        // Bytes 00 80 join to 0x8000, which the signed cast turns into -32768, so the result is
        // -1.0.
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
        out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
      }
      break;
    }
    case SampleEncoding::kInt24: {
      n = std::min(samples, bytes / 3);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data + 3 * i;
        int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        // Extends the sign of bit 23 by hand: 0x800000 becomes -8388608, giving -1.0, while
        // 0x7FFFFF stays positive.
        if (v & 0x800000) v -= 0x1000000;
        out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
      }
      break;
    }
    case SampleEncoding::kInt32: {
      n = std::min(samples, bytes / 4);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data + 4 * i;
        const auto v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                            (static_cast<uint32_t>(p[2]) << 16) |
                                            (static_cast<uint32_t>(p[3]) << 24));
        // The largest input, 2147483647, rounds to exactly 1.0f here, whereas the 16- and 24-bit
        // maxima stay just below 1.
        out[i] = static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
      }
      break;
    }
    case SampleEncoding::kFloat32: {
      n = std::min(samples, bytes / 4);
      // Floats are copied bit for bit, with no scaling or clamping. The guard keeps memcpy from
      // getting a null pointer when either side is empty.
      if (n > 0) std::memcpy(out.data(), data, n * 4);
      break;
    }
  }
  // Clears whatever the packet did not fill, including a sample cut off midway.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
}


}  // namespace qv::recorder::platform
