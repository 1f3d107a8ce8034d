/*
 * Shows the tray icon and its menu, and sends notifications, over the D-Bus session bus. The tray
 * exports two objects, the icon item and its menu, then watches for a StatusNotifierWatcher and
 * registers with each one that appears. The desktop then reads properties and calls methods on
 * those objects; the static handlers answer from the stored TraySpec and pass clicks to the two
 * callbacks. GDBus runs these handlers in the main context that was the thread's default when
 * create ran, so that context must be iterated. The notifier is independent and makes one blocking
 * call per message.
 */
#include "shell/gtk/desktop_tray.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace drovelith::shell::gtk {
namespace {

// The watcher is given only a bus name, not a path, so the item has to be at this conventional
// path to be found.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description, and the handlers' format strings rely on
// these signatures, so the two must change together. The order of the interfaces matters too:
// create picks them by index, the item first and the menu second.
constexpr char kTrayXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it, so the caller's pointer must not be used afterwards.
// A null error gives a general text.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

class DesktopTray final : public Tray {
 public:
  ~DesktopTray() override {
    // bus_ is set only once create has exported both objects; a failed create has released its own
    // resources, so nothing is left to do here.
    if (!bus_) return;
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    // The registrations hold a bare pointer to this object, so they end before it goes, and while
    // the bus reference needed to remove them is still held.
    for (guint id : objects_) g_dbus_connection_unregister_object(bus_, id);
    if (info_) g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  Result<void, std::string> create(TraySpec spec, std::function<void(TrayClick)> on_icon,
                                   std::function<void(std::string_view)> on_menu) override {
    // A second call after success is refused, but one after a failure may try again, since the
    // failure paths leave bus_ null.
    if (bus_) return Err{std::string("the tray is already shown")};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return Err{"no session bus: " + error_text(error)};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kTrayXml, &error);
    if (!info) {
      g_object_unref(bus);
      return Err{error_text(error)};
    }
    // The handlers read these three members, so they are in place before any object that leads to
    // a handler is registered.
    spec_ = std::move(spec);
    on_icon_ = std::move(on_icon);
    on_menu_ = std::move(on_menu);
    // There is no property setter, as each property in the description is read-only.
    static const GDBusInterfaceVTable vtable = {&DesktopTray::method_call, &DesktopTray::get_property, nullptr, {}};
    const std::pair<const char*, GDBusInterfaceInfo*> objects[] = {{kItemPath, info->interfaces[0]},
                                                                    {kMenuPath, info->interfaces[1]}};
    for (const auto& [path, interface] : objects) {
      const guint id = g_dbus_connection_register_object(bus, path, interface, &vtable, this, nullptr, &error);
      if (id == 0) {
        // If the second object cannot be exported, the first is withdrawn, so no half-built tray
        // stays on the bus. Clearing the list keeps a later attempt from collecting stale ids.
        for (guint done : objects_) g_dbus_connection_unregister_object(bus, done);
        objects_.clear();
        g_dbus_node_info_unref(info);
        g_object_unref(bus);
        return Err{"cannot export the tray: " + error_text(error)};
      }
      objects_.push_back(id);
    }
    // The local references pass to the members only here, after the last step that can return an
    // error.
    bus_ = bus;
    info_ = info;
    // Registers now if a watcher is there, and again whenever one (re)appears.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &DesktopTray::watcher_appeared, nullptr, this, nullptr);
    return {};
  }

