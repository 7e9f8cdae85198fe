/*
 * Connects to a message bus and plays a service on it: owns names, answers method calls and
 * property reads, emits signals and listens for them. One thread runs the main loop, and
 * registering, subscribing and undoing both happen there through RunOnThread, because GDBus
 * delivers callbacks to the thread-default context of the thread that registered them. Blocking
 * calls and signal emission run on the caller's thread instead.
 */
#include "testing/dbus_session/bus_peer.h"

#include <future>

#include <fmt/format.h>

namespace qv::testing {

// GDBus holds the bare address of this object as callback data, so it must stay put from Export
// until the destructor unregisters it. The vector holds unique_ptrs, so its growth does not move
// it.
struct BusPeer::Registration {
  MethodHandler methods;
  PropertyHandler properties;
  // One reference from parsing the XML, dropped in the destructor, or in Export when registering
  // fails.
  GDBusNodeInfo* node = nullptr;
  guint id = 0;
};

struct BusPeer::Subscription {
  std::function<void(const std::string&, GVariant*)> callback;
  guint id = 0;
};

namespace {

// Takes ownership of the error: the text is copied out before the free, and null gives a fixed
// text.
std::string TakeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A function handed to the peer's thread; its fields are published under its
// own lock, so the hand-over does not rely on GLib's internal locking alone.
struct Job {
  std::mutex mu;
  std::function<void()> fn;
  std::promise<void> done;
};

// Runs once, as G_SOURCE_REMOVE drops the source. fn is moved out so that it runs without job->mu
// held, and the promise is set last because the waiting thread may then destroy the job.
gboolean RunJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lock(job->mu);
    fn = std::move(job->fn);
  }
  fn();
  job->done.set_value();
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::unique_ptr<BusPeer>> BusPeer::Connect(const std::string& address) {
  std::unique_ptr<BusPeer> peer(new BusPeer());
  GError* error = nullptr;
  // The message-bus flag makes GDBus register with the bus, which assigns the name that UniqueName
  // returns.
  peer->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!peer->connection_) return Failf("failed to connect to {}: {}", address, TakeError(error));
  // With exit-on-close set, losing the bus would raise SIGTERM in the test process.
  g_dbus_connection_set_exit_on_close(peer->connection_, FALSE);
  peer->context_ = g_main_context_new();
  peer->loop_ = g_main_loop_new(peer->context_, FALSE);
  peer->thread_ = std::thread([p = peer.get()] {
    g_main_context_push_thread_default(p->context_);
    g_main_loop_run(p->loop_);
    g_main_context_pop_thread_default(p->context_);
  });
  return peer;
}

// Must not run on the peer's own thread, which it joins.
BusPeer::~BusPeer() {
  RunOnThread([this] {
    for (auto& r : registrations_) g_dbus_connection_unregister_object(connection_, r->id);
    for (auto& s : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, s->id);
    // Quitting from inside a job means the loop is already running; a quit before g_main_loop_run
    // starts would be lost and the join would hang.
    g_main_loop_quit(loop_);
  });
  thread_.join();
  // Let pending idle callbacks of the unregistrations run.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  for (auto& r : registrations_) g_dbus_node_info_unref(r->node);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// On the peer's thread GLib runs the job at once; from another thread it is queued, even before
// the loop has started. fn must not call Export or Subscribe, since run_mu_ stays held until fn
// has run.
void BusPeer::RunOnThread(std::function<void()> fn) {
  std::lock_guard serial(run_mu_);
  Job job;
  {
    std::lock_guard lock(job.mu);
    job.fn = std::move(fn);
  }
  auto done = job.done.get_future();
  g_main_context_invoke(context_, &RunJob, &job);
  // The job lives on this stack frame and RunJob has only a pointer to it, so returning earlier
  // would leave that pointer dangling.
  done.wait();
}

std::string BusPeer::UniqueName() const { return g_dbus_connection_get_unique_name(connection_); }

Status BusPeer::OwnName(const std::string& name) {
  auto reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */));
  if (!reply) return Fail(reply.error());
  guint32 result = 0;
  g_variant_get(*reply, "(u)", &result);
  g_variant_unref(*reply);
  // Only 1, primary owner, counts as success. A name held by another connection gives 3 rather
  // than a place in the queue (2), and asking again for a name this peer already owns gives 4,
  // also a failure here.
  if (result != 1) return Failf("name {} not acquired (result {})", name, result);
  return Ok();
}

Status BusPeer::ReleaseName(const std::string& name) {
  auto reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                    g_variant_new("(s)", name.c_str()));
  if (!reply) return Fail(reply.error());
  g_variant_unref(*reply);
  return Ok();
}

Status BusPeer::Export(const std::string& path, const std::string& introspection_xml, MethodHandler methods,
                       PropertyHandler properties) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml.c_str(), &error);
  if (!node) return Failf("bad introspection: {}", TakeError(error));
  auto reg = std::make_unique<Registration>();
  reg->methods = std::move(methods);
  reg->properties = std::move(properties);
  reg->node = node;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* r = static_cast<Registration*>(data);
        if (r->methods) {
          // The handler must complete the invocation, now or later, or the caller waits until its
          // own time-out.
          r->methods(method, params, invocation);
        } else {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** err,
         gpointer data) -> GVariant* {
        auto* r = static_cast<Registration*>(data);
        GVariant* value = r->properties ? r->properties(property) : nullptr;
        // GDBus expects the error to be set whenever a read returns null; this covers both a
        // missing handler and one that does not know the property.
        if (!value) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return value;
      },
      nullptr,
      {}};
  std::string failure;
  RunOnThread([&] {
    GError* e = nullptr;
    reg->id = g_dbus_connection_register_object(connection_, path.c_str(), node->interfaces[0], &vtable, reg.get(),
                                                nullptr, &e);
    if (!reg->id) failure = TakeError(e);
  });
  if (!failure.empty()) {
    g_dbus_node_info_unref(node);
    return Failf("failed to export {}: {}", path, failure);
  }
  registrations_.push_back(std::move(reg));
  return Ok();
}

Status BusPeer::EmitSignal(const std::string& path, const std::string& interface, const std::string& name,
                           GVariant* params) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), interface.c_str(), name.c_str(), params,
                                     &error)) {
    return Failf("failed to emit {}: {}", name, TakeError(error));
  }
  // Emitting only queues the message; the flush waits until it has been written out to the bus.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  return Ok();
}

Result<GVariant*> BusPeer::Call(const std::string& destination, const std::string& path,
                                const std::string& interface, const std::string& method, GVariant* params) {
  GError* error = nullptr;
  // A floating params is consumed. The reply's type is not checked, so callers must know its
  // signature. On the peer's thread, a call to an object this peer exports cannot be answered,
  // because the loop is blocked until the 5000 ms run out.
  GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  if (!reply) return Failf("{}.{} failed: {}", interface, method, TakeError(error));
  return reply;
}

void BusPeer::Subscribe(const std::string& interface, const std::string& name,
                        std::function<void(const std::string&, GVariant*)> callback) {
  auto sub = std::make_unique<Subscription>();
  sub->callback = std::move(callback);
  RunOnThread([&] {
    // The null sender and path match signals from every sender and object. The callback may run
    // before sub joins the vector, which works because it needs only the heap address.
    sub->id = g_dbus_connection_signal_subscribe(
        connection_, nullptr, interface.c_str(), name.c_str(), nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) { static_cast<Subscription*>(data)->callback(sender ? sender : "", params); },
        sub.get(), nullptr);
  });
  subscriptions_.push_back(std::move(sub));
}

}  // namespace qv::testing
