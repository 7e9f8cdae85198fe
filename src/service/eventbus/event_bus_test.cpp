/*
 * Tests the bus through its public calls with recording handlers and a fake page emitter, and
 * tests the executor's thread count directly. Handlers run on other threads, so a test either
 * waits with a time limit or destroys the bus, which drains its deliveries, before it checks
 * results. Page emission happens on the publishing thread and is checked at once. Blocking
 * handlers are steered by a flag or a promise, so the number of busy workers is known rather than
 * left to timing.
 */
#include "service/eventbus/event_bus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "service/eventbus/events.h"
#include "testing/log_capture/log_capture.h"

namespace qv::service::eventbus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what handlers saw; waits (bounded, in real time) for deliveries.
class Recorder {
 public:
  // The handler captures this, so the recorder must outlive the deliveries; tests that use it
  // reset the bus before leaving their scope. An entry reads label, bar, event name, such as
  // "A|x".
  Handler Make(std::string label) {
    return [this, label](const Event& e) {
      std::lock_guard lock(mu_);
      seen_.push_back(label + "|" + e.Name);
      cv_.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate looks at the stored entries, so deliveries made before the wait count too.
    // After 10 seconds it returns false instead of hanging the test.
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class FakeEmitter : public FrontendEmitter {
 public:
  // Flattens an event to its name followed by the compact JSON of its values, separated by spaces;
  // an event without data is just its name.
  bool Emit(std::string_view name, const std::vector<Value>& data) override {
    std::lock_guard lock(mu_);
    std::string text(name);
    for (const auto& v : data) text += " " + v.dump();
    emitted_.push_back(text);
    return true;
  }
  std::vector<std::string> Emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> emitted_;
};

// Selects which of the three subscribe calls a table row goes through.
enum class Kind { kExact, kPrefix, kPattern };

TEST(EventBusTest, MatchingTable) {
  struct Case {
    Kind kind;
    std::string pattern;
    std::string name;
    bool delivered;
  };
  // The rows with "." and "(" check that exact and prefix names are quoted: taken as a regular
  // expression, "a.(b" would not even compile. The unanchored "error" row shows that a plain
  // pattern may match in the middle of a name.
  const std::vector<Case> cases = {
      {Kind::kPrefix, "speech:", "speech:start_mic", true},
      {Kind::kPrefix, "speech:", "recording:started", false},
      {Kind::kPrefix, "speech:", "x:speech:start_mic", false},
      {Kind::kExact, "device:error", "device:error", true},
      {Kind::kExact, "device:error", "device:errors", false},
      {Kind::kExact, "device:error", "my_device:error", false},
      {Kind::kPattern, "error", "device:error", true},
      {Kind::kPattern, "error", "device:access_denied", false},
      {Kind::kExact, "update.v1", "update.v1", true},
      {Kind::kExact, "update.v1", "updateXv1", false},
      {Kind::kPrefix, "a.(b", "a.(b:c", true},
      {Kind::kPrefix, "a.(b", "ax(b:c", false},
      {Kind::kPattern, "^speech:(start|stop)_mic$", "speech:stop_mic", true},
      {Kind::kPattern, "^speech:(start|stop)_mic$", "speech:stop_mon", false},
      {Kind::kPattern, R"(\d+$)", "update:v2", true},
      {Kind::kPattern, R"(\bstate\b)", "update:state", true},
      {Kind::kPattern, "(?i)DEVICE", "device:error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.name);
    std::atomic<int> calls{0};
    // A new bus for each row keeps earlier subscriptions out of the count. Resetting it below
    // waits for the delivery, so a count of 0 means that the handler was not called, not that it
    // is late.
    auto bus = New();
    Handler h = [&](const Event&) { ++calls; };
    Result<SubscriptionID> id = c.kind == Kind::kExact    ? bus->SubscribeExact(c.pattern, h)
                                : c.kind == Kind::kPrefix ? bus->SubscribePrefix(c.pattern, h)
                                                          : bus->Subscribe(c.pattern, h);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    bus->PublishBackendOnly(c.name);
    bus.reset();  // waits for every delivery
    EXPECT_EQ(calls.load(), c.delivered ? 1 : 0);
  }
}

TEST(EventBusTest, InvalidPatternIsRefused) {
  auto bus = New();
  // The unclosed group makes RE2 reject the pattern, and Subscribe returns before it takes an id
  // or touches the list.
  auto id = bus->Subscribe("device:(error", [](const Event&) {});
  ASSERT_FALSE(id.has_value());
  EXPECT_THAT(id.error().Message(), HasSubstr("error parsing regexp: missing )"));
  EXPECT_EQ(bus->SubscriptionCount(), 0u);
  // The failed attempt uses no id.
  EXPECT_EQ(bus->SubscribeExact("a", [](const Event&) {}).value(), 1u);
}

TEST(EventBusTest, EveryHandlerGetsTheEventWithItsValues) {
  auto bus = New();
  std::promise<Event> got;
  ASSERT_TRUE(bus->SubscribeExact(kEventDeviceError, [&](const Event& e) { got.set_value(e); }));
  Value payload = {{kKeyDeviceID, "mic-1"}, {kKeyDeviceName, "USB"}, {kKeyReason, "OTHER"}, {kKeyError, "x"}};
  bus->Publish(kEventDeviceError, {payload});
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  Event e = future.get();
  EXPECT_EQ(e.Name, "device:error");
  ASSERT_EQ(e.Data.size(), 1u);
  // Comparing the dump as text relies on ordered_json keeping insertion order; a type that sorts
  // its keys would put "error" before "reason".
  EXPECT_EQ(e.Data[0].dump(), R"({"deviceId":"mic-1","deviceName":"USB","reason":"OTHER","error":"x"})");
}

TEST(EventBusTest, HeldBackEventsReachThePageInOrderWhenReady) {
  auto bus = New();
  bus->RegisterStickyEvent(kEventAuthRequired);
  auto emitter = std::make_shared<FakeEmitter>();
  Recorder handlers;
  ASSERT_TRUE(bus->SubscribeExact(kEventAuthRequired, handlers.Make("h")));

  bus->Publish("recording:started");  // before the emitter: never reaches the page
  bus->SetFrontendEmitter(emitter);
  bus->Publish(kEventAuthRequired, {Value{{kKeyReason, "first"}}});
  bus->Publish(kEventAuthRequired, {Value{{kKeyReason, "second"}}});
  bus->Publish("settings:updated");  // not held back: at once

  ASSERT_TRUE(handlers.WaitFor(2));  // handlers do not wait for the page
  // The two held-back events are absent, and so is "recording:started", which had no emitter to go
  // to and was not stored.
  EXPECT_THAT(emitter->Emitted(), ElementsAre("settings:updated"));

  bus->NotifyFrontendReady();
  // The held-back events come out in their own order but after "settings:updated", although that
  // one was published last.
  EXPECT_THAT(emitter->Emitted(), ElementsAre("settings:updated", R"(auth:required {"reason":"first"})",
                                              R"(auth:required {"reason":"second"})"));
  bus->Publish(kEventAuthRequired, {Value{{kKeyReason, "third"}}});
  EXPECT_EQ(emitter->Emitted().back(), R"(auth:required {"reason":"third"})");

  ASSERT_TRUE(handlers.WaitFor(3));
  bus.reset();
  EXPECT_EQ(handlers.Seen().size(), 3u);  // the ready page replays nothing to handlers
}

TEST(EventBusTest, HeldBackEventsAreDroppedWhenReadyWithoutEmitter) {
  auto bus = New();
  bus->RegisterStickyEvent("auth:required");
  bus->Publish("auth:required");
  // This call empties the pending list although there is no emitter, so the second ready call
  // below has nothing left to send.
  bus->NotifyFrontendReady();
  auto emitter = std::make_shared<FakeEmitter>();
  bus->SetFrontendEmitter(emitter);
  bus->NotifyFrontendReady();
  EXPECT_TRUE(emitter->Emitted().empty());
}

TEST(EventBusTest, BackendOnlyNeverReachesThePage) {
  auto bus = New();
  auto emitter = std::make_shared<FakeEmitter>();
  bus->SetFrontendEmitter(emitter);
  bus->RegisterStickyEvent("suspend_detected");
  // PublishBackendOnly goes straight to Deliver and bypasses the pending list, so even a sticky
  // name leaves nothing for the ready call to emit.
  bus->PublishBackendOnly("suspend_detected");
  bus->NotifyFrontendReady();
  bus->PublishBackendOnly("suspend_detected");
  bus->PublishBackendOnly("recording:started");
  EXPECT_TRUE(emitter->Emitted().empty());
  // The bus itself serves as an emitter: Emit publishes.
  EXPECT_TRUE(bus->Emit("update:state", {Value{{kKeyState, "idle"}}}));
  EXPECT_THAT(emitter->Emitted(), ElementsAre(R"(update:state {"state":"idle"})"));
}

TEST(EventBusTest, UnsubscribeMovesTheLastIntoTheGap) {
  // One delivery thread runs deliveries in the order they were queued, which
  // is the subscription order.
  auto bus = New({.max_delivery_threads = 1});
  Recorder rec;
  EXPECT_EQ(bus->Subscribe("x", rec.Make("A")).value(), 1u);
  EXPECT_EQ(bus->Subscribe("x", rec.Make("B")).value(), 2u);
  EXPECT_EQ(bus->Subscribe("x", rec.Make("C")).value(), 3u);
  // An id that was not handed out and, below, one already removed both give false and leave the
  // list as it is.
  EXPECT_FALSE(bus->Unsubscribe(42));
  EXPECT_TRUE(bus->Unsubscribe(1));
  EXPECT_FALSE(bus->Unsubscribe(1));
  EXPECT_EQ(bus->SubscriptionCount(), 2u);
  bus->PublishBackendOnly("x");
  bus.reset();
  // Removing A from [A, B, C] moved C into the first slot, giving [C, B], and the single worker
  // takes tasks from the front of the queue.
  EXPECT_THAT(rec.Seen(), ElementsAre("C|x", "B|x"));
}

// Kept out of line so that it has a stack frame of its own, whose name the test looks for in the
// log.
[[gnu::noinline]] void ThrowFromDeepInsideTheHandler(const Event& e) {
  if (!e.Name.empty()) throw std::runtime_error("deep " + e.Name);
}

TEST(EventBusTest, PanicCarriesTheStackWhereTheHandlerThrew) {
  qv::testing::LogCapture log;
  // Naming the frames reads the program's symbols once, which takes a while
  // in an instrumented build.
  auto bus = New({.shutdown_timeout = 60s});
  ASSERT_TRUE(bus->Subscribe("x", [](const Event& e) { ThrowFromDeepInsideTheHandler(e); }));
  bus->PublishBackendOnly("x");
  // Waits for the delivery to finish logging; reading the log earlier could miss the stack.
  bus.reset();
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[EventBus] PANIC in event handler for 'x': deep x\n#0 "));
  EXPECT_THAT(text, HasSubstr("ThrowFromDeepInsideTheHandler")) << text;
}

TEST(EventBusTest, ThrowingHandlerIsLoggedAndOthersStillRun) {
  qv::testing::LogCapture log;
  auto bus = New({.shutdown_timeout = 60s});
  Recorder rec;
  ASSERT_TRUE(bus->Subscribe("device", rec.Make("before")));
  ASSERT_TRUE(bus->Subscribe("device", [](const Event&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(bus->Subscribe("device", rec.Make("after")));
  bus->PublishBackendOnly("device:error");
  bus->PublishBackendOnly("device:error");
  bus.reset();
  // Two recorders times two events makes 4, so the exception stopped neither the handlers beside
  // it nor the next event.
  EXPECT_EQ(rec.Seen().size(), 4u);
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[EventBus] PANIC in event handler for 'device:error': boom\n"));
  EXPECT_NE(text.find("PANIC"), text.rfind("PANIC"));  // both deliveries logged
}

// Handlers that block (a guard waiting on something) hold up no other
// subscriber: the pool grows while every worker is busy.
TEST(EventBusTest, BlockedHandlersDoNotHoldBackOtherSubscribers) {
  // By default 8 workers are kept and 256 allowed. 8 blocked handlers use up the kept number and
  // 40 go well past it; both leave room below the ceiling for one more delivery.
  for (int blocked : {8, 40}) {
    SCOPED_TRACE(blocked);
    auto bus = New();
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    ASSERT_TRUE(bus->SubscribeExact("recording:stopped", [&](const Event&) {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      // Waiting releases mu, which lets the other handlers enter and be counted while this one
      // stays blocked.
      cv.wait(lock, [&] { return release; });
    }));
    std::promise<void> suspended;
    ASSERT_TRUE(bus->SubscribeExact(kEventSuspendDetected, [&](const Event&) { suspended.set_value(); }));
    for (int i = 0; i < blocked; ++i) bus->Publish("recording:stopped");
    {
      std::unique_lock lock(mu);
      // An EXPECT, so that a failure still reaches the release below; leaving early would strand
      // handlers that refer to these local variables.
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == blocked; })) << inside << " handlers running";
    }
    bus->PublishBackendOnly(kEventSuspendDetected, {Value{{"lagMs", 5000}}});
    EXPECT_EQ(suspended.get_future().wait_for(10s), std::future_status::ready);
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    // Drains the released handlers before mu, cv and the other locals they use go out of scope.
    bus.reset();
  }
}

TEST(DeliveryExecutorTest, WorkersBeyondTheKeptOnesEndWhenIdle) {
  DeliveryExecutor executor({.max_workers = 64, .kept_workers = 2});
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // Each task blocks its worker, so no worker is idle when the next task arrives, and each Post
  // starts a thread: 12 in all, under the ceiling of 64.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(executor.Post([&] {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --inside;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == 12; }));
    EXPECT_EQ(executor.Workers(), 12u);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == 0; }));
  }
  // A task lowers inside before its worker leaves the loop, so the count has to be polled. Ten of
  // the twelve workers find live above kept and end; once live is 2, the others stay and wait for
  // work.
  for (int i = 0; i < 100000 && executor.Workers() > 2; ++i) std::this_thread::yield();
  EXPECT_EQ(executor.Workers(), 2u);
  // Ended workers are joined by the next Post, which finds a kept worker.
  std::promise<void> ran;
  ASSERT_TRUE(executor.Post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LE(executor.Workers(), 2u);
}

TEST(EventBusTest, DeliveriesRunOnABoundedPool) {
  qv::testing::LogCapture log;
  auto bus = New({.max_delivery_threads = 2});
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, finished = 0;
  bool release = false;
  // Five subscriptions with the same pattern turn one event into five deliveries, against a
  // ceiling of two workers.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(bus->Subscribe("x", [&](const Event&) {
      std::unique_lock lock(mu);
      // Updated under mu, so most is the true peak of handlers inside at the same time.
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++finished;
    }));
  }
  bus->PublishBackendOnly("x");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 2; }));  // concurrent
    release = true;
    cv.notify_all();
  }
  bus.reset();  // waits for all five
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(most, 2);
  // The ceiling is reported once for the episode.
  std::string text = log.Text();
  const std::string warning = "[EventBus] WARNING: all 2 delivery threads are busy; deliveries wait for one to finish";
  EXPECT_THAT(text, HasSubstr(warning));
  // The first and last positions agree, so the text occurs once. The third Post sets warned_full
  // and the next two find it set; a worker clears it only when it finds the queue empty.
  EXPECT_EQ(text.find(warning), text.rfind(warning));
}

