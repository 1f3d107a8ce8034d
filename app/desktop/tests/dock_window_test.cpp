// The dock commands, the sidebar's show, hide and toggle, and the resize debounce, on the sim shell
// and the simulated window system, timed on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "app/desktop/appbar.hpp"
#include "app/desktop/desktop_state.hpp"
#include "app/desktop/dock_commands.hpp"
#include "app/desktop/window.hpp"
#include "platform/sim/appbar_sim.hpp"
#include "shell/sim/sim_backend.hpp"
#include "tests/support/counting_executor.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json::Value;
using platform::MonitorGeometry;
using platform::ScreenRect;
using platform::WindowRect;
using testing::run_coroutine;

// Drives the dock commands, the sidebar's visibility and the commit of user resizes against one
// simulated desktop. The rig shares a dock record, a resize flag and the ball's hidden flag
// between the commands and the shell's state registry, so commands given only the app handle work
// on the same dock. An observer on the simulated window system samples the resize flag at each
// move. Time passes only when a test advances the manual clock, which lets the tests check both
// sides of a delay; one test uses real threads to provoke a deadlock.
constexpr char kSidebarPage[] = "drovelith://localhost/sidebar.html";

// The shell as the commands see it, keeping every page event emitted; `ball` may stand in for the
// floating-ball window.
class TestApp final : public shell::AppHandle {
 public:
  explicit TestApp(shell::Shell& s) : shell_(s) {}
  // Records the event without passing it to the shell. emit_to does the opposite, so events sent
  // to a single window do not appear in emitted().
  Result<void, std::string> emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    emitted_.push_back({std::string(name), payload});
    return {};
  }
  Result<void, std::string> emit_to(std::string_view label, std::string_view name, const json::Value& payload) override {
    return shell_.emit_to(label, name, payload);
  }
  std::shared_ptr<shell::Window> get_window(std::string_view label) const override {
    // The substitute applies only to lookups through this handle; the shell itself still returns
    // its own ball window.
    if (ball && label == kBallLabel) return ball;
    return shell_.get_window(label);
  }
  shell::StateRegistry& state() override { return shell_.state(); }
  const shell::AppContext& context() const override { return shell_.context(); }
  const shell::Plugins& plugins() const override { return shell_.plugins(); }

  std::vector<std::pair<std::string, Value>> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::shared_ptr<shell::Window> ball;

 private:
  shell::Shell& shell_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Value>> emitted_;
};

// One monitor, 1080 high and of a chosen width, with the sidebar's native window at 100,100 and
// 380 by 800. Those 380 pixels become the dock width when a test docks without setting one.
struct DeskRig {
  explicit DeskRig(std::int32_t monitor_width = 1920) {
    auto backend = std::make_unique<platform::sim::SimAppBarBackend>(
        std::vector<MonitorGeometry>{{{0, 0, monitor_width, 1080}, monitor_width, 1080}});
    // Keep the raw pointer before ownership moves into the shared record on the next line; it is
    // valid only as long as that record keeps the back end.
    bar = backend.get();
    appbar = make_shared_appbar(std::move(backend), clock);
    shell.state().manage(appbar);
    shell.state().manage(hidden);
    shell.state().manage(flag);
    shell.state().manage(debounce);
    // Ties the shell's sidebar to the window system's window. The sim logs native_handle as an
    // operation, so tests that compare the sidebar's log start from a recorded length.
    hwnd = *sidebar()->native_handle();
    bar->set_window(hwnd, {100, 100, 380, 800});
    // The flag must be up whenever the window system is asked to move the docked window.
    bar->set_observer([this](const std::string& entry) {
      // Log entries carry their arguments after the name, hence the prefix match. The flag is
      // sampled at the moment of the move, since it is down again by the time the command returns.
      if (entry.rfind("move_topmost", 0) == 0 || entry.rfind("set_pos", 0) == 0) moves_flagged.push_back(flag.raised->load());
    });
  }
  std::shared_ptr<shell::sim::SimWindow> sidebar() { return backend.window(kSidebarLabel); }
  std::shared_ptr<shell::sim::SimWindow> ball() { return backend.window(kBallLabel); }

