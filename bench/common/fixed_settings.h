// Settings that never change, for the benchmarks of components that read them.
#pragma once

#include <utility>

#include "common/settings.h"

namespace qv::bench {

class FixedSettings final : public common::SettingsProvider {
 public:
  explicit FixedSettings(common::RecorderSettings s) : s_(std::move(s)) {}
  common::RecorderSettings Get() const override { return s_; }

 private:
  common::RecorderSettings s_;
};

}  // namespace qv::bench
