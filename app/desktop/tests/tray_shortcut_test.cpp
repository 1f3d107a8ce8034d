// The tray's labels, icon and handlers, the global shortcut's handler and the second-start
// hand-over, on the sim back end with a runtime of real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/desktop/ball_window.hpp"
#include "app/desktop/shortcut.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/window.hpp"
#include "platform/file_io.hpp"
#include "platform/sim/global_shortcut_fake.hpp"
#include "platform/sim/temp_folder.hpp"
#include "shell/config.hpp"
#include "shell/sim/sim_backend.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::app {
namespace {

using json::Value;
using Logs = std::vector<std::string>;

// The texts stand in menu order: show the ball, settings, quit.
const TrayLabels kSimplified{"显示悬浮球", "设置", "退出应用"};
const TrayLabels kTraditional{"顯示懸浮球", "設定", "退出應用"};
const TrayLabels kEnglish{"Show Floating Ball", "Settings", "Quit"};

TEST(TrayLanguage, SettingsFirstThenTheSystemLanguage) {
  // A tag from the settings is matched exactly and with case: plain "zh" and "ZH-CN" both end up
  // English.
  for (const auto& [tag, labels] : std::vector<std::pair<const char*, TrayLabels>>{
           {"zh-CN", kSimplified}, {"zh-TW", kTraditional}, {"zh", kEnglish}, {"en", kEnglish}, {"ZH-CN", kEnglish}}) {
    EXPECT_EQ(tray_labels(tag), labels) << tag;
  }
  // The system name is matched more loosely. Plain "zh" and names starting with "zh-CN" are
  // Simplified, the other "zh-" names here are Traditional, and the rest, the empty name included,
  // are English. Case still counts.
  for (const auto& [name, labels] : std::vector<std::pair<const char*, TrayLabels>>{
           {"zh-CN", kSimplified}, {"zh", kSimplified}, {"zh-CN-x", kSimplified}, {"zh-TW", kTraditional},
           {"zh-HK", kTraditional}, {"zh-SG", kTraditional}, {"zh-Hant", kTraditional}, {"en-US", kEnglish},
           {"ZH-CN", kEnglish}, {"", kEnglish}}) {
    EXPECT_EQ(system_language_labels(name), labels) << name;
  }
  platform::TempFolder folder;
  const auto file = folder.path() / "settings.json";
  // One case: the text of the settings file, the system language, and the labels the two together
  // must give.
  struct Row {
    const char* settings;  // nullptr: no file
    const char* system;
    TrayLabels labels;
  };
  // A language string in the settings decides even when it is unknown: "fr" gives English on a
  // zh-CN system. The system language takes over when the value is "system", empty, not a string
  // or missing, when the file does not parse, when its top level is not an object, or when there
  // is no file.
  const std::vector<Row> rows = {
      {R"({"appearance":{"language":"zh-TW"}})", "en-US", kTraditional},
      {R"({"appearance":{"language":"fr"}})", "zh-CN", kEnglish},
      {R"({"appearance":{"language":"zh"}})", "zh-CN", kEnglish},
      {R"({"appearance":{"language":"system"}})", "zh-HK", kTraditional},
      {R"({"appearance":{"language":""}})", "zh", kSimplified},
      {R"({"appearance":{"language":5}})", "zh-CN", kSimplified},
      {R"({"other":{}})", "zh-CN", kSimplified},
      {R"([{"appearance":{"language":"zh-TW"}}])", "en-US", kEnglish},
      {R"({"appearance":{"language":"zh-TW"}} x)", "en-US", kEnglish},
      {nullptr, "en-US", kEnglish},
  };
  for (const auto& row : rows) {
    // Clears the file of the row before, so that the nullptr row really runs without one.
    std::filesystem::remove(file);
    if (row.settings) {
      ASSERT_TRUE(platform::write_file_atomically(file, row.settings));
    }
    EXPECT_EQ(resolve_tray_labels(file, row.system), row.labels) << (row.settings ? row.settings : "no file");
  }
  // No settings path at all also leaves the choice to the system language.
  EXPECT_EQ(resolve_tray_labels(std::nullopt, "zh-TW"), kTraditional);
  // The locale is cut at the first ".", ":" or "@" and its underscore becomes a hyphen:
  // "zh_TW:en_US" turns into "zh-TW". "C" and "POSIX" name no language and give an empty name,
  // which the system table above maps to English.
  for (const auto& [locale, name] : std::vector<std::pair<const char*, const char*>>{
           {"zh_CN.UTF-8", "zh-CN"}, {"zh_TW:en_US", "zh-TW"}, {"de_DE@euro", "de-DE"}, {"C", ""}, {"POSIX", ""}}) {
    EXPECT_EQ(language_name_of_locale(locale), name) << locale;
  }
}

// A shell with the sim facilities, a runtime of two threads, and the test thread as main thread.
struct DesktopRig {
  // The threads start last, when the shell and the recorder exist. The members are initialised
  // before this body, so the work guard is already in place and run() does not return at once for
  // lack of work.
  DesktopRig() {
    shell = std::make_unique<shell::Shell>(shell::build_app_context(assets), backend, sims.plugins());
    recording = std::make_unique<Recording>(*shell);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { runtime.run(); });
  }
  // Dropping the guard lets run() return once the queued work is done; without that the joins
  // would wait forever. Joining here, before the members are destroyed, keeps the threads from
  // using a dead runtime, and a std::thread destroyed while joinable would end the program.
  ~DesktopRig() {
    work.reset();
    for (auto& t : threads) t.join();
  }
  // Hands out the recorder rather than the shell, so that events emitted by the handlers are
  // captured. The flag and the lock are the rig's own, so a test can change them after the tray is
  // built and the handlers notice.
  TrayContext tray() { return TrayContext{*recording, hidden, update_lock, runtime.get_executor()}; }
  // Runs the read on a private io_context in the calling thread, so it takes no turn on the rig's
  // runtime. set_flag works the same way.
  bool flag() {
    boost::asio::io_context ctx;
    return testing::run_coroutine(ctx, read_floating_ball_hidden(hidden));
  }
  void set_flag(bool value) {
    boost::asio::io_context ctx;
    testing::run_coroutine(ctx, write_floating_ball_hidden(hidden, value));
  }
  shell::sim::SimWindow& window(const char* label) { return *backend.window(label); }
  // Call it after the setup and before the action under test, so that log() returns only what the
  // action caused. Until the first call both marks are 0 and log() returns the whole history.
  void clear_logs() {
    // The logs only grow; remember where they stood.
    ball_from = window(kBallLabel).log().size();
    sidebar_from = window(kSidebarLabel).log().size();
  }
  // Meant for the ball and the sidebar only: any other label would be cut at the sidebar's mark.
  Logs log(const char* label) {
    auto all = window(label).log();
    const std::size_t from = std::string_view(label) == kBallLabel ? ball_from : sidebar_from;
    return Logs(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }

  // Records the events the handlers emit, passing everything else to the shell.
  struct Recording final : shell::AppHandle {
    explicit Recording(shell::Shell& s) : inner(s) {}
    // The event is noted before it is passed on, so one that the shell fails to deliver is
    // recorded too. The mutex is held during the inner call and is not recursive: a listener that
    // emits through this same object on the same thread would deadlock.
    Result<void, std::string> emit(std::string_view name, const json::Value& payload) override {
      std::lock_guard lock(mu);
      emitted.emplace_back(std::string(name), payload);
      return inner.emit(name, payload);
    }
    // Passed on without a record, so emitted holds only the events sent through emit.
    Result<void, std::string> emit_to(std::string_view label, std::string_view name, const json::Value& p) override {
      return inner.emit_to(label, name, p);
    }
    std::shared_ptr<shell::Window> get_window(std::string_view label) const override { return inner.get_window(label); }
    shell::StateRegistry& state() override { return inner.state(); }
    const shell::AppContext& context() const override { return inner.context(); }
    const shell::Plugins& plugins() const override { return inner.plugins(); }
    shell::Shell& inner;
    std::mutex mu;
    std::vector<std::pair<std::string, Value>> emitted;
  };

  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::sim::SimPlugins sims;
  // Declared after the assets, back end and sims it is built from, and before the recorder that
  // keeps a reference to it. Members are destroyed in reverse order, so each goes before what it
  // refers to.
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<Recording> recording;
  SharedFloatingBallHidden hidden = make_floating_ball_hidden();
  UpdateLock update_lock{false};
  boost::asio::io_context runtime;
  // Its initialiser uses runtime, so it has to stay declared below it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  std::size_t ball_from = 0, sidebar_from = 0;
};

TEST(Tray, IsBuiltWithTheIconTooltipAndEntriesInOrder) {
  DesktopRig rig;
  ASSERT_TRUE(build_tray(rig.tray(), kTraditional));
  auto spec = rig.sims.tray->shown();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->tooltip, "Drovelith AI");
  ASSERT_EQ(spec->menu.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> entries = {
      {spec->menu[0].id, spec->menu[0].text}, {spec->menu[1].id, spec->menu[1].text}, {spec->menu[2].id, spec->menu[2].text}};
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"show_floatingball", "顯示懸浮球"}, {"open_settings", "設定"}, {"quit", "退出應用"}}));
  const auto& icon = rig.shell->context().default_icon.rgba;
  EXPECT_EQ(spec->icon_rgba, std::vector<std::uint8_t>(icon.begin(), icon.end()));

  // The tray's own error text must come back from build_tray unchanged.
  rig.sims.tray->refuse_next("no notification area");
  EXPECT_EQ(build_tray(rig.tray(), kEnglish).error(), "no notification area");

  shell::AssetTable assets;
  auto context = shell::build_app_context(assets);
  // An icon whose bytes are all zero counts as no icon, and build_tray then fails with its own
  // message.
  context.default_icon.rgba.fill(0);
  shell::Shell iconless(std::move(context), rig.backend, rig.sims.plugins());
  EXPECT_EQ(build_tray(TrayContext{iconless, rig.hidden, rig.update_lock, rig.runtime.get_executor()}, kEnglish).error(),
            "No default window icon found");
}

