// The GTK back end on a real X server (a private Xvfb, see scripts/run-with-display.sh): the
// windows of the built-in configuration read back through X11, the ball's transparency from its
// own pixels, and the real pages talking to the shell through the script-message handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "shell/gtk/desktop_facilities.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/pages.hpp"
#include "shell/linux/single_instance.hpp"

// After our headers: Xlib defines macros (Status, Bool) that collide with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using drovelith::json::Value;
using namespace drovelith::shell;

class RecordingOpener final : public Opener {
 public:
  drovelith::Result<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mu);
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return opened;
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

// Runs the GTK loop on this thread until `done` or `limit`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

// The window manager's check window on the root (EWMH), 0 when no manager runs.
::Window window_manager_check(Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window check = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0,
                         1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data) {
    if (count == 1) check = *reinterpret_cast<::Window*>(data);
    XFree(data);
  }
  return check;
}

// Whether a compositor owns the screen's compositing selection (EWMH).
bool compositor_running(Display* display) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

// Run on a desktop (the ctest entry says so), the suite starts once the window manager and the
// compositor have claimed the screen; one that never comes is a failure, not a quiet run without it.
class DesktopReady final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DROVELITH_EXPECT_DESKTOP")) return;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto ready = [&] { return window_manager_check(display) != 0 && compositor_running(display); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!ready() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool manager = window_manager_check(display) != 0, compositor = compositor_running(display);
    XCloseDisplay(display);
    ASSERT_TRUE(manager) << "no window manager claimed the screen";
    ASSERT_TRUE(compositor) << "no compositor claimed the screen";
  }
};
[[maybe_unused]] const auto* const desktop_ready = ::testing::AddGlobalTestEnvironment(new DesktopReady);

class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    opener = std::make_shared<RecordingOpener>();
    Plugins plugins;
    plugins.opener = opener;
    plugins.dialogs = gtk::make_dialogs();
    auto created = gtk::GtkShell::create(build_app_context(embedded_pages()), plugins);
    ASSERT_TRUE(created) << created.error();
    shell = created->release();
    shell->shell().set_command_handler([](Invocation call, Reply reply) {
      {
        std::lock_guard lock(mu);
        calls.push_back(Value{{"window", call.window}, {"command", call.command}, {"args", call.args}});
      }
      if (call.command == "e2e_seen") return reply.ok(nullptr);
      if (call.command == "e2e_echo") return reply.ok(Value{{"window", call.window}, {"args", call.args}});
      if (call.command == "e2e_stream") {
        auto channel = call.channel("onEvent");
        if (!channel) return reply.fail(channel.error());
        for (int i = 0; i < call.args.value("count", 0); ++i) (void)channel->send(Value{{"n", i}});
        return reply.ok(call.args.value("count", 0));
      }
      if (call.command == "e2e_emit") {
        (void)shell->shell().emit(call.args.value("event", ""), call.args.value("payload", Value()));
        return reply.ok(nullptr);
      }
      if (call.command == "e2e_report") {
        std::lock_guard lock(mu);
        reports.push_back(Value{{"window", call.window}, {"args", call.args}});
        return reply.ok(nullptr);
      }
      reply.fail(unknown_command_error(call.command));
    });
    display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  }
  static void TearDownTestSuite() {
    delete shell;
    shell = nullptr;
  }

  static std::vector<Value> all_reports() {
    std::lock_guard lock(mu);
    return reports;
  }
  // The calls of one command from one window, so far.
  static std::vector<Value> calls_of(const std::string& window, const std::string& command) {
    std::lock_guard lock(mu);
    std::vector<Value> out;
    for (const auto& c : calls) {
      if (c["window"] == window && c["command"] == command) out.push_back(c);
    }
    return out;
  }

  // The atoms of a window's ATOM-list property, as names.
  static std::vector<std::string> atom_names(::Window w, const char* property) {
    std::vector<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, XInternAtom(display, property, False), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(display, atoms[i]);
        out.emplace_back(name);
        XFree(name);
      }
      XFree(data);
    }
    return out;
  }

  // The values of a window's CARDINAL-list property.
  static std::vector<long> cardinals(::Window w, const char* property) {
    std::vector<long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, XInternAtom(display, property, False), 0, 64, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      auto* values = reinterpret_cast<long*>(data);
      out.assign(values, values + count);
      XFree(data);
    }
    return out;
  }

  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // The environments of this process's children of one name (/proc's comm, at most 15 characters),
  // each as its lines with a line break before and after every entry.
  static std::vector<std::string> child_environments(const std::string& name) {
    std::vector<std::string> out;
    const std::string parent = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string dir = entry.path().string();
      std::ifstream stat(dir + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: the name may hold blanks and brackets, so read from the last ')'.
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
        continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid != parent) continue;
      std::ifstream env(dir + "/environ", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      std::replace(text.begin(), text.end(), '\0', '\n');
      out.push_back('\n' + text);
    }
    return out;
  }

  static int map_state(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display, w, &a);
    return a.map_state;
  }

  static inline gtk::GtkShell* shell = nullptr;
  static inline std::shared_ptr<RecordingOpener> opener;
  static inline std::mutex mu;
  static inline std::vector<Value> reports;
  static inline std::vector<Value> calls;  // every command a page sent
  static inline Display* display = nullptr;
};

