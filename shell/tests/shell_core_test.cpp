// The shell's core on the sim back end: the state registry, the configuration and the windows made
// from it, the grant table, and the message contract between host and pages.
#include <gtest/gtest.h>

#include "shell/config.hpp"
#include "shell/shell.hpp"
#include "shell/sim/sim_backend.hpp"

namespace drovelith::shell {
namespace {

using json::Value;

// Drives a whole shell in memory: CoreRig builds the assets, the simulated back end and the
// plugins, then a Shell over them, and the tests read the results back from those simulated
// objects. A page is attached with open, sends its JSON through invoke, and collects whatever the
// shell posts to it, so both directions of the bridge are seen from the page's end. The shell must
// stay the last member of the rig, because its initializer uses the three before it and it has to
// be destroyed ahead of them. Tests of the registry, the context and the grant table need no rig
// and build their subject directly.
struct CoreRig {
  AssetTable assets;
  sim::SimBackend backend;
  sim::SimPlugins sims;
  Shell shell{build_app_context(assets), backend, sims.plugins()};

  // The caller and the shell get the same page object, so the test can read messages after the
  // shell has posted them. The page id comes back through the optional pointer, and one label may
  // carry several pages, each with its own id.
  std::shared_ptr<sim::SimPage> open(const std::string& label, Shell::PageId* id = nullptr,
                                     PageContext context = PageContext::Local) {
    auto page = std::make_shared<sim::SimPage>();
    const auto pid = shell.attach_page(label, context, page);
    if (id) *id = pid;
    return page;
  }
};

Value invoke(CoreRig& rig, Shell::PageId id, sim::SimPage& page, const std::string& cmd, Value args = Value::object()) {
  // The counter is shared by every rig in the process, so no two calls carry the same id and an
  // older reply still held by the page can't be taken for the new one.
  static int next = 1;
  const int call = next++;
  rig.shell.receive(id, Value{{"kind", "invoke"}, {"id", call}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
  // The search runs once, straight after receive returns, so a command must have answered by then.
  // One that answers later from another thread would look unanswered here.
  for (const auto& m : page.messages_of("reply")) {
    if (m["id"] == call) return m;
  }
  // A null value means no reply with this id arrived, which callers can tell from a refusal, since
  // that is an object with "ok" false.
  return nullptr;
}

TEST(StateRegistry, KeepsTheFirstValueOfEachType) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<int>(), nullptr);
  EXPECT_TRUE(registry.manage<int>(1));
  EXPECT_FALSE(registry.manage<int>(2));
  // Values are kept apart by type, so the string is accepted although an int is already held.
  EXPECT_TRUE(registry.manage<std::string>("x"));
  EXPECT_EQ(registry.get<int>(), 1);
  int* first = registry.try_get<int>();
  EXPECT_FALSE(registry.manage<int>(3));
  EXPECT_EQ(registry.try_get<int>(), first);  // a reference once handed out stays valid
  EXPECT_EQ(registry.get<std::string>(), "x");
}

TEST(AppContext, HoldsTheIdentityWindowsAndUpdaterSettings) {
  AssetTable assets;
  const AppContext ctx = build_app_context(assets);
  EXPECT_EQ(ctx.config.product_name, "Drovelith");
  EXPECT_EQ(ctx.config.version, "0.1.0");
  EXPECT_EQ(ctx.config.identifier, "cn.drovelith.desktop");
  ASSERT_EQ(ctx.config.windows.size(), 3u);
  // std::tie holds references, so the three names are the elements of ctx.config.windows
  // themselves and not copies. The size assertion above must come first, or the indexing could run
  // past the end.
  const auto& [updater, ball, sidebar] = std::tie(ctx.config.windows[0], ctx.config.windows[1], ctx.config.windows[2]);
  EXPECT_EQ(updater.label, "updater");
  EXPECT_EQ(ball.label, "floatingball");
  EXPECT_EQ(sidebar.label, "sidebar");
  struct Row { const WindowConfig* w; const char* url; const char* title; double width, height; bool visible, center,
               resizable, closable, transparent, skip_taskbar, shadow; };
  // The flags are positional, in the order of Row's fields. The updater's row, for example, reads:
  // hidden, centred, not resizable, not closable, not transparent, kept in the taskbar, with a
  // shadow. A new field in Row shifts every value after it.
  for (const Row& r : {Row{&updater, "/updater.html", "Drovelith 更新", 520, 440, false, true, false, false, false, false, true},
                       Row{&ball, "/floatingball.html", "Drovelith", 70, 70, true, false, false, true, true, true, false},
                       Row{&sidebar, "/sidebar.html", "Drovelith AI", 380, 800, false, false, true, true, false, false, true}}) {
    // The expectations below share their line numbers across all three windows, so the trace is
    // what names the window that failed.
    SCOPED_TRACE(r.w->label);
    EXPECT_EQ(r.w->url, r.url);
    EXPECT_EQ(r.w->title, r.title);
    EXPECT_EQ(r.w->width, r.width);
    EXPECT_EQ(r.w->height, r.height);
    EXPECT_EQ(r.w->visible, r.visible);
    EXPECT_EQ(r.w->center, r.center);
    EXPECT_EQ(r.w->resizable, r.resizable);
    EXPECT_EQ(r.w->closable, r.closable);
    EXPECT_EQ(r.w->transparent, r.transparent);
    EXPECT_EQ(r.w->skip_taskbar, r.skip_taskbar);
    EXPECT_EQ(r.w->shadow, r.shadow);
    // Settings common to all three windows are joined in one expectation. A failure tells the
    // window but not which flag was wrong.
    EXPECT_TRUE(r.w->create && r.w->focus && r.w->focusable && r.w->always_on_top && r.w->maximizable &&
                r.w->minimizable && r.w->drag_drop_enabled && r.w->allow_link_preview && r.w->javascript_enabled);
    EXPECT_FALSE(r.w->decorations || r.w->fullscreen || r.w->maximized || r.w->always_on_bottom ||
                 r.w->visible_on_all_workspaces || r.w->content_protected || r.w->hidden_title ||
                 r.w->accept_first_mouse || r.w->incognito || r.w->zoom_hotkeys_enabled ||
                 r.w->browser_extensions_enabled || r.w->use_https_scheme);
  }
  // Only the ball sets a background, with every component zero. The other two leave the option
  // empty, which is a different state from a zero colour.
  EXPECT_EQ(ball.background_color, (Rgba{0, 0, 0, 0}));
  EXPECT_FALSE(updater.background_color || sidebar.background_color);
  EXPECT_FALSE(ctx.config.security.csp);
  EXPECT_EQ(ctx.config.updater.windows_install_mode, "passive");
  EXPECT_EQ(ctx.default_icon.rgba.size(), 1024u);
  // The text splits at commas into three pieces; the middle one is blank and is dropped, and the
  // outer two lose their surrounding spaces.
  EXPECT_EQ(split_endpoints(" https://a/x.json, ,https://b/y.json "),
            (std::vector<std::string>{"https://a/x.json", "https://b/y.json"}));
  EXPECT_TRUE(split_endpoints("").empty());
}

TEST(ShellWindows, AreMadeFromTheConfigurationInOrderWithOnlyTheBallVisible) {
  CoreRig rig;
  EXPECT_EQ(rig.shell.window_labels(), (std::vector<std::string>{"updater", "floatingball", "sidebar"}));
  auto ball = rig.backend.window("floatingball")->snapshot();
  EXPECT_TRUE(ball.visible);
  EXPECT_EQ(ball.size, (PhysicalSize{70, 70}));
  EXPECT_FALSE(rig.backend.window("sidebar")->snapshot().visible);
  auto updater = rig.backend.window("updater")->snapshot();
  EXPECT_FALSE(updater.visible);
  // Centring on the rig's 1920x1080 desktop gives 700,320. The message contract test expects the
  // same position when a page asks for it.
  EXPECT_EQ(updater.position, (PhysicalPosition{(1920 - 520) / 2, (1080 - 440) / 2}));
  EXPECT_EQ(rig.shell.get_window("sidebar")->url(), "/sidebar.html");
  // An unknown label gives a null pointer, so callers must test it before use.
  EXPECT_EQ(rig.shell.get_window("nosuch"), nullptr);
}

TEST(ShellWindows, ScaleAndMonitorFollowTheScriptedDesktop) {
  // The monitors lie side by side: left covers x from 0 to 2559 at scale 2, right covers x from
  // 2560 to 4479 at scale 1.
  auto monitors = std::make_shared<sim::SimMonitors>(std::vector<Monitor>{
      {"left", {0, 0}, {2560, 1440}, 2.0}, {"right", {2560, 0}, {1920, 1080}, 1.0}});
  sim::SimBackend backend(monitors);
  AssetTable assets;
  Shell shell(build_app_context(assets), backend, {});
  auto ball = backend.window("floatingball");
  // The configured 70 is a logical size: at scale 2.0 it becomes 140 physical pixels.
  EXPECT_EQ(ball->snapshot().size, (PhysicalSize{140, 140}));
  ASSERT_TRUE(ball->set_position({3000, 100}));
  auto monitor = ball->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->name, "right");
  // Off every monitor: the nearest one, as a desktop reports it (a tucked ball is half off).
  ASSERT_TRUE(ball->set_position({-500, -500}));
  EXPECT_EQ((*ball->current_monitor())->name, "left");
  // Here x is within the right monitor's span but y is below its 1080 rows, so the right one is
  // nearest.
  ASSERT_TRUE(ball->set_position({4400, 2000}));
  EXPECT_EQ((*ball->current_monitor())->name, "right");
  monitors->set({});
  // The dereference opens the result, which must have succeeded, and the check is on the optional
  // inside: having no monitor is an answer, not an error.
  EXPECT_FALSE(*ball->current_monitor());
  // The back end shares this object, so a list set here applies to the windows that already exist.
  monitors->set({{"left", {0, 0}, {2560, 1440}, 2.0}, {"right", {2560, 0}, {1920, 1080}, 1.0}});
  // The failure is armed for the next operation, and the shell's own prefix is put before the
  // scripted reason.
  ball->fail_next("denied");
  auto failed = ball->show();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Window operation failed: denied");
  // The log holds the operations in order, the failed one included. Creating the window and asking
  // for its monitor leave no entry.
  EXPECT_EQ(ball->log(), (std::vector<std::string>{"set_position 3000,100", "set_position -500,-500",
                                                  "set_position 4400,2000", "show (failed)"}));
}

TEST(ShellGrants, TheResolvedTableAndItsScope) {
  const AccessTable table = AccessTable::application_default();
  // The exact count makes any grant added or removed show up here, even one that none of the cases
  // below names.
  EXPECT_EQ(table.allowed().size(), 121u);
  struct Case { const char* key; const char* window; const char* url; bool allowed; };
  // A grant depends on the command, the window and, for open_url, the address: https and mailto
  // pass for the sidebar while file and javascript are refused. A label the table doesn't know
  // gets nothing.
  for (const Case& c : {Case{"plugin:window|start_dragging", "floatingball", "", true},
                        Case{"plugin:window|set_size", "sidebar", "", false},
                        Case{"plugin:window|hide", "updater", "", false},
                        Case{"plugin:opener|open_url", "sidebar", "https://example.invalid/", true},
                        Case{"plugin:opener|open_url", "sidebar", "mailto:a@example.invalid", true},
                        Case{"plugin:opener|open_url", "sidebar", "file:///etc/passwd", false},
                        Case{"plugin:opener|open_url", "sidebar", "javascript:alert(1)", false},
                        Case{"plugin:opener|open_path", "sidebar", "", false},
                        Case{"plugin:store|get", "updater", "", false},
                        Case{"plugin:global-shortcut|register", "updater", "", false},
                        Case{"plugin:process|exit", "updater", "", true},
                        Case{"plugin:app|version", "other", "", false}}) {
    EXPECT_EQ(table.check(c.key, c.window, PageContext::Local, c.url).ok(), c.allowed) << c.key << " " << c.url;
  }
  EXPECT_FALSE(table.check("plugin:app|version", "sidebar", PageContext::Remote).ok());
}

TEST(ShellBridge, MessageContract) {
  CoreRig rig;
  rig.shell.set_command_handler([](Invocation call, Reply reply) {
    // The message carries no window name, so the label echoed here shows that the shell takes it
    // from the page's attachment.
    if (call.command == "echo") return reply.ok(Value{{"window", call.window}, {"args", call.args}});
    if (call.command == "fail") return reply.fail("it failed");
    if (call.command == "drop") return;  // the Reply answers for it
    if (call.command == "stream") {
      // The argument is text such as "__CHANNEL__:4", and the number after the colon becomes the
      // channel's id. A missing value and a malformed one fail with different errors, both passed
      // on to the page.
      auto channel = call.channel("onEvent");
      if (!channel) return reply.fail(channel.error());
      for (int i = 0; i < 3; ++i) (void)channel->send(Value{{"n", i}});
      return reply.ok(nullptr);
    }
    reply.fail(unknown_command_error(call.command));
  });
  Shell::PageId id = 0;
  auto page = rig.open("updater", &id);
  // Only one of the last two fields is compared: value when ok is true, error otherwise.
  struct Case { const char* cmd; Value args; bool ok; Value value; const char* error; };
  const std::vector<Case> cases{
      {"echo", Value{{"a", 1}}, true, Value{{"window", "updater"}, {"args", {{"a", 1}}}}, ""},
      {"fail", Value::object(), false, nullptr, "it failed"},
      {"drop", Value::object(), false, nullptr, "the command ended without an answer"},
      {"nosuch", Value::object(), false, nullptr, "Unknown command: nosuch"},
      {"stream", Value::object(), false, nullptr, "invalid argument `onEvent` of command stream: missing value"},
      {"stream", Value{{"onEvent", "__CHANNEL__:x"}}, false, nullptr,
       "invalid argument `onEvent` of command stream: expected a channel"},
      {"plugin:event|listen", Value::object(), false, nullptr,
       "invalid argument `event` of command plugin:event|listen: missing value"},
      {"plugin:event|listen", Value{{"event", 5}}, false, nullptr,
       "invalid argument `event` of command plugin:event|listen: expected a string"},
      {"plugin:window|hide", Value::object(), false, nullptr, "plugin:window|hide not allowed for window \"updater\""},
      {"plugin:app|version", Value::object(), true, "0.1.0", ""},
      {"plugin:window|outer_position", Value{{"label", "updater"}}, true, Value{{"x", 700}, {"y", 320}}, ""},
      {"plugin:window|outer_position", Value{{"label", "ghost"}}, false, nullptr, "Window not found: ghost"},
  };
  for (const auto& c : cases) {
    const Value reply = invoke(rig, id, *page, c.cmd, c.args);
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    // This guards the indexing below, because invoke returns null when no reply came.
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["ok"], c.ok);
    if (c.ok) EXPECT_EQ(reply["value"], c.value);
    else EXPECT_EQ(reply["error"], c.error);
  }
  // Malformed messages: those with an id are answered, those without are dropped.
  page->clear();
  rig.shell.receive(id, "not json");
  rig.shell.receive(id, R"({"kind":"invoke","cmd":"echo"})");
  rig.shell.receive(id, R"({"kind":"invoke","id":7})");
  rig.shell.receive(id, R"({"kind":"invoke","id":8,"cmd":"echo","args":[1]})");
  rig.shell.receive(id, R"({"kind":"other","id":9,"cmd":"echo"})");
  const auto replies = page->messages();
  // Five messages went in and three answers come out, for ids 7, 8 and 9: a missing command, an
  // array as args, and an unknown kind.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["id"], 7);
  EXPECT_EQ(replies[1]["error"], "invalid message: \"args\" is not an object");
  EXPECT_EQ(replies[2]["id"], 9);
  for (const auto& r : replies) EXPECT_EQ(r["ok"], false);

