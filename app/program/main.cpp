// Process entry. Until the desktop shell joins the program, it starts what exists: the
// configuration with its stored models, engine discovery, and the editor session, which keeps the
// bridge pipe open for the editor plug-in until the program is interrupted. With no pages to
// reach yet, every page event is written to standard output as one JSON line.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/app_handle.hpp"
#include "app/commands/installation.hpp"
#include "app/settings/config_manager.hpp"
#include "app/session/supervisor.hpp"
#include "app/core/shared_state.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "platform/registry.hpp"

using namespace drovelith;
namespace asio = boost::asio;

namespace {

void report_configuration() {
  auto manager = copilot::LLMConfigManager::create();
  if (!manager) {
    std::printf("  configuration: %s\n", manager.error().display_text().c_str());
    return;
  }
  auto& m = **manager;
  std::printf("  configuration folder: %s\n", m.config_dir().string().c_str());
  if (auto loaded = m.load_secrets(); !loaded) {
    std::printf("  stored models: not loaded: %s\n", loaded.error().display_text().c_str());
  }
  for (const auto& failure : m.load_failures()) {
    std::printf("  kept aside: %s (%s)\n",
                failure.moved_to ? failure.moved_to->string().c_str() : failure.file.string().c_str(),
                failure.error.c_str());
  }
  const auto models = m.get_models();
  const auto current = m.get_default_model();
  std::printf("  stored models: %zu%s%s\n", models.size(), current ? ", default: " : "",
              current ? current->name.c_str() : "");
}

void report_engines() {
  auto registry = platform::make_system_registry_view();
  const auto found = app::detect_ue_installations(*registry, app::default_launcher_manifest_path());
  std::printf("  Unreal Engine 5 installations: %zu\n", found.size());
  for (const auto& entry : found) {
    const std::string version = entry.value("version", "");
    const std::string path = entry.value("path", "");
    const auto plugin = app::check_plugin_installed(path);
    const bool installed = plugin.value("installed", false);
    std::printf("    %s  %s  (plug-in %s)\n", version.c_str(), path.c_str(),
                installed ? "installed" : "not installed");
  }
}

// Stands in for the shell's handle while there are no pages: each event becomes the line
// {"event": name, "payload": payload} on standard output.
class ConsoleAppHandle final : public app::AppHandle {
 public:
  explicit ConsoleAppHandle(app::SharedState state) : state_(std::move(state)) {}

  Result<void, std::string> emit(std::string_view name, const json::Value& payload) override {
    json::Value line = json::Value::object();
    line["event"] = std::string(name);
    line["payload"] = payload;
    const std::string text = line.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      return Err{std::string("standard output is not writable")};
    }
    return {};
  }
  const app::SharedState& state() const override { return state_; }

 private:
  const app::SharedState state_;
  std::mutex mu_;
};

// Ends the session on SIGINT or SIGTERM: the supervisor is cancelled, then the bridge is stopped
// (which ends a wait for the editor and removes the pipe), then the runtime.
asio::awaitable<void> shut_down_on_signal(asio::io_context& io, app::SharedServer server,
                                          asio::strand<asio::io_context::executor_type> supervisor_strand,
                                          std::shared_ptr<asio::cancellation_signal> cancel) {
  asio::signal_set signals(io, SIGINT, SIGTERM);
  const int received = co_await signals.async_wait(asio::use_awaitable);
  std::printf("  signal %d: stopping the editor session\n", received);
  std::fflush(stdout);
  asio::post(supervisor_strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  {
    auto guard = co_await server->async_lock();
    if (guard) co_await (*guard)->stop();
  }
  io.stop();
}

}  // namespace

int main() {
  std::printf("Drovelith 0.1.0\n");
  report_configuration();
  report_engines();
  std::printf("  editor pipe: %s (here %s)\n", ipc::pipe_full_path(ipc::kBridgePipeName).c_str(),
              ipc::pipe_os_address(ipc::kBridgePipeName).c_str());
  std::printf("  not built yet: the copilot service and the windows (see README)\n");
  std::printf("  editor session running; page events follow as JSON lines (Ctrl-C ends)\n");
  std::fflush(stdout);

  asio::io_context io;
  auto state = app::SharedState::create();
  auto handle = std::make_shared<ConsoleAppHandle>(state);

  auto strand = asio::make_strand(io.get_executor());
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, app::ipc_session_supervisor(handle),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  asio::co_spawn(io, shut_down_on_signal(io, state.server, strand, cancel), asio::detached);

  // The runtime is multi-threaded, as the session and the commands expect; two threads suffice here.
  std::thread worker([&io] { io.run(); });
  io.run();
  worker.join();
  return 0;
}