  // A window command's answer: its JSON text, or "error: " + its failure.
  template <class F>
  std::string run(F command) {
    return said(run_coroutine(command(app)));
  }
  // The dock commands' answers, in the same form, with this rig's record and flag.
  std::string toggle(std::optional<std::string> side = std::nullopt) {
    // Without a side the record's current one is used, which is right on a new rig.
    return said(run_coroutine(toggle_dock(std::move(side), appbar, app, &flag)));
  }
  std::string set_width(std::uint32_t width) { return said(run_coroutine(set_dock_width(width, appbar, &flag))); }
  std::string set_side(std::string side) { return said(run_coroutine(set_dock_side(std::move(side), appbar, &flag))); }
  std::string dock_state() { return said(run_coroutine(get_dock_state(appbar))); }
  std::string can() { return said(run_coroutine(can_dock(appbar))); }
  std::string begin_resize() { return said(run_coroutine(begin_dock_resize(appbar))); }
  std::string update_resize(std::uint32_t width) {
    return said(run_coroutine(update_dock_resize(width, appbar, &flag)));
  }
  std::string end_resize() { return said(run_coroutine(end_dock_resize(appbar, &flag))); }
  // A success with nothing to report prints as null, so it cannot be confused with a failure,
  // which has the error prefix.
  static std::string said(const CommandResult& r) { return r ? r->dump() : "error: " + r.error(); }

  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::sim::SimPlugins sims;
  shell::Shell shell{shell::build_app_context(assets), backend, sims.plugins()};
  TestApp app{shell};
  ManualSteadyClock clock;
  platform::sim::SimAppBarBackend* bar = nullptr;
  SharedAppBar appbar;
  SharedFloatingBallHidden hidden = make_floating_ball_hidden();
  ProgrammaticResizeFlag flag;
  SidebarResizeDebounce debounce;
  NativeWindow hwnd = 0;
  std::vector<bool> moves_flagged;  // written under the sim's lock, read after the commands
};

// These two helpers build the expected text in the form said() produces, so answers and failures
// can be compared as plain strings.
std::string error(const std::string& text) { return "error: " + text; }
std::string value(const Value& v) { return v.dump(); }

TEST(DockCommands, UndockedAnswers) {
  DeskRig rig;
  // The record's defaults before any docking: 320 wide on the right.
  EXPECT_EQ(rig.dock_state(), value({{"enabled", false}, {"width", 320}, {"side", "right"}}));
  EXPECT_EQ(rig.can(), value(true));
  EXPECT_EQ(rig.set_width(400), error("Cannot set width: dock is not enabled"));
  EXPECT_EQ(rig.set_side("top"), error("Cannot set side: dock is not enabled"));
  EXPECT_EQ(rig.begin_resize(), error("AppBar is not registered"));
  EXPECT_EQ(rig.update_resize(400), error("AppBar is not in resize mode"));
  EXPECT_EQ(rig.end_resize(), error("AppBar is not in resize mode"));
  EXPECT_FALSE(rig.flag.raised->load());
  // Nothing was stored: the next dock uses the old side and the window's width.
  EXPECT_EQ(rig.toggle(), value(true));
  // The width is 380 from the window, neither the default 320 nor the refused 400.
  EXPECT_EQ(rig.dock_state(), value({{"enabled", true}, {"width", 380}, {"side", "right"}}));
}

TEST(DockCommands, ToggleSetsResizableAndRefusesUnknownSides) {
  DeskRig rig;
  EXPECT_EQ(rig.toggle("top"), error("Invalid dock side: 'top'"));
  // The side is checked before anything is registered, so a bad one leaves the window floating.
  EXPECT_FALSE(rig.bar->registered(rig.hwnd));
  EXPECT_EQ(rig.toggle("left"), value(true));
  EXPECT_TRUE(rig.bar->registered(rig.hwnd));
  EXPECT_FALSE(rig.sidebar()->snapshot().resizable);
  EXPECT_EQ(rig.toggle(), value(false));
  EXPECT_TRUE(rig.sidebar()->snapshot().resizable);
  // One move for docking and one for undocking, both made with the flag raised; the refused side
  // added none.
  EXPECT_EQ(rig.moves_flagged, (std::vector<bool>{true, true}));
  EXPECT_FALSE(rig.flag.raised->load());
  rig.sidebar()->fail_next("no handle");
  EXPECT_EQ(rig.toggle(), error("Failed to get HWND: Window operation failed: no handle"));
}

