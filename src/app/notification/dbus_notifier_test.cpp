/*
 * Runs the notifications and the D-Bus notifier against a real message bus started for each test.
 * A toast travels through both to a small server in the fixture, which records it and answers with
 * an id; Emit sends signals the other way, and the calls they lead to are collected by App.
 * Presses arrive on the notifier's bus thread, so their results are waited for. A test that needs
 * the server starts it before its first Push.
 */
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/notification/notifications.h"
#include "app/notification/notifier.h"
#include "testing/dbus_session/bus_peer.h"
#include "testing/dbus_session/dbus_session.h"
#include "testing/log_capture/log_capture.h"

namespace qv::app::notification {
namespace {

using ::testing::ElementsAre;
using qv::testing::BusPeer;
using qv::testing::DBusSession;
using qv::testing::Eventually;

constexpr char kServerXml[] = R"xml(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <property name="Inhibited" type="b" access="read"/>
</interface></node>)xml";

struct Received {
  std::string app_name, icon, summary, body;
  std::vector<std::string> actions;
  std::string desktop_entry;
  bool suppress_sound = false;
};

// Records the action calls in order and reports success. Presses are carried out on the notifier's
// bus thread while the test reads, hence the mutex and the atomic id.
class App final : public NotificationApp {
 public:
  // Default settings, so a toast built in a test from RecorderSettings{} equals the one that was
  // sent.
  common::RecorderSettings GetSettings() override { return {}; }
  int64_t CurrentRecordingID() override { return recording_id.load(); }
  Status StartRecordingWithPanelSwitch() override { return Call("start"); }
  Status StopRecordingAt(int64_t) override { return Call("stop"); }
  void ContinueRecording() override { (void)Call("continue"); }
  Status DownloadUpdate() override { return Call("download"); }
  Status ApplyUpdate() override { return Call("apply"); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::atomic<int64_t> recording_id{0};

 private:
  Status Call(const char* name) {
    std::lock_guard lock(mu);
    calls.push_back(name);
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// A notification server on a private bus.
class DBusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = DBusSession::Start({.set_environment = false});
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
  }

  // Without an `inhibited` value the property getter returns null, which plays a server that has
  // no do-not-disturb.
  void StartServer(std::optional<bool> inhibited = std::nullopt) {
    auto server = BusPeer::Connect(bus_->Address());
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Export(
        "/org/freedesktop/Notifications", kServerXml,
        [this](const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
          if (method == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
            return;
          }
          Received r;
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          GVariant *actions = nullptr, *hints = nullptr;
          // The & strings point into `params` and are copied below; the two @ values are
          // references of our own and are released after use.
          g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, &icon, &summary, &body, &actions, &hints,
                        nullptr);
          r.app_name = app;
          r.icon = icon;
          r.summary = summary;
          r.body = body;
          for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
            const gchar* a = nullptr;
            g_variant_get_child(actions, i, "&s", &a);
            r.actions.push_back(a);
          }
          const gchar* entry = nullptr;
          if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktop_entry = entry;
          gboolean quiet = FALSE;
          if (g_variant_lookup(hints, "suppress-sound", "b", &quiet)) r.suppress_sound = quiet;
          g_variant_unref(actions);
          g_variant_unref(hints);
          guint32 id;
          {
            // Stored before the reply goes out, so a test sees the entry as soon as Push has
            // succeeded. Ids follow the count: the first toast gets 1 + 40 = 41, the second 42.
            std::lock_guard lock(mu_);
            received_.push_back(r);
            id = static_cast<guint32>(received_.size()) + 40;
          }
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
        },
        [inhibited](const std::string& property) -> GVariant* {
          if (property == "Inhibited" && inhibited) return g_variant_new_boolean(*inhibited);
          return nullptr;
        }));
    // Claimed last: a caller that finds the name also finds the object behind it.
    ASSERT_TRUE(server_->OwnName("org.freedesktop.Notifications"));
  }

  std::shared_ptr<Notifications> Make() {
    NotificationsOptions o;
    o.notifier = NewDBusNotifier({.bus_address = bus_->Address()});
    // The folder does not exist, so writing the icon file fails and toasts go out with an empty
    // icon path.
    o.data_folder = [] { return Result<std::string>(std::string("/nonexistent-qv-folder")); };
    return std::make_shared<Notifications>(std::move(o));
  }

  std::vector<Received> ReceivedSoFar() {
    std::lock_guard lock(mu_);
    return received_;
  }

  void Emit(const char* signal, GVariant* params) {
    ASSERT_TRUE(server_->EmitSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", signal,
                                    params));
  }

  std::unique_ptr<DBusSession> bus_;
  std::unique_ptr<BusPeer> server_;
  std::mutex mu_;
  std::vector<Received> received_;
};

