/*
 * Shows a tray icon with a menu by exporting two D-Bus objects, the item and its menu, from a
 * thread that runs its own GLib main loop. The public setters change the shared state under one
 * mutex, mark what changed and post a flush to that thread, which emits signals; the host then
 * reads the new values back through property reads and method calls. Clicks arrive on the tray's
 * thread, which hands the callbacks to a task group. Quit stops the loop and waits for the thread,
 * and the destructor joins the callbacks after that.
 */
#include "common/system/systray/systray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"
#include "base/task_group.h"

namespace qv::common::system::systray {

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
// Bounds each bus call that is given it. ReleaseName in Disconnect can use up to 5 of the 10
// seconds that Quit waits, so raising this value eats into that wait.
constexpr int kCallTimeoutMs = 5000;
constexpr auto kQuitWait = std::chrono::seconds(10);
constexpr char kItemPanic[] = "[PANIC] SysTray item call panic: ";
constexpr char kMenuPanic[] = "[PANIC] SysTray menu call panic: ";

// Each property declared here needs a branch in ItemProperty that returns the stated type; without
// one, a read of it ends in an error.
constexpr char kItemXml[] = R"xml(<node><interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

// GDBus checks the arguments of a call against these signatures before it reaches MenuMethod, so
// the format strings there rely on them. Change both together.
constexpr char kMenuXml[] = R"xml(<node><interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg type="i" name="parentId" direction="in"/>
    <arg type="i" name="recursionDepth" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="u" name="revision" direction="out"/>
    <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="name" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="eventId" direction="in"/>
    <arg type="v" name="data" direction="in"/>
    <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg type="a(isvu)" name="events" direction="in"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg type="i" name="id" direction="in"/>
    <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="ai" name="updatesNeeded" direction="out"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg type="a(ia{sv})" name="updatedProps"/>
    <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
</interface></node>)xml";

// Takes over the error and frees it, so the caller must not touch it afterwards. Null is accepted
// and gives a general text.
std::string TakeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// dbusmenu reads an underscore as a mnemonic marker; a literal one is doubled.
std::string MenuLabel(const std::string& label) {
  // For example "a_b" becomes "a__b", which the host shows as "a_b".
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Counts the trays made in this process, so that each gets its own bus name: with process id 42
// the first is org.kde.StatusNotifierItem-42-1 and the second ends in -42-2.
std::atomic<int> g_instances{0};

}  // namespace

// Held by the public object and by the thread's own copy of the pointer, so it lives until both
// are done. GLib callbacks get it as a plain pointer, which stays valid because the thread holds
// its copy for as long as it runs them.
struct SysTray::State {
  SysTrayOptions options;
  std::string service_name;

  // Owned by the tray's thread (created before it starts, freed after it ends).
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  GDBusConnection* connection = nullptr;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watch = 0;
  // Read and written on the tray's thread alone, so it needs no lock.
  bool warned_no_watcher = false;

  std::mutex mu;  // guards everything below
  std::map<uint32_t, MenuItem> items;
  // Only ever counts up, so an id is not given out a second time and map order stays the order of
  // addition.
  uint32_t next_id = kFirstMenuID;
  std::function<void()> on_left_click;
  std::string tooltip;
  std::vector<Pixmap> icon;
  // Goes up with each change to the menu. It is sent with LayoutUpdated and with GetLayout
  // replies, so a host can tell whether the layout it holds is current.
  uint32_t revision = 1;
  // What the next flush has to announce. Changes of one kind made before that flush merge into one
  // signal.
  bool layout_changed = false, icon_changed = false, tooltip_changed = false;
  // True from the moment a flush is posted until it starts, so no second one is queued meanwhile.
  bool flush_pending = false;
  bool quit_requested = false;
  bool loop_done = false;
  std::condition_variable done_cv;

  std::thread thread;
  std::once_flag quit_once;
  TaskGroup tasks;  // callbacks