 private:
  // Addresses the watcher by its unique name, so the request reaches the instance that just
  // appeared. It passes this connection's own unique name, under which both objects are exported.
  // The call is sent without a callback, so a refusal goes unnoticed and the tray simply waits for
  // the next watcher.
  static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // Returns a list with one 16 x 16 picture, or an empty list if the icon data is not exactly 16 *
  // 16 * 4 = 1024 bytes. The result is a floating reference which the receiving call takes over.
  GVariant* icon_pixmaps() const {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    constexpr int side = 16;
    if (spec_.icon_rgba.size() == static_cast<std::size_t>(side * side * 4)) {
      // ARGB32 in network byte order.
      std::vector<std::uint8_t> argb(spec_.icon_rgba.size());
      // Moves alpha from last to first in each pixel: RGBA 16, 24, 80, 255 becomes 255, 16, 24,
      // 80. Writing single bytes gives the same order on any processor.
      for (std::size_t i = 0; i < argb.size(); i += 4) {
        argb[i] = spec_.icon_rgba[i + 3];
        argb[i + 1] = spec_.icon_rgba[i];
        argb[i + 2] = spec_.icon_rgba[i + 1];
        argb[i + 3] = spec_.icon_rgba[i + 2];
      }
      // GLib copies the bytes, so the local vector may go out of scope.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&pixmaps, "(ii@ay)", side, side, bytes);
    }
    return g_variant_builder_end(&pixmaps);
  }

  // The properties of menu entry `id` (0 is the root).
  GVariant* entry_properties(gint id) const {
    // An id that is neither the root nor an entry gives an empty dictionary; GetProperty relies on
    // that to report an error.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (id > 0 && static_cast<std::size_t>(id) <= spec_.menu.size()) {
      // Menu ids on the bus count from 1 because 0 is the root, so id 1 is spec_.menu[0].
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(spec_.menu[id - 1].text.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // Builds the (id, properties, children) triple of an entry. Only the root has children, so the
  // recursion is one level deep: with two menu entries, layout(0) holds layout(1) and layout(2),
  // each with an empty child list.
  GVariant* layout(gint id) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0) {
      for (std::size_t i = 1; i <= spec_.menu.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint>(i)));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, entry_properties(id), g_variant_builder_end(&children));
  }

  // The root counts as known, so with an empty menu only 0 passes. The sign is tested first
  // because a negative id would turn into a huge number in the cast.
  bool known(gint id) const { return id >= 0 && static_cast<std::size_t>(id) <= spec_.menu.size(); }

  // Reports the entry's own text id from the spec, not its number on the bus. The root is known
  // but cannot be clicked, and events other than "clicked" are ignored.
  void menu_event(gint id, const gchar* event) const {
    if (id > 0 && known(id) && g_strcmp0(event, "clicked") == 0 && on_menu_) on_menu_(spec_.menu[id - 1].id);
  }