TEST(Tray, IconClickBringsUpTheSidebar) {
  DesktopRig rig;
  ASSERT_TRUE(build_tray(rig.tray(), kEnglish));
  // With the flag set, the click below shows that bringing up the sidebar neither depends on the
  // flag nor clears it.
  rig.set_flag(true);
  rig.clear_logs();
  // Only the release of the left button acts. The press and other clicks must leave the sidebar
  // alone.
  rig.sims.tray->click(shell::TrayClick::LeftDown);
  rig.sims.tray->click(shell::TrayClick::Other);
  EXPECT_TRUE(rig.log(kSidebarLabel).empty());
  rig.sims.tray->click(shell::TrayClick::LeftUp);  // hidden sidebar: shown, even with the ball put away
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide"}));
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "set_focus"}));
  rig.sims.tray->click(shell::TrayClick::LeftUp);  // visible sidebar: focused only
  // The marks were not moved since the first click, so the list still holds its two entries and
  // the second click adds one set_focus.
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "set_focus", "set_focus"}));
  EXPECT_TRUE(rig.flag());  // not touched
  // Set after the tray was built: the handler has to read the lock at each click, not when it is
  // made.
  rig.update_lock = true;
  rig.clear_logs();
  rig.sims.tray->click(shell::TrayClick::LeftUp);
  EXPECT_TRUE(rig.log(kSidebarLabel).empty());
}

