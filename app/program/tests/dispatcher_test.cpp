// The command dispatcher through the shell's invoke bridge, as a page calls it: names, the strict
// argument reader (read from the message text), state arguments, results and the tasks.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/core/shell_app_handle.hpp"
#include "app/desktop/appbar.hpp"
#include "app/desktop/desktop_state.hpp"
#include "app/history/writer.hpp"
#include "app/program/app_commands.hpp"
#include "app/program/dispatcher.hpp"
#include "app/updater/commands.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "platform/sim/appbar_sim.hpp"
#include "platform/sim/global_shortcut_fake.hpp"
#include "shell/sim/sim_backend.hpp"
#include "tests/support/temp_configuration.hpp"

// fontconfig loses one block while it loads the system's configuration (get_system_fonts); the leak
// checker of the sanitizer builds is told to pass over that library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace drovelith::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A page that hands each reply to the waiting test.
class ReplyPage final : public shell::PageSink {
 public:
  // The shell calls this with each serialized message for the page, possibly from a runtime thread
  // while the test thread waits. Parsing is done before the lock is taken, so only the store and
  // the wake-up are serialized. Replies go in by call id, and everything else, such as channel
  // messages, keeps its order of arrival in `others_`.
  void post(std::string message) override {
    auto m = json::Value::parse(message);
    std::lock_guard lock(mu_);
    if (m.value("kind", "") == "reply") {
      // The id has to be read before `m` is moved into the map on the next line. A second reply
      // with the same id would replace the first one.
      const auto id = m["id"].get<std::int64_t>();
      replies_[id] = std::move(m);
    }
    else
      others_.push_back(std::move(m));
    // Every message wakes the waiter, whatever its kind. The predicate in reply() decides whether
    // the id it wants has come, so a wake-up for another call just goes back to waiting.
    cv_.notify_all();
  }
  // The reply to call `id`; null when none came within the limit.
  json::Value reply(std::int64_t id, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a reply posted before the test asks for
    // it is found at once.
    cv_.wait_for(lock, limit, [&] { return replies_.count(id) != 0; });
    auto it = replies_.find(id);
    // The reply is copied and stays in the map, so the same id can be asked for again. A limit
    // that runs out gives a null value rather than a test failure, and callers that use a short
    // limit check for that themselves.
    return it == replies_.end() ? json::Value() : it->second;
  }
  // Does not wait. Called right after send(), it tells whether the answer was given on the calling
  // thread before receive() returned.
  bool has_reply(std::int64_t id) {
    std::lock_guard lock(mu_);
    return replies_.count(id) != 0;
  }
  std::vector<json::Value> others() {
    std::lock_guard lock(mu_);
    return others_;
  }

 private:
  // Guards both containers below. They are filled by whichever thread posts and read by the test
  // thread, which is why the readers hand out copies.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, json::Value> replies_;
  std::vector<json::Value> others_;
};

// Builds the full error text of a refused argument. For example, invalid("delete_llm_model", "id",
// "X") gives: invalid args `id` for command `delete_llm_model`: X.
std::string invalid(const std::string& cmd, const std::string& key, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + detail;
}

// Puts a dispatcher behind a simulated shell with one attached page labelled `sidebar`. A test
// registers the states and extra commands it needs, starts the runtime, then sends invoke messages
// as JSON text and compares the replies. The runtime and the states are left to each test, so that
// answers given without them can be checked too.
class DispatcherTest : public ::testing::Test {
 protected:
  // plugins() runs here while the object is still being built. It reads `sims_` and `shortcuts_`,
  // so both must stay declared above `shell_`. In the same way `state_` must come before `app_`,
  // and `io_` before `dispatcher_`, because members are initialized in the order of their
  // declaration and not of this list.
  DispatcherTest()
      : shell_(shell::build_app_context(assets_), backend_, plugins()),
        state_(SharedState::create("dispatcher_test_pipe")),
        app_(std::make_shared<ShellAppHandle>(shell_, state_)),
        dispatcher_(shell_, app_, io_.get_executor()) {
    register_app_commands(dispatcher_);
    // The handler is installed once, yet commands added to the dispatcher afterwards are reached
    // as well: tests add `probe`, `quick` and the desktop commands only after this constructor has
    // finished.
    shell_.set_command_handler(dispatcher_.handler());
    page_id_ = shell_.attach_page("sidebar", shell::PageContext::Local, page_);
  }
  ~DispatcherTest() override {
    set_analytics_enabled_flag(true);  // set_analytics_enabled moves the process-wide switch
    // Dropping the work guard lets io_.run() return once the tasks still queued are done. Without
    // it the joins below would block for ever. Joining here, in the destructor body, also ends the
    // threads before the members they use are destroyed. A test that never started the runtime has
    // no threads to join.
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Registers the same shared objects that `state_` holds, so a value a test writes through
  // `state_` is what the commands read. Passing false leaves the configuration out, which is how a
  // test reaches the answer for a state that is not registered.
  void register_states(bool with_config = true) {
    if (with_config) shell_.state().manage<SharedConfig>(config_.manager());
    shell_.state().manage<SharedServer>(state_.server);
    shell_.state().manage<SharedUEInfo>(state_.ue_info);
    shell_.state().manage<SharedPort>(state_.copilot_port);
  }
  // Two threads, a number PlainBodiesWaitingForTheDiskLeaveTheRuntimeFree depends on: it blocks as
  // many plain bodies as there are runtime threads. If the count here changes, the number of slow
  // calls there must change with it.
  void start_runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Sends `cmd` with `args` (JSON text, pasted into the message as written) and waits for the reply.
  json::Value call(const std::string& cmd, const std::string& args = "{}") {
    // Sends and then blocks until the reply comes or the default limit of ten seconds passes.
    // Calls made this way therefore run one after another, and several at once need send()
    // followed by separate waits.
    const std::int64_t id = send(cmd, args);
    return page_->reply(id);
  }
  // Returns as soon as the shell has taken the message, with the id to wait for. The arguments are
  // pasted in as text and not built as a JSON value, because a duplicate key or a number written
  // as 1e1 would not survive that. A first call might read
  // {"kind":"invoke","id":1,"cmd":"greet","args":{"name":"Ada"}}.
  std::int64_t send(const std::string& cmd, const std::string& args) {
    const std::int64_t id = next_id_++;
    shell_.receive(page_id_, R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd +
                                 R"(","args":)" + args + "}");
    return id;
  }
  // Turns a reply into one comparable string: the error text of a failed call, or "(ok)" for one
  // that succeeded. Tables can then list refused and accepted calls side by side. A reply object
  // without an `ok` key counts as a success here, whereas answer_of() below counts it as a
  // failure.
  static std::string error_of(const json::Value& reply) {
    return reply.value("ok", true) ? std::string("(ok)") : reply.value("error", "");
  }