  // Channel messages arrive in send order, all before the command's reply.
  page->clear();
  rig.shell.receive(id, R"({"kind":"invoke","id":20,"cmd":"stream","args":{"onEvent":"__CHANNEL__:4"}})");
  const auto streamed = page->messages();
  // Three channel messages and one reply make four.
  ASSERT_EQ(streamed.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(streamed[i], (Value{{"kind", "channel"}, {"id", 4}, {"message", {{"n", i}}}}));
  }
  EXPECT_EQ(streamed[3], (Value{{"kind", "reply"}, {"id", 20}, {"ok", true}, {"value", nullptr}}));
}

TEST(ShellBridge, EventsReachListenersOfAllWindowsOrOfOne) {
  CoreRig rig;
  Shell::PageId ball_id = 0, side_id = 0, upd_id = 0;
  auto ball = rig.open("floatingball", &ball_id);
  auto side = rig.open("sidebar", &side_id);
  auto upd = rig.open("updater", &upd_id);
  // Pages subscribe for themselves. The updater never does, which is why it ends with no events
  // although it sends two.
  invoke(rig, ball_id, *ball, "plugin:event|listen", {{"event", "e"}});
  invoke(rig, side_id, *side, "plugin:event|listen", {{"event", "e"}});
  invoke(rig, side_id, *side, "plugin:event|listen", {{"event", "window:moved"}});
  invoke(rig, ball_id, *ball, "plugin:event|listen", {{"event", "window:moved"}});
  for (auto* p : {ball.get(), side.get(), upd.get()}) p->clear();

  ASSERT_TRUE(rig.shell.emit("e", 1));
  ASSERT_TRUE(rig.shell.emit_to("sidebar", "e", 2));
  EXPECT_EQ(rig.shell.emit_to("ghost", "e", 3).error(), "Window not found: ghost");
  invoke(rig, upd_id, *upd, "plugin:event|emit", {{"event", "e"}, {"payload", "from page"}});
  invoke(rig, upd_id, *upd, "plugin:event|emit_to", {{"target", "floatingball"}, {"event", "e"}, {"payload", 4}});
  // Both the ball and the sidebar listen for window:moved, but only the sidebar's page gets it,
  // since the event goes to the page of the window that moved.
  rig.backend.window("sidebar")->user_moves({5, 6});
  // After this the last emit, with payload 5, reaches the sidebar alone.
  invoke(rig, ball_id, *ball, "plugin:event|unlisten", {{"event", "e"}});
  ASSERT_TRUE(rig.shell.emit("e", 5));

  // Each event is reduced to an array of its name and payload, so the comparisons check content
  // and order together.
  auto payloads = [](const sim::SimPage& p) {
    std::vector<Value> out;
    for (const auto& m : p.messages_of("event")) out.push_back(Value{m["event"], m["payload"]});
    return out;
  };
  EXPECT_EQ(payloads(*ball), (std::vector<Value>{{"e", 1}, {"e", "from page"}, {"e", 4}}));
  EXPECT_EQ(payloads(*side), (std::vector<Value>{{"e", 1}, {"e", 2}, {"e", "from page"},
                                                  {"window:moved", {{"x", 5}, {"y", 6}}}, {"e", 5}}));
  EXPECT_TRUE(payloads(*upd).empty());
}