// Follows a docked sidebar through width, side and drag. Refused values must leave the record as
// it was, and the strip reserved on the screen must follow each accepted change.
TEST(DockCommands, DockedWidthSideAndResize) {
  DeskRig rig;
  ASSERT_EQ(rig.toggle(), value(true));
  EXPECT_EQ(rig.set_width(2000), error("Invalid width 2000: must be between 280 and 960"));
  EXPECT_EQ(rig.set_width(500), value(nullptr));
  EXPECT_EQ(rig.set_side("top"), error("Invalid dock side: 'top'. Must be 'left' or 'right'"));
  EXPECT_EQ(rig.set_side("left"), value(nullptr));
  // On the left the strip runs from 0 to the new width of 500 over the full height of 1080.
  EXPECT_EQ(rig.bar->reserved(rig.hwnd), (ScreenRect{0, 0, 500, 1080}));
  EXPECT_EQ(rig.begin_resize(), value(nullptr));
  EXPECT_EQ(rig.begin_resize(), error("AppBar is already in resize mode"));
  // The first update moves the window and answers true. The second comes at the same clock time
  // and answers false, yet its width is kept, so ending the drag stores 420 and not 400.
  EXPECT_EQ(rig.update_resize(400), value(true));
  EXPECT_EQ(rig.update_resize(420), value(false));  // the manual clock stands still
  EXPECT_EQ(rig.end_resize(), value(nullptr));
  EXPECT_EQ(rig.dock_state(), value({{"enabled", true}, {"width", 420}, {"side", "left"}}));
  for (bool raised : rig.moves_flagged) EXPECT_TRUE(raised);
  EXPECT_FALSE(rig.flag.raised->load());
}

TEST(DockCommands, CanDockByMonitorWidth) {
  // The sidebar is docked at 380 before asking. A monitor 1080 wide is still enough while 1024 is
  // not, so the limit lies between those two.
  for (auto [width, answer] : {std::pair{1366, true}, std::pair{1080, true}, std::pair{1024, false}}) {
    DeskRig rig(width);
    ASSERT_EQ(rig.toggle(), value(true));
    EXPECT_EQ(rig.can(), value(answer)) << width;
  }
}

TEST(DockCommands, AlwaysOnTopAndFrameReport) {
  DeskRig rig;
  EXPECT_EQ(DeskRig::said(set_always_on_top(true, rig.app)), value(true));
  EXPECT_EQ(DeskRig::said(get_always_on_top(rig.app)), value(true));
  EXPECT_EQ(DeskRig::said(set_always_on_top(false, rig.app)), value(false));
  EXPECT_EQ(DeskRig::said(get_always_on_top(rig.app)), value(false));
  rig.sidebar()->fail_next("busy");
  EXPECT_EQ(DeskRig::said(set_always_on_top(true, rig.app)), error("Failed to set always on top: Window operation failed: busy"));

  // A fixed frame in place of the native reader, so that the derived fields can be worked out by
  // hand. The three rectangles are the window, its client area and the visible frame bounds.
  const auto reader = [](NativeWindow) {
    return platform::WindowFrame{{100, 50, 500, 850}, {0, 0, 384, 792}, {107, 50, 493, 843}, 0x16CF0000u, 0x100u};
  };
  auto report = debug_window_frame(rig.app, kSidebarLabel, reader);
  ASSERT_TRUE(report.ok());
  std::vector<std::string> keys;
  for (auto it = report->begin(); it != report->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hwnd", "window_rect", "client_rect", "frame_bounds", "dwm_margins",
                                            "nc_diff", "style", "ex_style", "flags"}));
  EXPECT_EQ((*report)["window_rect"], Value({{"left", 100}, {"top", 50}, {"right", 500}, {"bottom", 850},
                                             {"width", 400}, {"height", 800}}));
  // Each margin is the gap between the window and the frame bounds: left 107 - 100 = 7, top 50 -
  // 50 = 0, right 500 - 493 = 7, bottom 850 - 843 = 7.
  EXPECT_EQ((*report)["dwm_margins"], Value({{"left", 7}, {"top", 0}, {"right", 7}, {"bottom", 7}}));
  // Window size less client size: 400 - 384 = 16 and 800 - 792 = 8.
  EXPECT_EQ((*report)["nc_diff"], Value({{"width", 16}, {"height", 8}}));
  EXPECT_EQ((*report)["style"], "0x16CF0000");
  // Styles are printed as eight hexadecimal digits, so 0x100 gets leading zeros.
  EXPECT_EQ((*report)["ex_style"], "0x00000100");
  // The style 0x16CF0000 contains 0x00C00000, which covers both caption and border, and 0x00040000
  // for the thick frame, but not the popup bit 0x80000000.
  EXPECT_EQ((*report)["flags"], Value({{"WS_THICKFRAME", true}, {"WS_CAPTION", true}, {"WS_BORDER", true},
                                       {"WS_POPUP", false}, {"WS_EX_CLIENTEDGE", false}, {"WS_EX_WINDOWEDGE", true},
                                       {"WS_EX_STATICEDGE", false}}));
}

