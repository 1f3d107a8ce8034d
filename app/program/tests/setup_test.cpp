// The setup step on the sim back end: its steps as an operation log, the state it registers, the
// retry of the configuration manager (whose stored models are loaded as well), the analytics
// switch, the shortcut's notification, and the sidebar that an MCP call waiting for the user
// brings up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <future>
#include <iterator>
#include <chrono>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop/appbar.hpp"
#include "app/desktop/desktop_state.hpp"
#include "app/program/setup.hpp"
#include "app/updater/commands.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "platform/sim/global_shortcut_fake.hpp"
#include "shell/sim/sim_backend.hpp"
#include "tests/support/temp_configuration.hpp"
#include "tests/support/temp_environment.hpp"

namespace drovelith::app {
namespace {

namespace asio = boost::asio;

// Holds one complete model entry, so a load that works yields exactly one model with id "a".
constexpr char kStoredModel[] =
    R"({"llmModels": [{"id": "a", "name": "A", "provider": "openai", "model": "gpt-4o", "isDefault": true}]})";

// Shared harness for the tests below. A test first fills plugins_ and stored settings, then calls
// run_setup, checks the log and registry while nothing is running yet, and finally calls
// run_tasks_and_stop to execute and wind down what was queued.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : env_("drovelith-setup") {
    env_.set("XDG_RUNTIME_DIR", env_.root().string());
    plugins_.global_shortcuts = shortcuts_;
  }
  // The analytics flag is shared by the whole process and one test here turns it off, so it is put
  // back on for whichever test runs next.
  ~SetupTest() override { set_analytics_enabled_flag(true); }

  // Runs setup with the runtime idle, so that what it started is only queued.
  SetupResult run_setup(SetupOptions options = {}) {
    // The shell is built here rather than in the constructor because each test chooses its tray
    // and notifier first; plugins_ must therefore be filled before this call.
    shell_.emplace(shell::build_app_context(assets_), backend_, plugins_);
    options.pipe_name = "setup_test_pipe";
    options.log = [this](std::string_view line) { log_.emplace_back(line); };
    // A factory supplied by the test wins; without one, setup gets the fixture's own manager at
    // the first attempt.
    if (!options.create_config) options.create_config = [this] { return Result<SharedConfig, copilot::ConfigError>(config_.manager()); };
    return setup(*shell_, io_.get_executor(), std::move(options));
  }
  // Runs the queued tasks on one runtime thread (in the order they were queued), then ends them as
  // the run step does: the session, the bridge, the copilot service, the runtime.
  void run_tasks_and_stop(SetupResult& s) {
    // Without this guard io_.run() could return as soon as the queue is empty, and the stop
    // coroutine spawned below might then never run, leaving the wait stuck.
    auto work = asio::make_work_guard(io_);
    std::thread runtime([this] { io_.run(); });
    s.stop_session();
    std::promise<void> stopped;
    // co_spawn keeps the lambda object alive until the coroutine ends, so the captured server
    // stays valid across both suspensions. When the lock gives nothing, the stop is skipped but
    // the completion handler still runs; it also runs after an exception, which it ignores, so the
    // wait below is released in each case.
    asio::co_spawn(io_, [server = s.state.server]() -> asio::awaitable<void> {
      auto guard = co_await server->async_lock();
      if (guard) co_await (*guard)->stop();
    }, [&](std::exception_ptr) { stopped.set_value(); });
    // Blocks the test thread, so the runtime thread must still be running here; stopping io_
    // earlier would leave the promise unset.
    stopped.get_future().wait();
    s.copilot->close();
    s.mcp->close();
    work.reset();
    // Dropping the guard lets run() return only once no work is left; stop() makes it return even
    // if some task is still pending.
    io_.stop();
    // The thread uses io_ and the local promise, and destroying a thread that is still joinable
    // would terminate the process.
    runtime.join();
  }

