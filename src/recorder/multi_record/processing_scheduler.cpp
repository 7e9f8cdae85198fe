#include "recorder/multi_record/processing_scheduler.h"

#include <algorithm>
#include <utility>

#include "base/guard.h"
#include "base/thread_name.h"

namespace qv::recorder::multi_record {

namespace {

// The entry whose step runs on this thread, if any.
thread_local const void* t_stepping = nullptr;

}  // namespace

struct ProcessingScheduler::Entry {
  SteppedTask* task = nullptr;
  // The lane whose list holds the entry; null once it left every list.
  Lane* lane = nullptr;
  // The pass that last stepped it (passes are numbered across lanes).
  uint64_t pass = 0;
  bool stepping = false;
  bool first = false;
  bool removed = false;
  bool ended = false;
};

struct ProcessingScheduler::Lane {
  std::unique_ptr<Ticker> ticker;
  std::vector<std::shared_ptr<Entry>> tasks;
  // The entry being stepped and since when (monotonic).
  std::shared_ptr<Entry> current;
  Duration stepStarted{};
  // Holds one task that was moved off the shared lane.
  bool dedicated = false;
  // Since when its steps have stayed under the overrun limit.
  Duration quietSince{};
  bool passAtStart = false;
  bool ending = false;
  std::jthread thread;
};

ProcessingScheduler::ProcessingScheduler(std::shared_ptr<Clock> clock, ProcessingSchedulerOptions options)
    : clock_(clock ? std::move(clock) : SystemClock()), options_(options) {}

ProcessingScheduler::~ProcessingScheduler() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;  // lanes that end from now on call for no join
  }
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
  std::vector<std::unique_ptr<Lane>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& l : lanes_) all.push_back(std::move(l));
    for (auto& l : ended_) all.push_back(std::move(l));
    lanes_.clear();
    ended_.clear();
    shared_ = nullptr;
    for (auto& l : all) l->thread.request_stop();
  }
  for (auto& l : all) {
    if (l->thread.joinable()) l->thread.join();
  }
}

void ProcessingScheduler::Add(SteppedTask* task, bool first) {
  ReapEnded();
  std::lock_guard lock(mu_);
  auto e = std::make_shared<Entry>();
  e->task = task;
  e->first = first;
  entries_[task] = e;
  if (!shared_) {
    shared_ = NewLane({e}, false);
  } else {
    Place(*shared_, e);
  }
  NoteShared();
}

void ProcessingScheduler::Place(Lane& lane, const std::shared_ptr<Entry>& e) {
  auto at = lane.tasks.end();
  if (e->first) at = std::find_if(lane.tasks.begin(), lane.tasks.end(), [](const auto& t) { return !t->first; });
  lane.tasks.insert(at, e);
  e->lane = &lane;
}

bool ProcessingScheduler::Remove(SteppedTask* task) {
  bool alive = false;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(task);
    if (it == entries_.end()) return false;
    const std::shared_ptr<Entry> e = it->second;
    entries_.erase(it);
    e->removed = true;
    if (Lane* lane = e->lane) {
      std::erase(lane->tasks, e);
      e->lane = nullptr;
      if (lane->tasks.empty() && !lane->ending) EndLane(*lane);
      NoteLeft(*lane);
    }
    // From inside its own step there is nothing to wait for, and no last
    // step may run within it.
    const bool self = t_stepping == e.get();
    if (!self) stepDone_.wait(lock, [&] { return !e->stepping; });
    alive = !e->ended && !self;
  }
  ReapEnded();
  return alive;
}

int ProcessingScheduler::Lanes() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(lanes_.size());
}

int ProcessingScheduler::LaneThreads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(lanes_.size() + ended_.size());
}

uint64_t ProcessingScheduler::WatchdogWakes() const {
  std::lock_guard lock(mu_);
  return watchdogWakes_;
}

ProcessingScheduler::Lane* ProcessingScheduler::NewLane(std::vector<std::shared_ptr<Entry>> tasks,
                                                        bool passAtStart) {
  auto lane = std::make_unique<Lane>();
  // The ticker starts now: the first tick is one period after the lane.
  lane->ticker = clock_->NewTicker(options_.period);
  lane->tasks = std::move(tasks);
  for (auto& e : lane->tasks) e->lane = lane.get();
  lane->passAtStart = passAtStart;
  Lane* raw = lane.get();
  lane->thread = std::jthread([this, raw](std::stop_token stop) {
    NameThisThread("qv-process");
    RunLane(raw, std::move(stop));
    LaneDone();
  });
  lanes_.push_back(std::move(lane));
  return raw;
}