// The operations of one window after `from` entries (reads are not logged).
std::vector<std::string> ops(shell::sim::SimWindow& w, std::size_t from = 0) {
  auto log = w.log();
  // A start beyond the log's end is clamped, which gives an empty list instead of an invalid
  // range.
  return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
}

// A sidebar at exactly 0,0 counts as not yet placed and is positioned before it is shown; any
// other position is kept. The second row adds the monitor's origin to the first row's result:
// -1000 + 1530 = 530 and -200 + 140 = -60.
TEST(SidebarShowHide, ShowLoadedPageWithFirstPlacementWithinItsMonitor) {
  struct Row {
    const char* name;
    shell::Monitor monitor;
    shell::PhysicalPosition at;
    std::vector<std::string> sidebar_ops;
  };
  for (const Row& r : {
           Row{"at the origin", {"m", {0, 0}, {1920, 1080}, 1.0}, {0, 0}, {"set_position 1530,140", "show", "set_focus"}},
           Row{"monitor left of and above the origin", {"m", {-1000, -200}, {1920, 1080}, 1.0}, {0, 0},
               {"set_position 530,-60", "show", "set_focus"}},
           Row{"placed already", {"m", {0, 0}, {1920, 1080}, 1.0}, {0, 5}, {"show", "set_focus"}},
       }) {
    SCOPED_TRACE(r.name);
    DeskRig rig;
    rig.backend.monitors().set({r.monitor});
    ASSERT_TRUE(rig.sidebar()->set_position(r.at).ok());
    // Setting the position is itself logged, so both starting points are taken after it.
    const std::size_t sidebar_from = rig.sidebar()->log().size(), ball_from = rig.ball()->log().size();
    // The page is loaded already, so the show finishes although nobody advances the manual clock.
    auto shown = run_coroutine(show_sidebar(rig.app, kSidebarPage, rig.clock));
    EXPECT_TRUE(shown.ok());
    EXPECT_EQ(ops(*rig.sidebar(), sidebar_from), r.sidebar_ops);  // no navigation: the page is there
    EXPECT_EQ(ops(*rig.ball(), ball_from), (std::vector<std::string>{"hide"}));
  }
}

// A blank sidebar is navigated first and shown 500 ms later, and the ball stays visible until
// then. The test stops at 499 ms to prove the wait, then adds the last millisecond.
TEST(SidebarShowHide, BlankSidebarIsLoadedAndGivenTimeFirst) {
  DeskRig rig;
  ASSERT_TRUE(rig.sidebar()->navigate("about:blank").ok());
  asio::io_context ctx;
  const auto ex = testing::counting_executor(ctx);
  std::optional<Result<void, WindowError>> shown;
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> { shown = co_await show_sidebar(rig.app, kSidebarPage, rig.clock); },
                 asio::detached);
  run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    // Lets the show run until it waits on its timer. Moving the clock earlier would start the 500
    // ms from a later time.
    EXPECT_TRUE(co_await testing::until_idle(ex));
    EXPECT_TRUE(rig.ball()->snapshot().visible);  // still waiting for the page
    EXPECT_EQ(rig.sidebar()->url(), kSidebarPage);
    EXPECT_TRUE(co_await testing::advance_when_idle(rig.clock, ex, 499ms));
    EXPECT_TRUE(co_await testing::until_idle(ex));
    EXPECT_FALSE(shown);
    EXPECT_TRUE(co_await testing::advance_when_idle(rig.clock, ex, 1ms));
    EXPECT_TRUE(co_await testing::until_idle(ex));
  }());
  ASSERT_TRUE(shown && shown->ok());
  EXPECT_FALSE(rig.ball()->snapshot().visible);
  EXPECT_TRUE(rig.sidebar()->snapshot().visible);
}

