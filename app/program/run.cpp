#include "app/program/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <cerrno>
#include <future>
#include <iostream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/update_lock.hpp"
#include "app/desktop/shortcut.hpp"
#include "app/desktop/store_file.hpp"
#include "app/desktop/window.hpp"
#include "app/mcp/stdio_relay.hpp"
#include "app/settings/key_file_cipher.hpp"
#include "app/program/app_commands.hpp"
#include "app/program/dispatcher.hpp"
#include "app/program/env_file.hpp"
#include "app/program/setup.hpp"
#include "app/reporting/crash_reporting.hpp"
#include "app/updater/feed_updater.hpp"
#include "drovelith/support/runtime.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/fatal_report.hpp"
#ifdef _WIN32
#include "platform/stop_requests.hpp"
#endif
#include "shell/assets.hpp"
#include "shell/browser/browser_shell.hpp"
#if DROVELITH_WITH_GTK
#include "platform/linux/global_shortcut_x11.hpp"
#include "shell/gtk/desktop_facilities.hpp"
#include "shell/gtk/desktop_tray.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/linux/single_instance.hpp"
#endif
#include "shell/sim/sim_backend.hpp"

namespace drovelith::app {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kConfigStack = 8u * 1024 * 1024;

// Standard output, one JSON line at a time from any thread. The lines are written by a thread of
// their own: every event a run mirrors to the pages passes here, and neither its rendering nor a
// reader that is slow to drain the pipe may hold up a runtime thread (and with it the event
// stream). Lines wait in order; beyond kMaxQueued lines a reader that has stopped reading loses
// lines rather than the process growing without bound. All queued lines are out once the object
// is destroyed.
class ConsoleLines {
 public:
  ConsoleLines() : writer_([this] { drain(); }) {}
  ~ConsoleLines() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }
  ConsoleLines(const ConsoleLines&) = delete;
  ConsoleLines& operator=(const ConsoleLines&) = delete;

  void write(json::Value line) {
    {
      std::lock_guard lock(mu_);
      if (lines_.size() >= kMaxQueued) return;
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxQueued = 100000;

  void drain() {
    std::vector<json::Value> batch;
    std::string text;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return ending_ || !lines_.empty(); });
        if (lines_.empty()) return;  // ending, and everything is out
        batch.swap(lines_);
      }
      text.clear();
      for (const auto& line : batch) text += line.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      batch.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<json::Value> lines_;  // guarded by mu_
  bool ending_ = false;             // guarded by mu_
  std::thread writer_;              // last: starts once the members above exist
};

// Notifications of a shell that has no notification service of its own: one line on standard
// error, which is where a user who started the program from a terminal looks.
class ConsoleNotifier final : public shell::Notifier {
 public:
  Result<void, std::string> notify(std::string_view title, std::string_view body) override {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(body.size()),
                 body.data());
    return {};
  }
};

// Exit and restart of a headless run: both end the run with the code (a restart is not offered
// without a desktop).
class HeadlessProcess final : public shell::ProcessControl {
 public:
  explicit HeadlessProcess(std::function<void(int)> end) : end_(std::move(end)) {}
  void exit(int code) override { end_(code); }
  void restart() override { end_(0); }

 private:
  std::function<void(int)> end_;
};