TEST(ShellBridge, WindowEventsGoToTheOneHandler) {
  CoreRig rig;
  std::vector<std::string> seen;
  rig.shell.set_window_event_handler([&](const WindowEvent& e) {
    // The number is the position in WindowEvent's variant: 0 moved, 1 resized, 2 focus changed, 3
    // close requested. Reordering the alternatives would change the expected strings.
    seen.push_back(e.label + ":" + std::to_string(e.what.index()));
  });
  auto side = rig.backend.window("sidebar");
  side->user_moves({1, 2});
  side->user_resizes({400, 800});
  side->user_focuses(true);
  side->user_requests_close();
  // A size set by the program is reported just as one the user makes, hence the final
  // "floatingball:1".
  ASSERT_TRUE(rig.shell.get_window("floatingball")->set_size({80, 80}));
  EXPECT_EQ(seen, (std::vector<std::string>{"sidebar:0", "sidebar:1", "sidebar:2", "sidebar:3", "floatingball:1"}));
}

TEST(ShellPlugins, PageCommandsReachTheFacilitiesWithinTheirScope) {
  CoreRig rig;
  Shell::PageId id = 0;
  auto page = rig.open("sidebar", &id);
  EXPECT_EQ(invoke(rig, id, *page, "plugin:opener|open_url", {{"url", "https://example.invalid/"}})["ok"], true);
  const Value refused = invoke(rig, id, *page, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("not allowed"), std::string::npos);
  // One entry shows that the refused address never reached the opener.
  EXPECT_EQ(rig.sims.opener->opened(), std::vector<std::string>{"https://example.invalid/"});

  rig.sims.dialogs->set_answer(false);
  // Declining is a successful call whose value is false, not an error reply.
  const Value confirm = invoke(rig, id, *page, "plugin:dialog|confirm",
                               {{"message", "m"}, {"title", "t"}, {"kind", "warning"}, {"okLabel", "Y"}, {"cancelLabel", "N"}});
  EXPECT_EQ(confirm["value"], false);
  ASSERT_EQ(rig.sims.dialogs->asked().size(), 1u);
  EXPECT_EQ(rig.sims.dialogs->asked()[0].ok_label, "Y");

  EXPECT_EQ(invoke(rig, id, *page, "plugin:process|exit", {{"code", 3}})["ok"], true);
  EXPECT_EQ(invoke(rig, id, *page, "plugin:process|restart")["ok"], true);
  // The simulated process only records the requests, so the test goes on running after exit and
  // restart.
  EXPECT_EQ(rig.sims.process->calls(), (std::vector<std::string>{"exit 3", "restart"}));

  // With no label among the arguments the command acts on the calling page's own window, here the
  // sidebar.
  EXPECT_EQ(invoke(rig, id, *page, "plugin:window|start_dragging")["ok"], true);
  EXPECT_EQ(rig.backend.window("sidebar")->log(), std::vector<std::string>{"start_dragging"});

  auto store = rig.sims.store->open("floatingball.json");
  ASSERT_TRUE(store);
  (*store)->set("dock_edge", "left");
  // Opening the same name again shows what the first handle set, so the contents belong to the
  // name and not to the handle.
  EXPECT_EQ((*rig.sims.store->open("floatingball.json"))->get("dock_edge"), Value("left"));

  // The back end's own facilities: single instance and tray.
  std::vector<std::string> handed;
  EXPECT_EQ(*rig.sims.single_instance->acquire([&](std::vector<std::string> args, std::string) { handed = args; }), true);
  // The second acquire gets false as a normal result, and the first caller's handler stays in
  // place to receive the later start.
  EXPECT_EQ(*rig.sims.single_instance->acquire([](std::vector<std::string>, std::string) {}), false);
  EXPECT_TRUE(rig.sims.single_instance->second_start({"drovelith"}, "/"));
  EXPECT_EQ(handed, std::vector<std::string>{"drovelith"});
  // The refusal covers one create only; the next one below succeeds.
  rig.sims.tray->refuse_next("No default window icon found");
  EXPECT_EQ(rig.sims.tray->create({}, {}, {}).error(), "No default window icon found");
  std::string chosen;
  ASSERT_TRUE(rig.sims.tray->create(TraySpec{"Drovelith AI", {{"quit", "Quit"}}, {}}, {},
                                    [&](std::string_view id) { chosen = id; }));
  rig.sims.tray->choose("quit");
  EXPECT_EQ(chosen, "quit");
  EXPECT_EQ(rig.sims.tray->shown()->tooltip, "Drovelith AI");

  // A page from anywhere but the embedded set is refused every shell command.
  Shell::PageId remote_id = 0;
  // This page has the same label as the local one above, so the refusal comes from its context and
  // not from its window.
  auto remote = rig.open("sidebar", &remote_id, PageContext::Remote);
  EXPECT_EQ(invoke(rig, remote_id, *remote, "plugin:app|version")["ok"], false);
}

}  // namespace
}  // namespace drovelith::shell