  // The sim facilities (stores, notifications) and a global-shortcut fake.
  shell::Plugins plugins() const {
    // Starts from the simulated set and replaces only the global shortcuts. The fake is shared
    // with the fixture, so a test can ask it afterwards which calls the shell passed on.
    shell::Plugins p = sims_.plugins();
    p.global_shortcuts = shortcuts_;
    return p;
  }

  // The order of these members matters. Each is built from ones above it, and destruction runs in
  // reverse, so the dispatcher goes before the `io_context`, the handle and the shell it was
  // given.
  shell::AssetTable assets_;
  shell::sim::SimBackend backend_;
  shell::sim::SimPlugins sims_;
  std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts_ = std::make_shared<platform::FakeGlobalShortcuts>();
  shell::Shell shell_;
  testing::TempConfiguration config_;
  SharedState state_;
  std::shared_ptr<ShellAppHandle> app_;
  asio::io_context io_;
  // Keeps io_.run() from returning while no task is queued. The runtime threads start before the
  // first call is sent and would otherwise find nothing to do and leave.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  Dispatcher dispatcher_;
  std::shared_ptr<ReplyPage> page_ = std::make_shared<ReplyPage>();
  shell::Shell::PageId page_id_ = 0;
  // Used for every page a test attaches, including the `ghost` page further down, so an id is not
  // reused within one test.
  std::int64_t next_id_ = 1;
  std::vector<std::thread> threads_;
};

TEST_F(DispatcherTest, GreetAnswersOnTheCallingThreadAndNamesMustMatchExactly) {
  // The runtime is not running: only greet can be answered.
  const auto ok = send("greet", R"({"name":"Ada"})");
  // Asserted before reply() is called, since reply() would wait ten seconds for an answer that had
  // not been given on this thread.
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
  // Refusals come back on the calling thread too. The name is compared exactly and quoted as it
  // was sent, so "greet " with a trailing blank gives two blanks in the message.
  // `check_for_update` is unknown here because the fixture registers only the application
  // commands; register_updater_commands() adds that one in other tests.
  for (const auto& c : cases) {
    const auto id = send(c.cmd, c.args);
    ASSERT_TRUE(page_->has_reply(id)) << c.cmd << " " << c.args;
    EXPECT_EQ(error_of(page_->reply(id)), c.error) << c.cmd << " " << c.args;
  }
}

TEST_F(DispatcherTest, ReadsEveryArgumentKindStrictlyAndStopsAtTheFirstFailure) {
  // One entry per run of the body, in call order, since call() waits for each reply before the
  // next case is sent. The mutex is needed because the body runs on a different thread from the
  // one that reads the list.
  std::vector<json::Value> ran;
  std::mutex ran_mu;
  // The body sees each value in its C++ type.
  auto probe = [&](std::int32_t x, std::uint32_t width, std::optional<std::uint32_t> timeout, bool on_top, DockEdge edge,
                   std::optional<std::string> side, const copilot::AgentSettings& settings,
                   shell::Channel on_event) -> CommandResult {
    std::lock_guard lock(ran_mu);
    ran.push_back({{"x", x},
                   {"width", width},
                   {"timeoutSecs", timeout ? json::Value(*timeout) : json::Value()},
                   {"onTop", on_top},
                   {"edge", dock_edge_text(edge)},
                   {"side", side ? json::Value(*side) : json::Value()},
                   {"settings", settings.to_json()}});
    (void)on_event.send("hi");
    return json::Value("done");
  };
  // The readers stand in the order of the body's parameters, and that is also the order in which
  // arguments are checked. Moving one changes which error a call with two bad arguments reports,
  // and the cases below pin that.
  ASSERT_TRUE(dispatcher_.add(command("probe", probe, arg::i32("x"), arg::u32("width"), arg::optional_u32("timeoutSecs"),
                                      arg::boolean("onTop"), arg::dock_edge("edge"), arg::optional_text("side"),
                                      arg::record<copilot::AgentSettings>("settings"), arg::channel("onEvent"))));
  // A name that is already taken is refused and the first command stays in place. The cases below
  // still reach the first body, which is the one that fills `ran`.
  EXPECT_FALSE(dispatcher_.add(command("probe", []() -> CommandResult { return json::Value(); })));
  start_runtime();
  // The tail shared by cases that vary only the earlier arguments. A case about one of these four
  // keys writes its arguments out in full, because adding the key beside this tail would make it a
  // duplicate and produce a different error.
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
  // The cases sit on the edges of each type. 2147483648 is one above the largest i32 and
  // 4294967296 one above the largest u32, and both are an invalid value. 1e1 equals ten but is
  // written as a floating-point number, so it is an invalid type. With `x` missing and `width`
  // ill-typed, only `x` is named. A malformed channel value is reported without the usual `invalid
  // args` prefix.
  for (const auto& c : cases) EXPECT_EQ(error_of(call("probe", c.args)), c.error) << c.args;
  std::lock_guard lock(ran_mu);
  // Only the three cases marked "(ok)" may have reached the body. Asserted rather than expected,
  // because the lines below index into the list.
  ASSERT_EQ(ran.size(), 3u);
  // The first case sends the smallest i32 and the largest u32, and both arrive unchanged. It
  // leaves out both optional arguments, which become null, and sends an empty `settings` object,
  // which comes out with every field at its default.
  EXPECT_EQ(ran[0].dump(), R"({"x":-2147483648,"width":4294967295,"timeoutSecs":null,"onTop":true,"edge":"top",)"
                           R"("side":null,"settings":{"maxAgenticIterations":50,"responseLanguage":"system",)"
                           R"("providerSilenceTimeoutSecs":300,"chatMode":"askBeforeEdit","alwaysAllowTools":[]}})");
  // An optional argument given as an explicit null reads the same as one left out, as in the first
  // run.
  EXPECT_EQ(ran[1]["timeoutSecs"], nullptr);
  EXPECT_EQ(ran[2]["timeoutSecs"], 30);
  EXPECT_EQ(ran[2]["side"], "left");
  const auto channel_messages = page_->others();
  // One message per run of the body, so the refused calls sent nothing. The body sends before it
  // returns and all calls have been answered, so no message is still to come. The 7 is the number
  // from "__CHANNEL__:7".
  ASSERT_EQ(channel_messages.size(), 3u);
  EXPECT_EQ(channel_messages[0], (json::Value{{"kind", "channel"}, {"id", 7}, {"message", "hi"}}));
}

