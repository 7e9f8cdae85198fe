// Steps the processing tasks of a capture session's device listeners.
//
// Every task is stepped once per period (10 ms), one step at a time, never
// two steps of one task at once. Rather than one thread per task, tasks share
// a lane: one thread that waits for its ticker and then steps each of its
// tasks in turn, so a session with many devices costs one wake-up per period
// instead of one per device.
//
// A task that blocks must not hold up the other devices' delivery. The lane
// that tasks join (the shared lane) is watched while it holds more than one
// task: when one step has run for 20 ms (the overrun), the lane's thread
// stays with the task it is stepping (which keeps a lane of its own) and the
// other tasks move to a new shared lane that steps them at once. A task on a
// lane of its own whose steps have stayed under 20 ms for 3 s goes back to
// the shared lane (its lane checks that after each step). The watchdog joins
// the threads of lanes that ended.
//
// The watchdog does not poll. It sleeps on a clock Deadline that the shared
// lane pushes to `pass start + overrun` when a pass begins (one timer system
// call per pass, no wake-up), so on a lane whose passes are quick it never
// wakes. It wakes when the deadline passes: a step that has run `overrun` by
// then is isolated; a younger one (it started later in the pass) gets the
// deadline `its start + overrun`. So a blocked step is isolated once it has
// run `overrun`, plus the timer's own latency (not up to a check period
// later): it holds up the other tasks' steps by about 20 ms at most. The
// lane also sets the deadline at a step's start when none is set (the watch
// began mid-pass, or the watchdog took the last one). A lane whose thread
// ended wakes the watchdog at once to join it; a shared lane left with one
// task is let go when the deadline passes, at most `overrun` later.
//
// A task added as `first` (a capture backend's reads, which fill the rings
// the other tasks read) is stepped before the others in every pass of its
// lane.
//
// Remove waits for a step of the task that is running, never for the steps
// of other tasks; the owner then runs its last step itself. The scheduler's
// lock comes after a listener's lock and is never held while a step runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "recorder/platform/backend.h"

namespace qv::recorder::multi_record {

class SteppedTask {
 public:
  virtual ~SteppedTask() = default;
  // One step. Returns false when the task has ended (its step crashed): it
  // is not stepped again. An exception that escapes ends the task too.
  virtual bool Step() = 0;
};

struct ProcessingSchedulerOptions {
  Duration period = std::chrono::milliseconds(10);
  // A step running this long holds up the other tasks of its lane.
  Duration overrun = std::chrono::milliseconds(20);
  // Steps under `overrun` for this long bring a task back to the shared lane.
  Duration rejoinAfter = std::chrono::seconds(3);
};

class ProcessingScheduler {
 public:
  explicit ProcessingScheduler(std::shared_ptr<Clock> clock, ProcessingSchedulerOptions options = {});
  // Ends every thread; every task must have been removed.
  ~ProcessingScheduler();
  ProcessingScheduler(const ProcessingScheduler&) = delete;
  ProcessingScheduler& operator=(const ProcessingScheduler&) = delete;

  // Steps `task` from now on, the first time within one period; a `first`
  // task before every task that is not. The task must stay alive until
  // Remove returns.
  void Add(SteppedTask* task, bool first = false);
  // Stops stepping `task` and waits for a step of it that is running (unless
  // called from inside that step). Returns true when the task was added and
  // has not ended, so the owner may run its last step.
  bool Remove(SteppedTask* task);

  // Threads that step tasks right now (tests).
  int Lanes() const;
  // Those plus the threads of ended lanes not yet joined (tests).
  int LaneThreads() const;
  // How often the watchdog came back from a wait so far (tests).
  uint64_t WatchdogWakes() const;

 private:
  struct Entry;
  struct Lane;

  void RunLane(Lane* lane, std::stop_token stop);
  void RunPass(Lane& lane, const std::stop_token& stop);
  void RunWatchdog(std::stop_token stop);
  // A lane's thread ends: the watchdog joins it.
  void LaneDone();
  // Under mu_.
  // The watchdog wakes at `at` at the latest.
  void ArmWatchdog(Duration at);
  // The watchdog wakes now and looks at the lanes again.
  void KickWatchdog();
  // The watchdog wakes by the overrun of the shared lane's running step.
  void CoverRunningStep();
  // `lane` lost a task.
  void NoteLeft(const Lane& lane);
  Lane* NewLane(std::vector<std::shared_ptr<Entry>> tasks, bool passAtStart);
  void EndLane(Lane& lane);
  void Isolate(Lane& lane);
  void Rejoin(Lane& lane);
  void NoteShared();
  // Puts `e` on `lane`'s list, a first task after the other first ones.
  static void Place(Lane& lane, const std::shared_ptr<Entry>& e);
  // Joins the threads of ended lanes (not the caller's own).
  void ReapEnded();

  const std::shared_ptr<Clock> clock_;
  const ProcessingSchedulerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable stepDone_;
  std::condition_variable_any watchdogWake_;
  std::map<SteppedTask*, std::shared_ptr<Entry>> entries_;
  std::list<std::unique_ptr<Lane>> lanes_;
  std::vector<std::unique_ptr<Lane>> ended_;
  Lane* shared_ = nullptr;
  uint64_t passes_ = 0;
  bool closing_ = false;
  // The watchdog's wake-up, made when it starts; what it was set to last
  // and not yet taken by the watchdog (zero: unset).
  std::unique_ptr<Deadline> overdue_;
  Duration armedAt_{};
  // A lane's thread has ended and waits to be joined.
  bool reapDue_ = false;
  uint64_t watchdogWakes_ = 0;
  std::jthread watchdog_;
};

// Runs a capture backend's pass as a first task of `scheduler`, so that one
// wake-up of the lane both reads every device and processes it.
std::shared_ptr<platform::CaptureStepper> NewCaptureStepper(std::shared_ptr<ProcessingScheduler> scheduler);

}  // namespace qv::recorder::multi_record
