#include "base/task_group.h"

#include <cstdlib>
#include <utility>

#include "base/guard.h"
#include "base/log.h"

namespace qv {

TaskGroup::~TaskGroup() { JoinAll(); }

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = nextID_++;
  // The thread looks itself up under mu_, which is held until it is entered.
  running_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                     RunGuarded("[PANIC] task: ", fn);
                     fn = nullptr;
                     Finish(id);
                   }));
}

void TaskGroup::Finish(uint64_t id) {
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    auto node = running_.extract(id);
    if (!node) return;  // detached
    previous = std::exchange(lastFinished_, std::move(node.mapped()));
    finished_.notify_all();
  }
  // The previous thread has returned from its task and only exits now.
  if (previous.joinable()) previous.join();
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::thread last;
    {
      std::unique_lock lock(mu_);
      finished_.wait(lock, [&] { return running_.empty(); });
      last = std::move(lastFinished_);
    }
    if (!last.joinable()) return;
    last.join();
  }
}

bool TaskGroup::JoinAllFor(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::thread last;
    {
      std::unique_lock lock(mu_);
      if (!finished_.wait_until(lock, deadline, [&] { return running_.empty(); })) return false;
      last = std::move(lastFinished_);
    }
    if (!last.joinable()) return true;
    last.join();
  }
}

void TaskGroup::DetachAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : running_) t.detach();
  running_.clear();
  if (lastFinished_.joinable()) lastFinished_.detach();
  finished_.notify_all();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

size_t TaskGroup::Threads() const {
  std::lock_guard lock(mu_);
  return running_.size() + (lastFinished_.joinable() ? 1 : 0);
}

namespace {
// How long the exit of the process waits for background work that nobody
// joined explicitly.
constexpr std::chrono::milliseconds kExitBound{5000};
}  // namespace

TaskGroup& Reaper() {
  // Never destroyed: threads left running at shutdown may still finish.
  static TaskGroup* reaper = [] {
    auto* r = new TaskGroup();
    std::atexit([] { (void)ShutdownReaper(kExitBound); });
    return r;
  }();
  return *reaper;
}

bool ShutdownReaper(std::chrono::milliseconds bound) {
  TaskGroup& reaper = Reaper();
  if (reaper.JoinAllFor(bound)) return true;
  Logf("[reaper] {} background tasks still running at shutdown, left behind", reaper.Running());
  reaper.DetachAll();
  return false;
}

}  // namespace qv
