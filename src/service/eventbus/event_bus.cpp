/*
 * Turns a published event into one shared, constant Event, offers it to the page's emitter or
 * holds it back, then posts one executor task for each matching subscription. mu_ guards the
 * subscription list pointer, the emitter, the sticky names and the pending events. Lists are
 * copied and replaced, so a delivery walks its own snapshot after releasing the lock.
 */
#include "service/eventbus/event_bus.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <re2/re2.h>

#include "base/guard.h"
#include "base/log.h"
#include "service/eventbus/throw_trace.h"

namespace qv::service::eventbus {
namespace {

// Executor tasks must not throw, so the handler's exception ends here. The inner try covers a
// failure while the log line is built, which would otherwise end the process through noexcept.
void CallHandler(const Handler& handler, const Event& event) noexcept {
  ThrowTraceScope trace;  // records where a handler's exception is thrown
  try {
    handler(event);
  } catch (...) {
    try {
      // The handler's own frames where it threw; when none were recorded
      // (an exception rethrown from elsewhere), the delivery task's.
      std::string stack = ThrownStack();
      if (stack.empty()) stack = CurrentStack();
      Logf("[EventBus] PANIC in event handler for '{}': {}\n{}", event.Name, CurrentExceptionText(), stack);
    } catch (...) {
    }
  }
}

}  // namespace

EventBus::EventBus(EventBusOptions options)
    : subscriptions_(std::make_shared<const SubscriptionList>()),
      executor_(DeliveryExecutor::Options{.max_workers = options.max_delivery_threads,
                                          .kept_workers = options.kept_delivery_threads,
                                          .shutdown_timeout = options.shutdown_timeout,
                                          .warn_at_ceiling = true}) {}

EventBus::~EventBus() { executor_.Shutdown(); }

std::shared_ptr<EventBus> New(EventBusOptions options) { return std::make_shared<EventBus>(options); }

void EventBus::RegisterStickyEvent(std::string_view name) {
  std::unique_lock lock(mu_);
  sticky_events_.emplace(name);
}

void EventBus::SetFrontendEmitter(std::shared_ptr<FrontendEmitter> emitter) {
  std::unique_lock lock(mu_);
  emitter_ = std::move(emitter);
}

void EventBus::NotifyFrontendReady() {
  std::shared_ptr<FrontendEmitter> emitter;
  std::vector<Event> pending;
  {
    std::unique_lock lock(mu_);
    emitter = emitter_;
    // The swap and the flag change share one lock, so a concurrent Publish either lands in the
    // list taken here or sees the flag and emits directly.
    pending.swap(pending_events_);
    frontend_ready_ = true;
  }
  if (!emitter) return;
  for (const Event& event : pending) {
    emitter->Emit(event.Name, event.Data);
  }
}

void EventBus::Publish(std::string_view name, std::vector<Value> data) {
  auto event = std::make_shared<const Event>(Event{std::string(name), std::move(data)});
  std::shared_ptr<FrontendEmitter> emitter;
  {
    std::unique_lock lock(mu_);
    // Holding back leaves the local emitter null, which skips only the page; Deliver still runs
    // below.
    if (!frontend_ready_ && sticky_events_.contains(event->Name)) {
      pending_events_.push_back(*event);
    } else {
      emitter = emitter_;
    }
  }
  if (emitter) emitter->Emit(event->Name, event->Data);
  Deliver(event);
}

void EventBus::PublishBackendOnly(std::string_view name, std::vector<Value> data) {
  Deliver(std::make_shared<const Event>(Event{std::string(name), std::move(data)}));
}

bool EventBus::Emit(std::string_view name, const std::vector<Value>& data) {
  Publish(name, data);
  return true;
}

void EventBus::Deliver(const std::shared_ptr<const Event>& event) {
  std::shared_ptr<const SubscriptionList> subscriptions;
  {
    std::shared_lock lock(mu_);
    subscriptions = subscriptions_;
  }
  for (const auto& sub : *subscriptions) {
    if (!RE2::PartialMatch(event->Name, *sub->Pattern)) continue;
    // The task co-owns the event and the handler and does not refer to the bus, so it can still
    // run after an Unsubscribe or after the bus is gone.
    executor_.Post([event, handler = sub->Callback] { CallHandler(*handler, *event); });
  }
}

Result<SubscriptionID> EventBus::Subscribe(std::string_view pattern, Handler handler) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return Failf("error parsing regexp: {}", re->error());
  }
  // Taken only after the pattern compiled. fetch_add returns the old value, so the first id is 0 +
  // 1 = 1.
  SubscriptionID id = next_id_.fetch_add(1) + 1;
  auto sub = std::make_shared<const Subscription>(
      Subscription{id, std::move(re), std::make_shared<const Handler>(std::move(handler))});
  std::unique_lock lock(mu_);
  auto list = std::make_shared<SubscriptionList>(*subscriptions_);
  list->push_back(std::move(sub));
  subscriptions_ = std::move(list);
  return id;
}

Result<SubscriptionID> EventBus::SubscribeExact(std::string_view name, Handler handler) {
  // With quoting, "update.v1" does not match "updateXv1"; the closing "$" keeps "device:error"
  // from matching "device:errors".
  return Subscribe("^" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + "$", std::move(handler));
}

Result<SubscriptionID> EventBus::SubscribePrefix(std::string_view prefix, Handler handler) {
  return Subscribe("^" + RE2::QuoteMeta(re2::StringPiece(prefix.data(), prefix.size())), std::move(handler));
}

bool EventBus::Unsubscribe(SubscriptionID id) {
  std::unique_lock lock(mu_);
  const SubscriptionList& current = *subscriptions_;
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (current[i]->ID != id) continue;
    // Works on a copy, since deliveries may be walking the current list. Removing A from [A, B, C]
    // gives [C, B]; removing the last entry just pops it.
    auto list = std::make_shared<SubscriptionList>(current);
    (*list)[i] = list->back();
    list->pop_back();
    subscriptions_ = std::move(list);
    return true;
  }
  return false;
}

std::size_t EventBus::SubscriptionCount() const {
  std::shared_lock lock(mu_);
  return subscriptions_->size();
}

}  // namespace qv::service::eventbus
