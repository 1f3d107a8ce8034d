#include "app/program/setup.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

#include "app/core/update_lock.hpp"
#include "app/desktop/appbar.hpp"
#include "app/desktop/desktop_state.hpp"
#include "app/desktop/position.hpp"
#include "app/desktop/tray.hpp"
#include "app/session/supervisor.hpp"
#include "app/updater/commands.hpp"
#include "drovelith/support/blocking_work.hpp"
#include "platform/app_data_dir.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/blocking_work.hpp"
#include "platform/fatal_report.hpp"

namespace drovelith::app {
namespace {

namespace asio = boost::asio;

// The shortcut facility of a shell that has none (no display): every registration is refused, so
// the start-up shows its notification and the hotkey commands still answer.
class NoGlobalShortcuts final : public platform::GlobalShortcuts {
 public:
  Result<void, std::string> register_shortcut(const platform::Shortcut&, platform::ShortcutHandler) override {
    return Err{std::string("no global-shortcut facility on this display")};
  }
  Result<void, std::string> unregister_shortcut(const platform::Shortcut&) override {
    return Err{std::string("no global-shortcut facility on this display")};
  }
};

// Keeps the fallback facility alive for as long as the context refers to it.
struct ShortcutContextHolder {
  ShortcutContextHolder(std::shared_ptr<platform::GlobalShortcuts> f, platform::ShortcutHandler h)
      : facility(std::move(f)), context(*facility, std::move(h)) {}
  std::shared_ptr<platform::GlobalShortcuts> facility;
  GlobalShortcutContext context;
};

SharedShortcutContext make_shortcut_context(const std::shared_ptr<platform::GlobalShortcuts>& from_shell,
                                            platform::ShortcutHandler handler) {
  auto facility = from_shell ? from_shell : std::make_shared<NoGlobalShortcuts>();
  if (!handler) handler = [](const platform::Shortcut&, platform::ShortcutState) {};
  auto holder = std::make_shared<ShortcutContextHolder>(facility, std::move(handler));
  return SharedShortcutContext(holder, &holder->context);
}

// The shell's handle, with each event also handed to the echo.
class EchoingAppHandle final : public AppHandle {
 public:
  EchoingAppHandle(shell::AppHandle& shell, SharedState state,
                   std::function<void(std::string_view, const json::Value&)> echo)
      : inner_(shell, std::move(state)), echo_(std::move(echo)) {}
  Result<void, std::string> emit(std::string_view name, const json::Value& payload) override {
    if (echo_) echo_(name, payload);
    return inner_.emit(name, payload);
  }
  const SharedState& state() const override { return inner_.state(); }

