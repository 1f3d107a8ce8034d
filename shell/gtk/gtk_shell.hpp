#pragma once
// The GTK back end: the shell's windows as real top-level GTK windows on X11, each showing its page
// in a WebKitGTK web view. This is the back end a desktop run uses; the browser back end stays for
// headless runs.
//
// What a window gets from its definition: title, default icon, logical size (the web view carries
// the size request, so a fixed window is exactly that size), no frame, visibility at creation,
// always-on-top, task-bar and pager hints, centring, resizability, deletability. A transparent
// window gets the screen's RGBA visual, paints its own background, and its web view's background
// is the definition's colour (alpha 0): only what the page draws is opaque.
//
// Pages: one web context for the three views, which are related (one web process). The pages are
// served from the embedded table under the scheme "drovelith" at host "localhost", registered as
// secure and CORS-enabled, so the three pages share the origin "drovelith://localhost" and its
// storage. A document is served with its own content-security policy as a response header too. A
// path not in the table is answered "not found"; another host of the scheme is refused.
//
// The bridge: a user script at document start defines `window.__DROVELITH_HOST__` (label, post,
// receive); `post` goes through the script-message handler "drovelith" to Shell::receive, and the
// host's messages reach the page by evaluating a call of the host object's delivery function. A
// page attaches to the shell when its document is committed and detaches when the next one is or
// the window closes: messages still addressed to a replaced document are dropped.
//
// Navigation guard: a view's top-level navigations stay within the page origin. A navigation or a
// new-window request elsewhere is refused; when its address is in the opener's scope (http, https,
// mailto, tel) it goes to the Opener of the plug-ins instead, if there is one. Developer tools are
// off unless the options switch them on; zoom keys are never bound.
//
// Drawing: the views use the GPU (accelerated compositing) when the machine has a DRM render node
// this user may open; without one, GL would be a software rasterizer that only costs memory, and
// the views draw on the CPU instead, where backdrop filters are left out (the element itself is
// still drawn). WebGL is off: no page uses it.
//
// With DROVELITH_TRACE_PAGES set, a line "drovelith: page LABEL loaded" goes to standard error when
// a page has finished loading (its load event), for the start-up and memory measurements.
//
// The web process: when the one process of the views ends (killed or crashed), every window loads
// its page again (a new process), keeping its place and visibility; the end is reported once, as a
// line on standard error and a breadcrumb.
//
// Hidden and shown again, a window goes back to the place it had (or was given while hidden),
// also off the screen's edge; the window manager's own place for it is not reported as a move.
//
// Focus: a press into a focusable window that lacks the keyboard gives it the keyboard, also for
// a dock window, which window managers do not focus on a click, and without a window manager.
//
// Window events: moved and resized (from configure events, physical pixels, only on change), focus
// changed, and close requested, which keeps the window: the window-event handler decides (hide(),
// close()). All events are reported on the GTK main thread.
//
// Thread-safety: create(), run() and the destructor belong to the main thread (the one that runs
// the GTK loop). Window operations and page messages may come from any thread: they are carried to
// the main thread and the caller waits for the result. quit() may be called from any thread.
// REQUIRES of a call from another thread: the main thread is running the loop (or will, and is not
// waiting on that caller).
//
// The files: this entry (gtk_shell.cpp), the windows (gtk_window.*), the pages (pages.*: views,
// scheme, bridge, navigation guard), the hand-off to the main thread (main_thread.hpp), the
// dialogs and the opener (desktop_facilities.*), the tray (desktop_tray.*). The single instance
// and the program's own arguments are the shell's Linux part (shell/linux/single_instance.*).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "drovelith/support/result.hpp"
#include "shell/shell.hpp"

namespace drovelith::shell::gtk {

// "drovelith://localhost": the origin every page has.
std::string_view page_origin();

struct GtkShellOptions {
  // Developer tools in the views' context menu and inspector (debug builds only).
  bool developer_tools = false;
};

class GtkShell {
 public:
  // Opens the default display, builds the shell from `context` (the windows of its configuration,
  // pages from context.assets) and starts every page loading. Fails when there is no display or
  // no page table. When `plugins.process` is empty, the shell's own takes its place: exit ends
  // run() with the code, restart ends the loop and re-executes the program with its arguments.
  // REQUIRES: called on the thread that will call run(); one GtkShell per process.
  static Result<std::unique_ptr<GtkShell>, std::string> create(AppContext context, Plugins plugins,
                                                              GtkShellOptions options = {});
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  Shell& shell();

  // Runs the GTK loop until quit(), an exit or SIGTERM (which ends it as exit(0)); returns the
  // code. After a restart request it does not return: the program is executed again with the same
  // arguments (returns 0 if that fails).
  int run();
  // Ends run() with `code`. Any thread.
  void quit(int code);

  // The address the window `label` was given at creation ("drovelith://localhost/sidebar.html").
  std::string page_address(std::string_view label) const;
  // Runs `script` in the page of window `label`, result dropped (tests and diagnostics). Any thread.
  void run_script(std::string_view label, std::string script);
  // The X11 window id of the window `label` (0 when it has none yet). For tests and docking.
  std::uint64_t x11_window(std::string_view label) const;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovelith::shell::gtk