TEST_F(DispatcherTest, StateArgumentsComeFromTheRegistry) {
  // The configuration is left out on purpose, so that a command needing it fails while the other
  // states are already there.
  register_states(/*with_config=*/false);
  start_runtime();
  EXPECT_EQ(error_of(call("get_llm_models")),
            "invalid args `state` for command `get_llm_models`: no shared state of its kind is registered");
  // Value arguments before the state are read first.
  EXPECT_EQ(error_of(call("delete_llm_model")),
            "invalid args `id` for command `delete_llm_model`: command delete_llm_model missing required key id");
  // The same command that was refused above works from here on. States are looked up when a call
  // is made, not when the command is registered.
  shell_.state().manage<SharedConfig>(config_.manager());

  EXPECT_EQ(call("get_copilot_server_port")["value"], nullptr);
  {
    // Writes the port the way another part of the application would, through the object the
    // registry shares. The first `*` opens the result of try_write() and the second reaches the
    // value. The braces end the guard before the next call reads the port on another thread.
    auto guard = state_.copilot_port->try_write();
    ASSERT_TRUE(guard);
    **guard = 4321;
  }
  EXPECT_EQ(call("get_copilot_server_port")["value"], 4321);
  EXPECT_EQ(call("get_ue_connection_status")["value"].dump(), R"({"connected":false,"version":null,"projectName":null})");
  const auto status = call("get_ipc_server_status")["value"];
  ASSERT_TRUE(status.is_object()) << status;
  // A list and not a set, so the order of the keys is checked along with their names. They are not
  // in alphabetical order, which means the reply keeps the order in which the command wrote them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "connected", "pipe_name", "pipe_full_path"}));

  EXPECT_EQ(call("get_llm_models")["value"], json::Value::array());
  const auto added = call("add_llm_model", R"({"model":{"id":"m1","name":"N","provider":"openai","model":"gpt","apiKey":"k"}})");
  ASSERT_TRUE(added.value("ok", false)) << added;
  EXPECT_EQ(added["value"]["id"], "m1");
  // The request did not mention a default. The first model added to an empty list becomes the
  // default by itself.
  EXPECT_EQ(added["value"]["isDefault"], true);
  EXPECT_EQ(call("get_llm_models")["value"].size(), 1u);
  // rfind with start position 0 finds the text only at the very beginning, so this is a prefix
  // check. The reader's own wording after the prefix is left open here.
  EXPECT_EQ(error_of(call("add_llm_model", R"({"model":5})")).rfind("invalid args `model` for command `add_llm_model`: ", 0), 0u);
  // Deleting an id that is not in the list is an ordinary answer of false and not a command error.
  EXPECT_EQ(call("delete_llm_model", R"({"id":"zz"})")["value"], false);
  // No editor is connected in this test, so getting the argument error shows that the arguments
  // are read before the body can notice the missing connection.
  EXPECT_EQ(error_of(call("execute_ue_command", R"({"command":"x","timeoutSecs":-1})")),
            "invalid args `timeoutSecs` for command `execute_ue_command`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(call("is_first_run")["value"], true);
  EXPECT_EQ(call("complete_first_run")["value"], nullptr);
  EXPECT_EQ(call("is_first_run")["value"], false);
  EXPECT_EQ(call("reset_first_run")["value"], nullptr);
  EXPECT_EQ(call("is_first_run")["value"], true);
}

// The commands' own argument rules, each failing before its body runs and changing nothing.
TEST_F(DispatcherTest, RecordsAndValuesAreReadByTheirOwnRulesBeforeTheBodyRuns) {
  register_states();
  // With the shortcut context registered, a hotkey command that got as far as its body could reach
  // the fake. That gives the last check of this test, that the fake saw no calls, its meaning.
  shell_.state().manage<SharedShortcutContext>(
      std::make_shared<GlobalShortcutContext>(*shortcuts_, [](const platform::Shortcut&, platform::ShortcutState) {}));
  register_desktop_commands(dispatcher_, "http://pages.test/sidebar.html");
  start_runtime();
  // The four fields shared by the model cases, without the braces, so that each case can append
  // the one field it wants to be wrong.
  const std::string model = R"("id":"a","name":"n","provider":"p","model":"m")";
  const std::string kNotConnected = "UE 未连接。请先启动 Unreal Editor 并确保 Drovelith 插件已加载。";
  // Where the expected text comes from json::from_value, the row checks that the dispatcher passes
  // the reader's message on unchanged, not what its words are. The two well-formed
  // `execute_ue_command` rows show the other side: a null timeout and the largest u32 are both
  // accepted, and the error then comes from the body.
  struct Case {
    std::string cmd, args, error;
  } cases[] = {
      {"add_llm_model", R"({"model":{)" + model + R"(,"apiKey":5}})",
       invalid("add_llm_model", "model", "invalid type: integer `5`, expected a string")},
      {"update_llm_model", R"({"model":{)" + model + R"(,"apiKey":"","temperature":"warm"}})",
       invalid("update_llm_model", "model", R"(invalid type: string "warm", expected f32)")},
      {"delete_llm_model", R"({"id":5})", invalid("delete_llm_model", "id", "invalid type: integer `5`, expected a string")},
      // Arguments that are no object never reach the dispatcher: the shell refuses the message.
      {"set_default_llm_model", "[]", R"(invalid message: "args" is not an object)"},
      {"update_agent_settings", R"({"settings":{"maxAgenticIterations":-5}})",
       invalid("update_agent_settings", "settings", "invalid value: integer `-5`, expected u32")},
      {"update_agent_settings", R"({"settings":3})",
       invalid("update_agent_settings", "settings", "invalid type: integer `3`, expected struct AgentSettings")},
      {"update_appearance_config", R"({"config":{"fontSize":"huge"}})",
       invalid("update_appearance_config", "config", "invalid font size string: huge")},
      {"update_appearance_config", R"({"config":{"theme":null}})",
       invalid("update_appearance_config", "config", "invalid type: null, expected a string")},
      {"update_appearance_config", R"({"settings":{}})",
       invalid("update_appearance_config", "config", "command update_appearance_config missing required key config")},
      {"set_analytics_enabled", R"({"enabled":"yes"})",
       invalid("set_analytics_enabled", "enabled", R"(invalid type: string "yes", expected a boolean)")},
      {"update_hotkey_config", "{}",
       invalid("update_hotkey_config", "config", "command update_hotkey_config missing required key config")},
      {"execute_ue_command", R"({"command":null})",
       invalid("execute_ue_command", "command", json::from_value<std::string>(nullptr).error().text())},
      {"execute_ue_command", R"({"command":"x","timeoutSecs":4294967296})",
       invalid("execute_ue_command", "timeoutSecs", json::from_value<std::uint32_t>(4294967296ull).error().text())},
      {"execute_ue_command", R"({"command":"x","timeoutSecs":"60"})",
       invalid("execute_ue_command", "timeoutSecs", json::from_value<std::uint32_t>("60").error().text())},
      {"execute_ue_command", R"({"timeoutSecs":1})",
       invalid("execute_ue_command", "command", "command execute_ue_command missing required key command")},
      // Well-formed: the body runs, and finds no editor.
      {"execute_ue_command", R"({"command":"py a","timeoutSecs":null})", kNotConnected},
      {"execute_ue_command", R"({"command":"py a","timeoutSecs":4294967295})", kNotConnected},
      {"toggle_dock", R"({"side":3})", invalid("toggle_dock", "side", "invalid type: integer `3`, expected a string")},
      {"update_dock_resize", R"({"width":-5})",
       invalid("update_dock_resize", "width", "invalid value: integer `-5`, expected u32")},
      {"update_dock_resize", R"({"width":400.5})",
       invalid("update_dock_resize", "width", "invalid type: floating point `400.5`, expected u32")},
      {"expand_dock", R"({"edge":{"left":null}})",
       invalid("expand_dock", "edge", "invalid type: map, expected a dock edge")},
      {"set_hide_confirm_dismissed", R"({"dismissed":"yes"})",
       invalid("set_hide_confirm_dismissed", "dismissed", R"(invalid type: string "yes", expected a boolean)")},
      {"get_default_position", R"({"ballWidth":70})",
       invalid("get_default_position", "ballHeight", "command get_default_position missing required key ballHeight")},
      {"snap_and_save_position", R"({"x":2147483648,"y":0,"ballWidth":70,"ballHeight":70})",
       invalid("snap_and_save_position", "x", "invalid value: integer `2147483648`, expected i32")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.cmd, c.args)), c.error) << c.cmd << " " << c.args;
  // These reads show that the refused writes left no trace: no model was added, the first-run and
  // analytics flags still have their starting values, no ball position was saved and no shortcut
  // was touched.
  EXPECT_EQ(call("get_llm_models")["value"], json::Value::array());
  EXPECT_EQ(call("is_first_run")["value"], true);
  EXPECT_EQ(call("get_analytics_enabled")["value"], true);
  EXPECT_EQ(call("get_floatingball_position")["value"], nullptr);
  EXPECT_TRUE(shortcuts_->calls().empty());
}

