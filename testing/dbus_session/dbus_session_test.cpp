/*
 * Checks that two peers can exchange a call over the private bus, and that the environment
 * variable gets its earlier value back afterwards. The bus lives in the inner block, so its
 * destructor has run by the time the last line reads the variable. The peers are declared after
 * the bus and so are destroyed before it.
 */
#include "testing/dbus_session/dbus_session.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/dbus_session/bus_peer.h"

namespace qv::testing {
namespace {

constexpr char kEchoXml[] = R"(<node><interface name="test.Echo">
  <method name="Echo"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
</interface></node>)";

TEST(DBusSessionTest, PeersTalkOnThePrivateBusUntilItIsDestroyed) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  {
    auto bus = DBusSession::Start();
    ASSERT_TRUE(bus) << bus.error().Message();
    EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), (*bus)->Address());

    auto server = BusPeer::Connect((*bus)->Address());
    ASSERT_TRUE(server) << server.error().Message();
    ASSERT_TRUE((*server)->OwnName("test.Echo"));
    ASSERT_TRUE((*server)->Export("/echo", kEchoXml, [](const std::string& method, GVariant* params,
                                                        GDBusMethodInvocation* invocation) {
      const gchar* text = nullptr;
      // The & makes text point into params, so it needs no free and is valid while params lives.
      g_variant_get(params, "(&s)", &text);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", (method + ":" + text).c_str()));
    }));
    // A second owner of the same name is refused.
    auto rival = BusPeer::Connect((*bus)->Address());
    ASSERT_TRUE(rival);
    EXPECT_FALSE((*rival)->OwnName("test.Echo"));

    auto reply = (*rival)->Call("test.Echo", "/echo", "test.Echo", "Echo", g_variant_new("(s)", "hi"));
    ASSERT_TRUE(reply) << reply.error().Message();
    const gchar* answer = nullptr;
    g_variant_get(*reply, "(&s)", &answer);
    EXPECT_STREQ(answer, "Echo:hi");
    // answer points into the reply, so the reference is dropped after the comparison.
    g_variant_unref(*reply);
  }
  EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent");
}

}  // namespace
}  // namespace qv::testing
