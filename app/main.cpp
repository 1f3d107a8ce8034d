// Process entry. Until the shell and the editor session join the program, it starts what exists
// (the configuration with its stored models, engine discovery) and reports what it found.
#include <cstdio>
#include <string>

#include "app/commands/installation.hpp"
#include "app/copilot/config.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "platform/registry.hpp"

using namespace drovelith;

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

}  // namespace

int main() {
  std::printf("Drovelith 0.1.0\n");
  report_configuration();
  report_engines();
  std::printf("  editor pipe: %s (here %s)\n", ipc::pipe_full_path(ipc::kBridgePipeName).c_str(),
              ipc::pipe_os_address(ipc::kBridgePipeName).c_str());
  std::printf("  not built yet: the editor session, the copilot service and the windows (see README)\n");
  return 0;
}