TEST_F(DispatcherTest, CallsRunAsTasksOfTheirOwnAndEachAnswerFindsItsCall) {
  register_states();
  start_runtime();
  std::vector<std::int64_t> ids;
  // Odd positions ask for the connection and even ones for the current model. Their answers
  // differ, an object against null, so a reply handed to a neighbouring call would be noticed.
  for (int i = 0; i < 16; ++i) ids.push_back(send(i % 2 ? "get_ue_connection_status" : "get_current_llm", "{}"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Collected in sending order although the tasks may finish in any order. The page files each
    // reply under its id, so an early one simply waits there.
    const auto r = page_->reply(ids[i]);
    ASSERT_TRUE(r.value("ok", false)) << r;
    if (i % 2) EXPECT_EQ(r["value"]["connected"], false);
    else EXPECT_EQ(r["value"], nullptr);
  }
}

TEST_F(DispatcherTest, PlainBodiesWaitingForTheDiskLeaveTheRuntimeFree) {
  // Two plain bodies that wait as a slow disk does, as many as the runtime has threads; a coroutine
  // command sent after them is answered all the same, and no plain body ran on a runtime thread.
  std::mutex mu;
  // The locals from here on are captured by reference by the slow body, so the test has to wait
  // for both slow replies before it ends.
  std::condition_variable cv;
  bool released = false;
  int bodies_run = 0;
  std::set<std::thread::id> body_threads;
  // The body blocks its thread for real, as a slow write would. The ten-second limit ends the wait
  // even if the release never comes, so a failing run still finishes.
  dispatcher_.add(command("wait_for_disk", [&]() -> CommandResult {
    std::unique_lock lock(mu);
    // Counted apart from the thread ids, because both bodies may run on one thread and the set
    // would then hold a single entry.
    ++bodies_run;
    body_threads.insert(std::this_thread::get_id());
    cv.wait_for(lock, 10s, [&] { return released; });
    return json::Value("written");
  }));
  // A body that returns an awaitable runs as a coroutine on the runtime itself, so it can be
  // answered only if a runtime thread is free.
  dispatcher_.add(command("quick", []() -> asio::awaitable<CommandResult> { co_return json::Value("quick"); }));
  start_runtime();
  const auto slow1 = send("wait_for_disk", "{}");
  const auto slow2 = send("wait_for_disk", "{}");
  const auto quick = send("quick", "{}");
  // Two seconds lies well below the ten the slow bodies may wait. If they held both runtime
  // threads, `quick` could not be answered within this limit and the reply would be null, which is
  // why the next line checks for an object first.
  const auto answered = page_->reply(quick, 2s);
  EXPECT_TRUE(answered.is_object() && answered.value("value", "") == "quick") << "a plain body held up the runtime";
  {
    std::lock_guard lock(mu);
    // Set under the mutex the bodies wait with. Otherwise the change could fall between a body's
    // check and its wait, and the notification would be lost.
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(page_->reply(slow1)["value"], "written");
  EXPECT_EQ(page_->reply(slow2)["value"], "written");
  std::set<std::thread::id> runtime_threads;
  for (const auto& t : threads_) runtime_threads.insert(t.get_id());
  // Once released, the second body may start on the thread the first one left: two calls, one or
  // two threads.
  std::lock_guard lock(mu);
  // Both bodies must have run, or the loop below could pass over a set that is empty or
  // incomplete.
  ASSERT_EQ(bodies_run, 2);
  for (const auto& id : body_threads) EXPECT_EQ(runtime_threads.count(id), 0u);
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
    // Each row is the command and its arguments joined by a bar. The split is at the first one, so
    // the JSON text after it may contain others.
    const auto bar = call_text.find('|');
    const auto text = error_of(call(call_text.substr(0, bar), call_text.substr(bar + 1)));
    // Compared as a prefix, since several rows stop after the part that names the argument and
    // leave the reader's wording open.
    EXPECT_EQ(text.rfind(error, 0), 0u) << call_text << " -> " << text;
  }

  // Registered only now, because the `get_dock_state` row above needs the state to be absent. The
  // same call succeeds from here on.
  shell_.state().manage<SharedAppBar>(make_shared_appbar(std::make_unique<platform::sim::SimAppBarBackend>()));
  // Two at once: each gets its answer.
  const auto first = send("get_dock_state", "{}");
  const auto second = send("get_dock_state", "{}");
  for (const auto id : {first, second}) {
    EXPECT_EQ(page_->reply(id)["value"].dump(), R"({"enabled":false,"width":320,"side":"right"})");
  }
  EXPECT_EQ(call("can_dock")["value"], true);
  // 400 is a readable width, so this refusal comes from the body: nothing has docked the sidebar
  // yet. In the large table further down `toggle_dock` runs first, and `set_dock_width` then
  // succeeds.
  EXPECT_EQ(error_of(call("set_dock_width", R"({"width":400})")), "Cannot set width: dock is not enabled");
  EXPECT_EQ(call("set_always_on_top", R"({"onTop":true})")["value"], true);
  EXPECT_EQ(call("get_always_on_top")["value"], true);
}

// Every registered command once through the dispatcher, as a page calls it.
struct CommandCase {
  std::string cmd;
  std::string good;   // arguments that read (JSON text)
  std::string first;  // the first required value argument, left out for the missing-key call; "" for none
  // One argument of `good` given a value of the wrong type, and the reader's text for it; "" when the
  // command takes no value argument.
  std::string ill_key, ill_value, ill_detail;
  // The key as the error names it. A command with an empty one is skipped in the pass that runs
  // before any state is registered.
  std::string state;  // the first state argument's key; "" for none
  // What `good` answers: `is` a JSON text, `keys` an object's keys in order, `each` the keys of every
  // element of a list, `fails` a command error.
  std::string answer;
  std::string caller = "sidebar";  // the calling window
};

// The leading word keeps the kinds of answer apart, so a command that returns a text and one that
// fails with the same text do not compare equal.
std::string is_value(const json::Value& v) { return "is " + v.dump(); }
// Parsing and writing the text again gives it the same spacing and number format as the reply.
// Only the content and the order of the keys are compared.
std::string is(const std::string& json_text) { return is_value(json::Value::parse(json_text)); }
std::string keys(const std::string& csv) { return "keys " + csv; }
std::string each(const std::string& csv) { return "each " + csv; }
std::string fails(const std::string& error) { return "fails " + error; }

// The keys in the order the object holds them, joined by commas: {"version":"1","path":"p"} gives
// "version,path".
std::string key_list(const json::Value& object) {
  std::string out;
  for (const auto& [k, v] : object.items()) out += (out.empty() ? "" : ",") + k;
  return out;
}

// What a reply says, in the form of CommandCase::answer for the kind `expected` asks for.
std::string answer_of(const json::Value& reply, std::string_view expected) {
  if (reply.is_null()) return "(no reply)";
  // A failure is reported as such whatever was expected, so a mismatch prints the command's error
  // text instead of a bare shape.
  if (!reply.value("ok", false)) return fails(reply.value("error", ""));
  const json::Value& v = reply["value"];
  // When the value is not an object, the whole value is returned under "is". It cannot match the
  // expected text and shows in the failure message what came instead.
  if (expected.rfind("keys ", 0) == 0) return v.is_object() ? keys(key_list(v)) : is_value(v);
  if (expected.rfind("each ", 0) == 0) {
    if (!v.is_array()) return is_value(v);
    // The distinct shapes among the elements. One entry means that all elements have the same keys
    // in the same order. With two or more, the whole list is returned, which does not match and
    // shows the odd element.
    std::set<std::string> shapes;
    for (const auto& e : v) shapes.insert(e.is_object() ? key_list(e) : e.dump());
    // An empty list fits any element shape.
    return shapes.empty() ? std::string(expected) : shapes.size() == 1 ? each(*shapes.begin()) : is_value(v);
  }
  return is_value(v);
}


// A loopback port nobody listens on: a connection to it is refused at once.
std::uint16_t closed_loopback_port() {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor is closed when the function returns,
  // after the number has been read, so nothing listens there when the test uses it.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST_F(DispatcherTest, EveryCommandReadsItsArgumentsAndStateAndAnswersInItsShape) {
  register_desktop_commands(dispatcher_, "http://pages.test/sidebar.html");
  register_updater_commands(dispatcher_);
  // A page whose label has no window behind it. `debug_window_frame` is called from here, and its
  // error names `ghost`, which shows that the command asks about the calling window.
  auto ghost = std::make_shared<ReplyPage>();
  const auto ghost_id = shell_.attach_page("ghost", shell::PageContext::Local, ghost);
  start_runtime();

  // An engine folder with the plug-in in it.
  const auto engine = config_.folder() / "engine";
  std::filesystem::create_directories(engine / "Engine/Plugins/Marketplace/Drovelith");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before any command looks for it. `check_plugin_installed` is expected to return the 1.4.0
  // written here.
  std::ofstream(engine / "Engine/Plugins/Marketplace/Drovelith/Drovelith.uplugin") << R"({"VersionName": "1.4.0"})";
  // Written through the JSON library to get the quotes and the escapes a path may need, since it
  // is pasted into the arguments as text.
  const std::string ue_path = json::Value(engine.string()).dump();

  // Gives the model an address that refuses at once, so `validate_llm_model` gets its answer
  // without a real provider. Its row checks only the keys `valid` and `error`.
  const std::string provider = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  const std::string model = R"({"id":"m1","name":"N","provider":"openai","model":"gpt-4o","apiKey":"k","baseUrl":")" +
                            provider + R"("})";
  // The model as the pages get it back: its keys in their order, the API key only as a hint.
  auto stored = [&](bool is_default) {
    // The fields the request left out come back with their defaults, such as temperature 0.7. The
    // one-letter key "k" is not returned: the page sees only `hasApiKey` true and an empty
    // `apiKeyLastFour`. The flag is a parameter because the rows that add, update and set the
    // default differ in nothing else.
    return R"({"id":"m1","name":"N","provider":"openai","model":"gpt-4o","baseUrl":")" + provider +
           R"(","apiProtocol":null,"temperature":0.7,"maxTokens":null,"validated":false,"lastValidated":null,)"
           R"("isDefault":)" + (is_default ? "true" : "false") +
           R"(,"reasoningEffort":null,"hasApiKey":true,"apiKeyLastFour":""})";
  };
  // Differs from the defaults in the sidebar shortcut, so both the update row and the reset row
  // after it have a visible effect.
  const std::string hotkeys = R"({"global":{"toggleSidebar":"Ctrl+Alt+K"},"local":{"sendMessage":"Enter"}})";
  const std::string default_hotkeys = R"({"global":{"toggleSidebar":"Ctrl+Shift+S"},"local":{"sendMessage":"Enter"}})";
  // Taken from the shell's configuration, so the `check_for_update` row holds whatever version the
  // application has.
  const std::string version = shell_.context().config.version;
  const std::string no_ue = R"({"connected":false,"version":null,"projectName":null})";
  const std::string not_text = "invalid type: integer `5`, expected a string";
  const std::string not_bool = "invalid type: integer `1`, expected a boolean";
  const std::string not_u32 = "invalid value: integer `-1`, expected u32";

  // In the order they run: later rows see what earlier ones changed.
  //  command, good arguments, first required key,
  //    ill-typed key, its value, the reader's text, first state key, answer
  const std::vector<CommandCase> table = {
      // ---- greet, the editor session (no editor: the bridge is not listening)
      {"greet", R"({"name":"Ada"})", "name",
       "name", "5", not_text, "", is_value(json::Value("Hello, Ada! You've been greeted from C++!"))},
      {"get_copilot_server_port", "{}", "", "", "", "", "portState", is("null")},
      {"get_ue_connection_status", "{}", "", "", "", "", "ueInfoState", is(no_ue)},
      {"refresh_ue_connection", "{}", "", "", "", "", "server", is(no_ue)},
      {"refresh_ue_connection_debug", "{}", "", "", "", "", "server", keys("connected,version,project_name,debug_log")},
      {"get_ipc_server_status", "{}", "", "", "", "", "server", keys("running,connected,pipe_name,pipe_full_path")},
      {"execute_ue_command", R"({"command":"py tool"})", "command",
       "timeoutSecs", "-1", not_u32, "server", fails("UE 未连接。请先启动 Unreal Editor 并确保 Drovelith 插件已加载。")},
      {"get_ue_context", "{}", "", "", "", "", "server", fails("IPC request failed: 管道未连接")},
      {"detect_ue_installations", "{}", "", "", "", "", "", each("version,path")},
      {"check_plugin_installed", R"({"uePath":)" + ue_path + "}", "uePath",
       "uePath", "5", not_text, "", is(R"({"installed":true,"version":"1.4.0"})")},
      // ---- models (the provider's address is a refused loopback port)
      {"get_llm_models", "{}", "", "", "", "", "state", is("[]")},
      {"add_llm_model", R"({"model":)" + model + "}", "model",
       "model", "5", "invalid type: integer `5`, expected struct LLMModelConfig", "state", is(stored(true))},
      // The page's record replaces the stored one whole, its default flag too.
      {"update_llm_model", R"({"model":)" + model + "}", "model",
       "model", R"({"id":"m1"})", "missing field `name`", "state", is(stored(false))},
      {"set_default_llm_model", R"({"id":"m1"})", "id", "id", "5", not_text, "state", is("true")},
      {"get_current_llm", "{}", "", "", "", "", "state", is(stored(true))},
      {"get_key_status", "{}", "", "", "", "", "state", is(R"({"state":"ok","detail":""})")},
      {"validate_llm_model", R"({"id":"m1"})", "id", "id", "5", not_text, "state", keys("valid,error")},
      {"list_local_models", R"({"provider":"openai","baseUrl":null})", "provider", "baseUrl", "5", not_text, "",
       fails("Failed to list models: not a local model server: openai")},
      {"delete_llm_model", R"({"id":"m1"})", "id", "id", "5", not_text, "state", is("true")},
      // ---- settings
      {"get_agent_settings", "{}", "", "", "", "", "state",
       is(R"({"maxAgenticIterations":50,"responseLanguage":"system","providerSilenceTimeoutSecs":300,)"
          R"("chatMode":"askBeforeEdit","alwaysAllowTools":[]})")},
      {"update_agent_settings", R"({"settings":{"maxAgenticIterations":7,"responseLanguage":"en"}})", "settings",
       "settings", R"({"maxAgenticIterations":-7})", "invalid value: integer `-7`, expected u32", "state",
       is(R"({"maxAgenticIterations":7,"responseLanguage":"en","providerSilenceTimeoutSecs":300,)"
          R"("chatMode":"askBeforeEdit","alwaysAllowTools":[]})")},
      {"set_chat_mode", R"({"mode":"plan"})", "mode", "mode", "5", not_text, "state",
       is(R"({"maxAgenticIterations":7,"responseLanguage":"en","providerSilenceTimeoutSecs":300,)"
          R"("chatMode":"plan","alwaysAllowTools":[]})")},
      {"revoke_tool_rule", R"({"toolName":"execute_python"})", "toolName", "toolName", "5", not_text, "state",
       is(R"({"maxAgenticIterations":7,"responseLanguage":"en","providerSilenceTimeoutSecs":300,)"
          R"("chatMode":"plan","alwaysAllowTools":[]})")},
      {"get_tool_audit", "{}", "", "", "", "", "state", is("[]")},
      {"get_appearance_config", "{}", "", "", "", "", "state",
       is(R"({"theme":"dark","language":"system","fontFamily":"system","fontSize":14})")},
      {"update_appearance_config", R"({"config":{"theme":"light","language":"en","fontFamily":"Inter","fontSize":16}})",
       "config", "config", R"("dark")", R"(invalid type: string "dark", expected struct AppearanceSettings)", "state",
       is(R"({"theme":"light","language":"en","fontFamily":"Inter","fontSize":16})")},
      {"get_system_fonts", "{}", "", "", "", "", "", each("name,displayName")},
      {"get_hotkey_config", "{}", "", "", "", "", "state", is(default_hotkeys)},
      {"update_hotkey_config", R"({"config":)" + hotkeys + "}", "config",
       "config", R"({"global":5})", "invalid type: integer `5`, expected struct GlobalHotkeySettings", "state",
       is(hotkeys)},
      {"reset_hotkey_config", "{}", "", "", "", "", "state", is(default_hotkeys)},
      {"is_first_run", "{}", "", "", "", "", "state", is("true")},
      {"complete_first_run", "{}", "", "", "", "", "state", is("null")},
      {"reset_first_run", "{}", "", "", "", "", "state", is("null")},
      {"set_analytics_enabled", R"({"enabled":false})", "enabled", "enabled", "1", not_bool, "state", is("null")},
      {"get_analytics_enabled", "{}", "", "", "", "", "state", is("false")},
      // ---- the conversation history, empty
      {"list_conversations", R"({"limit":10})", "", "limit", "-1", not_u32, "historyState",
       is(R"({"items":[],"hasMore":false})")},
      {"search_conversations", R"({"query":"door"})", "query", "query", "5", not_text, "historyState", is("[]")},
      {"open_conversation", R"({"id":"none"})", "id", "id", "5", not_text, "historyState", is("null")},
      {"rename_conversation", R"({"id":"none","title":"T"})", "id", "title", "5", not_text, "historyState",
       is("false")},
      {"delete_conversation", R"({"id":"none"})", "id", "id", "5", not_text, "historyState", is("false")},
      {"export_conversation", R"({"id":"none","format":"json"})", "id", "format", "5", not_text, "historyState",
       fails("No conversation none")},
      // ---- the sidebar and the floating ball
      {"show_sidebar", "{}", "", "", "", "", "", is("null")},
      {"hide_sidebar", "{}", "", "", "", "", "", is("null")},
      {"toggle_sidebar", "{}", "", "", "", "", "", is("true")},
      {"hide_floatingball", "{}", "", "", "", "", "", is("null")},
      {"show_floatingball", "{}", "", "", "", "", "", is("null")},
      {"save_floatingball_position", R"({"x":100,"y":200})", "x",
       "y", R"("200")", R"(invalid type: string "200", expected i32)", "", is("null")},
      {"get_floatingball_position", "{}", "", "", "", "", "", is(R"({"x":100,"y":200})")},
      // The monitor is 1920 x 1080 at scale 1: ball 48, margin 11, peek 12. The snap tucks the ball to the
      // right edge, half off the monitor; pulling it out and tucking it again still finds that monitor.
      {"get_default_position", R"({"ballWidth":48,"ballHeight":48})", "ballWidth",
       "ballHeight", "2147483648", "invalid value: integer `2147483648`, expected i32", "",
       is(R"({"x":1841,"y":921,"snapped":false,"edge":"none","peek":0})")},
      {"snap_and_save_position", R"({"x":1860,"y":500,"ballWidth":48,"ballHeight":48})", "x",
       "x", "10.5", "invalid type: floating point `10.5`, expected i32", "",
       is(R"({"x":1897,"y":500,"snapped":true,"edge":"right","peek":12})")},
      {"expand_dock", R"({"edge":"right"})", "edge",
       "edge", R"("bottom")", "unknown variant `bottom`, expected one of `none`, `left`, `right`, `top`", "",
       is("null")},
      {"retract_dock", R"({"edge":"right"})", "edge",
       "edge", "1", "invalid type: integer `1`, expected a dock edge", "", is("null")},
      {"get_saved_dock_edge", "{}", "", "", "", "", "", is_value(json::Value("right"))},
      {"set_hide_confirm_dismissed", R"({"dismissed":true})", "dismissed", "dismissed", "1", not_bool, "", is("null")},
      {"get_hide_confirm_dismissed", "{}", "", "", "", "", "", is("true")},
      {"reset_floatingball_store", "{}", "", "", "", "", "", is("null")},
      // ---- the docked sidebar
      {"get_dock_state", "{}", "", "", "", "", "appbarState", is(R"({"enabled":false,"width":320,"side":"right"})")},
      {"can_dock", "{}", "", "", "", "", "appbarState", is("true")},
      {"toggle_dock", R"({"side":"left"})", "", "side", "5", not_text, "appbarState", is("true")},
      {"set_dock_width", R"({"width":400})", "width",
       "width", "4294967296", "invalid value: integer `4294967296`, expected u32", "appbarState", is("null")},
      {"set_dock_side", R"({"side":"right"})", "side",
       "side", "null", "invalid type: null, expected a string", "appbarState", is("null")},
      {"begin_dock_resize", "{}", "", "", "", "", "appbarState", is("null")},
      {"update_dock_resize", R"({"width":420})", "width", "width", "-1", not_u32, "appbarState", is("true")},
      {"end_dock_resize", "{}", "", "", "", "", "appbarState", is("null")},
      {"set_always_on_top", R"({"onTop":true})", "onTop",
       "onTop", R"("yes")", R"(invalid type: string "yes", expected a boolean)", "", is("true")},
      {"get_always_on_top", "{}", "", "", "", "", "", is("true")},
      // The frame report reads the real window system, which a sim window is no part of; called from a page
      // whose window does not exist it shows that the calling window is the one asked about.
      {"debug_window_frame", "{}", "", "", "", "", "", fails("Window not found: ghost"), "ghost"},
      // ---- the update: one is pending; no updater can be built here
      {"check_for_update", "{}", "", "", "", "", "",
       is_value({{"available", true}, {"version", "v9.9.9"}, {"currentVersion", version}, {"body", "notes"}})},
      {"download_and_install_update", R"({"onEvent":"__CHANNEL__:3"})", "onEvent",
       "onEvent", "5", not_text, "", fails("the updater is not available")},
  };

  // The table covers the registered commands, each once.
  std::set<std::string> covered;
  // insert() reports false for a name that is already there, so a command listed twice fails here
  // by name.
  for (const auto& c : table) EXPECT_TRUE(covered.insert(c.cmd).second) << c.cmd;
  const auto names = dispatcher_.names();
  // Equal in both directions. A newly registered command without a row fails, and so does a row
  // for a command that is no longer registered.
  EXPECT_EQ(covered, std::set<std::string>(names.begin(), names.end()));

  auto invoke = [&](const CommandCase& c, const std::string& args) {
    if (c.caller == "ghost") {
      const std::int64_t id = next_id_++;
      // Repeats what send() does, because send() always speaks for the sidebar page. The reply is
      // then awaited on the page that made the call.
      shell_.receive(ghost_id, R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + c.cmd +
                                   R"(","args":)" + args + "}");
      return ghost->reply(id);
    }
    return call(c.cmd, args);
  };

  // No state registered yet: each command with one fails on its first, by its key.
  for (const auto& c : table) {
    if (c.state.empty()) continue;
    // The good arguments are used so that every value argument reads well and the state lookup is
    // what fails. This pass has to run before the states are registered below. Since each of these
    // calls is refused, the later passes still start from untouched stores.
    EXPECT_EQ(error_of(invoke(c, c.good)), invalid(c.cmd, c.state, "no shared state of its kind is registered"))
        << c.cmd;
  }

  register_states();
  shell_.state().manage<SharedShortcutContext>(
      std::make_shared<GlobalShortcutContext>(*shortcuts_, [](const platform::Shortcut&, platform::ShortcutState) {}));
  auto bar = std::make_unique<platform::sim::SimAppBarBackend>();
  // The simulated backend has to know the sidebar's window handle before the dock commands act on
  // it. It is told here because the pointer is moved into the shared record on the next line and
  // the test cannot reach it afterwards.
  bar->set_window(*backend_.window("sidebar")->native_handle(), {100, 100, 380, 800});
  shell_.state().manage<SharedAppBar>(make_shared_appbar(std::move(bar)));
  shell_.state().manage<SharedFloatingBallHidden>(make_floating_ball_hidden());
  shell_.state().manage(ProgrammaticResizeFlag{});
  shell_.state().manage(SidebarResizeDebounce{});
  shell_.state().manage(updater::PendingUpdate{});
  // The database lives in the temporary configuration folder, so the history starts empty, as the
  // conversation rows expect.
  shell_.state().manage<history::SharedHistory>(std::make_shared<history::HistoryWriter>(
      history::HistoryWriter::Options{config_.manager()->config_dir() / history::kDatabaseFileName, {}, {}}));
  // The registered state is filled in place, so it must have been registered first.
  // `check_for_update` then has an update to report: version v9.9.9 and the text "notes" in its
  // row come from here.
  shell_.state().get<updater::PendingUpdate>().replace(
      {"v9.9.9", "notes", "linux-x86_64", "https://updates.test/p", "sig"});

  // What the refused calls must leave as it was: the settings, the stores, the dock and the windows.
  auto observable = [&] {
    // Everything is gathered into one text with a line per window and per query, so a failed
    // comparison shows which line changed.
    std::string seen;
    for (const auto& label : shell_.window_labels()) {
      const auto w = backend_.window(label)->snapshot();
      seen += label + (w.visible ? " visible" : "") + (w.always_on_top ? " on-top" : "") +
              (w.resizable ? "" : " fixed") + " " + std::to_string(w.position.x) + "," +
              std::to_string(w.position.y) + "\n";
    }
    for (const char* cmd : {"get_llm_models", "get_agent_settings", "get_appearance_config", "get_hotkey_config",
                            "is_first_run", "get_analytics_enabled", "get_floatingball_position", "get_saved_dock_edge",
                            "get_hide_confirm_dismissed", "get_dock_state", "check_for_update"}) {
      auto reply = call(cmd);
      // The id is different for every call. Left in, it would make two snapshots differ even when
      // nothing had changed.
      reply.erase("id");
      seen += std::string(cmd) + " " + reply.dump() + "\n";
    }
    return seen + std::to_string(shortcuts_->calls().size()) + " shortcut calls, " +
           std::to_string(sims_.notifier->shown().size()) + " notifications";
  };
  // Taken after the states are registered, because most of the queries need one. The refused calls
  // then run between this snapshot and the one compared below.
  const std::string before = observable();
  for (const auto& c : table) {
    if (!c.first.empty()) {
      auto args = json::Value::parse(c.good);
      // Works on a parsed copy of the good arguments with only the first required key taken out,
      // so nothing else can be the cause of the refusal.
      args.erase(c.first);
      EXPECT_EQ(error_of(invoke(c, args.dump())),
                invalid(c.cmd, c.first, "command " + c.cmd + " missing required key " + c.first))
          << c.cmd;
    }
    if (!c.ill_key.empty()) {
      auto args = json::Value::parse(c.good);
      // Replaces the value, or adds the key when the good arguments do not have it. The row for
      // `execute_ue_command` sends only `command`, and `timeoutSecs` with -1 is added here.
      args[c.ill_key] = json::Value::parse(c.ill_value);
      EXPECT_EQ(error_of(invoke(c, args.dump())), invalid(c.cmd, c.ill_key, c.ill_detail))
          << c.cmd << " " << args.dump();
    }
  }
  EXPECT_EQ(observable(), before);

  // Runs the good calls once each in table order, and the expected answers depend on that order.
  // The updated model loses its default flag until `set_default_llm_model` gives it back.
  // `set_chat_mode` returns the limit of 7 stored by the row before it. The saved edge is "right"
  // because the snap put the ball at 1897, which is 1920 less the peek of 12 and the margin of 11.
  for (const auto& c : table) {
    EXPECT_EQ(answer_of(invoke(c, c.good), c.answer), c.answer) << c.cmd << " " << c.good;
  }

  // A name the table does not hold, even by a letter's case.
  for (const auto& name : names) {
    std::string other = name;
    // The names begin with a small letter, so raising it gives a name that is not registered, for
    // example `Greet` from `greet`. The cast to unsigned char is there because toupper is
    // undefined for negative values.
    other[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(other[0])));
    EXPECT_EQ(error_of(call(other)), command_not_found(other));
  }
}