void* run_job(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

// Stops the editor session and then the bridge, which ends a wait for the editor and removes the pipe.
asio::awaitable<void> stop_editor_session(SetupResult& setup) {
  if (setup.stop_session) setup.stop_session();
  auto guard = co_await setup.state.server->async_lock();
  if (guard) co_await (*guard)->stop();
}

// A docked sidebar gives its strip back, then the editor session ends; for the orderly exit.
void stop_for_exit(shell::AppHandle& shell, asio::io_context& io, SetupResult& setup) {
  std::promise<void> stopped;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await release_dock_on_exit(shell);
        co_await stop_editor_session(setup);
      },
      [&](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
}

// The floating ball's store: the application's folder in the roaming data folder.
std::shared_ptr<shell::StoreFiles> make_store(const shell::AppContext& context) {
  std::optional<std::filesystem::path> folder;
  if (auto roaming = platform::system_app_data_dirs().roaming_dir()) folder = *roaming / context.config.identifier;
  return std::make_shared<JsonStoreFiles>(std::move(folder));
}

asio::awaitable<void> show_sidebar_once(shell::AppHandle& shell, std::string sidebar_page) {
  (void)co_await show_sidebar(shell, std::move(sidebar_page));
}

asio::awaitable<void> toggle_sidebar_once(shell::AppHandle& shell, std::string sidebar_page) {
  (void)co_await toggle_sidebar(shell, std::move(sidebar_page));
}

// The sidebar's global shortcut toggles it on the runtime, as its page command does.
platform::ShortcutHandler sidebar_shortcut(shell::AppHandle& shell, const asio::any_io_executor& runtime,
                                           std::string sidebar_page) {
  return make_global_shortcut_handler(UPDATE_LOCK, runtime, [&shell, sidebar_page] {
    return toggle_sidebar_once(shell, sidebar_page);
  });
}

// The window events: the sidebar's resizes feed the debounce of its docked width.
void handle_window_events(shell::Shell& shell, const asio::any_io_executor& runtime) {
  shell.set_window_event_handler([&shell, runtime](const shell::WindowEvent& event) {
    handle_sidebar_resize(event, ResizeDebounceContext{shell, runtime});
  });
}

// Every command of the pages, the same in both runs.
void register_program_commands(Dispatcher& dispatcher, const std::string& sidebar_page) {
  register_app_commands(dispatcher);
  register_desktop_commands(dispatcher, sidebar_page);
  register_updater_commands(dispatcher);
  register_mcp_commands(dispatcher);
}

// What both runs start once the shell and its runtime exist, and give back at an orderly exit:
// the setup step, the window-event handler and the dispatcher with every command of the pages.
struct RunningProgram {
  SetupResult state;
  std::unique_ptr<Dispatcher> dispatcher;  // the shell's command handler refers to it
};

RunningProgram start_running(shell::Shell& shell, asio::io_context& io, SetupOptions options,
                             const std::string& sidebar_page) {
  options.toggle_sidebar = sidebar_shortcut(shell, io.get_executor(), sidebar_page);
  options.show_sidebar = [&shell, runtime = io.get_executor(), sidebar_page] {
    asio::co_spawn(runtime, show_sidebar_once(shell, sidebar_page), asio::detached);
  };
  RunningProgram running{setup(shell, io.get_executor(), std::move(options)), nullptr};
  handle_window_events(shell, io.get_executor());
  running.dispatcher = std::make_unique<Dispatcher>(shell, running.state.app, io.get_executor());
  register_program_commands(*running.dispatcher, sidebar_page);
  shell.set_command_handler(running.dispatcher->handler());
  return running;
}

// The editor session and the copilot service end; the shell stops handing events and commands on.
void stop_running(shell::Shell& shell, asio::io_context& io, RunningProgram& running) {
  stop_for_exit(shell, io, running.state);
  running.state.copilot->close();
  running.state.mcp->close();
  shell.set_window_event_handler({});
  shell.set_command_handler({});
}

#ifndef _WIN32
bool has_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}
#endif

int run_headless(shell::AppContext context, const shell::AssetTable& assets) {
  ConsoleLines out;
  std::promise<int> ended;
  std::once_flag end_once;
  auto end = [&](int code) { std::call_once(end_once, [&] { ended.set_value(code); }); };
#ifdef _WIN32
  // What Windows sends instead of SIGTERM (taskkill, an installer, the session's end, the
  // console's close and Ctrl+Break). Made before the shell and the runtime, so that the session's
  // end it holds is let go only once they are gone.
  platform::StopRequestWatch stop_requests([&] { end(0); });
#endif

  shell::Plugins plugins;
  plugins.process = std::make_shared<HeadlessProcess>(end);
  plugins.notifier = std::make_shared<ConsoleNotifier>();
  plugins.store = make_store(context);
  // The shell outlives the runtime: the tasks that the runtime drops at its end still refer to it.
  shell::sim::SimBackend backend;
  shell::Shell shell(std::move(context), backend, std::move(plugins));
  Runtime runtime;
  asio::io_context& io = runtime.io();
  // Before anything starts: a stop asked while the program is still starting (its port already
  // announced) must end it in order, not by the signal's default action.
  // (On Windows no SIGBREAK: the stop-request watch hears Ctrl+Break, and the C runtime's handler
  // for it would take the console's close too and let the process end at once.)
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) end(0);
  });

  // The page server first, so that its origin is one the copilot service accepts.
  auto server = shell::browser::BrowserShell::start(io.get_executor(), shell, assets);
  if (!server) platform::fatal_error("running the application failed: " + server.error());

  SetupOptions options;
  options.allowed_origins = {(*server)->origin()};
  options.echo_event = [&out](std::string_view name, const json::Value& payload) {
    out.write(json::Value{{"event", std::string(name)}, {"payload", payload}});
  };
  options.on_copilot_ready = [&out](std::uint16_t port) { out.write(json::Value{{"copilotServerPort", port}}); };
  RunningProgram running = start_running(shell, io, std::move(options), (*server)->page_address("sidebar"));

  json::Value pages = json::Value::object();
  for (const auto& label : shell.window_labels()) pages[label] = (*server)->page_address(label);
  out.write(json::Value{{"origin", (*server)->origin()}, {"pages", pages}});

  const int code = ended.get_future().get();
  signals.cancel();
  stop_running(shell, io, running);
  (*server)->stop();
  runtime.stop();
  return code;
}

