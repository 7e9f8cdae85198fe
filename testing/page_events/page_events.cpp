/*
 * Appends each event under mu_ with its first argument only; Events hands out a copy, so callers
 * need no lock.
 */
#include "testing/page_events/page_events.h"

namespace qv::testing {

bool PageEvents::Emit(std::string_view name, const std::vector<service::eventbus::Value>& data) {
  std::lock_guard lock(mu_);
  events_.push_back(std::string(name) + (data.empty() ? "" : " " + data[0].dump()));
  return true;
}

std::vector<std::string> PageEvents::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace qv::testing
