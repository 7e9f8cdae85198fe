// One thread that saves many records.
//
// Every registered record is saved once a second, and as soon as possible
// after it asks for an immediate save, also in the middle of a round of
// once-a-second saves. Requests merge while one is waiting: asking again
// before the save ran gives one save. The registry shares one
// scheduler among all its records, so a hundred recordings cost one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/clock.h"

namespace qv::recorder::info {

// Something the scheduler saves: Save() must not throw and must not call
// back into the scheduler.
class SaveTarget {
 public:
  virtual ~SaveTarget() = default;
  virtual void Save() = 0;
};

class SaveScheduler {
 public:
  static constexpr Duration kInterval = std::chrono::seconds(1);

  explicit SaveScheduler(std::shared_ptr<Clock> clock = SystemClock());
  ~SaveScheduler();

  SaveScheduler(const SaveScheduler&) = delete;
  SaveScheduler& operator=(const SaveScheduler&) = delete;

  // Adds `target` to the once-a-second saves. The thread starts with the
  // first registration.
  void Register(SaveTarget* target);

  // Removes `target`; when its save is running on the scheduler's thread,
  // waits for it to finish. Afterwards the scheduler never touches `target`.
  void Unregister(SaveTarget* target);

  // Asks for a save of a registered target as soon as possible. Never waits
  // for a save; merges with a request that is still waiting.
  void RequestSave(SaveTarget* target);

  // Waits until no request is waiting and no save is running.
  void WaitIdle();

 private:
  void Run(std::stop_token stop);
  // Saves every target whose immediate request is waiting, adding each to
  // `saved` when given; `lock` holds mu_.
  void SaveRequested(std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                     std::unordered_set<SaveTarget*>* saved);
  // Runs target->Save() with the lock released; `lock` holds mu_.
  void SaveUnlocked(std::unique_lock<std::mutex>& lock, SaveTarget* target);

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::vector<SaveTarget*> order_;
  std::unordered_set<SaveTarget*> registered_;
  std::unordered_set<SaveTarget*> pending_;
  std::deque<SaveTarget*> queue_;
  SaveTarget* current_ = nullptr;
  std::stop_source* wake_ = nullptr;  // wakes the thread's wait for the tick
  bool running_ = false;
  std::unique_ptr<Ticker> ticker_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace qv::recorder::info