  // The connection is not released here: Disconnect does that on the tray's thread, where its
  // context can still be run.
  ~State() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
    if (item_info) g_dbus_node_info_unref(item_info);
    if (menu_info) g_dbus_node_info_unref(menu_info);
  }

  // Runs fn on the tray's thread later, never on the caller's.
  void Post(GSourceFunc fn) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, fn, this, nullptr);
    // Attached to the tray's own context. g_idle_add would use the global default one, which this
    // thread does not run.
    g_source_attach(source, context);
    // The context holds its own reference now and drops it when the callback returns
    // G_SOURCE_REMOVE.
    g_source_unref(source);
  }

  // Tells the host about changes (called with the lock not held).
  void ScheduleFlush() {
    {
      std::lock_guard lock(mu);
      // Three setter calls in a row before the loop gets its turn thus cost one flush, which
      // announces all three.
      if (flush_pending) return;
      flush_pending = true;
    }
    Post(&State::FlushThunk);
  }

  static gboolean FlushThunk(gpointer data) {
    static_cast<State*>(data)->Flush();
    return G_SOURCE_REMOVE;
  }

  // Runs on the tray's thread. The flags are copied and cleared in one locked step and the signals
  // go out after it, so a change made while they are being sent finds flush_pending false and
  // posts another flush instead of being lost.
  void Flush() {
    bool layout, icon_now, tip;
    uint32_t rev;
    {
      std::lock_guard lock(mu);
      flush_pending = false;
      layout = layout_changed;
      icon_now = icon_changed;
      tip = tooltip_changed;
      layout_changed = icon_changed = tooltip_changed = false;
      rev = revision;
    }
    if (!connection) return;
    if (layout) {
      // Parent 0 is the root, which tells the host to read the whole menu again. The revision was
      // copied together with the flag, so it covers at least the changes being announced.
      g_dbus_connection_emit_signal(connection, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", rev, 0), nullptr);
    }
    if (icon_now) {
      g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, nullptr);
    }
    if (tip) {
      g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
    }
  }

  void Start(std::function<void()> fn) { tasks.Go(std::move(fn)); }

  // --- the item --------------------------------------------------------------

  GVariant* PixmapsVariant() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // Held for the whole loop, since SetIcon may replace the list from another thread. The bytes
    // are copied into the variant, so nothing points into the list after the return. The caller
    // must not hold the lock already.
    std::lock_guard lock(mu);
    for (const auto& p : icon) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
      g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&builder);
  }

  // Null means an unknown name, which the table made by VTable turns into a D-Bus error. Names
  // with nothing to offer still get an empty value of their declared type, because they are
  // declared in the XML.
  GVariant* ItemProperty(const std::string& name) {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options.id.c_str());
    if (name == "Title") return g_variant_new_string(options.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // With no icon name given, the pixmaps are the only picture the host has to draw.
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "IconPixmap") return PixmapsVariant();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "ToolTip") {
      std::string text;
      {
        std::lock_guard lock(mu);
        text = tooltip;
      }
      // The four fields are icon name, icon pixmaps, title and description. The text goes into the
      // title, and the other fields stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           text.c_str(), "");
    }
    // Tells the host that the item has an action of its own, so a left click should arrive as
    // Activate and not just open the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  void ItemMethod(const std::string& method, GVariant*, GDBusMethodInvocation* invocation) {
    if (method == "Activate") {
      std::function<void()> cb;
      {
        std::lock_guard lock(mu);
        // Copied so that the lock is free before the callback starts. A callback may well call a
        // setter such as SetTooltip, which takes this same mutex.
        cb = on_left_click;
      }
      if (cb) Start(std::move(cb));
    }
    // ContextMenu, SecondaryActivate and Scroll: the host shows the menu
    // itself; the other gestures do nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // --- the menu --------------------------------------------------------------

  static bool Wanted(GVariant* names, const char* name) {
    // No list, or an empty one, asks for every property.
    if (!names || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const gchar* n = nullptr;
      // "&s" borrows the string from the list, so there is nothing to free.
      g_variant_get_child(names, i, "&s", &n);
      if (std::strcmp(n, name) == 0) return true;
    }
    return false;
  }

  // The properties of one entry (the caller holds the lock).
  static GVariant* EntryProperties(const MenuItem* item, GVariant* names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // A null item stands for the root, id 0. It carries just the mark that it has children. As in
    // the other returns, the result is a floating variant: the caller passes it on to a container
    // or sinks it.
    if (!item) {
      if (Wanted(names, "children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&b);
    }
    // An empty label is what marks a separator. UpdateMenuItem with an empty text therefore turns
    // an ordinary entry into one.
    if (item->Label.empty()) {
      if (Wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      if (Wanted(names, "label")) {
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(MenuLabel(item->Label).c_str()));
      }
      if (Wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      // An unchecked entry has no toggle properties at all and looks like a plain one. Checking it
      // adds properties instead of changing one.
      if (item->Checked) {
        if (Wanted(names, "toggle-type")) g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        if (Wanted(names, "toggle-state")) g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(1));
      }
    }
    if (Wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
  }

  // Every branch has to answer the invocation exactly once and then return, since answering uses
  // it up. A method that no branch takes gets the error at the end.
  void MenuMethod(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      // Held while the whole reply is built, so that the entries and the revision belong to the
      // same state of the menu.
      std::unique_lock lock(mu);
      const MenuItem* parent_item = nullptr;
      if (parent != 0) {
        auto it = items.find(static_cast<uint32_t>(parent));
        if (it == items.end()) {
          lock.unlock();
          g_variant_unref(names);
          g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                     "unknown menu entry");
          return;
        }
        parent_item = &it->second;
      }
      GVariantBuilder children;
      g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
      // The menu is flat, so only the root has children. Depth 0 asks for none; any other depth,
      // such as -1 for no limit, gives them all. A request for a single entry returns it with an
      // empty child list.
      if (parent == 0 && depth != 0) {
        // Entries in order of their ids, which is the order of addition.
        for (const auto& [id, item] : items) {
          // Each child is wrapped in a variant because the layout type declares its children as
          // "av".
          GVariant* child = g_variant_new("(i@a{sv}@av)", static_cast<gint32>(id), EntryProperties(&item, names),
                                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
          g_variant_builder_add(&children, "v", child);
        }
      }
      GVariant* layout = g_variant_new("(i@a{sv}@av)", parent, EntryProperties(parent_item, names),
                                       g_variant_builder_end(&children));
      uint32_t rev = revision;
      // The layout holds copies of all it needs, so the reply can be sent without the lock.
      lock.unlock();
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", rev, layout));
      return;
    }
    if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::lock_guard lock(mu);
        for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
          gint32 id = 0;
          g_variant_get_child(ids, i, "i", &id);
          // The root is not in the map and is answered on its own. Ids that are not found are left
          // out without an error: asking for the root, one known id and one unknown id returns two
          // records.
          if (id == 0) {
            g_variant_builder_add(&out, "(i@a{sv})", id, EntryProperties(nullptr, names));
          } else if (auto it = items.find(static_cast<uint32_t>(id)); it != items.end()) {
            g_variant_builder_add(&out, "(i@a{sv})", id, EntryProperties(&it->second, names));
          }
        }
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
      return;
    }
    if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* value = nullptr;
      {
        std::lock_guard lock(mu);
        auto it = items.find(static_cast<uint32_t>(id));
        // Passing no name list builds all properties of the entry, from which the wanted one is
        // then looked up. An unknown id falls back to the root's properties here, but the test
        // below keeps them from being used.
        GVariant* props = EntryProperties(id == 0 || it == items.end() ? nullptr : &it->second, nullptr);
        // No container takes this variant over, so its floating reference is made a real one to be
        // dropped below.
        g_variant_ref_sink(props);
        if (id == 0 || it != items.end()) value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
      }
      // Covers an unknown entry as well as a property the entry does not have now, for example
      // "toggle-state" on an unchecked one.
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                   "unknown menu entry or property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
      // The lookup returned a reference of our own, and the wrapping variant took another.
      g_variant_unref(value);
      return;
    }
    if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // The result is not used here: a single event gets an empty reply for an unknown entry too.
      // EventGroup is the one that reports such ids.
      HandleEvent(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (method == "EventGroup") {
      GVariantIter* iter = nullptr;
      g_variant_get(params, "(a(isvu))", &iter);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      // g_variant_iter_loop frees data before each new round and at the end, so the body must not
      // unref it, and leaving the loop early would leak it. The event string is only borrowed.
      while (g_variant_iter_loop(iter, "(i&svu)", &id, &event, &data, &ts)) {
        if (!HandleEvent(id, event)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(iter);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      return;
    }
    if (method == "AboutToShow") {
      // No refresh is needed before showing, since every change to the menu is announced by
      // LayoutUpdated when it is made.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method.c_str());
  }

  GVariant* MenuProperty(const std::string& name) {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // False for an unknown entry.
  bool HandleEvent(gint32 id, const char* event) {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu);
      auto it = items.find(static_cast<uint32_t>(id));
      // The root is not stored as an entry, but events for it are valid and do nothing.
      if (it == items.end()) return id == 0;
      // Other events, such as hovering, are accepted and ignored. The callback is copied out for
      // the same reason as in ItemMethod.
      if (std::strcmp(event, "clicked") == 0) cb = it->second.OnClick;
    }
    if (cb) Start(std::move(cb));
    return true;
  }

  // --- the thread ------------------------------------------------------------

  static void RegisterDone(GObject* source, GAsyncResult* result, gpointer data) {
    // Runs on the tray's thread once the watcher has answered, failed or timed out.
    auto* self = static_cast<State*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      bool quitting;
      {
        std::lock_guard lock(self->mu);
        quitting = self->quit_requested;
      }
      std::string why = TakeError(error);
      // A call still open when the connection closes fails as well. Once Quit has been asked for,
      // that is expected and not logged.
      if (!quitting) Logf("Failed to add tray icon: {}", why);
      return;
    }
    g_variant_unref(reply);
    Logf("[TRAY] Tray icon registered with the notification area ({})", self->service_name);
  }

  // Called whenever a watcher takes the name, so the item registers again after the desktop's tray
  // restarts. The call is asynchronous because the host may query the item before it replies, and
  // those queries are served by this same thread.
  static void WatcherAppeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->service_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, &State::RegisterDone, self);
  }

  // GDBus also calls this at the start when nobody owns the name, which is how a desktop without a
  // tray is noticed. The message is logged once, but the watch goes on and a watcher that appears
  // later is still used.
  static void WatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->warned_no_watcher) return;
    self->warned_no_watcher = true;
    Log("Failed to add tray icon: no StatusNotifierWatcher on the session bus (the desktop shows no tray); "
        "the panel and the main window stay available");
  }

  // The handlers of one exported object: method calls run under the panic
  // guard; a property read that `Property` does not know fails.
  template <void (State::*Method)(const std::string&, GVariant*, GDBusMethodInvocation*),
            GVariant* (State::*Property)(const std::string&), const char* Panic>
  static const GDBusInterfaceVTable* VTable() {
    // The handlers are template arguments because only lambdas without captures convert to the C
    // function pointers GLib wants. Each combination of arguments gets its own static table, one
    // for the item and one for the menu.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          RunGuarded(Panic, [&] { (static_cast<State*>(data)->*Method)(method, params, invocation); });
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** err,
           gpointer data) -> GVariant* {
          GVariant* v = (static_cast<State*>(data)->*Property)(property);
          if (!v) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
          return v;
        },
        nullptr,
        {}};
    return &vtable;
  }

  // Runs on the tray's thread after its context became the thread's default, because GDBus
  // delivers the calls and watch events for what is registered here to that context. When a step
  // fails, the finished ones are left in place for Disconnect to undo.
  bool Connect() {
    std::string address = options.bus_address;
    GError* error = nullptr;
    // An empty address means the session bus of the user; any other is used as given.
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!a) {
        Logf("Failed to connect to the session bus: {}", TakeError(error));
        return false;
      }
      address = a;
      g_free(a);
    }
    // A connection of the tray's own and not the one GLib shares within the process, so Disconnect
    // can close it without cutting off other users of the bus.
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      Logf("Failed to connect to the session bus: {}", TakeError(error));
      return false;
    }
    // With this on, GLib would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    // Both objects are exported before the name is taken and the watcher is told of it, so a host
    // that reacts at once already finds them.
    item_registration = g_dbus_connection_register_object(
        connection, kItemPath, item_info->interfaces[0], VTable<&State::ItemMethod, &State::ItemProperty, kItemPanic>(),
        this, nullptr, &error);
    if (!item_registration) {
      Logf("Failed to export the tray item: {}", TakeError(error));
      return false;
    }
    menu_registration = g_dbus_connection_register_object(
        connection, kMenuPath, menu_info->interfaces[0], VTable<&State::MenuMethod, &State::MenuProperty, kMenuPanic>(),
        this, nullptr, &error);
    if (!menu_registration) {
      Logf("Failed to export the tray menu: {}", TakeError(error));
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", service_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      Logf("Failed to take the tray item's bus name: {}", TakeError(error));
      return false;
    }
    g_variant_unref(reply);
    // Comes last because the registration passes the service name on. The callbacks do not run
    // here but when the loop does.
    watch = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &State::WatcherAppeared, &State::WatcherVanished, this, nullptr);
    return true;
  }

  // Undoes as much as Connect got done: an id still at zero was never registered and is skipped,
  // and without a connection there is nothing to do. It must run on the tray's thread, as it runs
  // the context itself.
  void Disconnect() {
    if (!connection) return;
    if (watch) g_bus_unwatch_name(watch);
    if (item_registration) g_dbus_connection_unregister_object(connection, item_registration);
    if (menu_registration) g_dbus_connection_unregister_object(connection, menu_registration);
    // The name goes first, so the host has dropped the item when Quit returns.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", service_name.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    // Let what the unregistrations scheduled run before the connection goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_object_unref(connection);
    connection = nullptr;
  }

  static gboolean QuitThunk(gpointer data) {
    // Runs as an idle source on the tray's thread, so the loop ends between two events and not in
    // the middle of one.
    g_main_loop_quit(static_cast<State*>(data)->loop);
    return G_SOURCE_REMOVE;
  }

  void Loop() {
    // Has to come before Connect and be undone after Disconnect, since GDBus binds its callbacks
    // to the context that is the default at the time of registration.
    g_main_context_push_thread_default(context);
    RunGuarded("[PANIC] SysTray messageLoop panic: ", [&] {
      if (Connect()) {
        // Changes made before the connection existed.
        Flush();
        bool quit;
        {
          std::lock_guard lock(mu);
          quit = quit_requested;
        }
        // If Quit comes after the check, the loop still ends: QuitThunk is waiting in the context
        // and runs once the loop has started. If Quit came earlier, the loop need not start at
        // all.
        if (!quit) g_main_loop_run(loop);
      }
    });
    // Also reached when Connect failed halfway or the loop never ran, so a partly built connection
    // is taken down too.
    RunGuarded("[PANIC] SysTray messageLoop panic: ", [&] { Disconnect(); });
    g_main_context_pop_thread_default(context);
    std::lock_guard lock(mu);
    // Set as the very last step, because Quit takes it as the sign that the bus name and the
    // connection are gone.
    loop_done = true;
    done_cv.notify_all();
  }
};