// The update page loads hidden at start. It must see itself hidden, and so leave the release feed
// to the back end's own start-up check, and check for itself once its window is shown.
TEST_F(GtkShellTest, TheHiddenUpdatePageChecksOnlyOnceShown) {
  // Answers once the page's view is in.
  const std::string seen = R"JS(if (document.querySelector('[data-testid="updater-view"]'))
    window.__DROVELITH_HOST__.post(JSON.stringify({ kind: 'invoke', id: 4000000, cmd: 'e2e_seen',
      args: { visibility: document.visibilityState } }));)JS";
  ASSERT_TRUE(spin_until([&] {
    shell->run_script("updater", seen);
    spin_for(std::chrono::milliseconds(100));
    return !calls_of("updater", "e2e_seen").empty();
  })) << "the update page never came up";
  EXPECT_EQ(calls_of("updater", "e2e_seen").front()["args"]["visibility"], "hidden");
  spin_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(calls_of("updater", "check_for_update").empty());

  auto updater = shell->shell().get_window("updater");
  ASSERT_TRUE(updater->show());
  EXPECT_TRUE(spin_until([&] { return !calls_of("updater", "check_for_update").empty(); }));
  ASSERT_TRUE(updater->hide());
  const ::Window xid = shell->x11_window("updater");
  EXPECT_TRUE(spin_until([&] { return map_state(xid) == IsUnmapped; }));
}

