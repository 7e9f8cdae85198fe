#include "service/eventbus/delivery_executor.h"

#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace qv::service::eventbus {

namespace {

DeliveryExecutor::Options Normalized(DeliveryExecutor::Options options) {
  if (options.max_workers == 0) options.max_workers = 1;
  return options;
}

// The executor state and worker index of the calling thread when it is a
// delivery worker (a handler may drop the last reference to the bus).
thread_local const void* current_state = nullptr;
thread_local std::size_t current_index = 0;

}  // namespace

DeliveryExecutor::DeliveryExecutor(Options options)
    : options_(Normalized(options)), state_(std::make_shared<State>()) {}

DeliveryExecutor::~DeliveryExecutor() { Shutdown(); }

bool DeliveryExecutor::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(task));
  if (state_->idle < state_->queue.size() && threads_.size() < options_.max_workers) {
    std::size_t index = threads_.size();
    state_->exited.push_back(false);
    ++state_->live;
    try {
      threads_.emplace_back(&DeliveryExecutor::WorkerLoop, state_, index);
      return true;
    } catch (const std::system_error& e) {
      // No new thread now: the task waits for a worker that exists, if any.
      state_->exited.pop_back();
      --state_->live;
      if (threads_.empty()) {
        state_->queue.pop_back();
        Logf("[EventBus] ERROR: cannot start a delivery thread: {}", e.what());
        return false;
      }
    }
  }
  state_->work_cv.notify_one();
  return true;
}

void DeliveryExecutor::WorkerLoop(std::shared_ptr<State> state, std::size_t index) {
  current_state = state.get();
  current_index = index;
  std::unique_lock lock(state->mu);
  for (;;) {
    ++state->idle;
    state->work_cv.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (state->queue.empty()) break;  // stopping and nothing left
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before reporting progress
    lock.lock();
  }
  state->exited[index] = true;
  --state->live;
  state->done_cv.notify_all();
}

bool DeliveryExecutor::Shutdown() {
  std::vector<std::thread> threads;
  std::vector<bool> exited;
  std::deque<std::function<void()>> dropped_tasks;  // released outside the lock
  std::size_t dropped = 0;
  std::size_t stuck = 0;
  {
    std::unique_lock lock(state_->mu);
    if (shut_down_) return true;
    shut_down_ = true;
    state_->stopping = true;
    state_->work_cv.notify_all();
    // Called from one of our own handlers: that worker cannot finish before
    // this returns, so it is not waited for and is let go below.
    const bool from_worker = current_state == state_.get();
    const std::size_t self = from_worker ? 1 : 0;
    bool finished =
        state_->done_cv.wait_for(lock, options_.shutdown_timeout, [&] { return state_->live <= self; });
    if (!finished) {
      dropped = state_->queue.size();
      dropped_tasks.swap(state_->queue);
      stuck = state_->live - self;
    }
    threads = std::move(threads_);
    exited = state_->exited;
  }
  const bool from_worker = current_state == state_.get();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (exited[i] && !(from_worker && i == current_index)) {
      threads[i].join();
    } else {
      threads[i].detach();  // still inside a handler; it only holds the shared state
    }
  }
  if (stuck == 0) return true;
  Logf("[EventBus] WARNING: {} event handler(s) still running {} after shutdown began, abandoned; {} queued deliveries dropped",
       stuck, FormatDuration(options_.shutdown_timeout), dropped);
  return false;
}

}  // namespace qv::service::eventbus
