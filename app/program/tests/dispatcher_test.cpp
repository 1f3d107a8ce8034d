// The command dispatcher through the shell's invoke bridge, as a page calls it: names, the strict
// argument reader (read from the message text), state arguments, results and the tasks.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/core/shell_app_handle.hpp"
#include "app/desktop/appbar.hpp"
#include "app/program/app_commands.hpp"
#include "app/program/dispatcher.hpp"
#include "platform/sim/appbar_sim.hpp"
#include "shell/sim/sim_backend.hpp"
#include "tests/support/temp_configuration.hpp"

namespace drovelith::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A page that hands each reply to the waiting test.
class ReplyPage final : public shell::PageSink {
 public:
  void post(std::string message) override {
    auto m = json::Value::parse(message);
    std::lock_guard lock(mu_);
    if (m.value("kind", "") == "reply") {
      const auto id = m["id"].get<std::int64_t>();
      replies_[id] = std::move(m);
    }
    else
      others_.push_back(std::move(m));
    cv_.notify_all();
  }
  // The reply to call `id`; null when none came within the limit.
  json::Value reply(std::int64_t id, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return replies_.count(id) != 0; });
    auto it = replies_.find(id);
    return it == replies_.end() ? json::Value() : it->second;
  }
  bool has_reply(std::int64_t id) {
    std::lock_guard lock(mu_);
    return replies_.count(id) != 0;
  }
  std::vector<json::Value> others() {
    std::lock_guard lock(mu_);
    return others_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, json::Value> replies_;
  std::vector<json::Value> others_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : shell_(shell::build_app_context(assets_), backend_, {}),
        state_(SharedState::create("dispatcher_test_pipe")),
        app_(std::make_shared<ShellAppHandle>(shell_, state_)),
        dispatcher_(shell_, app_, io_.get_executor()) {
    register_app_commands(dispatcher_);
    shell_.set_command_handler(dispatcher_.handler());
    page_id_ = shell_.attach_page("sidebar", shell::PageContext::Local, page_);
  }
  ~DispatcherTest() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void register_states(bool with_config = true) {
    if (with_config) shell_.state().manage<SharedConfig>(config_.manager());
    shell_.state().manage<SharedServer>(state_.server);
    shell_.state().manage<SharedUEInfo>(state_.ue_info);
    shell_.state().manage<SharedPort>(state_.copilot_port);
  }
  void start_runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Sends `cmd` with `args` (JSON text, pasted into the message as written) and waits for the reply.
  json::Value call(const std::string& cmd, const std::string& args = "{}") {
    const std::int64_t id = send(cmd, args);
    return page_->reply(id);
  }
  std::int64_t send(const std::string& cmd, const std::string& args) {
    const std::int64_t id = next_id_++;
    shell_.receive(page_id_, R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd +
                                 R"(","args":)" + args + "}");
    return id;
  }
  static std::string error_of(const json::Value& reply) {
    return reply.value("ok", true) ? std::string("(ok)") : reply.value("error", "");
  }

  shell::AssetTable assets_;
  shell::sim::SimBackend backend_;
  shell::Shell shell_;
  testing::TempConfiguration config_;
  SharedState state_;
  std::shared_ptr<ShellAppHandle> app_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  Dispatcher dispatcher_;
  std::shared_ptr<ReplyPage> page_ = std::make_shared<ReplyPage>();
  shell::Shell::PageId page_id_ = 0;
  std::int64_t next_id_ = 1;
  std::vector<std::thread> threads_;
};