TEST_F(GtkShellTest, WindowsHaveTheirFlagsAndOnlyTheBallIsShown) {
  const ::Window ball = shell->x11_window("floatingball");
  const ::Window sidebar = shell->x11_window("sidebar");
  const ::Window updater = shell->x11_window("updater");
  ASSERT_NE(ball, 0u);
  ASSERT_NE(sidebar, 0u);
  ASSERT_NE(updater, 0u);
  // Programs started from here (links, the updater) must not inherit the switches set for GTK and
  // for the web process; the web process itself has its heap setting.
  EXPECT_EQ(g_getenv("GDK_GL"), nullptr);
  EXPECT_EQ(g_getenv("JSC_largeHeapSize"), nullptr);
  const std::vector<std::string> web = child_environments("WebKitWebProces");
  ASSERT_EQ(web.size(), 1u) << "the three views share one web process";
  EXPECT_NE(web[0].find('\n' + std::string("JSC_largeHeapSize=8388608") + '\n'), std::string::npos);
  EXPECT_EQ(g_getenv("JSC_useJIT"), nullptr);
  EXPECT_NE(web[0].find("\nJSC_useJIT=false\n"), std::string::npos);
  // Without a GPU this process opens no EGL display, so loads no software rasterizer, while the
  // web process keeps the EGL vendors it needs.
  EXPECT_EQ(g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
  EXPECT_EQ(web[0].find("\n__EGL_VENDOR_LIBRARY_FILENAMES="), std::string::npos);
  if (!drovelith::shell::gtk::gpu_available()) {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("swrast_dri"), std::string::npos);
    EXPECT_EQ(text.find("libLLVM"), std::string::npos);
  }
  // The docking code reaches the same X window through the window's own handle.
  auto sidebar_window = shell->shell().get_window("sidebar");
  auto handle = sidebar_window->native_handle();
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(*handle, sidebar);
  EXPECT_TRUE(sidebar_window->set_resizable(false).ok());
  EXPECT_TRUE(sidebar_window->set_resizable(true).ok());
  ASSERT_TRUE(spin_until([&] { return map_state(ball) == IsViewable; }));
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(map_state(sidebar), IsUnmapped);
  EXPECT_EQ(map_state(updater), IsUnmapped);

  XWindowAttributes a{};
  XGetWindowAttributes(display, ball, &a);
  EXPECT_EQ(a.width, 70);
  EXPECT_EQ(a.height, 70);
  EXPECT_EQ(a.depth, 32) << "the ball needs an RGBA visual";
  const auto ball_state = atom_names(ball, "_NET_WM_STATE");
  EXPECT_TRUE(has(ball_state, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has(ball_state, "_NET_WM_STATE_SKIP_TASKBAR"));

  // Shown from another thread: the call is carried to the loop, which this thread keeps running.
  std::atomic<bool> shown = false;
  std::thread other([&] {
    (void)shell->shell().get_window("updater")->show();
    (void)shell->shell().get_window("sidebar")->show();
    shown = true;
  });
  ASSERT_TRUE(spin_until([&] { return shown.load() && map_state(updater) == IsViewable && map_state(sidebar) == IsViewable; }));
  other.join();
  spin_for(std::chrono::milliseconds(200));

  EXPECT_TRUE(has(atom_names(updater, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(has(atom_names(updater, "_NET_WM_STATE"), "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(has(atom_names(sidebar, "_NET_WM_STATE"), "_NET_WM_STATE_SKIP_TASKBAR"));

  // A window manager that took the hints draws no frame: its extents around each window are 0.
  if (window_manager_check(display)) {
    for (::Window w : {ball, sidebar, updater}) {
      std::vector<long> extents;
      EXPECT_TRUE(spin_until([&] {
        extents = cardinals(w, "_NET_FRAME_EXTENTS");
        return extents.size() == 4;
      }, std::chrono::seconds(5))) << "no frame extents on " << w;
      EXPECT_EQ(extents, (std::vector<long>{0, 0, 0, 0})) << "window " << w;
    }
  }

  // Frameless: the motif hints ask for no decorations (flags bit 1, decorations 0).
  for (::Window w : {ball, sidebar, updater}) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    ASSERT_EQ(XGetWindowProperty(display, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr);
    ASSERT_GE(count, 3u);
    auto* values = reinterpret_cast<unsigned long*>(data);
    EXPECT_TRUE(values[0] & 2);
    EXPECT_EQ(values[2], 0u);
    XFree(data);
  }

  // The updater: fixed 520 x 440 and centred on the 1920 x 1080 screen; the sidebar may be resized.
  XSizeHints size{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display, updater, &size, &supplied));
  EXPECT_TRUE(size.flags & PMinSize && size.flags & PMaxSize);
  EXPECT_EQ(size.min_width, 520);
  EXPECT_EQ(size.max_width, 520);
  EXPECT_EQ(size.min_height, 440);
  EXPECT_EQ(size.max_height, 440);
  ASSERT_TRUE(XGetWMNormalHints(display, sidebar, &size, &supplied));
  EXPECT_FALSE((size.flags & PMaxSize) && size.max_width == size.min_width);
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, updater, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, (1920 - 520) / 2);
  EXPECT_EQ(y, (1080 - 440) / 2);

  auto ball_window = shell->shell().get_window("floatingball");
  EXPECT_EQ(*ball_window->outer_size(), (PhysicalSize{70, 70}));
  EXPECT_TRUE(*ball_window->is_always_on_top());

  (void)shell->shell().get_window("updater")->hide();
  (void)shell->shell().get_window("sidebar")->hide();
  EXPECT_TRUE(spin_until([&] { return map_state(updater) == IsUnmapped && map_state(sidebar) == IsUnmapped; }));
}

TEST_F(GtkShellTest, BallIsTransparentOutsideWhatThePageDraws) {
  const ::Window ball = shell->x11_window("floatingball");
  auto alpha = [&](int px, int py) {
    XImage* image = XGetImage(display, ball, 0, 0, 70, 70, AllPlanes, ZPixmap);
    if (!image) return -1;
    const unsigned long pixel = XGetPixel(image, px, py);
    XDestroyImage(image);
    return static_cast<int>((pixel >> 24) & 0xff);
  };
  // The page draws its ball in the middle; the window's corners stay clear.
  ASSERT_TRUE(spin_until([&] { return alpha(35, 35) == 255; })) << "the ball never painted";
  for (auto [px, py] : {std::pair{0, 0}, std::pair{69, 0}, std::pair{0, 69}, std::pair{69, 69}, std::pair{2, 35}}) {
    EXPECT_EQ(alpha(px, py), 0) << "pixel " << px << "," << py;
  }
}

// Under a compositor, what the screen shows: the ball's clear corners let a window behind it show
// through, its middle is the page's ball. (Without one the corners would show the window's own
// transparent pixels as black.)
TEST_F(GtkShellTest, BallShowsWhatIsBehindItUnderACompositor) {
  if (!compositor_running(display)) GTEST_SKIP() << "no compositor on this display";
  // A plain red window, outside the manager's care and below everything.
  constexpr unsigned long kRed = 0xff0000;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = kRed;
  const ::Window backdrop = XCreateWindow(display, DefaultRootWindow(display), 500, 300, 200, 200, 0, CopyFromParent,
                                          InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(display, backdrop);
  XLowerWindow(display, backdrop);
  XFlush(display);
  auto ball = shell->shell().get_window("floatingball");
  ASSERT_TRUE(ball->set_position({565, 365}));
  // What the screen shows at a point of the ball's window, as 0xRRGGBB.
  auto screen = [&](int px, int py) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), 565 + px, 365 + py, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  };
  EXPECT_TRUE(spin_until([&] { return screen(0, 0) == kRed && screen(35, 35) != kRed; }, std::chrono::seconds(10)))
      << std::hex << "corner " << screen(0, 0) << ", middle " << screen(35, 35);
  for (auto [px, py] : {std::pair{69, 0}, std::pair{0, 69}, std::pair{69, 69}, std::pair{2, 35}}) {
    EXPECT_EQ(screen(px, py), kRed) << "pixel " << px << "," << py;
  }
  EXPECT_NE(screen(35, 35), kRed);
  XDestroyWindow(display, backdrop);
  XFlush(display);
}

TEST_F(GtkShellTest, PageRoundTripsInvokeChannelEventAndRefusal) {
  // Wraps the page's own receiver so the real bridge keeps working, then reports what came back.
  const std::string script = R"JS((() => {
    const host = window.__DROVELITH_HOST__;
    const prev = host.receive;
    let next = 1000000;
    const waiting = new Map(), channels = new Map(), events = [];
    host.receive = (m) => {
      const msg = typeof m === 'string' ? JSON.parse(m) : m;
      if (msg.kind === 'reply' && waiting.has(msg.id)) { waiting.get(msg.id)(msg); waiting.delete(msg.id); return; }
      if (msg.kind === 'channel' && channels.has(msg.id)) { channels.get(msg.id)(msg.message); return; }
      if (msg.kind === 'event' && msg.event === 'e2e-ping') events.push(msg.payload);
      if (prev) prev(m);
    };
    const call = (cmd, args) => new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      host.post(JSON.stringify({ kind: 'invoke', id, cmd, args }));
    });
    (async () => {
      const echo = await call('e2e_echo', { text: '中文 "quoted" \u2028' });
      const got = [];
      channels.set(77, (m) => got.push(m));
      const stream = await call('e2e_stream', { onEvent: '__CHANNEL__:77', count: 3 });
      const listen = await call('plugin:event|listen', { event: 'e2e-ping' });
      await call('e2e_emit', { event: 'e2e-ping', payload: { n: 5 } });
      const refused = await call('plugin:store|get', { key: 'x' });
      const csp = await fetch('/floatingball.html')
        .then((r) => r.headers.get('content-security-policy'))
        .catch((e) => 'fetch failed: ' + e);
      const missing = await fetch('/no-such-page.html').then((r) => 'status ' + r.status).catch(() => 'refused');
      await call('e2e_report', { echo, stream, got, listen, events, refused, csp, missing, label: host.label });
    })();
  })();)JS";
  ASSERT_TRUE(spin_until([] { return shell->shell().get_window("floatingball")->url().find("floatingball") != std::string::npos; }));
  // The page's document must be committed before a script can reach its host object.
  spin_for(std::chrono::milliseconds(500));
  shell->run_script("floatingball", script);
  ASSERT_TRUE(spin_until([] { return !all_reports().empty(); })) << "no report from the page";
  const Value report = all_reports().front();
  EXPECT_EQ(report["window"], "floatingball");
  const Value& r = report["args"];
  EXPECT_EQ(r["label"], "floatingball");
  EXPECT_EQ(r["echo"]["ok"], true);
  EXPECT_EQ(r["echo"]["value"]["window"], "floatingball");
  EXPECT_EQ(r["echo"]["value"]["args"]["text"], "中文 \"quoted\" \u2028");
  EXPECT_EQ(r["stream"]["value"], 3);
  EXPECT_EQ(r["got"], (Value::array({Value{{"n", 0}}, Value{{"n", 1}}, Value{{"n", 2}}})));
  EXPECT_EQ(r["listen"]["ok"], true);
  EXPECT_EQ(r["events"], Value::array({Value{{"n", 5}}}));
  EXPECT_EQ(r["refused"]["ok"], false);
  EXPECT_EQ(r["refused"]["error"], not_allowed_error("plugin:store|get", "floatingball"));
  const auto expected_csp =
      document_security_policy(std::string(reinterpret_cast<const char*>(embedded_pages().serve("/floatingball.html")->value().body.data()),
                                           embedded_pages().serve("/floatingball.html")->value().body.size()));
  if (expected_csp) {
    EXPECT_EQ(r["csp"], *expected_csp);
  }
  EXPECT_NE(r["missing"], "status 200");
}