TEST(SidebarShowHide, HideUndocksAndBringsTheBallBackUnlessPutAway) {
  for (bool put_away : {false, true}) {
    SCOPED_TRACE(put_away);
    DeskRig rig;
    ASSERT_TRUE(run_coroutine(show_sidebar(rig.app, kSidebarPage, rig.clock)).ok());
    ASSERT_EQ(rig.toggle(), value(true));
    ASSERT_TRUE(rig.bar->reserved(rig.hwnd));
    // Sets the flag as a user's hide would. The guard is a temporary, so the lock is free again at
    // the end of this statement and the hide can read the flag.
    if (put_away) (*rig.hidden->try_write())->hidden = true;
    const std::size_t sidebar_from = rig.sidebar()->log().size(), ball_from = rig.ball()->log().size();
    EXPECT_EQ(rig.run(hide_sidebar_command), value(nullptr));
    // The order matters: the handle is needed to undock, the window becomes resizable again once
    // it floats, and only then is it hidden.
    EXPECT_EQ(ops(*rig.sidebar(), sidebar_from), (std::vector<std::string>{"native_handle", "set_resizable true", "hide"}));
    // With the ball put away its log stays empty, so it is not even shown for a moment.
    EXPECT_EQ(ops(*rig.ball(), ball_from), put_away ? std::vector<std::string>{} : std::vector<std::string>{"show"});
    EXPECT_FALSE(rig.bar->registered(rig.hwnd));
    EXPECT_FALSE(rig.bar->reserved(rig.hwnd));
    EXPECT_EQ(rig.bar->window(rig.hwnd), (WindowRect{100, 100, 380, 800}));  // where it was before docking
  }
}

// Docked when hidden, the sidebar docks again when shown: the same side, the same width.
TEST(SidebarShowHide, ShownAgainItDocksWhereItWas) {
  DeskRig rig;
  ASSERT_TRUE(run_coroutine(show_sidebar(rig.app, kSidebarPage, rig.clock)).ok());
  ASSERT_EQ(rig.toggle("left"), value(true));
  // A width different from the window's 380 shows that the later docking restores the stored width
  // instead of measuring the window again.
  ASSERT_EQ(rig.set_width(450), value(nullptr));
  EXPECT_EQ(rig.run(hide_sidebar_command), value(nullptr));
  ASSERT_FALSE(rig.bar->registered(rig.hwnd));
  ASSERT_TRUE(run_coroutine(show_sidebar(rig.app, kSidebarPage, rig.clock)).ok());
  EXPECT_TRUE(rig.bar->registered(rig.hwnd));
  EXPECT_EQ(rig.bar->reserved(rig.hwnd), (ScreenRect{0, 0, 450, 1080}));
  auto guard = rig.appbar->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->side(), DockSide::Left);
  EXPECT_EQ((*guard)->width(), 450u);
  EXPECT_FALSE(rig.flag.raised->load());
  // The commands below need the same record, so the test gives its lock back first.
  guard->unlock();
  // Undocked by the user before the hide: shown floating.
  ASSERT_EQ(rig.toggle(), value(false));
  EXPECT_EQ(rig.run(hide_sidebar_command), value(nullptr));
  ASSERT_TRUE(run_coroutine(show_sidebar(rig.app, kSidebarPage, rig.clock)).ok());
  EXPECT_FALSE(rig.bar->registered(rig.hwnd));
}

TEST(SidebarShowHide, HideFailures) {
  DeskRig rig;
  ASSERT_TRUE(run_coroutine(show_sidebar(rig.app, kSidebarPage, rig.clock)).ok());
  ASSERT_EQ(rig.toggle(), value(true));
  // Without a handle the hide stops before it touches the window, so the sidebar stays visible.
  rig.sidebar()->fail_next("no handle");
  EXPECT_EQ(rig.run(hide_sidebar_command), error("Window operation failed: Failed to get HWND: Window operation failed: no handle"));
  EXPECT_TRUE(rig.sidebar()->snapshot().visible);
  // An undock that fails does not stop the hide.
  rig.bar->fail_next("unregister", {AppBarError::WindowsApi{"no"}});
  EXPECT_EQ(rig.run(hide_sidebar_command), value(nullptr));
  EXPECT_FALSE(rig.sidebar()->snapshot().visible);
  rig.ball()->fail_next("gone");
  // The hide before this succeeded, so the sidebar is shown again to give the next one a visible
  // window. That one then fails at the ball, and its error carries the ball's own message inside.
  ASSERT_TRUE(rig.sidebar()->show().ok());
  EXPECT_EQ(rig.run(hide_sidebar_command), error("Window operation failed: Failed to show floatingball: Window operation failed: gone"));
}

