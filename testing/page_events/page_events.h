// The page's end of the event channel in tests: records every event the bus
// sends, as "name" or "name <first argument as JSON>".
//
//   auto page = std::make_shared<qv::testing::PageEvents>();
//   bus->SetFrontendEmitter(page);
//   EXPECT_THAT(page->Events(), ElementsAre("auth:success"));
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/eventbus/event_bus.h"

namespace qv::testing {

class PageEvents final : public service::eventbus::FrontendEmitter {
 public:
  bool Emit(std::string_view name, const std::vector<service::eventbus::Value>& data) override;
  std::vector<std::string> Events();

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace qv::testing
