/*
 * Runs jobs one at a time on a thread that the first Push starts, while each caller sleeps until
 * its job is done or its time is up. Push hands a request to the queue or, when that is full, to
 * the waiting list; Run takes from the queue's front and refills it from that list, which keeps
 * the order of arrival. The thread shares ownership of the state, so a worker can go while a job
 * is stuck.
 */
#include "app/notification/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/guard.h"
#include "base/log.h"

namespace qv::app::notification {

namespace {

constexpr auto kStopWait = std::chrono::seconds(5);

struct Request {
  std::function<Status()> job;
  std::stop_source done;  // raised once `result` is set
  bool finished = false;  // guarded by State::mu
  Status result;
};

}  // namespace

struct NotificationWorker::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Request>> queue;    // at most kNotificationQueueSize
  std::deque<std::shared_ptr<Request>> waiting;  // handed in while the queue was full
  bool started = false;
  bool stopping = false;
  bool thread_done = false;
  std::thread thread;

  static void Finish(Request& r, Status result) {
    r.result = std::move(result);
    r.finished = true;
  }

  void Run() {
    Log("[NotificationWorker] Started in dedicated OS thread");
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) break;
      auto request = queue.front();
      queue.pop_front();
      // The freed place goes to the longest waiter under the same lock, so no new push can slip in
      // ahead.
      if (!waiting.empty()) {
        queue.push_back(waiting.front());
        waiting.pop_front();
      }
      // The job runs unlocked; otherwise other callers could neither hand in requests nor time out
      // while a toast is slow.
      lock.unlock();
      Status result = Fail("notification panic: unknown panic");
      try {
        result = request->job();
      } catch (...) {
        std::string cause = CurrentExceptionText();
        Logf("[Notification] PANIC in showPlatformNotification: {}", cause);
        result = Failf("notification panic: {}", cause);
      }
      lock.lock();
      Finish(*request, std::move(result));
      // Raised after the result is set: the woken caller takes mu next and must find finished
      // true.
      request->done.request_stop();
    }
    // Jobs not yet begun are dropped, and their callers get an error now instead of sleeping until
    // the timeout.
    for (auto* list : {&queue, &waiting}) {
      for (auto& r : *list) {
        Finish(*r, Fail("notification worker stopped"));
        r->done.request_stop();
      }
      list->clear();
    }
    thread_done = true;
    cv.notify_all();
  }
};

NotificationWorker::NotificationWorker(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()), state_(std::make_shared<State>()) {}

NotificationWorker::~NotificationWorker() {
  std::unique_lock lock(state_->mu);
  if (!state_->started) return;
  state_->stopping = true;
  state_->cv.notify_all();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Destroyed by a job's own clean-up: the thread ends after that job.
    state_->thread.detach();
    return;
  }
  bool ended = state_->cv.wait_for(lock, kStopWait, [&] { return state_->thread_done; });
  lock.unlock();
  if (ended) {
    state_->thread.join();
  } else {
    // A job stuck in the desktop: the thread holds its state and ends later.
    Log("[NotificationWorker] A notification did not finish; leaving it");
    state_->thread.detach();
  }
}

Status NotificationWorker::Push(std::function<Status()> job) {
  auto request = std::make_shared<Request>();
  request->job = std::move(job);
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return Fail("notification worker stopped");
    if (!state_->started) {
      state_->started = true;
      state_->thread = std::thread([s = state_] { s->Run(); });
    }
    // A push also waits when others already do, even if the queue has room, so it cannot overtake
    // them.
    if (state_->queue.size() < kNotificationQueueSize && state_->waiting.empty()) {
      state_->queue.push_back(request);
    } else {
      state_->waiting.push_back(request);
    }
  }
  state_->cv.notify_all();

  clock_->Sleep(kNotificationWait, request->done.get_token());

  std::lock_guard lock(state_->mu);
  // Looked at even when the time ran out, so a result that arrived just then still counts. An
  // unfinished request already in the queue stays there and runs later.
  if (request->finished) return request->result;
  // Never queued: take it back, it will not be shown.
  std::erase(state_->waiting, request);
  return Fail("notification timeout");
}

}  // namespace qv::app::notification
