#include "recorder/info/save_scheduler.h"

#include <algorithm>

#include "base/guard.h"
#include "base/thread_name.h"

namespace qv::recorder::info {

SaveScheduler::SaveScheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

SaveScheduler::~SaveScheduler() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SaveScheduler::Register(SaveTarget* target) {
  std::lock_guard lock(mu_);
  if (!registered_.insert(target).second) return;
  order_.push_back(target);
  if (!running_) {
    running_ = true;
    // The ticker is made here, on the caller's thread, so its first tick is
    // one interval after the first registration.
    ticker_ = clock_->NewTicker(kInterval);
    thread_ = std::jthread([this](std::stop_token stop) {
      NameThisThread("qv-save");
      Run(stop);
    });
  }
}

void SaveScheduler::Unregister(SaveTarget* target) {
  std::unique_lock lock(mu_);
  if (registered_.erase(target) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), target));
  pending_.erase(target);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  idle_cv_.wait(lock, [&] { return current_ != target; });
  idle_cv_.notify_all();
}

void SaveScheduler::RequestSave(SaveTarget* target) {
  std::lock_guard lock(mu_);
  if (!registered_.contains(target)) return;
  if (!pending_.insert(target).second) return;
  queue_.push_back(target);
  if (wake_ != nullptr) wake_->request_stop();
}

void SaveScheduler::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return (pending_.empty() || !running_) && current_ == nullptr; });
}

void SaveScheduler::SaveUnlocked(std::unique_lock<std::mutex>& lock, SaveTarget* target) {
  current_ = target;
  lock.unlock();
  RunGuarded("[PANIC] RecordingInfo save panic: ", [&] { target->Save(); });
  lock.lock();
  current_ = nullptr;
  idle_cv_.notify_all();
}

void SaveScheduler::SaveRequested(std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                                  std::unordered_set<SaveTarget*>* saved) {
  while (!queue_.empty() && !stop.stop_requested()) {
    SaveTarget* target = queue_.front();
    queue_.pop_front();
    // A target unregistered (or already saved by a tick) since its request
    // is no longer pending.
    if (pending_.erase(target) == 0) continue;
    if (saved != nullptr) saved->insert(target);
    SaveUnlocked(lock, target);
  }
}

void SaveScheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!queue_.empty()) {
      SaveRequested(lock, stop, nullptr);
      continue;
    }

    std::stop_source wake;
    wake_ = &wake;
    lock.unlock();
    bool ticked;
    {
      std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
      ticked = ticker_->Wait(wake.get_token());
    }
    lock.lock();
    wake_ = nullptr;
    if (!ticked || stop.stop_requested()) continue;

    // With many records a round takes a while (every write is synced to
    // disk); an immediate request made meanwhile is served before the next
    // record of the round, not after the whole round.
    const std::vector<SaveTarget*> round = order_;
    std::unordered_set<SaveTarget*> saved;
    for (SaveTarget* target : round) {
      SaveRequested(lock, stop, &saved);
      if (stop.stop_requested()) break;
      // Saved by its request during this round: that write serves the tick.
      if (!registered_.contains(target) || saved.contains(target)) continue;
      // This save also carries any change a waiting request was made for.
      pending_.erase(target);
      SaveUnlocked(lock, target);
    }
  }
  pending_.clear();
  queue_.clear();
  running_ = false;
  ticker_->Stop();
  idle_cv_.notify_all();
}

}  // namespace qv::recorder::info
