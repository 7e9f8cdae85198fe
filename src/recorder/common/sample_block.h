// Shared immutable sample blocks.
//
// Audio travels between capture stages as blocks of 32-bit float samples
// (full scale 1.0, interleaved by channel). A block is shared by every stage
// that receives it and is never changed once it has been handed on: a stage
// that changes samples works on its own copy and hands on that copy. Passing a
// block on copies only the pointer.
//
// A SampleBlock is never null in this code base: an empty block is
// EmptySampleBlock(). Readers that receive a block from outside still treat a
// null pointer as empty (SamplesOf).
#pragma once

#include <memory>
#include <span>
#include <vector>

namespace qv::recorder::common {

using SampleBlock = std::shared_ptr<const std::vector<float>>;

// Wraps samples in a new shared block without copying them.
inline SampleBlock MakeSampleBlock(std::vector<float> samples) {
  return std::make_shared<const std::vector<float>>(std::move(samples));
}

// The one shared empty block (no allocation per use).
const SampleBlock& EmptySampleBlock();

// The samples of a block; a null block reads as empty.
inline std::span<const float> SamplesOf(const SampleBlock& block) {
  return block ? std::span<const float>(*block) : std::span<const float>();
}

}  // namespace qv::recorder::common