#if DROVELITH_WITH_GTK
// What the plug-ins made before the shell reach once it exists: the shell's own exit and restart
// (the updater's restart), and the shell for a later start's hand-over. Main thread.
class LateShell final : public shell::ProcessControl {
 public:
  void set(shell::Shell* shell) { shell_.store(shell); }
  shell::Shell* get() const { return shell_.load(); }
  void exit(int code) override {
    if (auto* s = get(); s && s->plugins().process) s->plugins().process->exit(code);
  }
  void restart() override {
    if (auto* s = get(); s && s->plugins().process) s->plugins().process->restart();
  }

 private:
  std::atomic<shell::Shell*> shell_{nullptr};
};

int run_desktop(shell::AppContext context) {
  auto late = std::make_shared<LateShell>();
  shell::Plugins plugins;
  plugins.single_instance = shell::make_single_instance();
  plugins.updater = updater::make_updater_plugin(late);
  plugins.opener = shell::gtk::make_desktop_opener();
  plugins.dialogs = shell::gtk::make_dialogs();
  plugins.notifier = shell::gtk::make_desktop_notifier();
  plugins.store = make_store(context);
  if (auto shortcuts = platform::open_x11_global_shortcuts()) plugins.global_shortcuts = std::move(*shortcuts);
  plugins.tray = shell::gtk::make_desktop_tray();

  // A second start hands over to the first and ends here, before it shows anything; the first
  // brings its sidebar up once its shell exists.
  auto first = plugins.single_instance->acquire([late](std::vector<std::string> args, std::string cwd) {
    if (auto* s = late->get()) handle_single_instance(*s, args, cwd);
  });
  if (first && !*first) return 0;

  auto gtk = shell::gtk::GtkShell::create(std::move(context), plugins);
  if (!gtk) platform::fatal_error("running the application failed: " + gtk.error());
  shell::Shell& shell = (*gtk)->shell();
  late->set(&shell);
  // After the shell, so that the tasks the runtime drops at its end find it still there.
  Runtime runtime;
  asio::io_context& io = runtime.io();

  SetupOptions options;
  options.allowed_origins = {std::string(shell::gtk::page_origin())};
  RunningProgram running = start_running(shell, io, std::move(options), (*gtk)->page_address("sidebar"));

  const int code = (*gtk)->run();
  stop_running(shell, io, running);
  late->set(nullptr);
  runtime.stop();
  return code;
}
#endif

}  // namespace

void run_on_large_stack(const std::function<void()>& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_job, const_cast<std::function<void()>*>(&job));
  pthread_attr_destroy(&attr);
  if (rc != 0) platform::fatal_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "app-config");
  pthread_join(thread, nullptr);
}

#if !DROVELITH_WITH_GTK && !defined(_WIN32)
// This program leaves WebKitGTK out, so that a run without a display neither loads nor relocates
// it (most of the start-up time and memory otherwise); with a display the desktop program beside
// it takes over. Returns only when it cannot.
void hand_over_to_desktop_program(char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto desktop = self.parent_path() / "drovelith-desktop";
  if (::access(desktop.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "drovelith: no desktop program at %s; serving the pages without windows\n", desktop.c_str());
    return;
  }
  ::execv(desktop.c_str(), argv);
  std::fprintf(stderr, "drovelith: cannot start %s: %s; serving the pages without windows\n", desktop.c_str(),
               std::strerror(errno));
}
#endif

int run([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  crypto::initialize_crypto_library();
  load_env_file();
  // The stdio relay of the MCP endpoint is a process of its own: no shell, no pages, no editor.
  if (argc > 1 && std::string_view(argv[1]) == "mcp-stdio") return mcp::run_stdio_relay(std::cin, std::cout, std::cerr);
#if !DROVELITH_WITH_GTK && !defined(_WIN32)
  if (has_display() && argc > 0) hand_over_to_desktop_program(argv);
#endif
  // Kept for the rest of the process: the client sends until the end.
  static std::optional<reporting::CrashReportGuard> crash_reporting = reporting::start_crash_reporting();

  const shell::AssetTable& assets = shell::embedded_pages();
  std::optional<shell::AppContext> context;
  run_on_large_stack([&] { context.emplace(shell::build_app_context(assets)); });

#if DROVELITH_WITH_GTK
  if (has_display()) return run_desktop(std::move(*context));
#endif
  return run_headless(std::move(*context), assets);
}

}  // namespace drovelith::app
