// drovelith-gtk-shell: the pages in real GTK windows with the shell's own commands only (the
// application's commands answer "Unknown command"), for looking at the windows and pages on a
// desktop. Ends when the loop is asked to exit (plugin:process|exit) or on Ctrl+C.
//
//   drovelith-gtk-shell [--devtools]
#include <cstdio>
#include <string>

#include <glib-unix.h>

#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  using namespace drovelith::shell;
  gtk::GtkShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--devtools") {
      options.developer_tools = true;
    } else {
      std::fprintf(stderr, "usage: drovelith-gtk-shell [--devtools]\n");
      return 2;
    }
  }
  Plugins plugins;
  plugins.opener = gtk::make_desktop_opener();
  auto shell = gtk::GtkShell::create(build_app_context(embedded_pages()), std::move(plugins), options);
  if (!shell) {
    std::fprintf(stderr, "drovelith-gtk-shell: %s\n", shell.error().c_str());
    return 1;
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
