/*
 * Works out when a context has ended and cuts its pauses to fit. Done and Sleep rely on Err, which
 * puts a stop request before a passed deadline.
 */
#include "service/updater/context.h"

#include <algorithm>

namespace qv::service::updater {

const Error ErrContextCanceled("context canceled");
const Error ErrContextDeadlineExceeded("context deadline exceeded");

Context Context::WithTimeout(Duration timeout) const {
  Context c = *this;
  Duration deadline = clock_->Monotonic() + timeout;
  // A nested timeout can only shorten: with 10 s left, asking for 30 s keeps 10.
  c.deadline_ = deadline_ ? std::min(*deadline_, deadline) : deadline;
  return c;
}

std::optional<Error> Context::Err() const {
  if (stop_.stop_requested()) return ErrContextCanceled;
  if (deadline_ && clock_->Monotonic() >= *deadline_) return ErrContextDeadlineExceeded;
  return std::nullopt;
}

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return std::max(Duration::zero(), *deadline_ - clock_->Monotonic());
}

bool Context::Sleep(Duration d) const {
  if (Done()) return false;
  auto left = Remaining();
  if (left && *left < d) {
    // Waits out what is left, then reports the early end.
    clock_->Sleep(*left, stop_);
    return false;
  }
  return clock_->Sleep(d, stop_) && !Done();
}

}  // namespace qv::service::updater