TEST(Tray, MenuEntries) {
  DesktopRig rig;
  ASSERT_TRUE(build_tray(rig.tray(), kEnglish));
  rig.clear_logs();
  rig.sims.tray->choose("open_settings");
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide"}));
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "set_focus"}));
  // The event carries a null payload and is emitted once.
  EXPECT_EQ(rig.recording->emitted, (std::vector<std::pair<std::string, Value>>{{"navigate-to-settings", nullptr}}));

  // The show-ball entry blocks this (main) thread on the flag's write lock, taken on the runtime.
  rig.set_flag(true);
  rig.clear_logs();
  // The flag can be checked right after this call, since it returns only when the write is done.
  // That write needs the rig's runtime threads; with none running, this line would not return.
  rig.sims.tray->choose("show_floatingball");
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"hide"}));
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"show", "set_focus"}));
  EXPECT_FALSE(rig.flag());

  rig.clear_logs();
  // An id that no entry has is ignored: no window moves and the process is not told to exit.
  rig.sims.tray->choose("nosuch");
  EXPECT_TRUE(rig.log(kBallLabel).empty());
  EXPECT_TRUE(rig.sims.process->calls().empty());

  rig.update_lock = true;  // an update was found: only quit still acts
  // Set again so that a show entry that wrongly acted would be seen clearing it.
  rig.set_flag(true);
  rig.sims.tray->choose("show_floatingball");
  rig.sims.tray->choose("open_settings");
  // The marks date from before the unknown id, so the empty logs cover that choice and both locked
  // entries.
  EXPECT_TRUE(rig.log(kBallLabel).empty());
  EXPECT_TRUE(rig.log(kSidebarLabel).empty());
  EXPECT_TRUE(rig.flag());
  rig.sims.tray->choose("quit");
  EXPECT_EQ(rig.sims.process->calls(), (Logs{"exit 0"}));
}

