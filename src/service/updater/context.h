// Cancellation and deadlines for the updater's network work.
//
// A Context ends when its stop token is triggered ("context canceled") or
// when its deadline on its clock's monotonic time has passed ("context
// deadline exceeded"). Transfers look at it while they run, and pauses wait
// on it, so the fake clock drives every limit in tests.
#pragma once

#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace qv::service::updater {

// Recognised with Error::Is through any wrapping.
extern const Error ErrContextCanceled;          // "context canceled"
extern const Error ErrContextDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Never ends unless `stop` is triggered.
  explicit Context(Clock& clock, std::stop_token stop = {}) : clock_(&clock), stop_(std::move(stop)) {}

  // The same context, ending `timeout` from now at the latest.
  Context WithTimeout(Duration timeout) const;
  // The same deadline, ended by `stop` instead.
  Context WithStop(std::stop_token stop) const {
    Context c = *this;
    c.stop_ = std::move(stop);
    return c;
  }

  bool Done() const { return Err().has_value(); }
  // Why the context has ended; none while it runs.
  std::optional<Error> Err() const;
  // Time left before the deadline; none without a deadline.
  std::optional<Duration> Remaining() const;

  // Waits `d` or until the context ends; false when it ended first.
  bool Sleep(Duration d) const;

  Clock& clock() const { return *clock_; }
  const std::stop_token& stop_token() const { return stop_; }

 private:
  Clock* clock_;
  std::stop_token stop_;
  std::optional<Duration> deadline_;  // on clock_->Monotonic()
};

}  // namespace qv::service::updater