 private:
  ShellAppHandle inner_;
  const std::function<void(std::string_view, const json::Value&)> echo_;
};

// One line on standard error when the stored API keys cannot be read in this run; the pages ask
// with get_key_status.
void report_key_status(const copilot::LLMConfigManager& config) {
  const copilot::KeyStatus status = config.key_status();
  if (status.state == copilot::KeyStatus::State::KeyUnusable) {
    std::fprintf(stderr, "drovelith: the API keys cannot be used in this run (%s); models load without keys\n",
                 status.detail.c_str());
  } else if (status.state == copilot::KeyStatus::State::WrongKey) {
    std::fprintf(stderr,
                 "drovelith: the stored API keys cannot be read with this installation's key (%s); "
                 "they are kept unchanged\n",
                 status.detail.c_str());
  }
}

// A task of the runtime whose work, file work, runs on the blocking pool.
template <class F>
void spawn_file_work(const asio::any_io_executor& runtime, F work) {
  asio::co_spawn(
      runtime, [work = std::move(work)]() mutable -> asio::awaitable<void> { co_await run_blocking(std::move(work)); },
      asio::detached);
}

// The load reads settings.json and secrets.enc (and waits for a new key file). A key found
// unusable only then (a key file that could not be made) is reported then.
void start_loading_models(const asio::any_io_executor& runtime, const SharedConfig& config, bool unusable_reported) {
  spawn_file_work(runtime, [config, unusable_reported] {
    (void)config->load_secrets();
    const auto state = config->key_status().state;
    if (state == copilot::KeyStatus::State::WrongKey ||
        (state == copilot::KeyStatus::State::KeyUnusable && !unusable_reported)) {
      report_key_status(*config);
    }
  });
}

}  // namespace

namespace {
// The MCP endpoint as the settings have it; the settings and the token are files.
asio::awaitable<void> apply_mcp_settings(SharedMcp mcp) {
  co_await run_blocking([&] { (void)mcp->apply(); });
}
}  // namespace

SetupResult setup(shell::AppHandle& shell, asio::any_io_executor runtime, SetupOptions options) {
  auto log = [&](std::string_view line) {
    if (options.log) options.log(line);
  };
  auto& registry = shell.state();
  SetupResult out;

  // The update the start-up check may find, kept for the install command.
  registry.manage(updater::PendingUpdate{});
  log("register PendingUpdate");

  // The editor's shared state: the server (nothing is opened yet), the record, the port.
  out.state = SharedState::create(options.pipe_name);
  registry.manage<SharedServer>(out.state.server);
  log("register IPCServer");
  registry.manage<SharedUEInfo>(out.state.ue_info);
  log("register UEConnectionInfo");
  registry.manage<SharedPort>(out.state.copilot_port);
  out.app = std::make_shared<EchoingAppHandle>(shell, out.state, std::move(options.echo_event));
  log("register CopilotServerPort");

  // The windows' state: the ball's flag, the docking record, and the two records of the resize
  // events the program causes itself and of the user's latest resize.
  auto hidden = make_floating_ball_hidden();
  registry.manage<SharedFloatingBallHidden>(hidden);
  log("register FloatingBallHidden");
  registry.manage<SharedAppBar>(
      make_shared_appbar(options.appbar_backend ? options.appbar_backend() : platform::make_system_appbar_backend()));
  log("register AppBar");
  registry.manage(ProgrammaticResizeFlag{});
  log("register ProgrammaticResizeFlag");
  registry.manage(SidebarResizeDebounce{});
  log("register SidebarResizeDebounce");

  // The configuration manager, with one retry.
  auto create = options.create_config ? options.create_config
                                      : [] { return copilot::LLMConfigManager::create(); };
  auto made = create();
  if (!made) {
    log("LLMConfigManager failed; retrying");
    made = create();
    if (!made) platform::fatal_error(kFallbackConfigFailure);
  }
  out.config = std::move(*made);
  report_key_status(*out.config);
  // Either manager loads the stored models, so that a model added first does not replace them.
  start_loading_models(runtime, out.config,
                       out.config->key_status().state == copilot::KeyStatus::State::KeyUnusable);
  log("start load_secrets");
  registry.manage<SharedConfig>(out.config);
  log("register LLMConfigManager");

  // The conversation history, beside the settings; its writer opens the file on its own thread,
  // and a failure there is one notice to the pages, never the end of the chat.
  out.history = std::make_shared<history::HistoryWriter>(history::HistoryWriter::Options{
      out.config->config_dir() / history::kDatabaseFileName,
      {},
      [app = std::weak_ptr<AppHandle>(out.app)](const history::HistoryNotice& notice) {
        auto handle = app.lock();
        if (!handle) return;
        json::Value payload = json::Value::object();
        using Kind = history::HistoryNotice::Kind;
        payload["kind"] = notice.kind == Kind::Open ? "open" : notice.kind == Kind::Damaged ? "damaged" : "write";
        payload["message"] = notice.message;
        if (notice.kind == Kind::Damaged) payload["file"] = notice.moved_to.string();
        (void)handle->emit(history::kHistoryNoticeEvent, payload);
      }});
  registry.manage<history::SharedHistory>(out.history);
  log("register ConversationHistory");

  // The analytics switch, before any task that records breadcrumbs starts.
  if (auto enabled = out.config->load_analytics_enabled()) {
    set_analytics_enabled_flag(*enabled);
  } else {
    set_analytics_enabled_flag(ANALYTICS_ENABLED.load(std::memory_order_relaxed));
  }
  log(ANALYTICS_ENABLED.load(std::memory_order_relaxed) ? "analytics on" : "analytics off");

  // The editor session, on a strand of its own so that it can be cancelled there.
  auto strand = asio::make_strand(runtime);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, ipc_session_supervisor(out.app),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  out.stop_session = [strand, cancel] {
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  };
  log("start ipc_session_supervisor");

  // The calls waiting for the user and the audit log, one of each for the chat and the MCP
  // endpoint. An MCP call that waits brings the sidebar up with its card; the chat's card comes
  // in the chat's own stream.
  auto approvals = std::make_shared<copilot::ApprovalDesk>();
  auto audit = std::make_shared<copilot::ToolAuditLog>(out.config->config_dir());
  approvals->on_waiting = [app = out.app, show = options.show_sidebar](const copilot::ApprovalRequest& request) {
    if (request.source != "mcp") return;
    (void)app->emit(mcp::kApprovalRequestedEvent, json::Value{{"toolCallId", request.tool_call_id},
                                                              {"toolName", request.tool_name},
                                                              {"args", request.args},
                                                              {"risk", std::string(copilot::tool_risk(request.tool_name))},
                                                              {"threadId", request.thread_id},
                                                              {"runId", request.run_id},
                                                              {"client", request.client}});
    if (show) show();
  };
  out.approvals = approvals;

  // The copilot service.
  out.copilot = std::make_shared<CopilotSlot>();
  copilot::CopilotServerOptions copilot_options;
  copilot_options.approvals = approvals;
  copilot_options.audit = audit;
  copilot_options.allowed_origins = options.allowed_origins;
  copilot_options.config = out.config;
  copilot_options.system_language = system_ui_language();
  copilot_options.start_stream = options.start_stream;
  copilot_options.run_action = options.run_action;
  copilot_options.history = out.history;
  asio::co_spawn(
      runtime,
      [app = out.app, copilot_options = std::move(copilot_options), slot = out.copilot,
       ready = options.on_copilot_ready]() mutable -> asio::awaitable<void> {
        auto started = co_await copilot::start_copilot_server(app, std::move(copilot_options));
        // A failed bind leaves the program without the service; the pages see no port.
        if (!started) co_return;
        slot->set(*started);
        if (ready) ready((*started)->port());
      },
      asio::detached);
  log("start start_copilot_server");

  // The MCP endpoint, on when the settings say so; its settings and token are files.
  mcp::McpController::Options mcp_options;
  mcp_options.allowed_origins = options.allowed_origins;
  mcp_options.run_action = options.run_action;
  auto activity = std::make_shared<mcp::ActivityLog>();
  registry.manage<SharedMcpActivity>(activity);
  mcp_options.call_tool = mcp::make_approving_caller({out.app, out.config, approvals, audit, activity, options.run_action});
  out.mcp = std::make_shared<mcp::McpController>(runtime, out.app, out.config, std::move(mcp_options));
  registry.manage<SharedMcp>(out.mcp);
  asio::co_spawn(runtime, apply_mcp_settings(out.mcp), asio::detached);
  log("start McpController");

  // The tray, labelled in the settings' language or the system's; without it the run goes on.
  std::optional<std::filesystem::path> settings_file;
  if (auto roaming = platform::system_app_data_dirs().roaming_dir()) {
    settings_file = *roaming / shell.context().config.identifier / "settings.json";
  }
  const auto labels = resolve_tray_labels(settings_file, system_ui_language());
  const bool tray = static_cast<bool>(build_tray(TrayContext{shell, hidden, UPDATE_LOCK, runtime}, labels));
  log(tray ? "build tray" : "no tray");

  // It reads the ball's store file.
  spawn_file_work(runtime, [&shell] { restore_floatingball_position(shell); });
  log("start restore_floatingball_position");

  // The hotkeys and the sidebar's global shortcut.
  out.shortcut = make_shortcut_context(shell.plugins().global_shortcuts, std::move(options.toggle_sidebar));
  registry.manage<SharedShortcutContext>(out.shortcut);
  const auto hotkeys = out.config->get_hotkey_settings();
  log("read hotkeys " + hotkeys.global.toggle_sidebar);
  auto notifier = shell.plugins().notifier;
  auto registered = register_shortcut_at_start(*out.config, *out.shortcut, [&](const std::string& title,
                                                                               const std::string& body) {
    log("notify " + title + " | " + body);
    if (notifier) (void)notifier->notify(title, body);
  });
  log(registered ? "register shortcut " + normalize_shortcut(hotkeys.global.toggle_sidebar) : "shortcut not registered");

  asio::co_spawn(runtime, updater::check_update_in_background(shell), asio::detached);
  log("start check_update_in_background");

  track_event("app", "launch");
  log("launch breadcrumb");
  return out;
}

}  // namespace drovelith::app