TEST(SidebarShowHide, ToggleTakesTurnsWithTheBall) {
  DeskRig rig;
  // Binds the page address so that the command fits run(), which passes only the app handle.
  const auto toggle = [&](shell::AppHandle& app) { return toggle_sidebar_command(app, kSidebarPage); };
  EXPECT_EQ(rig.run(toggle), value(true));
  EXPECT_TRUE(rig.sidebar()->snapshot().visible);
  EXPECT_FALSE(rig.ball()->snapshot().visible);
  EXPECT_EQ(rig.run(toggle), value(false));
  EXPECT_FALSE(rig.sidebar()->snapshot().visible);
  EXPECT_TRUE(rig.ball()->snapshot().visible);
  // The whole log of the ball: one hide when the sidebar appears and one show when it goes.
  EXPECT_EQ(ops(*rig.ball()), (std::vector<std::string>{"hide", "show"}));
}

// The floating ball as the desktop shell has it: every operation is carried out by the main thread,
// and the caller waits for it.
class MainThreadBall final : public shell::Window {
 public:
  // Show, hide and focus go through post; everything else calls the inner window directly. The
  // three are enough here, because the hide under test shows the ball.
  MainThreadBall(std::shared_ptr<shell::Window> inner, std::function<void(std::function<void()>)> post)
      : inner_(std::move(inner)), post_(std::move(post)) {}
  const std::string& label() const override { return inner_->label(); }
  shell::WindowResult show() override { return on_main([this] { return inner_->show(); }); }
  shell::WindowResult hide() override { return on_main([this] { return inner_->hide(); }); }
  shell::WindowResult set_focus() override { return on_main([this] { return inner_->set_focus(); }); }
  Result<bool, std::string> is_visible() const override { return inner_->is_visible(); }
  Result<shell::PhysicalPosition, std::string> outer_position() const override { return inner_->outer_position(); }
  shell::WindowResult set_position(shell::PhysicalPosition p) override { return inner_->set_position(p); }
  Result<shell::PhysicalSize, std::string> outer_size() const override { return inner_->outer_size(); }
  shell::WindowResult set_size(shell::PhysicalSize s) override { return inner_->set_size(s); }
  Result<std::optional<shell::Monitor>, std::string> current_monitor() const override { return inner_->current_monitor(); }
  shell::WindowResult set_always_on_top(bool on) override { return inner_->set_always_on_top(on); }
  Result<bool, std::string> is_always_on_top() const override { return inner_->is_always_on_top(); }
  shell::WindowResult start_dragging() override { return inner_->start_dragging(); }
  std::string url() const override { return inner_->url(); }
  shell::WindowResult navigate(std::string_view url) override { return inner_->navigate(url); }
  shell::WindowResult close() override { return inner_->close(); }

 private:
  // Posts the operation and blocks until it has run. Capturing by reference works because this
  // frame stays alive until the answer arrives. The thread that drains the queue must not call
  // this itself, or it would wait for its own work.
  shell::WindowResult on_main(std::function<shell::WindowResult()> op) {
    std::promise<shell::WindowResult> done;
    auto answer = done.get_future();
    post_([&] { done.set_value(op()); });
    return answer.get();
  }
  std::shared_ptr<shell::Window> inner_;
  std::function<void(std::function<void()>)> post_;
};