TEST_F(GtkShellTest, WindowEventsComeFromGtkOnTheMainThread) {
  std::mutex events_mu;
  std::vector<WindowEvent> events;
  bool off_main = false;
  const auto main_thread = std::this_thread::get_id();
  shell->shell().set_window_event_handler([&](const WindowEvent& e) {
    std::lock_guard lock(events_mu);
    if (std::this_thread::get_id() != main_thread) off_main = true;
    if (e.label == "floatingball") events.push_back(e);
  });
  auto seen = [&](auto pred) {
    std::lock_guard lock(events_mu);
    return std::any_of(events.begin(), events.end(), pred);
  };
  auto ball = shell->shell().get_window("floatingball");
  ASSERT_TRUE(ball->set_position({300, 400}));
  EXPECT_TRUE(spin_until([&] {
    return seen([](const WindowEvent& e) {
      auto* moved = std::get_if<WindowMoved>(&e.what);
      return moved && moved->position == PhysicalPosition{300, 400};
    });
  }));
  EXPECT_EQ(*ball->outer_position(), (PhysicalPosition{300, 400}));

  // The close button of a window manager: WM_DELETE_WINDOW. The window is asked, not closed.
  const ::Window xid = shell->x11_window("floatingball");
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = xid;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, xid, False, NoEventMask, &close);
  XFlush(display);
  EXPECT_TRUE(spin_until([&] {
    return seen([](const WindowEvent& e) { return std::holds_alternative<WindowCloseRequested>(e.what); });
  }));
  EXPECT_TRUE(*ball->is_visible());
  EXPECT_EQ(map_state(xid), IsViewable);
  shell->shell().set_window_event_handler(nullptr);
  std::lock_guard lock(events_mu);
  EXPECT_FALSE(off_main);
}

