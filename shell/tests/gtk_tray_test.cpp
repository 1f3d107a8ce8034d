// The desktop tray and notifications over a private session bus: this test plays the tray host
// (a StatusNotifierWatcher that then reads and clicks the menu, as a panel would) and the
// notification server, on a thread and main context of their own.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/desktop_tray.hpp"

namespace drovelith::shell::gtk {
namespace {

// GDBus takes its type checking from this XML: calls to methods it does not declare never reach
// method_call, which therefore needs to tell only two methods apart. The order of the interfaces
// matters, because serve() picks them by index: interfaces[0] is the watcher and interfaces[1] the
// notification server.
constexpr char kServicesXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Opens a separate connection to the session bus instead of the shared one from g_bus_get_sync, so
// the services and the panel each have a unique bus name of their own. The caller owns the result
// and must close and unref it.
GDBusConnection* private_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The message bus flag makes GLib do the initial Hello exchange, without which the bus would
  // assign no unique name and route no calls.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

// The watcher and the notification server, served on their own thread.
class DesktopServices {
 public:
  // Starts the thread in the body, not in an initializer: thread_ is declared before the mutex and
  // condition variable that serve() uses. It returns once both names are owned or something has
  // failed, so callers check ready() first.
  DesktopServices() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return names_owned_ == 2 || failed_; });
  }
  // Reading loop_ without the lock relies on the constructor's wait, which ends only after serve()
  // has set it. The join keeps this object alive until the last callback that holds its pointer
  // has run.
  ~DesktopServices() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // The first registration's service name, or "" while there is none.
  std::string registered_item() {
    std::lock_guard lock(mu_);
    return items_.empty() ? std::string() : items_.front();
  }
  // Returns a copy made under the lock, since the service thread may still be appending.
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return !failed_;
  }

 private:
  // Runs the whole life of the service thread: context, connection, objects, names, loop, then
  // teardown in reverse. GDBus delivers callbacks to the context that is thread-default at
  // registration, so the push must come before the objects are registered and the names claimed.
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = private_connection();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServicesXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&DesktopServices::method_call, nullptr, nullptr, {}};
    bool ok = bus && info;
    if (ok) {
      // Both objects are exported before any name is requested, so a client that sees a name
      // appear finds its object already there.
      ok = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr) &&
           g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[1], &vtable, this,
                                             nullptr, nullptr);
    }
    // Zero is never a valid owner id, so entries left at 0 mark names that were not requested and
    // are skipped at teardown.
    guint names[2] = {0, 0};
    if (ok) {
      int i = 0;
      for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
        // With no flags set, a name that someone else already holds is reported through lost(),
        // which ends the constructor's wait as a failure.
        names[i++] = g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, &DesktopServices::owned,
                                                  &DesktopServices::lost, this, nullptr);
      }
    } else {
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
    }
    g_main_loop_run(loop_);
    for (guint n : names) {
      if (n) g_bus_unown_name(n);
    }
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // Runs once per acquired name on the service thread; the second call brings the count to 2 and
  // releases the constructor.
  static void owned(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<DesktopServices*>(self_ptr);
    std::lock_guard lock(self->mu_);
    ++self->names_owned_;
    self->cv_.notify_all();
  }
  // Called both when a name cannot be acquired and when it is lost later. The failure is sticky:
  // nothing resets failed_.
  static void lost(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<DesktopServices*>(self_ptr);
    std::lock_guard lock(self->mu_);
    self->failed_ = true;
    self->cv_.notify_all();
  }
  // Serves both objects on the service thread, recording the arguments under the lock before
  // replying. A client that has its reply can therefore already read the record from another
  // thread.
  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* call, gpointer self_ptr) {
    auto* self = static_cast<DesktopServices*>(self_ptr);
    std::lock_guard lock(self->mu_);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      // The & in the format borrows the string from params, so it is copied into items_ before the
      // call ends.
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // A bus name or an object path on the sender's connection, as the watcher protocol allows.
      self->items_.push_back(service[0] == '/' ? std::string(sender) : std::string(service));
      g_dbus_method_invocation_return_value(call, nullptr);
      // The item is stored before the wakeup, so the test thread finds it when it checks again. A
      // wakeup that arrives before that thread blocks is not lost: its next iteration returns at
      // once.
      g_main_context_wakeup(g_main_context_default());  // the test thread waits there
    } else {
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr, nullptr);
      self->notifications_.emplace_back(summary, body);
      // The declared out argument is a u, so the reply must be a one-element tuple of that type.
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts up to 2, one for each requested name, and is not lowered when a name is lost.
  int names_owned_ = 0;
  bool failed_ = false;
  std::vector<std::string> items_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

// Calls a method of the tray (which answers on the default main context, this thread's) and
// iterates that context until the answer comes.
GVariant* call_tray(GDBusConnection* bus, const std::string& service, const char* path, const char* interface,
                    const char* method, GVariant* params) {
  // Lives on the stack of call_tray, which is valid because the function does not return before
  // the callback has set done. A failed or timed-out call (10 seconds) also sets it, leaving
  // answer null, so the loop ends either way and callers must test for null.
  struct Pending {
    GVariant* answer = nullptr;
    bool done = false;
  } pending;
  g_dbus_connection_call(
      bus, service.c_str(), path, interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* pending = static_cast<Pending*>(p);
        pending->answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        pending->done = true;
      },
      &pending);
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  return pending.answer;
}

