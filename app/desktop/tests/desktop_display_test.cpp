// The desktop side against the real desktop services on the private display and session bus of
// scripts/run-with-display.sh:
// - the program's tray, built as start-up builds it, on the desktop tray: a panel (this test, with
//   a stand-in StatusNotifierWatcher) clicks the show-ball entry over D-Bus and the ball comes back;
// - the sidebar's docking record on the X11 back end under a real window manager (openbox, started
//   by the test): the release at exit gives the docked strip back to the work area.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/desktop/appbar.hpp"
#include "app/desktop/ball_window.hpp"
#include "app/desktop/desktop_state.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/window.hpp"
#include "platform/appbar.hpp"
#include "shell/config.hpp"
#include "shell/gtk/desktop_tray.hpp"
#include "shell/sim/sim_backend.hpp"
#include "tests/support/run_coroutine.hpp"
#include "tests/support/x11_dock_fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace drovelith::app {
namespace {

using Logs = std::vector<std::string>;

// ---- the tray over D-Bus

constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

GDBusConnection* private_bus_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

// The panel's StatusNotifierWatcher, served on a thread and main context of its own; it only
// records who registered.
class StandInWatcher {
 public:
  StandInWatcher() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return owned_ || failed_; });
  }
  ~StandInWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return owned_ && !failed_;
  }
  // The first registered item's bus name, or "" while there is none.
  std::string item() {
    std::lock_guard lock(mu_);
    return item_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = private_bus_connection();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInWatcher::method_call, nullptr, nullptr, {}};
    guint name = 0;
    if (bus && info &&
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                          nullptr)) {
      name = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &StandInWatcher::owned, &StandInWatcher::lost, this, nullptr);
    } else {
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
    }
    g_main_loop_run(loop_);
    if (name) g_bus_unown_name(name);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  static void owned(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<StandInWatcher*>(self_ptr);
    std::lock_guard lock(self->mu_);
    self->owned_ = true;
    self->cv_.notify_all();
  }
  static void lost(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<StandInWatcher*>(self_ptr);
    std::lock_guard lock(self->mu_);
    self->failed_ = true;
    self->cv_.notify_all();
  }
  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                          GVariant* params, GDBusMethodInvocation* call, gpointer self_ptr) {
    auto* self = static_cast<StandInWatcher*>(self_ptr);
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    {
      std::lock_guard lock(self->mu_);
      // A bus name, or an object path on the sender's connection.
      if (self->item_.empty()) self->item_ = service[0] == '/' ? sender : service;
    }
    g_dbus_method_invocation_return_value(call, nullptr);
    g_main_context_wakeup(g_main_context_default());  // the test thread waits there
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false;
  bool failed_ = false;
  std::string item_;
};