// Builds all that the thread reads before starting it. The connection is made on the thread, so
// the constructor does not wait for the bus, and a failure there shows up in the log alone.
// Setters can be called at once; their values are kept until a host asks.
SysTray::SysTray(SysTrayOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->service_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_instances);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  state_->menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // The thread keeps the state alive, also when Quit had to leave it.
  state_->thread = std::thread([s = state_] { s->Loop(); });
}

// The order matters: while the loop runs, a click can still start a callback, so the callbacks are
// joined after Quit.
SysTray::~SysTray() {
  Quit();
  state_->tasks.JoinAll();
}

std::shared_ptr<SysTray> SysTray::New() {
  static std::mutex mu;
  // Never destroyed: the program quits it on its way out.
  static auto* instance = new std::shared_ptr<SysTray>();
  std::lock_guard lock(mu);
  // Made at the first call with default options. Later calls return the same tray, even after Quit
  // has ended it.
  if (!*instance) *instance = NewSysTray({});
  return *instance;
}

std::shared_ptr<SysTray> SysTray::NewSysTray(SysTrayOptions options) {
  return std::shared_ptr<SysTray>(new SysTray(std::move(options)));
}

// Set in the constructor and not changed afterwards, so it is read without the lock. The reference
// is good for as long as the state lives.
const std::string& SysTray::ServiceName() const { return state_->service_name; }

