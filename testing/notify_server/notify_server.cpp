// notify_server: a desktop notification server on the session bus of
// DBUS_SESSION_BUS_ADDRESS (or --bus ADDRESS). It owns
// org.freedesktop.Notifications, answers Notify, CloseNotification,
// GetCapabilities and GetServerInformation, and prints one line per
// notification shown or closed ("shown 3: Title | Body | actions: ok,Open").
// Prints "ready" once it owns the name; ends on SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <signal.h>

#include "testing/dbus_session/bus_peer.h"

namespace {

// The interface description handed to Export. Its argument types have to agree with the format
// strings in the method handler below: Notify takes s, u, s, s, s, as, a{sv}, i and returns u.
constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <property name="Inhibited" type="b" access="read"/>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";


void Print(const std::string& line) {
  // The lock keeps lines whole when main and the bus thread print at the same time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  // Standard output is buffered when it goes to a file or pipe; without the flush a reader waiting
  // for "ready" would see nothing.
  std::fflush(stdout);
}

// The text of a notification: every line folded into one.
std::string OneLine(const char* text) {
  std::string s(text ? text : "");
  for (char& c : s) {
    // Each character is replaced by itself, so "a\r\nb" becomes "a", two spaces, "b". This keeps
    // the rule of one output line per notification.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  for (int i = 1; i < argc; ++i) {
    // A "--bus" without a value falls through to the usage message. Exit code 2 means bad
    // arguments or no address, 1 means a failure on the bus.
    if (std::strcmp(argv[i], "--bus") == 0 && i + 1 < argc) {
      address = argv[++i];
    } else {
      std::fprintf(stderr, "usage: notify_server [--bus ADDRESS]\n");
      return 2;
    }
  }
  // The option wins over the environment, and an empty variable counts as unset.
  if (address.empty()) {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!env || !*env) {
      std::fprintf(stderr, "notify_server: no session bus (DBUS_SESSION_BUS_ADDRESS or --bus)\n");
      return 2;
    }
    address = env;
  }
  // Blocked before the bus thread starts, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto peer = qv::testing::BusPeer::Connect(address);
  if (!peer) {
    std::fprintf(stderr, "notify_server: %s\n", peer.error().Message().c_str());
    return 1;
  }
  // peer keeps ownership until main returns; the handler only borrows this pointer to emit
  // signals.
  qv::testing::BusPeer* bus = peer->get();
  // Answers one method call. Each branch must complete the invocation exactly once, or the caller
  // waits until its time-out. last_id lives in the closure, hence the mutable lambda.
  auto methods = [bus, last_id = guint32{0}](const std::string& method, GVariant* params,
                                            GDBusMethodInvocation* invocation) mutable {
    if (method == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // "&s" borrows strings from params, so they are not freed. "as" allocates an iterator and
      // "@a{sv}" takes a reference, and both are released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      std::string buttons;
      const gchar *key = nullptr, *label = nullptr;
      // Actions come as a flat list of key and label in turn: "ok", "Open", "no", "Close" gives
      // "ok=Open, no=Close". A last key without a label is dropped.
      while (g_variant_iter_next(actions, "&s", &key) && g_variant_iter_next(actions, "&s", &label)) {
        buttons += std::string(buttons.empty() ? "" : ", ") + key + "=" + label;
      }
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      // A replaced notification keeps its id and the counter stands still. New ids start at 1,
      // since 0 in the request means that nothing is replaced.
      const guint32 id = replaces != 0 ? replaces : ++last_id;
      // Printed before the reply, so the line is already out when the caller learns the id.
      Print("shown " + std::to_string(id) + ": " + OneLine(summary) + " | " + OneLine(body) +
            (buttons.empty() ? "" : " | actions: " + buttons));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (method == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      // The id is not checked against those shown; each call prints a line and emits the signal.
      Print("closed " + std::to_string(id));
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // 3: closed by a call to CloseNotification
      (void)bus->EmitSignal(kPath, kName, "NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else if (method == "GetCapabilities") {
      // "^as" reads the array up to the null pointer at its end.
      const gchar* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "notify_server", "quorvane testing", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method.c_str());
    }
  };
  auto properties = [](const std::string& property) -> GVariant* {
    return property == "Inhibited" ? g_variant_new_boolean(FALSE) : nullptr;
  };
  // The object is exported before the name is taken, so a client that sees the name appear can
  // call it straight away.
  if (auto s = bus->Export(kPath, kXml, methods, properties); !s) {
    std::fprintf(stderr, "notify_server: %s\n", s.error().Message().c_str());
    return 1;
  }
  if (auto s = bus->OwnName(kName); !s) {
    std::fprintf(stderr, "notify_server: %s\n", s.error().Message().c_str());
    return 1;
  }
  Print("ready");
  int signal = 0;
  // Main sleeps here while calls are served, until SIGTERM or SIGINT arrives.
  sigwait(&stop, &signal);
  return 0;
}