  testing::TempEnvironment env_;
  testing::TempConfiguration config_;
  shell::AssetTable assets_;
  shell::sim::SimBackend backend_;
  shell::sim::SimPlugins sims_;
  std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts_ = std::make_shared<platform::FakeGlobalShortcuts>();
  shell::Plugins plugins_;
  std::optional<shell::Shell> shell_;
  // Declared after shell_, so it is destroyed first, and handlers left in its queue are released
  // while the shell, plugins and configuration still exist.
  asio::io_context io_;
  std::vector<std::string> log_;
};

TEST_F(SetupTest, TakesItsStepsInOrderAndRegistersEveryState) {
  plugins_.notifier = sims_.notifier;
  plugins_.tray = sims_.tray;
  auto s = run_setup();
  // Comparing the whole vector catches a missing, extra or reordered step alike. With no settings
  // stored, analytics is on and the hotkey read as Ctrl+Shift+S is registered as
  // CmdOrCtrl+Shift+S.
  EXPECT_EQ(log_, (std::vector<std::string>{"register PendingUpdate", "register IPCServer",
                                            "register UEConnectionInfo", "register CopilotServerPort",
                                            "register FloatingBallHidden", "register AppBar",
                                            "register ProgrammaticResizeFlag", "register SidebarResizeDebounce",
                                            "start load_secrets", "register LLMConfigManager",
                                            "register ConversationHistory", "analytics on",
                                            "start ipc_session_supervisor", "start start_copilot_server",
                                            "start McpController", "build tray", "start restore_floatingball_position",
                                            "read hotkeys Ctrl+Shift+S", "register shortcut CmdOrCtrl+Shift+S",
                                            "start check_update_in_background", "launch breadcrumb"}));
  auto& registry = shell_->state();
  EXPECT_EQ(registry.get<SharedServer>(), s.state.server);
  EXPECT_EQ(registry.get<SharedUEInfo>(), s.state.ue_info);
  EXPECT_EQ(registry.get<SharedPort>(), s.state.copilot_port);
  EXPECT_EQ(registry.get<SharedMcp>(), s.mcp);
  EXPECT_EQ(registry.get<history::SharedHistory>(), s.history);
  EXPECT_EQ(registry.get<SharedState>().server, s.state.server);
  EXPECT_EQ(registry.get<SharedConfig>(), config_.manager());
  EXPECT_NE(registry.try_get<SharedShortcutContext>(), nullptr);
  EXPECT_NE(registry.try_get<updater::PendingUpdate>(), nullptr);
  // Two separate conditions: a value of this type is registered, and the shared pointer it holds
  // is not itself null.
  ASSERT_NE(registry.try_get<SharedFloatingBallHidden>(), nullptr);
  EXPECT_NE(registry.get<SharedFloatingBallHidden>(), nullptr);
  ASSERT_NE(registry.try_get<SharedAppBar>(), nullptr);
  EXPECT_NE(registry.get<SharedAppBar>(), nullptr);
  EXPECT_NE(registry.try_get<ProgrammaticResizeFlag>(), nullptr);
  EXPECT_NE(registry.try_get<SidebarResizeDebounce>(), nullptr);
  EXPECT_TRUE(sims_.notifier->shown().empty());
  const auto tray = sims_.tray->shown();
  ASSERT_TRUE(tray);
  std::vector<std::string> items;
  for (const auto& item : tray->menu) items.push_back(item.id);
  EXPECT_EQ(items, (std::vector<std::string>{"show_floatingball", "open_settings", "quit"}));
  run_tasks_and_stop(s);
}

TEST_F(SetupTest, ARefusedTrayIsLeftOutAndTheRestStillStarts) {
  sims_.tray->refuse_next("no status area");
  plugins_.tray = sims_.tray;
  auto s = run_setup();
  const auto no_tray = std::find(log_.begin(), log_.end(), "no tray");
  // The next check steps past this entry, which is undefined if the entry was not found, so the
  // test has to end here.
  ASSERT_NE(no_tray, log_.end());
  EXPECT_EQ(*std::next(no_tray), "start restore_floatingball_position");
  EXPECT_EQ(log_.back(), "launch breadcrumb");
  EXPECT_FALSE(sims_.tray->shown());
  run_tasks_and_stop(s);
}