  // Serves both objects and picks the branch by method name alone, which works because the two
  // interfaces share no method name; a new method must keep that true. Each branch answers the
  // call exactly once, since answering gives up the invocation.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* call, gpointer self_ptr) {
    auto* self = static_cast<DesktopTray*>(self_ptr);
    const std::string_view name(method);
    if (name == "Activate" || name == "SecondaryActivate") {
      // The reply goes out before the callback runs, so the desktop does not wait for whatever the
      // click starts. The click coordinates are not used.
      g_dbus_method_invocation_return_value(call, nullptr);
      if (self->on_icon_) self->on_icon_(name == "Activate" ? TrayClick::LeftUp : TrayClick::Other);
    } else if (name == "ContextMenu" || name == "Scroll") {
      // Acknowledged without any action, so the caller gets a normal reply instead of an error.
      g_dbus_method_invocation_return_value(call, nullptr);
    } else if (name == "GetLayout") {
      gint parent = 0, depth = 0;
      g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
      if (!self->known(parent)) {
        g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error", "unknown menu entry");
        return;
      }
      // The revision can stay at 1 because the menu is fixed in create and does not change
      // afterwards; for the same reason LayoutUpdated is not emitted.
      g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", 1u, self->layout(parent)));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids are left out of the answer, not reported as an error.
        if (self->known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self->entry_properties(id));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (name == "GetProperty") {
      gint id = 0;
      const gchar* property = nullptr;
      g_variant_get(params, "(i&s)", &id, &property);
      GVariant* props = self->entry_properties(id);
      GVariant* value = g_variant_lookup_value(props, property, nullptr);
      // The dictionary is still floating; sinking and then releasing it frees it. `value` holds
      // its own reference and stays valid.
      g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error", "unknown property");
        return;
      }
      // The signature asks for a variant, so the value is wrapped in one. The wrapper takes its
      // own reference, and the one from the lookup is released next.
      g_dbus_method_invocation_return_value(call, g_variant_new("(@v)", g_variant_new_variant(value)));
      g_variant_unref(value);
    } else if (name == "Event") {
      gint id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      g_dbus_method_invocation_return_value(call, nullptr);
      self->menu_event(id, event);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Events are collected first and acted on after the reply, so the names are copied out of
      // the message into strings.
      std::vector<std::pair<gint, std::string>> happened;
      gint id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (self->known(id)) {
          happened.emplace_back(id, event);
        } else {
          // With two menu entries, events for ids 1 and 7 give the error list [7], and entry 1 is
          // still handled.
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& [which, what] : happened) self->menu_event(which, what.c_str());
    } else if (name == "AboutToShow") {
      // The menu is fixed, so opening it does not require the desktop to fetch the layout again.
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      // An empty array has no element to take its type from, so the type is given explicitly.
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // Both interfaces have a property called Status with different values, so the interface name is
  // checked first. GDBus expects either a value or a null result with the error set, which is why
  // unmatched names end at g_set_error.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                const gchar* property, GError** error, gpointer self_ptr) {
    auto* self = static_cast<DesktopTray*>(self_ptr);
    const std::string_view name(property);
    if (std::string_view(interface) == "com.canonical.dbusmenu") {
      if (name == "Version") return g_variant_new_uint32(3);
      if (name == "TextDirection") return g_variant_new_string("ltr");
      if (name == "Status") return g_variant_new_string("normal");
      if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      if (name == "Category") return g_variant_new_string("ApplicationStatus");
      if (name == "Id") return g_variant_new_string("drovelith");
      if (name == "Title") return g_variant_new_string(self->spec_.tooltip.c_str());
      if (name == "Status") return g_variant_new_string("Active");
      if (name == "IconName") return g_variant_new_string("");
      if (name == "IconPixmap") return self->icon_pixmaps();
      if (name == "ToolTip") {
        // The tooltip text doubles as the title, and the picture is built anew for each request.
        return g_variant_new("(s@a(iiay)ss)", "", self->icon_pixmaps(), self->spec_.tooltip.c_str(), "");
      }
      if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
      if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return nullptr;
  }

  // Non-null exactly while the tray is exported; create and the destructor both decide by it.
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> objects_;
  // 0 means that no watch was started.
  guint watch_ = 0;
  TraySpec spec_;
  std::function<void(TrayClick)> on_icon_;
  std::function<void(std::string_view)> on_menu_;
};

// Keeps no connection between messages: each notify takes a reference to the shared session bus
// and drops it after the call, so the object holds nothing but its options.
class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(NotifierOptions options) : options_(options) {}

  // Blocks the calling thread for up to 2000 ms while the notification service answers.
  // Replacement id 0 makes each message a new notification, and -1 leaves its display time to the
  // service. With auto_start off, the call fails if no service is running instead of having the
  // bus start one.
  Result<void, std::string> notify(std::string_view title, std::string_view body) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return Err{"no session bus: " + error_text(error)};
    // Copies that end in a null character, which the "s" format needs and a string_view does not
    // promise.
    const std::string summary(title), text(body);
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss@as@a{sv}i)", "Drovelith", 0u, "", summary.c_str(), text.c_str(),
                      g_variant_new_strv(nullptr, 0), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
        G_VARIANT_TYPE("(u)"), options_.auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
        nullptr, &error);
    // This only drops our reference; the answer and the error are separate objects and remain
    // valid below.
    g_object_unref(bus);
    if (!answer) return Err{"cannot show the notification: " + error_text(error)};
    g_variant_unref(answer);
    return {};
  }

 private:
  const NotifierOptions options_;
};

}  // namespace

std::shared_ptr<Tray> make_desktop_tray() { return std::make_shared<DesktopTray>(); }

std::shared_ptr<Notifier> make_desktop_notifier(NotifierOptions options) {
  return std::make_shared<DesktopNotifier>(options);
}

}  // namespace drovelith::shell::gtk
