// The one thread that shows notifications, fed by a small queue.
//
// Callers on any thread hand in a job and wait for its outcome at most
// kNotificationWait, measured on the worker's clock; that bound covers the
// wait for room in the queue as well, so no caller waits longer however busy
// the worker is. A job still queued when its caller gives up is still run (the
// notification is still shown); a caller that never got its job into the
// queue takes it back. Jobs run one at a time, in the order they were handed
// in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"

namespace qv::app::notification {

inline constexpr size_t kNotificationQueueSize = 10;
inline constexpr std::chrono::seconds kNotificationWait{10};

class NotificationWorker {
 public:
  explicit NotificationWorker(std::shared_ptr<Clock> clock);
  // Ends the thread: jobs not yet started fail with "notification worker
  // stopped"; a job being run is waited for a short while, then left.
  ~NotificationWorker();
  NotificationWorker(const NotificationWorker&) = delete;
  NotificationWorker& operator=(const NotificationWorker&) = delete;

  // Starts the thread on first use. Returns the job's outcome, or
  // "notification timeout" after kNotificationWait. Never call from a job.
  Status Push(std::function<Status()> job);

  struct State;

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::app::notification