TEST_F(SetupTest, AManagerMadeByTheRetryLoadsTheStoredModels) {
  ASSERT_TRUE(config_.put_settings(kStoredModel));
  int attempts = 0;
  SetupOptions options;
  options.create_config = [&]() -> Result<SharedConfig, copilot::ConfigError> {
    // The first call sees 0 and fails; the second sees 1 and returns the manager, leaving attempts
    // at 2.
    if (attempts++ == 0) return Err{copilot::ConfigError::file_system("the disk is busy")};
    return config_.manager();
  };
  auto s = run_setup(std::move(options));
  EXPECT_EQ(attempts, 2);
  const auto retry = std::find(log_.begin(), log_.end(), "LLMConfigManager failed; retrying");
  ASSERT_NE(retry, log_.end());
  ASSERT_NE(std::next(retry), log_.end());
  EXPECT_EQ(*std::next(retry), "start load_secrets");
  // The load has been logged as started but is merely queued, since no thread has run io_ yet.
  EXPECT_TRUE(config_.manager()->get_models().empty()) << "loaded before the runtime ran";
  run_tasks_and_stop(s);
  // The runtime's task hands the load to the blocking pool, where it may end after the runtime.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 2 ms for at most 5 s, so a load that never arrives ends in the failed size check
  // below instead of a hang.
  while (config_.manager()->get_models().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto models = config_.manager()->get_models();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].id, "a");
}

TEST_F(SetupTest, TheAnalyticsSettingAndARefusedShortcutAreHeeded) {
  ASSERT_TRUE(config_.put_settings(R"({"analyticsEnabled": false, "hotkeys": {"global": {"toggleSidebar": "ctrl+Alt+K"}}})"));
  shortcuts_->refuse_all("taken by another program");
  plugins_.notifier = sims_.notifier;
  auto s = run_setup();
  EXPECT_FALSE(ANALYTICS_ENABLED.load());
  EXPECT_NE(std::find(log_.begin(), log_.end(), "analytics off"), log_.end());
  EXPECT_NE(std::find(log_.begin(), log_.end(), "shortcut not registered"), log_.end());
  const auto shown = sims_.notifier->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "快捷键注册失败");
  // The text quotes the hotkey as the settings spell it, with its lower-case "ctrl".
  EXPECT_EQ(shown[0].second, "快捷键 ctrl+Alt+K 可能已被其他应用占用，请在设置中更改。");
  run_tasks_and_stop(s);
}

TEST_F(SetupTest, AnMcpCallThatWaitsBringsTheSidebarUpWithItsCard) {
  int shown = 0;
  std::vector<json::Value> cards;
  SetupOptions options;
  options.show_sidebar = [&shown] { ++shown; };
  // Setup may echo other events too, so the name is checked and cards counts approval requests
  // alone.
  options.echo_event = [&cards](std::string_view name, const json::Value& payload) {
    if (name == mcp::kApprovalRequestedEvent) cards.push_back(payload);
  };
  auto s = run_setup(std::move(options));
  ASSERT_NE(s.approvals, nullptr);
  copilot::ApprovalRequest from_mcp{.source = "mcp", .client = "probe-client", .thread_id = "mcp-1", .run_id = "r",
                                    .tool_call_id = "c1", .tool_name = "execute_python"};
  copilot::ApprovalRequest from_chat = from_mcp;
  from_chat.source = "chat";
  from_chat.client.clear();
  s.approvals->on_waiting(from_chat);  // the chat's card comes in its own stream
  EXPECT_EQ(shown, 0);
  s.approvals->on_waiting(from_mcp);
  // Checked straight after the call with the runtime idle, so on_waiting has to reach both
  // callbacks directly rather than through a queued task.
  EXPECT_EQ(shown, 1);
  // Covers both calls: had the chat request been echoed as well, there would be two cards.
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["client"], "probe-client");
  EXPECT_EQ(cards[0]["toolName"], "execute_python");
  // The request sets no risk, yet the card for execute_python must carry one.
  EXPECT_EQ(cards[0]["risk"], "edit");
  EXPECT_EQ(cards[0]["toolCallId"], "c1");
  run_tasks_and_stop(s);
}

}  // namespace
}  // namespace drovelith::app