TEST(GlobalShortcut, APressTogglesTheSidebarAndTheUpdateLockSilencesIt) {
  DesktopRig rig;
  // Stands in for the sidebar's own toggle: hide it when up (bringing the ball back unless the user
  // put it away), else show it in place of the ball.
  std::atomic<int> toggles{0};
  std::mutex done_mu;
  std::condition_variable done_cv;
  auto& app = *rig.shell;
  SharedFloatingBallHidden hidden = rig.hidden;
  // Captures the test's locals by reference. They are destroyed before the rig joins its threads,
  // so each toggle that was started must be waited for before the test returns.
  SidebarToggle toggle = [&]() -> boost::asio::awaitable<void> {
    auto sidebar = app.get_window(kSidebarLabel);
    auto ball = app.get_window(kBallLabel);
    if (*sidebar->is_visible()) {
      (void)sidebar->hide();
      // The flag is read before done_mu is taken, so no lock is held while the coroutine is
      // suspended.
      if (!co_await read_floating_ball_hidden(hidden)) (void)ball->show();
    } else {
      (void)ball->hide();
      (void)sidebar->show();
      (void)sidebar->set_focus();
    }
    // Counting under the mutex keeps the change from falling between the waiter's check and its
    // sleep, where the notification would be lost.
    std::lock_guard lock(done_mu);
    ++toggles;
    done_cv.notify_all();
  };
  // Takes the total number of toggles since the start, not the number since the last call. After
  // 30 seconds it returns false, so a lost press fails the test instead of hanging it.
  auto wait_for = [&](int n) {
    std::unique_lock lock(done_mu);
    return done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return toggles >= n; });
  };
  platform::FakeGlobalShortcuts facility;
  const auto shortcut = *platform::parse_shortcut("Ctrl+Shift+S");
  // The handler starts the toggle on the runtime's threads, so press() may return before any
  // window has moved. Wait before looking at the logs.
  ASSERT_TRUE(facility.register_shortcut(shortcut, make_global_shortcut_handler(rig.update_lock, rig.runtime.get_executor(), toggle)));

  rig.clear_logs();
  // The release has a handler, so press() returns true, but it must not toggle. An extra toggle
  // would upset the logs compared below.
  ASSERT_TRUE(facility.press(shortcut, platform::ShortcutState::Released));
  ASSERT_TRUE(facility.press(shortcut));
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide"}));
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "set_focus"}));
  ASSERT_TRUE(facility.press(shortcut));
  ASSERT_TRUE(wait_for(2));
  // Still counted from the same mark: "hide" is from the first press and "show" from the second,
  // because the ball's flag is not set.
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide", "show"}));
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "set_focus", "hide"}));

  rig.update_lock = true;
  ASSERT_TRUE(facility.press(shortcut));
  // The press spawned nothing: a task posted after it finds the count unchanged.
  std::promise<int> after;
  boost::asio::post(rig.runtime, [&] { after.set_value(toggles.load()); });
  EXPECT_EQ(after.get_future().get(), 2);
  EXPECT_EQ(toggles, 2);
}

