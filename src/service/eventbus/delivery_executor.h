// The bus's own pool of delivery threads.
//
// Handlers run on a bounded set of worker threads that the executor starts on
// demand (at most `max_workers`); tasks beyond that wait in a queue in the
// order they were posted. Shutdown stops taking tasks, waits for the queued
// and running ones to finish, and gives up after `shutdown_timeout`: tasks
// that have not started by then are dropped and workers still inside a task
// are left to finish on their own, touching only state they share with the
// executor, never the executor itself. Shutdown logs what it gave up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::service::eventbus {

class DeliveryExecutor {
 public:
  struct Options {
    std::size_t max_workers = 8;
    std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(5);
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

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work_cv;  // workers wait for tasks
    std::condition_variable done_cv;  // Shutdown waits for workers to leave
    std::deque<std::function<void()>> queue;
    std::vector<bool> exited;  // per worker index
    std::size_t live = 0;      // workers not yet exited
    std::size_t idle = 0;      // workers waiting for a task
    bool stopping = false;
  };

  static void WorkerLoop(std::shared_ptr<State> state, std::size_t index);

  Options options_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // guarded by state_->mu
  bool shut_down_ = false;            // guarded by state_->mu
};

}  // namespace qv::service::eventbus