// The image is decoded before the lock is taken, so slow work does not hold up the tray's thread.
// If it fails, the old icon stays and nothing is announced.
Status SysTray::SetIcon(std::span<const uint8_t> data) {
  auto pixmaps = PixmapsFromIconFile(data);
  if (!pixmaps) return WrapFail("failed to create icon", pixmaps.error());
  {
    std::lock_guard lock(state_->mu);
    state_->icon = std::move(*pixmaps);
    state_->icon_changed = true;
  }
  // Outside the locked block on purpose: ScheduleFlush takes the same mutex, and locking it twice
  // on one thread would hang. The other setters keep to this too.
  state_->ScheduleFlush();
  return Ok();
}

void SysTray::SetTooltip(std::string text) {
  {
    std::lock_guard lock(state_->mu);
    state_->tooltip = std::move(text);
    state_->tooltip_changed = true;
  }
  state_->ScheduleFlush();
}

// Needs no flush, since the host holds nothing that depends on it. An empty function makes a left
// click do nothing.
void SysTray::OnLeftClick(std::function<void()> callback) {
  std::lock_guard lock(state_->mu);
  state_->on_left_click = std::move(callback);
}

// Returns the id that UpdateMenuItem and SetMenuItemChecked expect. Separators draw from the same
// counter, so an entry, a separator and another entry get ids n, n + 1 and n + 2 and appear in
// that order.
uint32_t SysTray::AddMenuItem(std::string label, std::function<void()> callback) {
  uint32_t id;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->items[id] = MenuItem{id, std::move(label), false, std::move(callback)};
    ++state_->revision;
    state_->layout_changed = true;
  }
  state_->ScheduleFlush();
  return id;
}

