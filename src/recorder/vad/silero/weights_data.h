// The built-in weights container (generated at build time from
// silero_vad_16k.svad in this folder, which tools/vad_weights/convert.py
// makes from the published model).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::recorder::vad::silero {

// The container's bytes; weightsDataSize of them (the array itself carries
// one extra zero after them).
extern const unsigned char weightsData[];
extern const std::size_t weightsDataSize;

inline std::span<const std::uint8_t> WeightsData() {
  return {reinterpret_cast<const std::uint8_t*>(weightsData), weightsDataSize};
}

}  // namespace qv::recorder::vad::silero