TEST_F(DBusNotifierTest, EachKindReachesTheServerWithItsTextsAndActions) {
  StartServer();
  auto n = Make();
  auto app = std::make_shared<App>();
  const char* kinds[] = {kMicActivation,     kMicDeactivation,   kUpdateAvailable,  kUpdateReady,
                         kSuspendDetected,   kInactivityWarning, kInactivityStopped, "other"};
  // A successful Push means the server has answered, so the toasts are recorded in the order of
  // `kinds` and can be counted without waiting.
  for (const char* kind : kinds) ASSERT_TRUE(n->Push(app, kind)) << kind;
  auto got = ReceivedSoFar();
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < got.size(); ++i) {
    // Both sides come from BuildToast, so the loop checks the transport only; the literal texts
    // after it pin one kind, index 5, the inactivity warning.
    Toast want = BuildToast(kinds[i], common::RecorderSettings{});
    EXPECT_EQ(got[i].app_name, "Quorvane");
    EXPECT_EQ(got[i].summary, want.title) << kinds[i];
    EXPECT_EQ(got[i].body, want.body) << kinds[i];
    std::vector<std::string> actions;
    for (const auto& b : want.buttons) {
      actions.push_back(b.action);
      actions.push_back(b.label);
    }
    EXPECT_EQ(got[i].actions, actions) << kinds[i];
    EXPECT_EQ(got[i].desktop_entry, "quorvane");
    EXPECT_TRUE(got[i].suppress_sound);
  }
  EXPECT_THAT(got[5].actions, ElementsAre("stop_inactivity", "Завершить", "continue_recording", "Продолжить"));
  EXPECT_EQ(got[5].body, "Уже 5 минут нет голосовой активности. Завершить запись?");
}

TEST_F(DBusNotifierTest, ButtonPressesOfOurNotificationsAreCarriedOut) {
  testing::LogCapture log;
  StartServer();
  auto n = Make();
  auto app = std::make_shared<App>();
  // Becomes the tag of both toasts below and is still the running id at the press, so the stop is
  // let through.
  app->recording_id = 99;
  ASSERT_TRUE(n->Push(app, kInactivityWarning));  // id 41
  ASSERT_TRUE(n->Push(app, kMicActivation));      // id 42

  // Id 7 was never given out, so the press is dropped; otherwise a second "stop" would be
  // recorded.
  Emit("ActionInvoked", g_variant_new("(us)", 7u, "stop_inactivity"));  // another program's
  Emit("ActionInvoked", g_variant_new("(us)", 42u, "start_recording"));
  Emit("ActionInvoked", g_variant_new("(us)", 41u, "stop_inactivity"));
  ASSERT_TRUE(Eventually([&] { return app->Calls().size() == 2; }));
  EXPECT_THAT(app->Calls(), ElementsAre("start", "stop"));

  // Closed notifications are forgotten; a click on the body is no action.
  Emit("NotificationClosed", g_variant_new("(uu)", 41u, 2u));
  // Two presses that must add no call: the first finds its id gone, the second arrives with an
  // empty action word.
  Emit("ActionInvoked", g_variant_new("(us)", 41u, "stop_inactivity"));
  Emit("ActionInvoked", g_variant_new("(us)", 42u, "default"));
  // The line comes from the last signal sent, so once it is logged the press before it has been
  // handled too and the count is final.
  ASSERT_TRUE(log.WaitFor("[Notification] Unknown action: "));
  EXPECT_EQ(app->Calls().size(), 2u);
}

// The bus works but nobody owns the server's name, so the failure comes from the Notify call and
// not from connecting, as the prefix shows.
TEST_F(DBusNotifierTest, WithoutAServerTheCallerGetsTheError) {
  auto n = Make();
  auto st = n->Push(std::make_shared<App>(), kMicActivation);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("failed to show notification: "));
  auto state = ReadNotificationServerState({.bus_address = bus_->Address()});
  EXPECT_FALSE(state.present);
  EXPECT_FALSE(state.error.empty());

  // Here the connection itself fails, as the socket path does not exist.
  auto no_bus = ReadNotificationServerState({.bus_address = "unix:path=/nonexistent/qv-bus"});
  EXPECT_FALSE(no_bus.present);
}

TEST_F(DBusNotifierTest, ServerStateTellsPresenceAndDoNotDisturb) {
  StartServer(true);
  auto state = ReadNotificationServerState({.bus_address = bus_->Address()});
  EXPECT_TRUE(state.present);
  EXPECT_EQ(state.inhibited, std::optional<bool>(true));
}

// The property cannot be read, and that must stay distinct from an answer of false.
TEST_F(DBusNotifierTest, ServerWithoutDoNotDisturbLeavesItUnknown) {
  StartServer();
  auto state = ReadNotificationServerState({.bus_address = bus_->Address()});
  EXPECT_TRUE(state.present);
  EXPECT_FALSE(state.inhibited.has_value());
}

}  // namespace
}  // namespace qv::app::notification