// The hide on the runtime against the tray's show-ball entry, which blocks the main thread for the
// write side of the ball's flag: the hide must hold no read lock by the time the main thread is
// asked to show the ball, or the two wait for each other for ever.
TEST(SidebarShowHide, HideAgainstTheTrayWriterOnTheMainThread) {
  DeskRig rig;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> main_queue;
  // The inner window comes from the shell and not from the app handle, so the wrapper does not end
  // up wrapping itself.
  rig.app.ball = std::make_shared<MainThreadBall>(rig.shell.get_window(kBallLabel), [&](std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      main_queue.push_back(std::move(f));
    }
    cv.notify_all();
  });
  asio::io_context runtime;
  // Keeps the pool's run() calls from returning while no coroutine is pending, such as between
  // rounds.
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> pool;
  // Two threads are needed: the hide blocks one of them while it waits for the main thread, and
  // the tray's write needs the other to make progress.
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { runtime.run(); });

  constexpr int kRounds = 20;
  int hides_done = 0, lock_free_at_show = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round needs a visible sidebar again, since the previous one hid it.
    ASSERT_TRUE(rig.sidebar()->show().ok());
    asio::co_spawn(runtime, hide_sidebar(rig.app), [&](std::exception_ptr, Result<void, WindowError> r) {
      EXPECT_TRUE(r.ok());
      {
        // The counter is changed under the queue's mutex because the main loop reads it in its
        // wait condition; otherwise the wake-up could be missed.
        std::lock_guard lock(mu);
        ++hides_done;
      }
      cv.notify_all();
    });
    // The main thread: each show of the ball is preceded by the tray's entry taking the write side.
    for (;;) {
      std::unique_lock lock(mu);
      // Wakes for a queued window operation or for the end of this round's hide. The time limit
      // turns a deadlock into a test failure instead of a hang.
      if (!cv.wait_for(lock, 20s, [&] { return !main_queue.empty() || hides_done > round; })) {
        FAIL() << "the hide and the main thread wait for each other";
      }
      // An empty queue here means the hide has completed, which ends the round.
      if (main_queue.empty()) break;
      auto op = std::move(main_queue.front());
      main_queue.pop_front();
      lock.unlock();
      // A probe that succeeds shows that no reader holds the lock while the hide waits for the
      // ball to be shown.
      if (auto probe = rig.hidden->try_write()) {
        ++lock_free_at_show;
        // The probe must let go before the real write below, which would otherwise wait for it for
        // ever.
        probe->unlock();
        auto written = asio::co_spawn(runtime, [flag = rig.hidden]() -> asio::awaitable<bool> {
          auto w = co_await flag->async_write();
          // Stores false, the value it has already, so the hide in the next round still brings the
          // ball back.
          if (w) (*w)->hidden = false;
          co_return w.ok();
        }, asio::use_future);
        // Blocks the main thread until the write is done, as the tray does. The ball is shown only
        // after that, by op().
        EXPECT_TRUE(written.get());
      }
      op();
    }
  }
  work.reset();
  for (auto& t : pool) t.join();
  EXPECT_EQ(hides_done, kRounds);
  // Exactly one show reaches the main thread per round, and each found the lock free.
  EXPECT_EQ(lock_free_at_show, kRounds);
}

// ---- the resize debounce

struct DebounceRig : DeskRig {
  // Adds to the desktop an executor whose idleness can be awaited and a wall clock, both of which
  // the resize handler needs.
  DebounceRig() : wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {}
  void resize(std::string label, std::uint32_t width) {
    // A real resize is the window's size changing.
    if (auto w = backend.window(label); w && width != 0) (void)w->set_size({width, 800});
    // A width of 0 stands for a minimised window: it is reported to the handler but not applied to
    // the window above.
    handle_sidebar_resize({std::move(label), shell::WindowResized{{width, 800}}}, ResizeDebounceContext{app, ex, clock, wall});
  }
  // Moves both clocks once the commits are idle.
  asio::awaitable<void> pass(std::chrono::milliseconds d) {
    // Waits until pending commits have set their timers; a clock moved too early would not count
    // towards them. The wall clock moves before the manual one, so a commit that wakes sees both
    // at the new time.
    EXPECT_TRUE(co_await testing::until_idle(ex));
    wall.set(wall.now() + d);
    EXPECT_TRUE(co_await testing::advance_when_idle(clock, ex, d));
    EXPECT_TRUE(co_await testing::until_idle(ex));
  }
  std::vector<Value> width_events() const {
    std::vector<Value> out;
    for (auto& [name, payload] : app.emitted()) {
      if (name == kDockWidthChanged) out.push_back(payload);
    }
    return out;
  }
  asio::io_context ctx;
  // The commits and the test's coroutine share ctx, so driving the test also drives the commits.
  asio::any_io_executor ex = testing::counting_executor(ctx);
  FixedWallClock wall;
};