TEST(EventBusTest, DestructionGivesUpOnAStuckHandler) {
  qv::testing::LogCapture log;
  // The promises are shared with the handler because it is abandoned by the bus and may still be
  // using them when the test's own references go away.
  auto release = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto left = std::make_shared<std::promise<void>>();
  auto bus = New({.shutdown_timeout = 50ms});
  // The future is turned into a shared_future because std::function needs a copyable callable, and
  // a plain future can only be moved.
  ASSERT_TRUE(bus->Subscribe("x", [release_f = release->get_future().share(), entered, left](const Event&) {
    entered->set_value();
    release_f.wait();
    left->set_value();
  }));
  bus->PublishBackendOnly("x");
  // Makes sure the handler is running before shutdown starts, so the 50 ms run out on a stuck
  // worker and not on a task still in the queue.
  entered->get_future().wait();
  bus.reset();  // returns although the handler is still inside
  EXPECT_THAT(log.Text(), HasSubstr("[EventBus] WARNING: 1 event handler(s) still running 50ms after shutdown began"));
  release->set_value();
  // The detached worker finishes its handler after the bus is gone, which works because its task
  // co-owns the handler and the event.
  EXPECT_EQ(left->get_future().wait_for(10s), std::future_status::ready);
}

TEST(EventBusTest, HandlerMayDropTheLastReferenceToTheBus) {
  auto bus = New();
  // The stored handler owns the holder and the holder owns the bus, a cycle that lasts until the
  // handler empties the holder.
  auto holder = std::make_shared<std::shared_ptr<EventBus>>(bus);
  std::promise<void> done;
  ASSERT_TRUE(bus->Subscribe("x", [holder, &done](const Event&) {
    // Shutdown then runs on a worker, recognises it by its thread-local state, and detaches it
    // instead of joining it, which would deadlock. The closure survives the bus because the
    // running task co-owns it, so done can still be reached.
    holder->reset();  // the bus is destroyed on its own delivery thread
    done.set_value();
  }));
  EventBus* raw = bus.get();
  bus.reset();  // the handler's holder keeps the bus alive until the handler runs
  raw->PublishBackendOnly("x");
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::service::eventbus