TEST_F(DispatcherTest, GreetAnswersOnTheCallingThreadAndNamesMustMatchExactly) {
  // The runtime is not running: only greet can be answered.
  const auto ok = send("greet", R"({"name":"Ada"})");
  ASSERT_TRUE(page_->has_reply(ok));
  EXPECT_EQ(page_->reply(ok)["value"], "Hello, Ada! You've been greeted from C++!");

  struct Case {
    std::string cmd, args, error;
  } cases[] = {
      {"greet", "{}", "invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet", R"({"name":5})", "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
      {"greet", R"({"name":"a","name":"b"})", "invalid args `name` for command `greet`: duplicate field `name`"},
      {"Greet", R"({"name":"Ada"})", "Command Greet not found"},
      {"greet ", R"({"name":"Ada"})", "Command greet  not found"},
      {"check_for_update", "{}", "Command check_for_update not found"},
  };
  for (const auto& c : cases) {
    const auto id = send(c.cmd, c.args);
    ASSERT_TRUE(page_->has_reply(id)) << c.cmd << " " << c.args;
    EXPECT_EQ(error_of(page_->reply(id)), c.error) << c.cmd << " " << c.args;
  }
}

TEST_F(DispatcherTest, ReadsEveryArgumentKindStrictlyAndStopsAtTheFirstFailure) {
  std::vector<json::Value> ran;
  std::mutex ran_mu;
  ASSERT_TRUE(dispatcher_.add({"probe",
                               {arg::i32("x"), arg::u32("width"), arg::optional_u32("timeoutSecs"),
                                arg::boolean("onTop"), arg::dock_edge("edge"), arg::optional_text("side"),
                                arg::record<copilot::AgentSettings>("settings"), arg::channel("onEvent")},
                               sync_body([&](const CommandCall& c) -> CommandResult {
                                 std::lock_guard lock(ran_mu);
                                 ran.push_back(c.args());
                                 (void)c.channel("onEvent").send("hi");
                                 return json::Value("done");
                               })}));
  EXPECT_FALSE(dispatcher_.add({"probe", {}, sync_body([](const CommandCall&) -> CommandResult { return json::Value(); })}));
  start_runtime();
  const std::string rest = R"("onTop":true,"edge":"top","settings":{},"onEvent":"__CHANNEL__:7")";
  const std::string pre = "invalid args `";
  struct Case {
    std::string args, error;  // "(ok)" for a call that runs
  } cases[] = {
      {R"({"x":-2147483648,"width":4294967295,)" + rest + "}", "(ok)"},
      {R"({"x":1,"width":2,"timeoutSecs":null,"side":null,)" + rest + "}", "(ok)"},
      {R"({"x":1,"width":2,"timeoutSecs":30,"side":"left",)" + rest + "}", "(ok)"},
      {R"({"x":10.5,"width":2,)" + rest + "}",
       pre + "x` for command `probe`: invalid type: floating point `10.5`, expected i32"},
      {R"({"x":1e1,"width":2,)" + rest + "}",
       pre + "x` for command `probe`: invalid type: floating point `10.0`, expected i32"},
      {R"({"x":2147483648,"width":2,)" + rest + "}",
       pre + "x` for command `probe`: invalid value: integer `2147483648`, expected i32"},
      {R"({"x":1,"width":4294967296,)" + rest + "}",
       pre + "width` for command `probe`: invalid value: integer `4294967296`, expected u32"},
      {R"({"x":1,"width":2,"timeoutSecs":-1,)" + rest + "}",
       pre + "timeoutSecs` for command `probe`: invalid value: integer `-1`, expected u32"},
      {R"({"x":1,"width":2,"onTop":1,"edge":"top","settings":{},"onEvent":"__CHANNEL__:7"})",
       pre + "onTop` for command `probe`: invalid type: integer `1`, expected a boolean"},
      {R"({"x":1,"width":2,"onTop":true,"edge":"bottom","settings":{},"onEvent":"__CHANNEL__:7"})",
       pre + "edge` for command `probe`: unknown variant `bottom`, expected one of `none`, `left`, `right`, `top`"},
      {R"({"x":1,"width":2,"side":1,)" + rest + "}",
       pre + "side` for command `probe`: invalid type: integer `1`, expected a string"},
      {R"({"x":1,"width":2,"onTop":true,"edge":"top","settings":{},"onEvent":"abc"})",
       "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
      // Missing, and the first failure wins: `width` is never looked at.
      {R"({"width":"no",)" + rest + "}", pre + "x` for command `probe`: command probe missing required key x"},
      {R"({"x":1,"onTop":true})", pre + "width` for command `probe`: command probe missing required key width"},
      // A key twice, at the top or inside a record.
      {R"({"x":1,"x":2,"width":2,)" + rest + "}", pre + "x` for command `probe`: duplicate field `x`"},
      {R"({"x":1,"width":2,"onTop":true,"edge":"top","settings":{"a":{"b":1,"b":2}},"onEvent":"__CHANNEL__:7"})",
       pre + "settings` for command `probe`: duplicate field `b`"},
      {R"({"x":1,"width":2,"onTop":true,"edge":"top","settings":{"maxAgenticIterations":"many"},"onEvent":"__CHANNEL__:7"})",
       pre + "settings` for command `probe`: invalid type: string \"many\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call("probe", c.args)), c.error) << c.args;
  std::lock_guard lock(ran_mu);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0]["x"], -2147483648);
  EXPECT_EQ(ran[2]["side"], "left");
  const auto channel_messages = page_->others();
  ASSERT_EQ(channel_messages.size(), 3u);
  EXPECT_EQ(channel_messages[0], (json::Value{{"kind", "channel"}, {"id", 7}, {"message", "hi"}}));
}

TEST_F(DispatcherTest, StateArgumentsComeFromTheRegistry) {
  register_states(/*with_config=*/false);
  start_runtime();
  EXPECT_EQ(error_of(call("get_llm_models")),
            "invalid args `state` for command `get_llm_models`: no shared state of its kind is registered");
  // Value arguments before the state are read first.
  EXPECT_EQ(error_of(call("delete_llm_model")),
            "invalid args `id` for command `delete_llm_model`: command delete_llm_model missing required key id");
  shell_.state().manage<SharedConfig>(config_.manager());

  EXPECT_EQ(call("get_copilot_server_port")["value"], nullptr);
  {
    auto guard = state_.copilot_port->try_write();
    ASSERT_TRUE(guard);
    **guard = 4321;
  }
  EXPECT_EQ(call("get_copilot_server_port")["value"], 4321);
  EXPECT_EQ(call("get_ue_connection_status")["value"].dump(), R"({"connected":false,"version":null,"projectName":null})");
  const auto status = call("get_ipc_server_status")["value"];
  ASSERT_TRUE(status.is_object()) << status;
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "connected", "pipe_name", "pipe_full_path"}));

  EXPECT_EQ(call("get_llm_models")["value"], json::Value::array());
  const auto added = call("add_llm_model", R"({"model":{"id":"m1","name":"N","provider":"openai","model":"gpt","apiKey":"k"}})");
  ASSERT_TRUE(added.value("ok", false)) << added;
  EXPECT_EQ(added["value"]["id"], "m1");
  EXPECT_EQ(added["value"]["isDefault"], true);
  EXPECT_EQ(call("get_llm_models")["value"].size(), 1u);
  EXPECT_EQ(error_of(call("add_llm_model", R"({"model":5})")).rfind("invalid args `model` for command `add_llm_model`: ", 0), 0u);
  EXPECT_EQ(call("delete_llm_model", R"({"id":"zz"})")["value"], false);
  EXPECT_EQ(error_of(call("execute_ue_command", R"({"command":"x","timeoutSecs":-1})")),
            "invalid args `timeoutSecs` for command `execute_ue_command`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(call("is_first_run")["value"], true);
  EXPECT_EQ(call("complete_first_run")["value"], nullptr);
  EXPECT_EQ(call("is_first_run")["value"], false);
  EXPECT_EQ(call("reset_first_run")["value"], nullptr);
  EXPECT_EQ(call("is_first_run")["value"], true);
}

