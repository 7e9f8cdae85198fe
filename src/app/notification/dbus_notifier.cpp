// org.freedesktop.Notifications over GDBus.
#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/notification/notifier.h"
#include "base/guard.h"
#include "base/log.h"

namespace qv::app::notification {
namespace {

constexpr char kServer[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// A failed connection attempt ends this wait as well, so the full time passes only while
// connecting hangs.
constexpr auto kReadyWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr int kCheckTimeoutMs = 3000;

// Takes ownership of `error`: the message is copied out before the error is freed, so the caller
// must not use it afterwards. A null error gives "unknown error".
std::string TakeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Opens a private connection rather than the one GDBus shares within the process, so its users may
// close it. The caller owns the returned reference. An empty address stands for the user's session
// bus.
Result<GDBusConnection*> ConnectTo(const std::string& bus_address) {
  std::string address = bus_address;
  GError* error = nullptr;
  if (address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!a) return Failf("no session bus: {}", TakeError(error));
    address = a;
    g_free(a);
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) return Failf("cannot connect to the session bus: {}", TakeError(error));
  // Losing the bus must cost only the notifications: with this flag on, GDBus would end the whole
  // process when the connection closes.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// Held by the notifier and by its bus thread, each through its own shared_ptr, so whichever
// finishes last frees the GLib objects. `mu` guards the flags, the error, the map and the handler.
struct NotifierState {
  DBusNotifierOptions options;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;  // written before `ready`, then only read
  guint action_subscription = 0, closed_subscription = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool done = false;
  std::string connect_error;
  std::map<uint32_t, int64_t> shown;  // notification id -> tag
  Notifier::ActivationHandler handler;

  ~NotifierState() {
    if (connection) g_object_unref(connection);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs on the bus thread for both subscriptions. A closed notification loses its map entry; a
  // press is passed on only when its id is in the map, together with the tag Show stored for it.
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* params, gpointer data) {
    auto* self = static_cast<NotifierState*>(data);
    if (std::string_view(signal) == "NotificationClosed") {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      std::lock_guard lock(self->mu);
      self->shown.erase(id);
      return;
    }
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    Notifier::ActivationHandler handler;
    int64_t tag = 0;
    {
      // The handler is copied and the lock released before the call, as a handler may take long or
      // come back into Show or SetActivationHandler, which lock `mu` themselves.
      std::lock_guard lock(self->mu);
      auto it = self->shown.find(id);
      if (it == self->shown.end()) return;  // another program's notification
      tag = it->second;
      handler = self->handler;
    }
    std::string word = action ? action : "";
    // The toast's own click ("default") carries no action word.
    if (word == "default") word.clear();
    if (handler) handler(word, tag);
  }

  // Quits from inside the loop's own context. A direct g_main_loop_quit made before
  // g_main_loop_run would be lost, while a queued source waits until the loop runs.
  static gboolean QuitThunk(gpointer data) {
    g_main_loop_quit(static_cast<NotifierState*>(data)->loop);
    return G_SOURCE_REMOVE;
  }

  void Loop() {
    // Must come before the subscriptions: GDBus delivers a signal on the context that was the
    // thread's default at subscription time, and this is the one the loop iterates.
    g_main_context_push_thread_default(context);
    auto connected = ConnectTo(options.bus_address);
    {
      std::lock_guard lock(mu);
      if (connected) {
        connection = *connected;
        for (const char* name : {"ActionInvoked", "NotificationClosed"}) {
          guint id = g_dbus_connection_signal_subscribe(connection, kServer, kServer, name, kPath, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &NotifierState::OnSignal, this,
                                                        nullptr);
          (std::string_view(name) == "ActionInvoked" ? action_subscription : closed_subscription) = id;
        }
      } else {
        connect_error = connected.error().Message();
      }
      // Set after success and failure alike, so a waiting Show gets the connect error at once and
      // does not run into its timeout.
      ready = true;
    }
    cv.notify_all();
    if (connection) {
      g_main_loop_run(loop);
      // The subscriptions hold a bare `this`, so they end before the state can go; the iterations
      // below then work off what is still queued, without blocking.
      g_dbus_connection_signal_unsubscribe(connection, action_subscription);
      g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    g_main_context_pop_thread_default(context);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

class DBusNotifier final : public Notifier {
 public:
  explicit DBusNotifier(DBusNotifierOptions options) : state_(std::make_shared<NotifierState>()) {
    state_->options = std::move(options);
    thread_ = std::thread([s = state_] {
      RunGuarded("[PANIC] Notification bus thread panic: ", [&] { s->Loop(); });
    });
  }

  ~DBusNotifier() override {
    // When connecting failed there is no loop to quit: the thread sets `done` by itself and the
    // source is dropped with the context.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &NotifierState::QuitThunk, state_.get(), nullptr);
    g_source_attach(source, state_->context);
    g_source_unref(source);
    std::unique_lock lock(state_->mu);
    // A press being handled (a recording stopping) may hold the thread; it
    // keeps its state alive and ends on its own.
    bool ended = state_->cv.wait_for(lock, kStopWait, [&] { return state_->done; });
    lock.unlock();
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // A press whose handler OnSignal has already copied may still call the old one after this
  // returns.
  void SetActivationHandler(ActivationHandler handler) override {
    std::lock_guard lock(state_->mu);
    state_->handler = std::move(handler);
  }

  Status Show(const Toast& toast, int64_t tag) override {
    GDBusConnection* connection = nullptr;
    {
      std::unique_lock lock(state_->mu);
      if (!state_->cv.wait_for(lock, kReadyWait, [&] { return state_->ready; })) {
        return Fail("the session bus did not answer");
      }
      if (!state_->connection) return Fail(state_->connect_error);
      connection = state_->connection;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& b : toast.buttons) {
      // The protocol wants one flat list of action and label pairs: two buttons become four
      // strings.
      g_variant_builder_add(&actions, "s", b.action.c_str());
      g_variant_builder_add(&actions, "s", b.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(state_->options.desktop_entry.c_str()));
    if (toast.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (!toast.icon_path.empty()) {
      g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(toast.icon_path.c_str()));
    }
    GError* error = nullptr;
    // The 0 asks for a new notification instead of replacing one, and the -1 inside the tuple
    // leaves the display time to the server. The tuple takes over both builders' floating results,
    // so they are not released here.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kServer, kPath, kServer, "Notify",
        g_variant_new("(susss@as@a{sv}i)", toast.app_id.c_str(), 0u, toast.icon_path.c_str(), toast.title.c_str(),
                      toast.body.c_str(), g_variant_builder_end(&actions), g_variant_builder_end(&hints), -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return Failf("failed to show notification: {}", TakeError(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    std::lock_guard lock(state_->mu);
    state_->shown[id] = tag;
    return Ok();
  }

 private:
  std::shared_ptr<NotifierState> state_;
  std::thread thread_;
};

// Gives nothing when the schema or key is not installed. Both are looked up first because
// GSettings aborts the program on an unknown one. `path` is null for a schema with a fixed path
// and required for a relocatable one.
std::optional<bool> GSettingsBool(const char* schema_id, const char* path, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (!schema) return std::nullopt;
  std::optional<bool> value;
  if (g_settings_schema_has_key(schema, key)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, path);
    value = g_settings_get_boolean(settings, key);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return value;
}

}  // namespace

std::shared_ptr<Notifier> NewDBusNotifier(DBusNotifierOptions options) {
  return std::make_shared<DBusNotifier>(std::move(options));
}

// Uses its own short-lived connection, so it needs no notifier. The desktop settings are read even
// when the bus or the server fails.
NotificationServerState ReadNotificationServerState(const DBusNotifierOptions& options) {
  NotificationServerState state;
  auto connected = ConnectTo(options.bus_address);
  if (!connected) {
    state.error = connected.error().Message();
  } else {
    GDBusConnection* connection = *connected;
    GError* error = nullptr;
    GVariant* caps = g_dbus_connection_call_sync(connection, kServer, kPath, kServer, "GetCapabilities", nullptr,
                                                 G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCheckTimeoutMs,
                                                 nullptr, &error);
    if (caps) {
      state.present = true;
      g_variant_unref(caps);
      // No error is collected: a server may lack this property, and then `inhibited` keeps its
      // initial value.
      GVariant* inhibited = g_dbus_connection_call_sync(
          connection, kServer, kPath, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", kServer, "Inhibited"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
          kCheckTimeoutMs, nullptr, nullptr);
      if (inhibited) {
        GVariant* value = nullptr;
        g_variant_get(inhibited, "(v)", &value);
        // Reading another type as boolean would yield false, which would look like a real answer.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) state.inhibited = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(inhibited);
      }
    } else {
      state.error = TakeError(error);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  state.show_banners = GSettingsBool("org.gnome.desktop.notifications", nullptr, "show-banners");
  // The schema is relocatable, with one path per application: "quorvane" gives
  // "/org/gnome/desktop/notifications/application/quorvane/". GSettings requires the slash at both
  // ends.
  std::string app_path = "/org/gnome/desktop/notifications/application/" + options.desktop_entry + "/";
  state.app_enabled = GSettingsBool("org.gnome.desktop.notifications.application", app_path.c_str(), "enable");
  return state;
}

}  // namespace qv::app::notification
