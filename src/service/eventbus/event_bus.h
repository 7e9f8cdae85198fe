// The in-process publish/subscribe hub.
//
// Components publish named events with a list of JSON values (as a rule one
// object). Back-end handlers subscribe by exact name, by prefix or by regular
// expression (RE2 syntax: Perl classes such as \d \w \s, flags such as (?i));
// every matching handler receives the event on a delivery task of its own, so
// handlers of one event run concurrently and two events may be handled in
// either order. Unless published for the back end only, an event also goes to
// the page through the FrontendEmitter; names registered as held back wait
// until the page reports that it is ready.
//
// The bus lock is never held while the emitter or a handler runs. A handler
// that throws is logged ("[EventBus] PANIC in event handler for '<name>':
// <cause>" and the delivery task's stack) and affects no other handler.
//
// Deliveries run on the bus's own pool of threads, which grows while handlers
// are busy (up to a high ceiling), so handlers that block hold up no other
// subscriber. Destroying the bus waits for queued and running deliveries, at
// most `shutdown_timeout`; after that it logs and leaves stuck handlers
// behind instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service/eventbus/delivery_executor.h"

namespace re2 {
class RE2;
}

namespace qv::service::eventbus {

// One value of an event; key order is kept as written.
using Value = nlohmann::ordered_json;

struct Event {
  std::string Name;
  std::vector<Value> Data;
};

using Handler = std::function<void(const Event&)>;

using SubscriptionID = std::uint64_t;

// What the bus needs of the page: the host's event channel.
class FrontendEmitter {
 public:
  virtual ~FrontendEmitter() = default;
  // Sends the event to the page; returns whether it went out.
  virtual bool Emit(std::string_view name, const std::vector<Value>& data) = 0;
};

struct EventBusOptions {
  // The ceiling of concurrent deliveries; beyond it deliveries wait.
  std::size_t max_delivery_threads = 256;
  // Idle delivery threads kept for later events.
  std::size_t kept_delivery_threads = 8;
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(5);
};

class EventBus final : public FrontendEmitter {
 public:
  explicit EventBus(EventBusOptions options = {});
  ~EventBus() override;

  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Marks `name` as held back until NotifyFrontendReady.
  void RegisterStickyEvent(std::string_view name);

  void SetFrontendEmitter(std::shared_ptr<FrontendEmitter> emitter);

  // The page has loaded: emits the held-back events in publication order
  // (dropped when no emitter is set); from now on nothing is held back.
  // Handlers are not called again.
  void NotifyFrontendReady();

  // To the page (held back, or lost when no emitter is set yet) and to the
  // back-end handlers.
  void Publish(std::string_view name, std::vector<Value> data = {});
  // To the back-end handlers only.
  void PublishBackendOnly(std::string_view name, std::vector<Value> data = {});

  // A match anywhere in the name counts. Returns the id (from 1 up), or the
  // pattern's compile error.
  Result<SubscriptionID> Subscribe(std::string_view pattern, Handler handler);
  // The whole name, every character literal.
  Result<SubscriptionID> SubscribeExact(std::string_view name, Handler handler);
  // Names that begin with `prefix`, every character literal.
  Result<SubscriptionID> SubscribePrefix(std::string_view prefix, Handler handler);

  // Whether a subscription with that id existed. The last subscription takes
  // the removed one's place in the delivery order.
  bool Unsubscribe(SubscriptionID id);

  std::size_t SubscriptionCount() const;

  // Publishes like Publish and returns true, so a bus can stand where a
  // FrontendEmitter is expected.
  bool Emit(std::string_view name, const std::vector<Value>& data) override;

 private:
  struct Subscription {
    SubscriptionID ID;
    std::shared_ptr<const re2::RE2> Pattern;
    std::shared_ptr<const Handler> Callback;
  };
  using SubscriptionList = std::vector<std::shared_ptr<const Subscription>>;

  void Deliver(const std::shared_ptr<const Event>& event);

  std::atomic<SubscriptionID> next_id_{0};

  mutable std::shared_mutex mu_;
  std::shared_ptr<const SubscriptionList> subscriptions_;  // replaced, never changed in place
  std::shared_ptr<FrontendEmitter> emitter_;
  bool frontend_ready_ = false;
  std::set<std::string, std::less<>> sticky_events_;
  std::vector<Event> pending_events_;

  DeliveryExecutor executor_;  // last: shut down first
};

// An empty bus: no subscriptions, no emitter, nothing held back.
std::shared_ptr<EventBus> New(EventBusOptions options = {});

}  // namespace qv::service::eventbus