void ProcessingScheduler::EndLane(Lane& lane) {
  lane.ending = true;
  if (shared_ == &lane) shared_ = nullptr;
  // An ended lane's ticker no longer ticks while its thread waits to be
  // joined.
  lane.ticker->Stop();
  lane.thread.request_stop();
  for (auto it = lanes_.begin(); it != lanes_.end(); ++it) {
    if (it->get() == &lane) {
      ended_.push_back(std::move(*it));
      lanes_.erase(it);
      break;
    }
  }
}

void ProcessingScheduler::NoteShared() {
  if (!shared_ || shared_->tasks.size() < 2) return;
  if (!watchdog_.joinable()) {
    overdue_ = clock_->NewDeadline();
    watchdog_ = std::jthread([this](std::stop_token stop) {
      NameThisThread("qv-process-dog");
      RunWatchdog(std::move(stop));
    });
  }
  // A step may be running already (the watch begins mid-pass).
  CoverRunningStep();
  watchdogWake_.notify_all();
}

void ProcessingScheduler::CoverRunningStep() {
  if (!shared_ || !shared_->current || !overdue_) return;
  // Unset, or set while the lane held one task, later than this step's own.
  const Duration due = shared_->stepStarted + options_.overrun;
  if (armedAt_ == Duration::zero() || armedAt_ > due) ArmWatchdog(due);
}

void ProcessingScheduler::NoteLeft(const Lane& lane) {
  // The watchdog stops watching a shared lane with one task left once its
  // deadline passes (a lane that ended wakes it when its thread ends).
  if (&lane == shared_ && lane.tasks.size() == 1 && overdue_ && armedAt_ == Duration::zero()) {
    ArmWatchdog(clock_->Monotonic() + options_.overrun);
  }
}

void ProcessingScheduler::ArmWatchdog(Duration at) {
  armedAt_ = at;
  overdue_->Set(at);
}

void ProcessingScheduler::KickWatchdog() {
  if (!overdue_ || closing_) return;
  watchdogWake_.notify_all();
  ArmWatchdog(Duration(1));  // long past
}

void ProcessingScheduler::LaneDone() {
  std::lock_guard lock(mu_);
  if (!overdue_ || closing_) return;
  reapDue_ = true;
  KickWatchdog();
}

// The shared lane's thread is stuck in one step: it keeps that task alone,
// and a new shared lane takes the others and steps them at once.
void ProcessingScheduler::Isolate(Lane& lane) {
  std::vector<std::shared_ptr<Entry>> keep;
  std::vector<std::shared_ptr<Entry>> rest;
  for (auto& e : lane.tasks) (e == lane.current ? keep : rest).push_back(e);
  lane.tasks = std::move(keep);
  lane.dedicated = true;
  lane.quietSince = clock_->Monotonic();
  if (shared_ == &lane) shared_ = nullptr;
  // A stuck step of a task being removed leaves the lane nothing to keep.
  if (lane.tasks.empty()) EndLane(lane);
  if (!rest.empty()) {
    shared_ = NewLane(std::move(rest), true);
    NoteShared();
  }
}

// A task whose steps are quick again goes back to the shared lane; without
// one, its lane becomes the shared lane.
void ProcessingScheduler::Rejoin(Lane& lane) {
  lane.dedicated = false;
  if (!shared_) {
    shared_ = &lane;
    return;
  }
  for (auto& e : lane.tasks) Place(*shared_, e);
  lane.tasks.clear();
  EndLane(lane);
  NoteShared();
}

void ProcessingScheduler::RunLane(Lane* lane, std::stop_token stop) {
  bool passNow = lane->passAtStart;
  while (!stop.stop_requested()) {
    if (!passNow && !lane->ticker->Wait(stop)) return;
    passNow = false;
    RunPass(*lane, stop);
  }
}

