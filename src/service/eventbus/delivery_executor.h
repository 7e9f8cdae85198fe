// The bus's own pool of delivery threads.
//
// Every delivery starts at once on a free worker thread; when none is free
// (every worker is inside a handler, perhaps one that blocks), a new worker
// is started, up to `max_workers`. So a handler that blocks holds up no other
// delivery until that ceiling is reached; at the ceiling further deliveries
// wait in a queue in the order they were posted (with one warning for each
// such episode when asked for). Up to `kept_workers` idle workers stay for
// later deliveries; the others end once nothing is queued and are joined by
// a later Post or by Shutdown.
//
// Shutdown stops taking tasks, waits for the queued and running ones to
// finish, and gives up after `shutdown_timeout`: tasks that have not started
// by then are dropped and workers still inside a task are left to finish on
// their own, touching only state they share with the executor, never the
// executor itself. Shutdown logs what it gave up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::service::eventbus {

class DeliveryExecutor {
 public:
  struct Options {
    std::size_t max_workers = 256;
    std::size_t kept_workers = 8;
    std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(5);
    // Log "[EventBus] WARNING: all N delivery threads are busy; ..." when a
    // task first has to wait at the ceiling.
    bool warn_at_ceiling = false;
  };

  explicit DeliveryExecutor(Options options);
  ~DeliveryExecutor();  // Shutdown()

  DeliveryExecutor(const DeliveryExecutor&) = delete;
  DeliveryExecutor& operator=(const DeliveryExecutor&) = delete;

  // Queues a task. Returns false (and drops it) once shutdown has begun. A
  // task must not throw; callers wrap their work in a guard.
  bool Post(std::function<void()> task);

  // Idempotent. Returns true when every task finished in time.
  bool Shutdown();

  // Worker threads that have not ended.
  std::size_t Workers() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work_cv;  // workers wait for tasks
    std::condition_variable done_cv;  // Shutdown waits for workers to leave
    std::deque<std::function<void()>> queue;
    std::vector<std::size_t> ended;  // workers that left their loop, not yet joined
    std::size_t live = 0;            // workers not yet ended
    std::size_t idle = 0;            // workers waiting for a task
    std::size_t kept = 0;            // idle workers that stay
    bool stopping = false;
    bool warned_full = false;  // the ceiling was reported for this episode
  };

  static void WorkerLoop(std::shared_ptr<State> state, std::size_t id);

  Options options_;
  std::shared_ptr<State> state_;
  std::map<std::size_t, std::thread> threads_;  // guarded by state_->mu
  std::size_t next_id_ = 0;                     // guarded by state_->mu
  bool shut_down_ = false;                      // guarded by state_->mu
};

}  // namespace qv::service::eventbus
