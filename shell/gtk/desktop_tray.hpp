#pragma once
// The desktop's tray and notifications over the session bus, for the GTK back end.
//
// Tray: a StatusNotifierItem at /StatusNotifierItem with its menu as a com.canonical.dbusmenu at
// /MenuBar, registered with the org.kde.StatusNotifierWatcher whenever one is (or later becomes)
// present. The icon is the TraySpec's 16 x 16 RGBA image, the tooltip its text; the menu holds the
// TraySpec's entries in order (dbusmenu ids 1...n, labels as given, all enabled). A primary activation
// of the icon is reported as TrayClick::LeftUp, a secondary one as Other; a menu entry's "clicked"
// event reports that entry's id. The host shows the menu itself on either click.
//
// Notifications: org.freedesktop.Notifications.Notify with the title as summary and the body, the
// application name "Drovelith", no icon, actions or hints; the server's answer is awaited at most
// two seconds.
//
// Thread-safety: create() belongs to the thread that runs the default main context (the GTK main
// thread), where the handlers then run; notify() may be called from any thread.

#include <memory>

#include "shell/plugins.hpp"

namespace drovelith::shell::gtk {

std::shared_ptr<Tray> make_desktop_tray();

struct NotifierOptions {
  // Whether the bus may start a notification server that is not running (tests turn it off, so
  // that an absent server fails at once).
  bool auto_start = true;
};
std::shared_ptr<Notifier> make_desktop_notifier(NotifierOptions options = {});

}  // namespace drovelith::shell::gtk
