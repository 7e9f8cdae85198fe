#include "service/eventbus/delivery_executor.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace qv::service::eventbus {

namespace {

DeliveryExecutor::Options Normalized(DeliveryExecutor::Options options) {
  if (options.max_workers == 0) options.max_workers = 1;
  if (options.kept_workers > options.max_workers) options.kept_workers = options.max_workers;
  return options;
}

// The executor state and worker id of the calling thread when it is a
// delivery worker (a handler may drop the last reference to the bus).
thread_local const void* current_state = nullptr;
thread_local std::size_t current_id = 0;

}  // namespace

DeliveryExecutor::DeliveryExecutor(Options options)
    : options_(Normalized(options)), state_(std::make_shared<State>()) {
  state_->kept = options_.kept_workers;
}

DeliveryExecutor::~DeliveryExecutor() { Shutdown(); }

std::size_t DeliveryExecutor::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

bool DeliveryExecutor::Post(std::function<void()> task) {
  std::vector<std::thread> reaped;  // joined outside the lock
  bool warn_full = false;
  std::size_t workers = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    for (std::size_t id : state_->ended) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      reaped.push_back(std::move(it->second));
      threads_.erase(it);
    }
    state_->ended.clear();

    state_->queue.push_back(std::move(task));
    if (state_->idle >= state_->queue.size()) {
      state_->work_cv.notify_one();
    } else if (state_->live < options_.max_workers) {
      // Every worker is busy: this delivery gets a worker of its own.
      std::size_t id = next_id_++;
      ++state_->live;
      try {
        threads_.emplace(id, std::thread(&DeliveryExecutor::WorkerLoop, state_, id));
      } catch (const std::system_error& e) {
        --state_->live;
        if (state_->live == 0) {
          state_->queue.pop_back();
          Logf("[EventBus] ERROR: cannot start a delivery thread: {}", e.what());
          return false;
        }
        // The task waits for a worker that exists.
      }
    } else if (options_.warn_at_ceiling && !state_->warned_full) {
      state_->warned_full = true;
      warn_full = true;
      workers = state_->live;
    }
  }
  for (auto& t : reaped) t.join();
  if (warn_full) {
    Logf("[EventBus] WARNING: all {} delivery threads are busy; deliveries wait for one to finish", workers);
  }
  return true;
}

void DeliveryExecutor::WorkerLoop(std::shared_ptr<State> state, std::size_t id) {
  current_state = state.get();
  current_id = id;
  std::unique_lock lock(state->mu);
  for (;;) {
    if (!state->queue.empty()) {
      std::function<void()> task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before reporting progress
      lock.lock();
      continue;
    }
    state->warned_full = false;  // a worker is free again
    if (state->stopping || state->live > state->kept) break;  // beyond the kept ones
    ++state->idle;
    state->work_cv.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
  }
  state->ended.push_back(id);
  --state->live;
  state->done_cv.notify_all();
}

bool DeliveryExecutor::Shutdown() {
  std::map<std::size_t, std::thread> threads;
  std::vector<std::size_t> ended;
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
    threads_.clear();
    ended = state_->ended;
  }
  const bool from_worker = current_state == state_.get();
  for (auto& [id, thread] : threads) {
    const bool has_ended = std::find(ended.begin(), ended.end(), id) != ended.end();
    if (has_ended && !(from_worker && id == current_id)) {
      thread.join();
    } else {
      thread.detach();  // still inside a handler; it only holds the shared state
    }
  }
  if (stuck == 0) return true;
  Logf("[EventBus] WARNING: {} event handler(s) still running {} after shutdown began, abandoned; {} queued deliveries dropped",
       stuck, FormatDuration(options_.shutdown_timeout), dropped);
  return false;
}

}  // namespace qv::service::eventbus