// What the shell core makes of GTK's window signals, as the sidebar's own page hears them through
// its host object: moved and resized after the window operations, focus gained and lost, and the
// window manager's close button.
TEST_F(GtkShellTest, PageHearsItsWindowEventsFromGtk) {
  auto sidebar = shell->shell().get_window("sidebar");
  auto updater = shell->shell().get_window("updater");
  ASSERT_TRUE(sidebar->show());
  ASSERT_TRUE(updater->show());
  const ::Window sidebar_xid = shell->x11_window("sidebar");
  const ::Window updater_xid = shell->x11_window("updater");
  ASSERT_TRUE(spin_until([&] { return map_state(sidebar_xid) == IsViewable && map_state(updater_xid) == IsViewable; }));

  // Wraps the page's receiver once its bridge has installed it (the bridge connects on its first
  // call and would replace an earlier wrapper). Run again, it only says again that it listens.
  const std::string listen = R"JS((() => {
    const host = window.__DROVELITH_HOST__;
    if (typeof host.receive !== 'function' || host.__e2eInstalled) {
      if (host.__e2eWindowEvents) host.__e2eReport({ listening: host.__e2eWindowEvents });
      return;
    }
    host.__e2eInstalled = true;
    let next = 4000000;
    const report = (args) => host.post(JSON.stringify({ kind: 'invoke', id: next++, cmd: 'e2e_report', args }));
    host.__e2eReport = report;
    const names = ['window:moved', 'window:resized', 'window:focus-changed', 'window:close-requested'];
    const waiting = new Map();
    const prev = host.receive;
    host.receive = (m) => {
      const msg = typeof m === 'string' ? JSON.parse(m) : m;
      if (msg.kind === 'reply' && waiting.has(msg.id)) { waiting.get(msg.id)(msg); waiting.delete(msg.id); return; }
      if (msg.kind === 'reply' && msg.id >= 4000000 && msg.id < 5000000) return;
      if (msg.kind === 'event' && names.includes(msg.event)) report({ windowEvent: msg.event, payload: msg.payload });
      if (prev) prev(m);
    };
    (async () => {
      const answers = [];
      for (const event of names) {
        answers.push(await new Promise((resolve) => {
          const id = next++;
          waiting.set(id, resolve);
          host.post(JSON.stringify({ kind: 'invoke', id, cmd: 'plugin:event|listen', args: { event } }));
        }));
      }
      host.__e2eWindowEvents = answers.map((a) => a.ok);
      report({ listening: host.__e2eWindowEvents });
    })();
  })();)JS";
  const std::size_t before = all_reports().size();
  auto since = [&](const std::function<bool(const Value&)>& pred) {
    const auto all = all_reports();
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [&](const Value& r) {
      return r["window"] == "sidebar" && pred(r["args"]);
    });
  };
  auto heard = [&](const char* event, const Value& payload) {
    return since([&](const Value& a) {
      return a.value("windowEvent", "") == event && a.contains("payload") && a["payload"] == payload;
    });
  };
  ASSERT_TRUE(spin_until([&] {
    shell->run_script("sidebar", listen);
    spin_for(std::chrono::milliseconds(300));
    return since([](const Value& a) { return a.contains("listening"); });
  })) << "the sidebar's page never listened";
  EXPECT_TRUE(since([](const Value& a) {
    return a.contains("listening") && a["listening"] == Value::array({true, true, true, true});
  }));

  ASSERT_TRUE(sidebar->set_position({250, 120}));
  EXPECT_TRUE(spin_until([&] { return heard("window:moved", Value{{"x", 250}, {"y", 120}}); }, std::chrono::seconds(5)));
  ASSERT_TRUE(sidebar->set_size({400, 640}));
  EXPECT_TRUE(spin_until([&] { return heard("window:resized", Value{{"width", 400}, {"height", 640}}); },
                         std::chrono::seconds(5)));

  // Focus through the window's own operation, then taken away by another window as a user's click
  // (or a window manager) would, straight through X.
  ASSERT_TRUE(sidebar->set_focus());
  EXPECT_TRUE(spin_until([&] { return heard("window:focus-changed", true); }, std::chrono::seconds(5)));
  XSetInputFocus(display, updater_xid, RevertToParent, CurrentTime);
  XFlush(display);
  EXPECT_TRUE(spin_until([&] { return heard("window:focus-changed", false); }, std::chrono::seconds(5)));

  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = sidebar_xid;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, sidebar_xid, False, NoEventMask, &close);
  XFlush(display);
  EXPECT_TRUE(spin_until([&] { return heard("window:close-requested", nullptr); }, std::chrono::seconds(5)))
      << Value(all_reports()).dump();
  EXPECT_EQ(map_state(sidebar_xid), IsViewable);

  (void)sidebar->hide();
  (void)updater->hide();
  EXPECT_TRUE(spin_until([&] { return map_state(sidebar_xid) == IsUnmapped && map_state(updater_xid) == IsUnmapped; }));
}