void SysTray::AddSeparator() {
  {
    std::lock_guard lock(state_->mu);
    uint32_t id = state_->next_id++;
    // Stored as an entry with an empty label and no callback, so a click event for it is accepted
    // and does nothing.
    state_->items[id] = MenuItem{id, "", false, nullptr};
    ++state_->revision;
    state_->layout_changed = true;
  }
  state_->ScheduleFlush();
}

void SysTray::UpdateMenuItem(uint32_t id, std::string label) {
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->items.find(id);
    // An unknown id is ignored: the revision stays and no flush is posted.
    if (it == state_->items.end()) return;
    it->second.Label = std::move(label);
    ++state_->revision;
    state_->layout_changed = true;
  }
  state_->ScheduleFlush();
}

void SysTray::SetMenuItemChecked(uint32_t id, bool checked) {
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->items.find(id);
    if (it == state_->items.end()) return;
    it->second.Checked = checked;
    // Counted as a layout change even when the value was the same already. The host is told to
    // read the layout again, which is where it finds the toggle properties added or gone.
    ++state_->revision;
    state_->layout_changed = true;
  }
  state_->ScheduleFlush();
}

// Only the first call does the work. Another thread calling meanwhile waits inside call_once until
// it is finished, and later calls return at once.
void SysTray::Quit() {
  std::call_once(state_->quit_once, [this] {
    {
      std::lock_guard lock(state_->mu);
      // Set before the post, so that Loop sees it if it has not started the main loop yet, and
      // RegisterDone keeps quiet about calls cut off by the shutdown.
      state_->quit_requested = true;
    }
    state_->Post(&State::QuitThunk);
    std::unique_lock lock(state_->mu);
    // The wait gives up the lock while it sleeps, which Loop needs in order to set loop_done. A
    // thread that ended long ago, for example because the bus could not be reached, passes
    // straight through.
    if (!state_->done_cv.wait_for(lock, kQuitWait, [&] { return state_->loop_done; })) {
      lock.unlock();
      Log("[TRAY] The tray did not end within 10s; leaving it");
      // Destroying a thread object that is still joinable would end the program. The detached
      // thread goes on using its own copy of the state pointer.
      state_->thread.detach();
      return;
    }
    lock.unlock();
    // A thread cannot join itself; join would throw.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  });
}

}  // namespace qv::common::system::systray
