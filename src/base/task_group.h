// Short tasks on threads of their own, and the process's reaper.
//
// TaskGroup runs each task on a new thread and joins that thread as soon as
// its task has finished (the next task to finish joins it), so a group keeps
// at most one finished thread around, however long it lives. JoinAll waits
// for every task, including tasks started meanwhile; JoinAllFor does so with
// a bound.
//
// The reaper is one process-wide TaskGroup for work that may wait long and
// that no Stop should wait for: tearing down a stopped component whose tasks
// may still be inside a subscriber's handler, a device open abandoned after
// its time-out. It is never destroyed; ShutdownReaper joins it with a bound
// at process shutdown and leaves (detaches) what is still running then. The
// process's exit does so too (5 s) for a program that did not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. A crash of fn is caught and logged.
  void Go(std::function<void()> fn);
  // Waits for every task, including tasks started meanwhile.
  void JoinAll();
  // As JoinAll, waiting at most `bound` in real time; false when tasks still
  // run (they stay in the group).
  bool JoinAllFor(std::chrono::milliseconds bound);
  // Leaves every thread still running to itself: they are no longer joined.
  // Only for a group that is never destroyed (the reaper).
  void DetachAll();

  // Tasks whose function has not returned yet.
  size_t Running() const;
  // Threads not joined yet: the running ones and at most one finished one.
  size_t Threads() const;

 private:
  void Finish(uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable finished_;
  std::map<uint64_t, std::thread> running_;
  std::thread lastFinished_;
  uint64_t nextID_ = 0;
};

// The process-wide reaper.
TaskGroup& Reaper();

// Waits at most `bound` for the reaper's tasks; when some still run, logs
// how many and leaves them. Returns whether everything finished. Called once
// at process shutdown.
bool ShutdownReaper(std::chrono::milliseconds bound);

}  // namespace qv
