// Conversion of raw capture packets to 32-bit float samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "recorder/platform/engine.h"

namespace qv::recorder::platform {

// How one sample of a mix format is stored.
enum class SampleEncoding {
  kUInt8,    // unsigned 8-bit, 128 is silence
  kInt16,    // signed 16-bit little-endian
  kInt24,    // packed signed 24-bit little-endian
  kInt32,    // signed 32-bit little-endian
  kFloat32,  // IEEE 32-bit float
};

std::string_view SampleEncodingName(SampleEncoding encoding);

// The encoding the read loop uses for a mix format, or an error
// ("unsupported mix format: ...") for a format it cannot convert: samples
// that are not tightly packed, sizes other than 8/16/24/32 bits, or an
// 8- or 32-bit layout whose tag says something else.
Result<SampleEncoding> ResolveSampleEncoding(const MixFormat& format);

// Converts out.size() samples from `data` (which holds `bytes` bytes) into
// `out`, which may still hold an earlier packet: every sample of it is
// written. Never reads past `bytes`: samples that do not fit are 0.
void ConvertSamplesInto(const uint8_t* data, size_t bytes, std::span<float> out, SampleEncoding encoding);

}  // namespace qv::recorder::platform