// Each resize restarts the 300 ms wait. The last one comes at 200 ms, so nothing is sent at 499 ms
// and a single event with 450 is sent at 500 ms.
TEST(SidebarResizeDebounce, BurstCommitsOnceWithTheLastWidth) {
  DebounceRig rig;
  ASSERT_EQ(rig.toggle(), value(true));
  run_coroutine(rig.ctx, [&]() -> asio::awaitable<void> {
    rig.resize(kSidebarLabel, 400);
    co_await rig.pass(100ms);
    rig.resize(kSidebarLabel, 420);
    co_await rig.pass(100ms);
    rig.resize(kSidebarLabel, 450);
    co_await rig.pass(299ms);
    EXPECT_TRUE(rig.width_events().empty());
    co_await rig.pass(1ms);
  }());
  EXPECT_EQ(rig.width_events(), (std::vector<Value>{450}));
  // Docked right at 450 wide, the strip starts at 1920 - 450 = 1470.
  EXPECT_EQ(rig.bar->reserved(rig.hwnd), (ScreenRect{1470, 0, 1920, 1080}));
  EXPECT_FALSE(rig.flag.raised->load());
  for (bool raised : rig.moves_flagged) EXPECT_TRUE(raised);
}

// The dock's own move reported late, once the flag was down: its width is older than the one the
// window now has at the dock, so nothing is committed.
TEST(SidebarResizeDebounce, LateReportOfTheDocksOwnMoveCommitsNothing) {
  DebounceRig rig;
  ASSERT_EQ(rig.toggle(), value(true));
  // Gives the window the docked width directly. The rig's resize() would set the reported width on
  // the window too, and the two could not differ.
  ASSERT_TRUE(rig.sidebar()->set_size({380, 1080}));
  run_coroutine(rig.ctx, [&]() -> asio::awaitable<void> {
    handle_sidebar_resize({std::string(kSidebarLabel), shell::WindowResized{{370, 1080}}},
                          ResizeDebounceContext{rig.app, rig.ex, rig.clock, rig.wall});
    // A full debounce period, after which an accepted resize would have been committed.
    co_await rig.pass(300ms);
  }());
  EXPECT_TRUE(rig.width_events().empty());
  auto guard = rig.appbar->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->width(), 380u);
}

// Each row breaks one condition for a commit, and both the event list and the stored width must
// show it. The undocked row keeps the default 320; the docked ones keep the window's 380.
TEST(SidebarResizeDebounce, ResizesThatCommitNothing) {
  struct Row {
    const char* name;
    std::function<void(DebounceRig&)> before;
    const char* label;
    std::uint32_t width;
    std::uint32_t stored_width;
  };
  const auto dock = [](DebounceRig& r) { ASSERT_EQ(r.toggle(), value(true)); };
  for (const Row& r : {
           Row{"same width", dock, kSidebarLabel, 380, 380},
           Row{"during the page's drag", [&](DebounceRig& g) { dock(g); ASSERT_EQ(g.begin_resize(), value(nullptr)); },
               kSidebarLabel, 450, 380},
           Row{"undocked", [](DebounceRig&) {}, kSidebarLabel, 450, 320},
           Row{"the floating ball", dock, kBallLabel, 450, 380},
           Row{"minimised", dock, kSidebarLabel, 0, 380},
           Row{"too narrow", dock, kSidebarLabel, 200, 380},
           Row{"caused by the program", [&](DebounceRig& g) { dock(g); g.flag.raised->store(true); }, kSidebarLabel, 450, 380},
       }) {
    SCOPED_TRACE(r.name);
    DebounceRig rig;
    r.before(rig);
    run_coroutine(rig.ctx, [&]() -> asio::awaitable<void> {
      rig.resize(r.label, r.width);
      // Waits the whole period at which the burst test commits, so the missing event means a
      // refusal and not a commit still pending.
      co_await rig.pass(300ms);
    }());
    EXPECT_TRUE(rig.width_events().empty());
    auto guard = rig.appbar->try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->width(), r.stored_width);
  }
}

// The release gets only the app handle and finds the record and flag in the shell's state. On an
// undocked sidebar it must not touch the window system, so its log stays empty; on a docked one it
// must free the strip and lower the flag.
TEST(SidebarExit, ReleasesTheDockedStrip) {
  DeskRig rig;
  run_coroutine(release_dock_on_exit(rig.app));  // undocked: nothing to do
  EXPECT_TRUE(rig.bar->log().empty());
  ASSERT_EQ(rig.toggle(), value(true));
  run_coroutine(release_dock_on_exit(rig.app));
  EXPECT_FALSE(rig.bar->registered(rig.hwnd));
  EXPECT_FALSE(rig.bar->reserved(rig.hwnd));
  EXPECT_FALSE(rig.flag.raised->load());
}

}  // namespace
}  // namespace drovelith::app