// One origin for the three pages: what one keeps in its storage the others see.
TEST_F(GtkShellTest, PagesShareTheirStorage) {
  const std::size_t before = all_reports().size();
  const std::string write = "try { localStorage.setItem('e2e-shared', 'from the ball'); } catch (e) {}";
  const std::string read = R"JS((() => {
    let stored;
    try { stored = localStorage.getItem('e2e-shared'); } catch (e) { stored = 'refused: ' + e; }
    window.__DROVELITH_HOST__.post(JSON.stringify({ kind: 'invoke', id: 3000000, cmd: 'e2e_report',
      args: { stored, origin: location.origin } }));
  })();)JS";
  // Run alone, this test may start before the pages are in: it asks again until one answers.
  ASSERT_TRUE(spin_until([&] {
    if (all_reports().size() > before) return true;
    shell->run_script("floatingball", write);
    spin_for(std::chrono::milliseconds(100));
    shell->run_script("sidebar", read);
    spin_for(std::chrono::milliseconds(300));
    return all_reports().size() > before;
  }));
  const Value report = all_reports().back();
  EXPECT_EQ(report["window"], "sidebar");
  EXPECT_EQ(report["args"]["stored"], "from the ball") << report.dump();
}

// The page asks; the test answers the dialog it finds among GTK's windows, as a user would.
TEST_F(GtkShellTest, ConfirmDialogAnswersThePage) {
  for (const auto& [button, answer] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false}}) {
    const std::size_t before = all_reports().size();
    shell->run_script("floatingball", R"JS((() => {
      const host = window.__DROVELITH_HOST__;
      const prev = host.receive;
      host.receive = (m) => {
        const msg = typeof m === 'string' ? JSON.parse(m) : m;
        if (msg.kind === 'reply' && msg.id === 2000000) {
          host.receive = prev;
          host.post(JSON.stringify({ kind: 'invoke', id: 2000001, cmd: 'e2e_report', args: { confirm: msg } }));
          return;
        }
        if (prev) prev(m);
      };
      host.post(JSON.stringify({ kind: 'invoke', id: 2000000, cmd: 'plugin:dialog|confirm',
        args: { message: '隐藏悬浮球？', title: 'Drovelith', kind: 'warning', okLabel: '确定', cancelLabel: '取消' } }));
    })();)JS");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
      }
      g_list_free(all);
      return dialog != nullptr;
    })) << "no dialog";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Drovelith");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    gtk_dialog_response(GTK_DIALOG(dialog), button);
    ASSERT_TRUE(spin_until([&] { return all_reports().size() > before; }));
    const Value confirm = all_reports().back()["args"]["confirm"];
    EXPECT_EQ(confirm["ok"], true);
    EXPECT_EQ(confirm["value"], answer);
  }
}

TEST_F(GtkShellTest, SecondStartHandsOverToTheFirst) {
  char tmpl[] = "/tmp/drovelith-instance-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = std::string(tmpl) + "/run";
  std::vector<std::string> got_args;
  std::string got_cwd;
  int calls = 0;
  {
    auto first = make_single_instance(folder);
    auto acquired = first->acquire([&](std::vector<std::string> args, std::string cwd) {
      got_args = std::move(args);
      got_cwd = std::move(cwd);
      ++calls;
    });
    ASSERT_TRUE(acquired) << acquired.error();
    EXPECT_TRUE(*acquired);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The second start blocks until the first has taken its arguments, so it runs beside the loop.
    std::atomic<int> second_result = -1;
    std::thread second([&] {
      auto again = make_single_instance(folder)->acquire([](std::vector<std::string>, std::string) {});
      second_result = again ? (*again ? 1 : 0) : 2;
    });
    EXPECT_TRUE(spin_until([&] { return second_result.load() != -1; }));
    second.join();
    EXPECT_EQ(second_result.load(), 0) << "the second start must learn that it is not the first";
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(got_args.empty());
    EXPECT_NE(got_args.front().find("shell_gtk_test"), std::string::npos);
    char* cwd = g_get_current_dir();
    EXPECT_EQ(got_cwd, cwd);
    g_free(cwd);
  }
  // The first has gone: the next start is the first again.
  auto next = make_single_instance(folder)->acquire([](std::vector<std::string>, std::string) {});
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
  // An open folder is refused rather than trusted.
  const std::string open_folder = std::string(tmpl) + "/open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
  ::chmod(open_folder.c_str(), 0777);
  EXPECT_FALSE(make_single_instance(open_folder)->acquire([](std::vector<std::string>, std::string) {}));
  g_autofree gchar* rm = g_strdup_printf("rm -rf '%s'", tmpl);
  EXPECT_EQ(std::system(rm), 0);
}

