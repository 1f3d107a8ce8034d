// Showing and hiding the floating ball on the sim back end: the windows' operation logs, the flag
// and the notification.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/ball_window.hpp"
#include "shell/config.hpp"
#include "shell/sim/sim_backend.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::app {
namespace {

using json::Value;
using Logs = std::vector<std::string>;

// Runs the commands that hide and show the floating ball against simulated windows, then compares
// each window's operation log, the shared hidden flag and the notifications sent. The rig builds a
// shell on the sim back end, with or without the ball window, and runs each command coroutine to
// its end before handing back the answer. Its window event handler probes the flag's lock, so a
// command that holds the lock across a window operation is counted. Failures are injected per
// window, and the log entries show how far a command got.
struct BallWindowRig {
  explicit BallWindowRig(bool with_ball = true) {
    auto context = shell::build_app_context(assets);
    if (!with_ball) std::erase_if(context.config.windows, [](const auto& w) { return w.label == kBallLabel; });
    shell = std::make_unique<shell::Shell>(std::move(context), backend, sims.plugins());
    // Every window operation reports focus changes synchronously; none may come while the flag's
    // lock is held, or the tray's blocking take of that lock on the main thread could wait forever.
    shell->set_window_event_handler([this](const shell::WindowEvent&) {
      // try_write fails while a reader or a writer holds the lock. A guard it does obtain lives
      // only for this condition, so the probe leaves the lock free for the command.
      if (!hidden->try_write()) ++locked_during_window_operation;
    });
  }
  bool flag() { return testing::run_coroutine(read_floating_ball_hidden(hidden)); }
  CommandResult run(bool show) {
    return testing::run_coroutine(show ? show_floatingball(*shell, hidden)
                                       : hide_floatingball(*shell, hidden));
  }
  Logs log(const char* label) { return backend.window(label)->log(); }

  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::sim::SimPlugins sims;
  std::unique_ptr<shell::Shell> shell;
  SharedFloatingBallHidden hidden = make_floating_ball_hidden();
  std::atomic<int> locked_during_window_operation{0};
};

TEST(BallWindow, HideAndShowTakeTurnsWithTheSidebarAndTheFlag) {
  BallWindowRig rig;
  // The sidebar's log starts with this show, which is why the expected logs below begin with it.
  ASSERT_TRUE(rig.backend.window(kSidebarLabel)->show());
  auto hidden = rig.run(false);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(*hidden, Value(nullptr));
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "hide"}));
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide"}));
  EXPECT_TRUE(rig.flag());
  EXPECT_EQ(rig.sims.notifier->shown(),
            (std::vector<std::pair<std::string, std::string>>{{"Drovelith", "悬浮球已隐藏，点击系统托盘图标可重新显示"}}));

  ASSERT_TRUE(rig.run(true));
  // The second hide is logged although the sidebar is hidden already: showing the ball hides the
  // sidebar whatever its state.
  EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"show", "hide", "hide"}));
  EXPECT_EQ(rig.log(kBallLabel), (Logs{"hide", "show", "set_focus"}));
  EXPECT_FALSE(rig.flag());
  EXPECT_EQ(rig.locked_during_window_operation, 0);
}

TEST(BallWindow, FailuresStopWhereTheyHappen) {
  {
    BallWindowRig rig(false);  // no ball window
    EXPECT_EQ(rig.run(false).error(), "Window not found: floatingball");
    EXPECT_TRUE(rig.log(kSidebarLabel).empty());  // nothing changed
    EXPECT_EQ(rig.run(true).error(), "Window not found: floatingball");
    EXPECT_EQ(rig.log(kSidebarLabel), (Logs{"hide"}));  // the show hid the sidebar first
    EXPECT_TRUE(rig.sims.notifier->shown().empty());
  }
  BallWindowRig rig;
  rig.backend.window(kBallLabel)->fail_next("busy");
  EXPECT_EQ(rig.run(false).error(),
            "Window operation failed: Failed to hide floatingball: Window operation failed: busy");
  EXPECT_FALSE(rig.flag());
  EXPECT_TRUE(rig.sims.notifier->shown().empty());
  // fail_next spoils one operation only, so this hide succeeds and raises the flag. The failing
  // show below can then prove that it leaves the flag raised.
  ASSERT_TRUE(rig.run(false));
  rig.backend.window(kBallLabel)->fail_next("busy");
  EXPECT_EQ(rig.run(true).error(), "Window operation failed: Failed to show floatingball: Window operation failed: busy");
  EXPECT_TRUE(rig.flag());  // still hidden by the user
}

TEST(BallWindow, ARefusedNotificationChangesNothing) {
  // Refuses every message, so the hide runs into a failing notification after its real work; the
  // command must still answer null and leave the flag raised.
  struct Refusing final : shell::Notifier {
    Result<void, std::string> notify(std::string_view, std::string_view) override {
      return Err{std::string("notifications are off")};
    }
  };
  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::Plugins plugins;
  plugins.notifier = std::make_shared<Refusing>();
  shell::Shell shell(shell::build_app_context(assets), backend, plugins);
  auto hidden = make_floating_ball_hidden();
  auto answer = testing::run_coroutine(hide_floatingball(shell, hidden));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Value(nullptr));
  EXPECT_TRUE(testing::run_coroutine(read_floating_ball_hidden(hidden)));
  show_notification(shell, "a", "b");  // and none at all is fine too
  shell::Shell bare(shell::build_app_context(assets), backend, {});
  show_notification(bare, "a", "b");
}

}  // namespace
}  // namespace drovelith::app