TEST_F(DispatcherTest, CallsRunAsTasksOfTheirOwnAndEachAnswerFindsItsCall) {
  register_states();
  start_runtime();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(send(i % 2 ? "get_ue_connection_status" : "get_current_llm", "{}"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto r = page_->reply(ids[i]);
    ASSERT_TRUE(r.value("ok", false)) << r;
    if (i % 2) EXPECT_EQ(r["value"]["connected"], false);
    else EXPECT_EQ(r["value"], nullptr);
  }
}

TEST_F(DispatcherTest, TheWindowDockAndUpdateCommandsAnswerThroughTheDispatcher) {
  register_desktop_commands(dispatcher_, "http://pages.test/sidebar.html");
  register_updater_commands(dispatcher_);
  start_runtime();
  // Arguments fail before the body runs, whatever state is (not yet) registered.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"(snap_and_save_position|{"x":10.5,"y":0,"ballWidth":48,"ballHeight":48})",
       "invalid args `x` for command `snap_and_save_position`: "},
      {R"(snap_and_save_position|{"x":1,"y":0,"ballHeight":48})",
       "invalid args `ballWidth` for command `snap_and_save_position`: command snap_and_save_position missing "
       "required key ballWidth"},
      {R"(expand_dock|{"edge":"bottom"})", "invalid args `edge` for command `expand_dock`: "},
      {R"(set_dock_width|{"width":4294967296})", "invalid args `width` for command `set_dock_width`: "},
      {R"(toggle_dock|{"side":1})", "invalid args `side` for command `toggle_dock`: "},
      {R"(set_always_on_top|{"onTop":"yes"})", "invalid args `onTop` for command `set_always_on_top`: "},
      {R"(get_dock_state|{})",
       "invalid args `appbarState` for command `get_dock_state`: no shared state of its kind is registered"},
      {R"(download_and_install_update|{"onEvent":"abc"})",
       "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
  };
  for (const auto& [call_text, error] : refused) {
    const auto bar = call_text.find('|');
    const auto text = error_of(call(call_text.substr(0, bar), call_text.substr(bar + 1)));
    EXPECT_EQ(text.rfind(error, 0), 0u) << call_text << " -> " << text;
  }

  shell_.state().manage<SharedAppBar>(make_shared_appbar(std::make_unique<platform::sim::SimAppBarBackend>()));
  // Two at once: each gets its answer.
  const auto first = send("get_dock_state", "{}");
  const auto second = send("get_dock_state", "{}");
  for (const auto id : {first, second}) {
    EXPECT_EQ(page_->reply(id)["value"].dump(), R"({"enabled":false,"width":320,"side":"right"})");
  }
  EXPECT_EQ(call("can_dock")["value"], true);
  EXPECT_EQ(error_of(call("set_dock_width", R"({"width":400})")), "Cannot set width: dock is not enabled");
  EXPECT_EQ(call("set_always_on_top", R"({"onTop":true})")["value"], true);
  EXPECT_EQ(call("get_always_on_top")["value"], true);
}