TEST_F(GtkShellTest, NavigationNeverLeavesThePages) {
  auto ball = shell->shell().get_window("floatingball");
  const std::string before = ball->url();
  ASSERT_EQ(before, shell->page_address("floatingball"));
  shell->run_script("floatingball", "location.href = 'file:///etc/hostname';");
  shell->run_script("floatingball", "location.href = 'https://example.invalid/help';");
  shell->run_script("floatingball",
                    "const a = document.createElement('a'); a.href = 'mailto:someone@example.invalid';"
                    "a.target = '_blank'; document.body.appendChild(a); a.click();");
  ASSERT_TRUE(spin_until([] { return opener->all().size() >= 2; }, std::chrono::seconds(10)));
  spin_for(std::chrono::milliseconds(300));
  auto opened = opener->all();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/help", "mailto:someone@example.invalid"}));
  EXPECT_EQ(ball->url(), before);
  EXPECT_FALSE(ball->navigate("https://example.invalid/"));
}

// A click into the sidebar made a dock window (as the X11 dock makes it) after another program's
// window took the keyboard: the sidebar gets the keyboard, and its page the keys typed next. A
// window manager does not focus a dock window on a click, and without one nobody does.
TEST_F(GtkShellTest, ClickIntoADockWindowTakesTheKeyboard) {
  auto sidebar = shell->shell().get_window("sidebar");
  const ::Window sidebar_xid = shell->x11_window("sidebar");
  ASSERT_NE(sidebar_xid, 0u);
  auto set_type = [&](const char* type) {
    Atom value = XInternAtom(display, type, False);
    XChangeProperty(display, sidebar_xid, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    XFlush(display);
  };
  set_type("_NET_WM_WINDOW_TYPE_DOCK");
  ASSERT_TRUE(sidebar->set_position({1600, 0}));
  ASSERT_TRUE(sidebar->set_size({320, 1080}));
  ASSERT_TRUE(sidebar->show());
  ASSERT_TRUE(spin_until([&] { return map_state(sidebar_xid) == IsViewable; }));

  // Another program: its own connection and window, which takes the keyboard.
  Display* other_display = XOpenDisplay(nullptr);
  ASSERT_NE(other_display, nullptr);
  const ::Window other = XCreateSimpleWindow(other_display, DefaultRootWindow(other_display), 200, 200, 400, 300, 0,
                                             0, 0xffffff);
  XMapWindow(other_display, other);
  XSync(other_display, False);
  auto focus = [&] {
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(other_display, &w, &revert);
    return w;
  };
  ASSERT_TRUE(spin_until([&] {
    XWindowAttributes a{};
    XGetWindowAttributes(other_display, other, &a);
    if (a.map_state == IsViewable) XSetInputFocus(other_display, other, RevertToParent, CurrentTime);
    XSync(other_display, False);
    return focus() == other;
  }, std::chrono::seconds(10)));

  const std::size_t before = all_reports().size();
  const std::string keys = R"JS((() => {
    const host = window.__DROVELITH_HOST__;
    if (host.__e2eKeys) return;
    host.__e2eKeys = true;
    let next = 6000000;
    document.addEventListener('keydown', (e) => host.post(JSON.stringify({ kind: 'invoke', id: next++,
      cmd: 'e2e_report', args: { key: e.key } })), true);
  })();)JS";
  shell->run_script("sidebar", keys);
  spin_for(std::chrono::milliseconds(300));
  auto xdotool = [](const std::string& args) {
    auto done = std::async(std::launch::async, [args] { return std::system(("xdotool " + args).c_str()); });
    spin_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return done.get();
  };
  ASSERT_EQ(xdotool("mousemove 1760 700 click 1"), 0);
  EXPECT_TRUE(spin_until([&] { return focus() == sidebar_xid; }, std::chrono::seconds(5)))
      << "the keyboard is at window " << focus();
  ASSERT_EQ(xdotool("type --delay 20 q"), 0);
  EXPECT_TRUE(spin_until([&] {
    const auto all = all_reports();
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](const Value& r) {
      return r["window"] == "sidebar" && r["args"].value("key", "") == "q";
    });
  }, std::chrono::seconds(5))) << "the sidebar's page never heard the key";

  XDestroyWindow(other_display, other);
  XCloseDisplay(other_display);
  (void)sidebar->hide();
  EXPECT_TRUE(spin_until([&] { return map_state(sidebar_xid) == IsUnmapped; }));
  set_type("_NET_WM_WINDOW_TYPE_NORMAL");
}