void ProcessingScheduler::RunPass(Lane& lane, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  const uint64_t pass = ++passes_;
  bool firstStep = true;
  while (!stop.stop_requested()) {
    std::shared_ptr<Entry> e;
    for (auto& t : lane.tasks) {
      if (t->pass != pass) {
        e = t;
        break;
      }
    }
    if (!e) return;
    e->pass = pass;
    e->stepping = true;
    lane.current = e;
    const Duration started = clock_->Monotonic();
    lane.stepStarted = started;
    // The watchdog's deadline moves on at a pass's start, which keeps it in
    // the future while passes are quick; a later step of the pass is
    // covered by it too (it is earlier than this step's own). One that has
    // passed is left alone: the watchdog is waking for it (a move would
    // drop the firing), and it looks at this step then.
    const bool unset = armedAt_ == Duration::zero();
    if (&lane == shared_ && overdue_ && lane.tasks.size() >= 2 && (unset || (firstStep && armedAt_ > started))) {
      ArmWatchdog(started + options_.overrun);
    }
    firstStep = false;
    lock.unlock();

    bool alive = false;
    t_stepping = e.get();
    (void)RunGuarded("[multi_record.ProcessingScheduler] PANIC in processing step: ",
                     [&] { alive = e->task->Step(); });
    t_stepping = nullptr;

    lock.lock();
    e->stepping = false;
    lane.current.reset();
    if (e->removed) {
      stepDone_.notify_all();
      continue;
    }
    if (!alive) {
      e->ended = true;
      std::erase(lane.tasks, e);
      e->lane = nullptr;
      if (lane.tasks.empty()) {
        EndLane(lane);
        return;
      }
      NoteLeft(lane);
      continue;
    }
    if (lane.dedicated) {
      const Duration now = clock_->Monotonic();
      if (now - started >= options_.overrun) {
        lane.quietSince = now;
      } else if (now - lane.quietSince >= options_.rejoinAfter) {
        Rejoin(lane);
        if (lane.ending) return;
      }
    }
  }
}

void ProcessingScheduler::RunWatchdog(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // A lane that ended on its own (its task went back to the shared lane)
    // is joined here: over a long recording under load, tasks are moved off
    // and back many times, and each ended lane would otherwise keep its
    // thread's stack until the next Add or Remove.
    if (reapDue_) {
      reapDue_ = false;
      lock.unlock();
      ReapEnded();
      lock.lock();
      continue;
    }
    if (!shared_ || shared_->tasks.size() < 2) {
      watchdogWake_.wait(lock, stop, [&] { return reapDue_ || (shared_ && shared_->tasks.size() >= 2); });
      ++watchdogWakes_;
      continue;
    }
    if (shared_->current) {
      const Duration age = clock_->Monotonic() - shared_->stepStarted;
      if (age >= options_.overrun) {
        Isolate(*shared_);
        continue;
      }
      CoverRunningStep();
    }
    lock.unlock();
    const bool fired = overdue_->Wait(stop);
    lock.lock();
    ++watchdogWakes_;
    // Taken, unless a lane set it anew since it fired.
    if (fired && armedAt_ <= clock_->Monotonic()) armedAt_ = Duration::zero();
  }
}

void ProcessingScheduler::ReapEnded() {
  std::vector<std::unique_ptr<Lane>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = ended_.begin(); it != ended_.end();) {
      // Not the caller's own thread, nor one still inside the step of a
      // task being removed (it may be blocked; its remover waits for it).
      if ((*it)->current || (*it)->thread.get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      done.push_back(std::move(*it));
      it = ended_.erase(it);
    }
  }
  for (auto& l : done) {
    if (l->thread.joinable()) l->thread.join();
  }
}

namespace {

class SchedulerCaptureStepper final : public platform::CaptureStepper {
 public:
  explicit SchedulerCaptureStepper(std::shared_ptr<ProcessingScheduler> scheduler)
      : scheduler_(std::move(scheduler)) {}
  ~SchedulerCaptureStepper() override {
    // A pass that was never removed would be stepped after its end.
    std::lock_guard lock(mu_);
    for (auto& [pass, task] : tasks_) (void)scheduler_->Remove(task.get());
  }

  void Add(platform::CapturePass* pass) override {
    SteppedTask* task = nullptr;
    {
      std::lock_guard lock(mu_);
      auto& slot = tasks_[pass];
      if (slot) return;
      slot = std::make_unique<PassTask>(pass);
      task = slot.get();
    }
    scheduler_->Add(task, true);
  }

  void Remove(platform::CapturePass* pass) override {
    SteppedTask* task = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(pass);
      if (it == tasks_.end()) return;
      task = it->second.get();
    }
    (void)scheduler_->Remove(task);
    std::lock_guard lock(mu_);
    tasks_.erase(pass);
  }

 private:
  struct PassTask final : SteppedTask {
    explicit PassTask(platform::CapturePass* p) : pass(p) {}
    // The pass guards every stream's read and callbacks itself.
    bool Step() override {
      pass->Run();
      return true;
    }
    platform::CapturePass* const pass;
  };

  const std::shared_ptr<ProcessingScheduler> scheduler_;
  std::mutex mu_;
  std::map<platform::CapturePass*, std::unique_ptr<PassTask>> tasks_;
};

}  // namespace

std::shared_ptr<platform::CaptureStepper> NewCaptureStepper(std::shared_ptr<ProcessingScheduler> scheduler) {
  return std::make_shared<SchedulerCaptureStepper>(std::move(scheduler));
}

}  // namespace qv::recorder::multi_record