// The same press through the sidebar's own toggle, wired as the program wires it (the toggle's
// result dropped), with the ball's flag in the shell's state where the hide looks for it. The
// runtime is a strand, so that a task posted after a press runs after the start of anything the
// press spawned.
TEST(GlobalShortcut, APressRunsTheSidebarsToggle) {
  DesktopRig rig;
  rig.shell->state().manage(rig.hidden);
  auto& app = *rig.shell;
  const auto runtime = boost::asio::make_strand(rig.runtime);
  std::mutex mu;
  std::condition_variable cv;
  // Plain ints, so each access holds mu. started goes up before the real toggle runs and finished
  // after it; the first serves to prove that nothing began, the second to wait for the result.
  int started = 0, finished = 0;
  SidebarToggle toggle = [&]() -> boost::asio::awaitable<void> {
    {
      // The inner block frees the mutex before the co_await. A strand keeps tasks apart but may
      // resume them on the other runtime thread, and a std::mutex must be unlocked by the thread
      // that locked it.
      std::lock_guard lock(mu);
      ++started;
    }
    (void)co_await toggle_sidebar(app, "drovelith://localhost/sidebar.html");
    std::lock_guard lock(mu);
    ++finished;
    cv.notify_all();
  };
  auto wait_for = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished >= n; });
  };
  // What a task posted behind the presses finds: how many toggles were started by then.
  auto started_by_now = [&] {
    std::promise<int> seen;
    boost::asio::post(runtime, [&] {
      std::lock_guard lock(mu);
      seen.set_value(started);
    });
    return seen.get_future().get();
  };
  platform::FakeGlobalShortcuts facility;
  const auto shortcut = *platform::parse_shortcut("Ctrl+Shift+S");
  ASSERT_TRUE(facility.register_shortcut(shortcut, make_global_shortcut_handler(rig.update_lock, runtime, toggle)));
  // The presses below alternate between showing and hiding, so the expected logs hold only from
  // this starting state.
  ASSERT_FALSE(*rig.window(kSidebarLabel).is_visible());
  ASSERT_TRUE(*rig.window(kBallLabel).is_visible());

  rig.clear_logs();
  ASSERT_TRUE(facility.press(shortcut, platform::ShortcutState::Released));
  EXPECT_EQ(started_by_now(), 0);
  // Hidden sidebar: up in place of the ball, placed near the right edge the first time.
  ASSERT_TRUE(facility.press(shortcut));
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide"}));
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"set_position 1530,140", "show", "set_focus"}));
  EXPECT_TRUE(*rig.window(kSidebarLabel).is_visible());
  ASSERT_TRUE(facility.press(shortcut));  // up: down again, and the ball comes back
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide", "show"}));
  // Four sidebar entries over two presses: three from going up, one from going down.
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"set_position 1530,140", "show", "set_focus", "hide"}));
  EXPECT_FALSE(*rig.window(kSidebarLabel).is_visible());
  EXPECT_TRUE(*rig.window(kBallLabel).is_visible());

  // With the ball put away, the sidebar going down leaves it away.
  rig.set_flag(true);
  rig.clear_logs();
  ASSERT_TRUE(facility.press(shortcut));
  ASSERT_TRUE(wait_for(3));
  ASSERT_TRUE(facility.press(shortcut));
  ASSERT_TRUE(wait_for(4));
  // One entry for two presses: the ball is hidden as the sidebar goes up and not shown as it goes
  // down.
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide"}));
  // No set_position this time: the sidebar is placed only on its first showing.
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "set_focus", "hide"}));
  EXPECT_FALSE(*rig.window(kBallLabel).is_visible());
  EXPECT_TRUE(rig.flag());

  rig.update_lock = true;
  rig.clear_logs();
  ASSERT_TRUE(facility.press(shortcut));
  // The four earlier presses account for all 4 starts, so the locked one added none.
  EXPECT_EQ(started_by_now(), 4);
  EXPECT_TRUE(rig.log(kBallLabel).empty());
  EXPECT_TRUE(rig.log(kSidebarLabel).empty());
  EXPECT_FALSE(*rig.window(kSidebarLabel).is_visible());
}

TEST(SingleInstance, ASecondStartBringsBothWindowsForwardAndKeepsTheFlag) {
  DesktopRig rig;
  rig.set_flag(true);
  // Hidden first, so that the hand-over has to bring the ball back even though the flag says it
  // was put away.
  ASSERT_TRUE(rig.window(kBallLabel).hide());
  // The hand-over must still reach both windows with the updater window up.
  ASSERT_TRUE(rig.window("updater").show());
  auto& app = *rig.shell;
  // The callback given here is what second_start runs below, with the arguments and folder of the
  // other start.
  ASSERT_TRUE(*rig.sims.single_instance->acquire(
      [&app](std::vector<std::string> args, std::string cwd) { handle_single_instance(app, args, cwd); }));
  rig.clear_logs();
  ASSERT_TRUE(rig.sims.single_instance->second_start({"--whatever"}, "/tmp"));
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"show", "set_focus"}));
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "set_focus"}));
  // Both windows ask for focus, and the sidebar has it at the end, so it must be handled after the
  // ball.
  EXPECT_TRUE(rig.window(kSidebarLabel).snapshot().focused);
  // Unlike the tray's show entry, which clears the flag, the hand-over shows the ball and leaves
  // the flag set.
  EXPECT_TRUE(rig.flag());
  // Failures are dropped: the focus is tried even when the show failed.
  rig.clear_logs();
  // Makes the ball's next call fail. The log marks that show as failed, and set_focus has to
  // follow it.
  rig.window(kBallLabel).fail_next("busy");
  ASSERT_TRUE(rig.sims.single_instance->second_start({}, ""));
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"show (failed)", "set_focus"}));
}

}  // namespace
}  // namespace drovelith::app