// Hidden and shown again (as the ball is while the sidebar is up), a window comes back at its own
// place, not where the window manager would put a new one, and reports no other place.
TEST_F(GtkShellTest, HiddenWindowComesBackAtItsPlace) {
  auto ball = shell->shell().get_window("floatingball");
  const ::Window xid = shell->x11_window("floatingball");
  std::mutex events_mu;
  std::vector<PhysicalPosition> moves;
  shell->shell().set_window_event_handler([&](const WindowEvent& e) {
    std::lock_guard lock(events_mu);
    if (auto* moved = std::get_if<WindowMoved>(&e.what); moved && e.label == "floatingball") {
      moves.push_back(moved->position);
    }
  });
  auto on_screen = [&] {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return PhysicalPosition{x, y};
  };
  for (PhysicalPosition place : {PhysicalPosition{1500, 700}, PhysicalPosition{-47, 300}}) {
    SCOPED_TRACE(place.x);
    ASSERT_TRUE(ball->set_position(place));
    ASSERT_TRUE(spin_until([&] { return on_screen() == place; }, std::chrono::seconds(5)));
    spin_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(ball->hide());
    ASSERT_TRUE(spin_until([&] { return map_state(xid) == IsUnmapped; }));
    {
      std::lock_guard lock(events_mu);
      moves.clear();
    }
    ASSERT_TRUE(ball->show());
    ASSERT_TRUE(spin_until([&] { return map_state(xid) == IsViewable; }));
    spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(on_screen(), place);
    EXPECT_EQ(*ball->outer_position(), place);
    std::lock_guard lock(events_mu);
    for (const auto& m : moves) EXPECT_EQ(m, place);
  }
  shell->shell().set_window_event_handler(nullptr);
}

// The web process the three views share is killed: the pages load again in a new one, and the
// ball, still at its place, paints again within 2 s and talks to the shell.
TEST_F(GtkShellTest, KilledWebProcessBringsThePagesBack) {
  auto web_processes = [] {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == getpid() && line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) == 0) {
        out.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
      }
    }
    return out;
  };
  const ::Window ball = shell->x11_window("floatingball");
  auto middle_alpha = [&] {
    XImage* image = XGetImage(display, ball, 35, 35, 1, 1, AllPlanes, ZPixmap);
    if (!image) return -1;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<int>((pixel >> 24) & 0xff);
  };
  ASSERT_TRUE(spin_until([&] { return middle_alpha() == 255; }));
  const auto place = shell->shell().get_window("floatingball")->outer_position();
  ASSERT_TRUE(place);
  const auto before = web_processes();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(kill(before.front(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(spin_until([&] {
    const auto now = web_processes();
    return now.size() == 1 && now.front() != before.front();
  }, std::chrono::seconds(10))) << "no new web process";
  // The killed process's last frame may linger until the new one draws: wait for the page first.
  const std::size_t reports = all_reports().size();
  const std::string hello = R"JS(window.__DROVELITH_HOST__.post(JSON.stringify({ kind: 'invoke', id: 7000000,
    cmd: 'e2e_report', args: { back: true } }));)JS";
  EXPECT_TRUE(spin_until([&] {
    shell->run_script("floatingball", hello);
    spin_for(std::chrono::milliseconds(100));
    const auto all = all_reports();
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(reports), all.end(), [](const Value& r) {
      return r["window"] == "floatingball" && r["args"].value("back", false);
    });
  }, std::chrono::seconds(10))) << "the ball's page never came back";
  EXPECT_TRUE(spin_until([&] { return middle_alpha() == 255; }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
  EXPECT_EQ(map_state(ball), IsViewable);
  const auto after = shell->shell().get_window("floatingball")->outer_position();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *place);
}

namespace {

// Starts `args[0]` with `args`; 0 when it could not be started.
pid_t spawn_child_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// The child's wait status once it ends before `end`; a child still running then is killed and
// reaped, and nothing is returned.
std::optional<int> wait_for_child_exit(pid_t pid, std::chrono::steady_clock::time_point end) {
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done != 0) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace

// A stop asked by the system ends the loop as an exit with 0, not by the signal's default action.
TEST(GtkShellProcess, TerminateEndsTheLoopAsAnExit) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/drovelith-term-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path folder = tmpl;
  const pid_t pid = spawn_child_process({DROVELITH_RESTART_CHILD, folder.string(), "wait"});
  ASSERT_NE(pid, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(folder / "running") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(folder / "running"));
  kill(pid, SIGTERM);
  const auto status = wait_for_child_exit(pid, end);
  if (!status) FAIL() << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The shell's own process control, seen from outside: a program (tests/gtk_restart_child.cpp)
// asks for a restart, and the same process runs again with the same arguments from the file now
// at the program's path (swapped under it, as an update does); that run asks to exit with a code,
// which is the process's status.
TEST(GtkShellProcess, RestartRunsTheProgramAgainAndExitGivesTheCode) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/drovelith-restart-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path folder = tmpl;
  const fs::path program = folder / "child";
  fs::copy_file(DROVELITH_RESTART_CHILD, program);

  const std::vector<std::string> args = {program.string(), folder.string(), "7", "中文 with spaces", "", "--last"};
  const pid_t pid = spawn_child_process(args);
  ASSERT_NE(pid, 0);
  const auto status = wait_for_child_exit(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!status) FAIL() << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 7);

  // Each run's record: its arguments, then its pid and the file it runs from.
  auto lines = [](const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  std::vector<std::string> expected = args;
  expected.push_back("pid " + std::to_string(pid));
  expected.push_back("exe " + program.string());
  EXPECT_EQ(lines(folder / "first"), expected);
  EXPECT_EQ(lines(folder / "second"), expected) << "the second run must be this process, from the new file";
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