TEST(DispatcherTable, RegistersTheCommandsOfThisModule) {
  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::Shell shell(shell::build_app_context(assets), backend, {});
  asio::io_context io;
  // Commands are only registered here and not called, so a null application handle and an
  // `io_context` that never runs are enough.
  Dispatcher d(shell, nullptr, io.get_executor());
  register_app_commands(d);
  register_desktop_commands(d, "http://pages.test/sidebar.html");
  register_updater_commands(d);
  // names() gives the names in sorted order, so a new command belongs at its sorted place in this
  // list and not at the end. Its row in the large table above is needed as well.
  EXPECT_EQ(d.names(), (std::vector<std::string>{
                           "add_llm_model", "begin_dock_resize", "can_dock", "check_for_update",
                           "check_plugin_installed", "complete_first_run", "debug_window_frame", "delete_conversation",
                           "delete_llm_model",
                           "detect_ue_installations", "download_and_install_update", "end_dock_resize",
                           "execute_ue_command", "expand_dock", "export_conversation", "get_agent_settings", "get_always_on_top",
                           "get_analytics_enabled", "get_appearance_config", "get_copilot_server_port",
                           "get_current_llm", "get_default_position", "get_dock_state", "get_floatingball_position",
                           "get_hide_confirm_dismissed", "get_hotkey_config", "get_ipc_server_status", "get_key_status",
                           "get_llm_models", "get_saved_dock_edge", "get_system_fonts", "get_tool_audit", "get_ue_connection_status",
                           "get_ue_context", "greet", "hide_floatingball", "hide_sidebar", "is_first_run", "list_conversations",
                           "list_local_models", "open_conversation",
                           "refresh_ue_connection", "refresh_ue_connection_debug", "rename_conversation", "reset_first_run",
                           "reset_floatingball_store", "reset_hotkey_config", "retract_dock", "revoke_tool_rule",
                           "save_floatingball_position", "search_conversations", "set_always_on_top", "set_analytics_enabled", "set_chat_mode",
                           "set_default_llm_model", "set_dock_side", "set_dock_width", "set_hide_confirm_dismissed",
                           "show_floatingball", "show_sidebar", "snap_and_save_position", "toggle_dock",
                           "toggle_sidebar", "update_agent_settings", "update_appearance_config",
                           "update_dock_resize", "update_hotkey_config", "update_llm_model", "validate_llm_model"}));
  // States the total outright, so it has to be changed together with the list whenever a command
  // is added or removed.
  EXPECT_EQ(d.names().size(), 69u);
}

}  // namespace
}  // namespace drovelith::app
