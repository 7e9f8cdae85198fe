/*
 * Checks the tray from two sides. The pixmap tests feed generated PNG and icon bytes straight to
 * PixmapsFromIconFile. The tray tests start a bus for each test and play the desktop's part on it:
 * one connection owns the watcher name and records who registers, another queries and clicks the
 * item as a panel would. Changes go in through SysTray and are read back over D-Bus, so most tests
 * first wait for a registration before they call the item by its service name.
 */
#include "common/system/systray/systray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/dbus_session/bus_peer.h"
#include "testing/dbus_session/dbus_session.h"
#include "testing/log_capture/log_capture.h"

namespace qv::common::system::systray {
namespace {

using ::testing::ElementsAre;
using qv::testing::BusPeer;
using qv::testing::DBusSession;
using qv::testing::Eventually;

// The introspection data under which the test's watcher is exported. Registration carries a single
// string, which the tests compare with the tray's ServiceName.
constexpr char kWatcherXml[] = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// Builds a one-colour PNG in memory; rgba is 0xRRGGBBAA, so 0xff0000ff is opaque red. A single
// colour survives scaling, which lets a test identify the source image from one pixel of the
// result.
std::vector<uint8_t> SolidPng(int size, uint32_t rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize length = 0;
  // The buffer is allocated by GLib, so it is copied into the vector and released with g_free.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr));
  std::vector<uint8_t> out(buffer, buffer + length);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// An icon file whose entries are PNG images, with the given width bytes.
std::vector<uint8_t> IcoFile(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& entries) {
  // A 6-byte header and 16 bytes for each directory entry come first; the images are appended
  // behind them. The vector is zero-filled, so only the non-zero fields are written below.
  std::vector<uint8_t> out(6 + 16 * entries.size());
  out[2] = 1;
  out[4] = static_cast<uint8_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // This pointer is taken anew in each round because the insert at the end of the loop may move
    // the vector's storage.
    uint8_t* e = out.data() + 6 + 16 * i;
    e[0] = entries[i].first;
    e[1] = entries[i].first;
    e[4] = 1;
    e[6] = 32;
    uint32_t size = static_cast<uint32_t>(entries[i].second.size());
    // The image will start at the current end of the file, so the offset must be read before the
    // insert. With two entries the first image starts at 6 + 32 = 38.
    uint32_t offset = static_cast<uint32_t>(out.size());
    for (int b = 0; b < 4; ++b) {
      // Size and offset are stored low byte first: a size of 0x0123 becomes 23 01 00 00.
      e[8 + b] = static_cast<uint8_t>(size >> (8 * b));
      e[12 + b] = static_cast<uint8_t>(offset >> (8 * b));
    }
    out.insert(out.end(), entries[i].second.begin(), entries[i].second.end());
  }
  return out;
}

// The first pixel of a pixmap as 0xRRGGBBAA.
uint32_t FirstPixel(const Pixmap& p) {
  // The inner cast to uint8_t matters where char is signed: 0xff would otherwise widen to
  // 0xffffffff and spill into the other channels.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p.argb[i])); };
  return (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(0);
}

// Each image is really 8 x 8 whatever width its entry declares, so the choice can only rest on the
// width byte, and the 16 x 16 result shows that the chosen image is scaled. Colours tell the
// entries apart. In the tie cases 20 and 12 are both 4 away from 16, and both orders are tried so
// that neither the larger nor the smaller width wins by itself. A width of 0 counts as 256, 240
// away, and loses to 40, which is 24 away.
TEST(PixmapsTest, IconFileGivesTheEntryNearestTo16) {
  constexpr uint32_t kRed = 0xff0000ff, kGreen = 0x00ff00ff, kBlue = 0x0000ffff;
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> entries;
    uint32_t colour;
  };
  std::vector<Case> cases = {
      {"six sizes", {{0, SolidPng(8, kRed)}, {128, SolidPng(8, kRed)}, {64, SolidPng(8, kRed)},
                     {48, SolidPng(8, kRed)}, {16, SolidPng(8, kGreen)}, {32, SolidPng(8, kRed)}}, kGreen},
      {"tie keeps the earlier", {{20, SolidPng(8, kBlue)}, {12, SolidPng(8, kRed)}}, kBlue},
      {"tie keeps the earlier, reversed", {{12, SolidPng(8, kRed)}, {20, SolidPng(8, kBlue)}}, kRed},
      {"width 0 is 256", {{0, SolidPng(8, kRed)}, {40, SolidPng(8, kGreen)}}, kGreen},
  };
  for (const auto& c : cases) {
    auto data = IcoFile(c.entries);
    auto pixmaps = PixmapsFromIconFile(data);
    ASSERT_TRUE(pixmaps) << c.name << ": " << pixmaps.error().Message();
    ASSERT_EQ(pixmaps->size(), 1u) << c.name;
    EXPECT_EQ((*pixmaps)[0].width, 16) << c.name;
    EXPECT_EQ((*pixmaps)[0].height, 16) << c.name;
    EXPECT_EQ((*pixmaps)[0].argb.size(), 16u * 16 * 4) << c.name;
    EXPECT_EQ(FirstPixel((*pixmaps)[0]), c.colour) << c.name;
  }
}

// The four channels of 0x11223344 all differ, so a swapped byte order would show: ARGB gives 44 11
// 22 33. The source is 256 pixels wide, which adds its own size after the five fixed ones.
TEST(PixmapsTest, PngGivesTheUsualTraySizesInArgbOrder) {
  auto pixmaps = PixmapsFromIconFile(SolidPng(256, 0x11223344));
  ASSERT_TRUE(pixmaps) << pixmaps.error().Message();
  std::vector<int> sizes;
  for (const auto& p : *pixmaps) sizes.push_back(p.width);
  EXPECT_THAT(sizes, ElementsAre(16, 22, 24, 32, 48, 256));
  const Pixmap& p = (*pixmaps)[0];
  EXPECT_EQ(static_cast<uint8_t>(p.argb[0]), 0x44);  // alpha first
  EXPECT_EQ(static_cast<uint8_t>(p.argb[1]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>(p.argb[3]), 0x33);
}

// Each input fails one step later than the one before it: no bytes, less than a 6-byte header, a
// type field other than 1, a count of 0, a directory that breaks off, and an image that breaks
// off.
TEST(PixmapsTest, BadDataIsRefusedWithItsCause) {
  auto png = SolidPng(8, 0);
  std::vector<uint8_t> out_of_bounds = IcoFile({{16, png}});
  // Cutting 10 bytes off the end leaves the directory whole, but its offset plus size now points
  // past the end of the data.
  out_of_bounds.resize(out_of_bounds.size() - 10);
  // The header promises two entries, yet only 2 of the 16 bytes of the first one follow.
  std::vector<uint8_t> truncated_directory = {0, 0, 1, 0, 2, 0, 16, 0};
  struct Case {
    std::vector<uint8_t> data;
    std::string error;
  } cases[] = {
      {{}, "icon data is empty"},
      {{0, 0, 1, 0}, "icon data too small"},
      {{0, 0, 2, 0, 1, 0}, "not an icon file"},
      {{0, 0, 1, 0, 0, 0}, "no icons in file"},
      {truncated_directory, "no suitable icon found"},
      {out_of_bounds, "icon data out of bounds"},
  };
  for (const auto& c : cases) {
    auto r = PixmapsFromIconFile(c.data);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// A private bus with a tray host: a watcher that records registrations, and
// a connection that reads the item and its menu as a panel would.
class SysTrayTest : public ::testing::Test {
 protected:
  // The bus is kept out of the environment, so trays reach it only through the address given in
  // their options. The host subscribes here, before a test can create a tray, so that no layout
  // signal is missed.
  void SetUp() override {
    auto bus = DBusSession::Start({.set_environment = false});
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    auto host = BusPeer::Connect(bus_->Address());
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    host_->Subscribe("com.canonical.dbusmenu", "LayoutUpdated",
                     [this](const std::string&, GVariant*) { ++layout_signals_; });
  }

  // Puts a new watcher connection on the bus; calling it again after watcher_ is reset imitates a
  // restarted panel. Registrations add up in registered_ across watchers.
  void StartWatcher() {
    auto watcher = BusPeer::Connect(bus_->Address());
    ASSERT_TRUE(watcher) << watcher.error().Message();
    watcher_ = std::move(*watcher);
    // The object is exported before the name is taken: a tray may register as soon as the name
    // appears, and the object must be there to answer.
    ASSERT_TRUE(watcher_->Export("/StatusNotifierWatcher", kWatcherXml,
                                 [this](const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
                                   if (method == "RegisterStatusNotifierItem") {
                                     const gchar* service = nullptr;
                                     // The string is borrowed from params; push_back copies it
                                     // into a std::string that outlives the call.
                                     g_variant_get(params, "(&s)", &service);
                                     std::lock_guard lock(mu_);
                                     registered_.push_back(service);
                                   }
                                   g_dbus_method_invocation_return_value(inv, nullptr);
                                 }));
    ASSERT_TRUE(watcher_->OwnName("org.kde.StatusNotifierWatcher"));
  }

  std::shared_ptr<SysTray> NewTray() { return SysTray::NewSysTray({.bus_address = bus_->Address()}); }

  // Returns a copy made under the lock, since the watcher's handler appends to the list while a
  // test polls it.
  std::vector<std::string> Registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }

  // Calls as the panel would. A failed call marks the test as failed and returns null; otherwise
  // the caller must unref the reply. EXPECT is used because ASSERT cannot return from a function
  // that yields a value.
  GVariant* Call(const std::string& service, const char* path, const char* interface, const char* method,
                 GVariant* params) {
    auto reply = host_->Call(service, path, interface, method, params);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : nullptr;
  }

  GVariant* Property(const std::string& service, const char* path, const char* interface, const char* name) {
    GVariant* reply = Call(service, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Unpacking "v" gives a reference of its own, so the value stays valid after the reply is
    // released. The caller must unref it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  struct Layout {
    uint32_t revision = 0;
    std::vector<int32_t> ids;
    std::vector<std::string> labels;  // "-" for a separator, "[x] " before a checked label
  };

  // Reads the menu as a panel does and flattens its top level into ids and labels. A failed call
  // gives an empty Layout with revision 0.
  Layout GetLayout(const std::string& service) {
    Layout out;
    GVariant* reply = Call(service, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return out;
    GVariant* children = nullptr;
    g_variant_get(reply, "(u(ia{sv}@av))", &out.revision, nullptr, nullptr, &children);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child arrives wrapped in a variant, so it is unboxed before its id and properties can
      // be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
      out.ids.push_back(id);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      gint32 toggle = 0;
      if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") {
        out.labels.push_back("-");
      } else {
        // The label points into props and is copied into the vector before props is released. An
        // entry without a label shows up as "?", which no test expects.
        g_variant_lookup(props, "label", "&s", &label);
        bool checked = g_variant_lookup(props, "toggle-state", "i", &toggle) && toggle == 1;
        out.labels.push_back(std::string(checked ? "[x] " : "") + (label ? label : "?"));
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(reply);
    return out;
  }

  // Asks the bus itself rather than the tray, so it gives an answer after the tray has gone. A
  // failed call marks the test as failed and returns false.
  bool HasOwner(const std::string& name) {
    GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name.c_str()));
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has;
  }

  // Members are destroyed in reverse order, so both peers disconnect before the bus they use ends.
  std::unique_ptr<DBusSession> bus_;
  std::unique_ptr<BusPeer> host_;
  std::unique_ptr<BusPeer> watcher_;
  std::atomic<int> layout_signals_{0};
  std::mutex mu_;
  std::vector<std::string> registered_;
};

TEST_F(SysTrayTest, RegistersWithTheWatcherAndOffersItsIconTooltipAndMenu) {
  StartWatcher();
  auto tray = NewTray();
  ASSERT_TRUE(tray->SetIcon(SolidPng(64, 0x2d5bd7ff)));
  tray->SetTooltip("Quorvane Application");
  EXPECT_EQ(tray->AddMenuItem("Включить запись", nullptr), 1000u);
  EXPECT_EQ(tray->AddMenuItem("Показать панель", nullptr), 1001u);
  tray->AddSeparator();
  // The separator used up id 1002, so this entry gets 1003.
  EXPECT_EQ(tray->AddMenuItem("Выход", nullptr), 1003u);

  // The tray connects on its own thread, so the test must wait; the entries above may have been
  // added before or after that.
  ASSERT_TRUE(Eventually([&] { return !Registered().empty(); }));
  EXPECT_THAT(Registered(), ElementsAre(tray->ServiceName()));
  const std::string service = tray->ServiceName();

  Layout layout = GetLayout(service);
  EXPECT_THAT(layout.ids, ElementsAre(1000, 1001, 1002, 1003));
  EXPECT_THAT(layout.labels, ElementsAre("Включить запись", "Показать панель", "-", "Выход"));

  GVariant* menu = Property(service, kItemPath, "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), kMenuPath);
  g_variant_unref(menu);

  GVariant* tooltip = Property(service, kItemPath, "org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  // The title is borrowed from the tooltip variant and has to be compared before the unref.
  g_variant_get(tooltip, "(sa(iiay)&ss)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "Quorvane Application");
  g_variant_unref(tooltip);

  GVariant* icon = Property(service, kItemPath, "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(icon, nullptr);
  ASSERT_GE(g_variant_n_children(icon), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(icon, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  // 16 x 16 pixels at 4 bytes each, 1024 in all.
  EXPECT_EQ(g_variant_n_children(bytes), 16u * 16 * 4);
  g_variant_unref(bytes);
  g_variant_unref(icon);

  // A bad icon is refused and the old one stays.
  auto bad = tray->SetIcon(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to create icon: not an icon file");
  icon = Property(service, kItemPath, "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(g_variant_n_children(icon), 6u);  // 64 px: the five tray sizes and its own
  g_variant_unref(icon);
}

TEST_F(SysTrayTest, MenuChangesReachTheHost) {
  StartWatcher();
  auto tray = NewTray();
  uint32_t record = tray->AddMenuItem("Включить запись", nullptr);
  uint32_t panel = tray->AddMenuItem("Показать панель", nullptr);
  ASSERT_TRUE(Eventually([&] { return !Registered().empty(); }));
  const std::string service = tray->ServiceName();
  Layout before = GetLayout(service);
  int signals_before = layout_signals_.load();

  tray->UpdateMenuItem(record, "Остановить запись");
  tray->SetMenuItemChecked(panel, true);
  // The changes are visible to the next query without waiting, while the signal that announces
  // them is polled for below.
  Layout after = GetLayout(service);
  EXPECT_GT(after.revision, before.revision);
  EXPECT_THAT(after.labels, ElementsAre("Остановить запись", "[x] Показать панель"));
  EXPECT_TRUE(Eventually([&] { return layout_signals_.load() > signals_before; }));

  // Unknown ids change nothing.
  tray->UpdateMenuItem(4242, "x");
  tray->SetMenuItemChecked(4242, true);
  // An equal revision shows that an unknown id does not even count as a change.
  EXPECT_EQ(GetLayout(service).revision, after.revision);

  // An empty label makes a separator; underscores survive the mnemonic rule.
  tray->UpdateMenuItem(record, "");
  // A single underscore marks a mnemonic in a menu label, so the tray has to send "a_b" as "a__b"
  // for the host to show one underscore.
  tray->UpdateMenuItem(panel, "a_b");
  tray->SetMenuItemChecked(panel, false);
  EXPECT_THAT(GetLayout(service).labels, ElementsAre("-", "a__b"));
}

TEST_F(SysTrayTest, ClicksRunTheirCallbacksOnTasksOfTheirOwn) {
  StartWatcher();
  auto tray = NewTray();
  std::atomic<int> left{0}, record{0}, other{0};
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> on_test_thread{false};
  // Declared before the callback that captures it by reference; it gets its value when AddMenuItem
  // returns, well before the first click is sent.
  uint32_t record_id = 0;
  tray->OnLeftClick([&] {
    if (std::this_thread::get_id() == test_thread) on_test_thread = true;
    ++left;
  });
  record_id = tray->AddMenuItem("Включить запись", [&] {
    // A callback may call back into the tray.
    tray->UpdateMenuItem(record_id, "Остановить запись");
    ++record;
  });
  tray->AddMenuItem("Выход", [&] { ++other; });
  ASSERT_TRUE(Eventually([&] { return !Registered().empty(); }));
  const std::string service = tray->ServiceName();

  for (int i = 0; i < 2; ++i) {
    // Sent twice, which is why left must reach 2.
    g_variant_unref(Call(service, kItemPath, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5)));
  }
  g_variant_unref(Call(service, kMenuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", static_cast<gint32>(record_id), "clicked",
                                     g_variant_new_int32(0), 0u)));
  // Hovering is not a click; an unknown entry is reported by EventGroup.
  g_variant_unref(Call(service, kMenuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 1001, "hovered", g_variant_new_int32(0), 0u)));
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // The expected count of 1 for entry 1001 comes from this click alone; the hover above must add
  // nothing. Id 77 belongs to no entry and must come back in the reply.
  g_variant_builder_add(&events, "(isvu)", 1001, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 77, "clicked", g_variant_new_int32(0), 0u);
  GVariant* reply = Call(service, kMenuPath, "com.canonical.dbusmenu", "EventGroup", g_variant_new("(@a(isvu))",
                                                                                                   g_variant_builder_end(&events)));
  ASSERT_NE(reply, nullptr);
  GVariant* errors = g_variant_get_child_value(reply, 0);
  ASSERT_EQ(g_variant_n_children(errors), 1u);
  gint32 bad = 0;
  g_variant_get_child(errors, 0, "i", &bad);
  EXPECT_EQ(bad, 77);
  g_variant_unref(errors);
  g_variant_unref(reply);

  EXPECT_TRUE(Eventually([&] { return left == 2 && record == 1 && other == 1; }));
  EXPECT_FALSE(on_test_thread);
  EXPECT_TRUE(Eventually([&] { return GetLayout(service).labels.front() == "Остановить запись"; }));
  // The tray was declared before the counters, so at scope end it would outlive them while
  // callbacks still refer to them. Resetting it here ends the callbacks first.
  tray.reset();  // waits for the callbacks
  EXPECT_EQ(left, 2);
}

// Follows the tray through three states: no watcher, a first watcher, and a replacement. Each
// watcher brings one registration, so the list grows to 1 and then 2, while the missing watcher is
// logged once even though it goes missing twice.
TEST_F(SysTrayTest, WithoutAWatcherItLogsOnceAndRegistersWhenOneAppears) {
  qv::testing::LogCapture log;
  auto tray = NewTray();
  tray->AddMenuItem("Выход", nullptr);
  ASSERT_TRUE(log.WaitFor("no StatusNotifierWatcher on the session bus"));
  // The item itself answers while nobody shows it.
  EXPECT_THAT(GetLayout(tray->ServiceName()).labels, ElementsAre("Выход"));

  StartWatcher();
  ASSERT_TRUE(Eventually([&] { return Registered().size() == 1; }));
  // The watcher restarts (a panel restarted): the item registers again.
  watcher_.reset();
  StartWatcher();
  ASSERT_TRUE(Eventually([&] { return Registered().size() == 2; }));
  EXPECT_EQ(log.Count("no StatusNotifierWatcher"), 1);
  EXPECT_TRUE(log.Contains("[TRAY] Tray icon registered with the notification area"));
}

TEST_F(SysTrayTest, QuitRemovesTheItemBeforeReturningAndIsIdempotent) {
  StartWatcher();
  auto tray = NewTray();
  tray->AddMenuItem("Выход", nullptr);
  ASSERT_TRUE(Eventually([&] { return !Registered().empty(); }));
  ASSERT_TRUE(HasOwner(tray->ServiceName()));
  tray->Quit();
  // Checked without polling: the name has to be gone by the time Quit returns.
  EXPECT_FALSE(HasOwner(tray->ServiceName()));
  tray->Quit();
  // Still usable; nothing reaches the screen.
  EXPECT_EQ(tray->AddMenuItem("x", nullptr), 1001u);
  tray->UpdateMenuItem(1000, "y");
}

// Quits without waiting for a registration, so the thread may still be connecting when it is told
// to end.
TEST_F(SysTrayTest, QuitRightAfterCreationEndsTheThread) {
  auto tray = NewTray();
  tray->Quit();
  EXPECT_FALSE(HasOwner(tray->ServiceName()));
}

// Needs no fixture, as the address names a socket that does not exist. Ids are still handed out,
// and Quit must return although no connection was made.
TEST(SysTrayNoBusTest, NoSessionBusLeavesAWorkingObject) {
  qv::testing::LogCapture log;
  auto tray = SysTray::NewSysTray({.bus_address = "unix:path=/nonexistent/qv-bus"});
  EXPECT_EQ(tray->AddMenuItem("Выход", nullptr), 1000u);
  ASSERT_TRUE(log.WaitFor("Failed to connect to the session bus"));
  tray->Quit();
}

// New takes its bus from the environment, so the variable must be set before the first call in the
// process. One registration from two calls shows that no second tray was started.
TEST_F(SysTrayTest, NewReturnsOneTrayPerProcess) {
  StartWatcher();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
  auto a = SysTray::New();
  auto b = SysTray::New();
  EXPECT_EQ(a, b);
  ASSERT_TRUE(Eventually([&] { return Registered().size() == 1; }));
  // The process-wide tray is ended here, before the fixture takes down the bus it is connected to.
  a->Quit();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace qv::common::system::systray