TEST(DesktopTray, ThePanelSeesTheIconAndMenuAndItsClicksComeBack) {
  DesktopServices services;
  ASSERT_TRUE(services.ready());
  TraySpec spec;
  spec.tooltip = "Drovelith AI";
  spec.menu = {{"show_floatingball", "显示悬浮球"}, {"open_settings", "设置"}, {"quit", "退出应用"}};
  spec.icon_rgba.assign(16 * 16 * 4, 0);
  spec.icon_rgba[0] = 0x11, spec.icon_rgba[1] = 0x22, spec.icon_rgba[2] = 0x33, spec.icon_rgba[3] = 0xFF;
  // Declared before the tray, so it outlives the callbacks that capture it by reference.
  std::vector<std::string> events;
  auto tray = make_desktop_tray();
  ASSERT_TRUE(tray->create(
      spec, [&](TrayClick c) { events.push_back(c == TrayClick::LeftUp ? "left-up" : "other"); },
      [&](std::string_view id) { events.push_back("menu " + std::string(id)); }));
  EXPECT_FALSE(tray->create(spec, nullptr, nullptr));  // one tray per facility

  // The registration is sent from this thread's context: run it until the watcher has it (or a
  // watchdog gives up).
  bool gave_up = false;
  // Without this timer a registration that never comes would leave the blocking iteration below
  // waiting forever.
  const guint watchdog = g_timeout_add_seconds(
      20, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &gave_up);
  std::string item;
  while ((item = services.registered_item()).empty() && !gave_up) g_main_context_iteration(nullptr, TRUE);
  // A timer that has fired has already removed itself, so its id may be removed only if it has
  // not.
  if (!gave_up) g_source_remove(watchdog);
  ASSERT_FALSE(item.empty());

  GDBusConnection* panel = private_connection();
  ASSERT_NE(panel, nullptr);
  // Unpacks the variant that Get wraps its value in, and returns a reference the caller must
  // unref, or null if the call failed.
  auto property = [&](const char* interface, const char* name) {
    GVariant* answer = call_tray(panel, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", interface, name));
    GVariant* value = nullptr;
    if (answer) {
      g_variant_get(answer, "(v)", &value);
      g_variant_unref(answer);
    }
    return value;
  };
  GVariant* menu = property("org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
  g_variant_unref(menu);
  GVariant* tooltip = property("org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* tooltip_title = nullptr;
  // The title is borrowed from tooltip, so it has to be compared before the unref.
  g_variant_get(tooltip, "(&sa(iiay)&ss)", nullptr, nullptr, &tooltip_title, nullptr);
  EXPECT_STREQ(tooltip_title, "Drovelith AI");
  g_variant_unref(tooltip);
  GVariant* pixmaps = property("org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  GVariant* first = g_variant_get_child_value(pixmaps, 0);
  gint w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get(first, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  ASSERT_EQ(n, 16u * 16u * 4u);
  // The pixel was given as R, G, B, A = 11 22 33 FF and must arrive with alpha first, as FF 11 22
  // 33.
  EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + 4), (std::vector<std::uint8_t>{0xFF, 0x11, 0x22, 0x33}));
  g_variant_unref(bytes);
  g_variant_unref(first);
  g_variant_unref(pixmaps);

  // The menu's layout: three entries in order with their labels.
  GVariant* layout = call_tray(panel, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is boxed in a variant of its own, so box, content and property dictionary are
    // three references to release. The label is borrowed from the dictionary and copied into
    // entries first.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    entries.emplace_back(id, label ? label : "");
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  // Ids follow the order of spec.menu and start at 1, as 0 is the root.
  EXPECT_EQ(entries, (std::vector<std::pair<int, std::string>>{{1, "显示悬浮球"}, {2, "设置"}, {3, "退出应用"}}));

  // Clicks: the icon's activation, then the entries; a hover event and an unknown id do nothing.
  auto event = [&](int id, const char* what) {
    GVariant* answer = call_tray(panel, item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u));
    if (answer) g_variant_unref(answer);
  };
  GVariant* activated = call_tray(panel, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 10, 10));
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  event(2, "clicked");
  event(3, "hovered");
  event(9, "clicked");
  event(3, "clicked");
  // Activate gives "left-up" and id 2 gives "menu open_settings". The hover on 3 and the click on
  // 9, beyond the last id, add nothing; the final click on 3 gives "menu quit".
  EXPECT_EQ(events, (std::vector<std::string>{"left-up", "menu open_settings", "menu quit"}));
  g_dbus_connection_close_sync(panel, nullptr, nullptr);
  g_object_unref(panel);

  // The notification reaches the server with its title and body.
  auto notifier = make_desktop_notifier({.auto_start = false});
  // The server replies from its own thread, so it can answer even while this thread is blocked in
  // notify.
  ASSERT_TRUE(notifier->notify("Drovelith", "悬浮球已隐藏，点击系统托盘图标可重新显示"));
  EXPECT_EQ(services.notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Drovelith", "悬浮球已隐藏，点击系统托盘图标可重新显示"}}));
}

// Creates no DesktopServices, so it needs a session bus on which nothing else owns the
// notification name. Only a fragment of the error text is compared, leaving the rest free to vary.
TEST(DesktopNotifier, FailsWhenNoServerIsThere) {
  auto notifier = make_desktop_notifier({.auto_start = false});
  auto shown = notifier->notify("t", "b");
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("cannot show the notification"), std::string::npos) << shown.error();
}

}  // namespace
}  // namespace drovelith::shell::gtk