// Calls a method of the tray, which answers on this thread's (the default) main context, and
// iterates that context until the answer is in. The tray's handlers run inside that iteration.
GVariant* call_tray(GDBusConnection* bus, const std::string& service, const char* path, const char* interface,
                    const char* method, GVariant* params) {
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

// The dbusmenu id of the top-level entry labelled `label`, or 0.
int menu_id_of(GDBusConnection* panel, const std::string& item, const std::string& label) {
  GVariant* layout = call_tray(panel, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!layout) return 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", nullptr, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  int found = 0;
  for (gsize i = 0; i < g_variant_n_children(children) && found == 0; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return found;
}

// The sim shell's windows with the desktop tray in place of the sim one, and a runtime of two
// threads; the test thread is the main thread and runs the default main context.
struct TrayRig {
  TrayRig() {
    shell::Plugins plugins = sims.plugins();
    plugins.tray = shell::gtk::make_desktop_tray();
    shell = std::make_unique<shell::Shell>(shell::build_app_context(assets), backend, std::move(plugins));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { runtime.run(); });
  }
  ~TrayRig() {
    work.reset();
    for (auto& t : threads) t.join();
  }
  bool flag() {
    boost::asio::io_context ctx;
    return testing::run_coroutine(ctx, read_floating_ball_hidden(hidden));
  }
  void set_flag(bool value) {
    boost::asio::io_context ctx;
    testing::run_coroutine(ctx, write_floating_ball_hidden(hidden, value));
  }
  Logs log_since(const char* label, std::size_t from) {
    auto all = backend.window(label)->log();
    return Logs(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }

  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::sim::SimPlugins sims;
  std::unique_ptr<shell::Shell> shell;
  SharedFloatingBallHidden hidden = make_floating_ball_hidden();
  UpdateLock update_lock{false};
  boost::asio::io_context runtime;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
};

TEST(AppTrayOverDbus, ThePanelsClickOnShowBallBringsTheBallBack) {
  StandInWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  TrayRig rig;
  const TrayLabels labels = tray_labels("en");
  ASSERT_TRUE(build_tray(TrayContext{*rig.shell, rig.hidden, rig.update_lock, rig.runtime.get_executor()}, labels));

  // The registration goes out from this thread's context: run it until the watcher has it, or a
  // watchdog gives up.
  bool gave_up = false;
  const guint watchdog = g_timeout_add_seconds(
      20, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &gave_up);
  std::string item;
  while ((item = watcher.item()).empty() && !gave_up) g_main_context_iteration(nullptr, TRUE);
  if (!gave_up) g_source_remove(watchdog);
  ASSERT_FALSE(item.empty()) << "the tray never registered";

  GDBusConnection* panel = private_bus_connection();
  ASSERT_NE(panel, nullptr);
  const int show_ball = menu_id_of(panel, item, labels.show_floatingball);
  EXPECT_EQ(show_ball, 1);  // the first of the program's entries

  // The user had put the ball away and has the sidebar up.
  rig.set_flag(true);
  ASSERT_TRUE(rig.backend.window(kBallLabel)->hide());
  ASSERT_TRUE(rig.backend.window(kSidebarLabel)->show());
  const std::size_t ball_from = rig.backend.window(kBallLabel)->log().size();
  const std::size_t sidebar_from = rig.backend.window(kSidebarLabel)->log().size();
  GVariant* answer = call_tray(panel, item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", show_ball, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(answer, nullptr);
  g_variant_unref(answer);
  EXPECT_EQ(rig.log_since(kSidebarLabel, sidebar_from), (Logs{"hide"}));
  EXPECT_EQ(rig.log_since(kBallLabel, ball_from), (Logs{"show", "set_focus"}));
  EXPECT_TRUE(rig.backend.window(kBallLabel)->snapshot().visible);
  EXPECT_FALSE(rig.flag());

  g_dbus_connection_close_sync(panel, nullptr, nullptr);
  g_object_unref(panel);
}

// ---- the docked sidebar's release at exit on X11

using Area = testing::X11DockFixture::Area;

class DockedSidebarOnX11 : public testing::X11DockFixture {
 protected:
  static std::string text(const std::optional<Area>& a) {
    if (!a) return "none";
    return std::to_string((*a)[0]) + "," + std::to_string((*a)[1]) + " " + std::to_string((*a)[2]) + "x" +
           std::to_string((*a)[3]);
  }
};

// The record docks the window (its 380 pixels kept as the width) on each side; the release at
// exit, run as the orderly exit runs it, must hand the whole screen back while the window is
// still there, and put the window back where it was before docking.
TEST_F(DockedSidebarOnX11, TheReleaseAtExitGivesTheWorkAreaBack) {
  struct Row {
    const char* side;
    Area docked;
  };
  for (const Row& r : {Row{"right", {0, 0, 1540, 1080}}, Row{"left", {380, 0, 1540, 1080}}}) {
    SCOPED_TRACE(r.side);
    shell::AssetTable assets;
    shell::sim::SimBackend backend;
    shell::sim::SimPlugins sims;
    shell::Shell app(shell::build_app_context(assets), backend, sims.plugins());
    SharedAppBar appbar = make_shared_appbar(platform::make_system_appbar_backend());
    ProgrammaticResizeFlag flag;
    app.state().manage(appbar);
    app.state().manage(flag);

    std::optional<platform::WindowRect> before;
    {
      auto guard = appbar->try_lock();
      ASSERT_TRUE(guard);
      auto docked = (*guard)->toggle(window_, std::string(r.side));
      ASSERT_TRUE(docked.ok()) << docked.error();
      ASSERT_TRUE(*docked);
      EXPECT_EQ((*guard)->width(), 380u);
      before = (*guard)->saved_rect();
    }
    ASSERT_TRUE(before);
    ASSERT_TRUE(wait_for([&] { return work_area() == r.docked; })) << "work area " << text(work_area());

    boost::asio::io_context ctx;
    testing::run_coroutine(ctx, release_dock_on_exit(app));
    EXPECT_TRUE(wait_for([] { return work_area() == full_; })) << "work area " << text(work_area());
    EXPECT_TRUE(viewable());
    auto guard = appbar->try_lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE((*guard)->registered());
    EXPECT_FALSE(flag.raised->load());
    auto back = platform::make_system_appbar_backend();
    EXPECT_TRUE(wait_for([&] {
      auto rect = back->window_rect(window_);
      return rect && *rect == *before;
    })) << "saved at " << before->x << "," << before->y << " " << before->width << "x" << before->height;
  }
}

}  // namespace
}  // namespace drovelith::app
