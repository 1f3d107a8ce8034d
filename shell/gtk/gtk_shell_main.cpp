// drovelith-gtk-shell: the pages in real GTK windows with the shell's own commands only (the
// application's commands answer "Unknown command"), for looking at the windows and pages on a
// desktop. Ends when the loop is asked to exit (plugin:process|exit) or on Ctrl+C.
//
//   drovelith-gtk-shell [--devtools] [--show WINDOW]...
//
// --show shows a window hidden at start ("sidebar", "updater"), to look at its page.
#include <cstdio>
#include <string>
#include <vector>

#include <glib-unix.h>

#include "shell/gtk/desktop_facilities.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/linux/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace drovelith::shell;
  gtk::GtkShellOptions options;
  std::vector<std::string> show;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--devtools") {
      options.developer_tools = true;
    } else if (arg == "--show" && i + 1 < argc) {
      show.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: drovelith-gtk-shell [--devtools] [--show WINDOW]...\n");
      return 2;
    }
  }
  Plugins plugins;
  plugins.single_instance = make_single_instance();
  // A second start hands its arguments to the first, which shows its sidebar, and ends.
  gtk::GtkShell* running = nullptr;
  auto first = plugins.single_instance->acquire([&running](std::vector<std::string>, std::string) {
    if (auto sidebar = running ? running->shell().get_window("sidebar") : nullptr) (void)sidebar->show();
  });
  if (!first) std::fprintf(stderr, "drovelith-gtk-shell: single instance: %s\n", first.error().c_str());
  else if (!*first) return 0;
  plugins.opener = gtk::make_desktop_opener();
  plugins.dialogs = gtk::make_dialogs();
  auto shell = gtk::GtkShell::create(build_app_context(embedded_pages()), std::move(plugins), options);
  if (!shell) {
    std::fprintf(stderr, "drovelith-gtk-shell: %s\n", shell.error().c_str());
    return 1;
  }
  running = shell->get();
  for (const auto& label : show) {
    auto window = (*shell)->shell().get_window(label);
    if (!window || !window->show()) std::fprintf(stderr, "drovelith-gtk-shell: no window %s\n", label.c_str());
  }
  g_unix_signal_add(
      SIGINT,
      [](gpointer data) -> gboolean {
        static_cast<gtk::GtkShell*>(data)->quit(130);
        return G_SOURCE_REMOVE;
      },
      shell->get());
  return (*shell)->run();
}
