/*
 * Builds the one empty block on first use and returns the same object afterwards.
 */
#include "recorder/common/sample_block.h"

namespace qv::recorder::common {

const SampleBlock& EmptySampleBlock() {
  static const SampleBlock empty = std::make_shared<const std::vector<float>>();
  return empty;
}

}  // namespace qv::recorder::common