TEST(DispatcherTable, RegistersTheCommandsOfThisModule) {
  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::Shell shell(shell::build_app_context(assets), backend, {});
  asio::io_context io;
  Dispatcher d(shell, nullptr, io.get_executor());
  register_app_commands(d);
  register_desktop_commands(d, "http://pages.test/sidebar.html");
  register_updater_commands(d);
  EXPECT_EQ(d.names(), (std::vector<std::string>{
                           "add_llm_model", "begin_dock_resize", "can_dock", "check_for_update",
                           "check_plugin_installed", "complete_first_run", "debug_window_frame", "delete_llm_model",
                           "detect_ue_installations", "download_and_install_update", "end_dock_resize",
                           "execute_ue_command", "expand_dock", "get_agent_settings", "get_always_on_top",
                           "get_analytics_enabled", "get_appearance_config", "get_copilot_server_port",
                           "get_current_llm", "get_default_position", "get_dock_state", "get_floatingball_position",
                           "get_hide_confirm_dismissed", "get_hotkey_config", "get_ipc_server_status",
                           "get_llm_models", "get_saved_dock_edge", "get_system_fonts", "get_ue_connection_status",
                           "get_ue_context", "greet", "hide_floatingball", "hide_sidebar", "is_first_run",
                           "refresh_ue_connection", "refresh_ue_connection_debug", "reset_first_run",
                           "reset_floatingball_store", "reset_hotkey_config", "retract_dock",
                           "save_floatingball_position", "set_always_on_top", "set_analytics_enabled",
                           "set_default_llm_model", "set_dock_side", "set_dock_width", "set_hide_confirm_dismissed",
                           "show_floatingball", "show_sidebar", "snap_and_save_position", "toggle_dock",
                           "toggle_sidebar", "update_agent_settings", "update_appearance_config",
                           "update_dock_resize", "update_hotkey_config", "update_llm_model", "validate_llm_model"}));
  EXPECT_EQ(d.names().size(), 58u);
}

}  // namespace
}  // namespace drovelith::app
